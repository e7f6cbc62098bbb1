#include "zorv/RendererFront.h"

#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {

bool FrameFailurePolicy::conclude(bool critical, bool good)
{
    if (!critical && !good)
    {
        if (!m_warned)
            traceText(KLY_ZORV_Warning, TraceLevelWarning,
                      "[Renderer::onRenderFrame] A widget could not be updated or drawn: it is left out\n");
        m_warned = true;
    }
    else if (good)
    {
        m_warned = false;
    }
    if (!critical)
    {
        m_reported = false;
        return false;
    }
    traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "Critical failure during command execution. SHUT DOWN!");
    bool const report = !m_reported;
    m_reported = true;
    return report;
}

bool CacheReleaseQueue::keep(WidgetCache& cache, void* queue)
{
    return !static_cast<CacheReleaseQueue*>(queue)->m_waiting.tryAppend(&cache);
}

void CacheReleaseQueue::dropAll()
{
    for (WidgetCache* cache : m_waiting)
        m_caches.destroyCache(cache);
    m_waiting.clear();
}

void traceRemovalOutOfMemory()
{
    traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[Renderer::remove] Forcing shutdown!\n");
}

} // namespace zorv
