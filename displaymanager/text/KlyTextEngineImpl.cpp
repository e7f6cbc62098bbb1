/*
 * Runs text layout and glyph delivery one operation at a time, behind an entry lock that lives in
 * the font creator. The layout and glyph calls take the lock through EngineScope, swap in a font
 * for the request with updateFont, then pass the work to the layout code or to that font. The
 * engine owns one reference on the creator and one on its current font. Teardown gives back the
 * font under the lock and the creator after it.
 */
#include "KlyTextEngineImpl.h"

#include <new>

#include "KlyFreeTypeFont.h"
#include "KlyTextEngineTrace.h"
#include "KlyTextLayout.h"
#include "KlyTextResolve.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlyThreadPD.h"

using kly::container::String;

bool KlyTextEngineLock::enter()
{
    std::thread::id self = std::this_thread::get_id();
    // Only this thread can have stored its own id, so a match means it already holds the lock.
    // Going on would make it wait for itself: on Windows the busy loop below would never end,
    // since the flag is cleared only by this same thread.
    if (m_owner.load(std::memory_order_acquire) == self)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, kly::tracing::TraceLevelError,
                       "[KlyTextEngine] called again from inside the engine (a callback); the call is refused");
        return false;
    }
    m_mutex.lock();
#if defined(_WIN32)
    // The critical section lets its owner in again; the busy flag keeps
    // the engine's operations apart all the same.
    while (m_busy)
        KlyThreadPD::sleepMs(1);
#endif
    m_busy = true;
    m_owner.store(self, std::memory_order_release);
    return true;
}

void KlyTextEngineLock::leave()
{
    // Cleared before the unlock: afterwards the next thread may already have stored its id, and a
    // late clear would wipe it and hide that thread's re-entry.
    m_owner.store(std::thread::id(), std::memory_order_release);
    m_busy = false;
    m_mutex.unlock();
}

namespace {

// Holds the entry lock for one operation; entered() is false on re-entry.
class EngineScope
{
public:
    explicit EngineScope(KlyTextEngineLock& lock) : m_lock(lock), m_entered(lock.enter()) {}
    ~EngineScope()
    {
        // A refused scope must not leave, because the outer operation on the same thread still
        // holds the lock.
        if (m_entered)
            m_lock.leave();
    }
    bool entered() const { return m_entered; }

private:
    KlyTextEngineLock& m_lock;
    bool m_entered;
};

} // namespace

KlyTextEngineImpl::KlyTextEngineImpl() : m_replacement(0), m_font(nullptr), m_creator(nullptr)
{
    // The creator starts with the engine's reference.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyFreeTypeFontCreator));
    if (block != nullptr)
        m_creator = new (block) KlyFreeTypeFontCreator();
}

KlyTextEngineImpl::~KlyTextEngineImpl()
{
    if (m_creator == nullptr)
        return;
    {
        EngineScope scope(m_creator->lock());
        // Releasing the font may delete its stream, which changes the creator's shared stream map,
        // hence the lock.
        if (m_font != nullptr)
            m_font->release();
        m_font = nullptr;
    }
    // Outside the lock: with the last laid-out text gone this deletes the
    // creator and its lock.
    m_creator->releaseReference();
    m_creator = nullptr;
}

KlyTextEngineLock& KlyTextEngineImpl::lock()
{
    return m_creator->lock();
}

KlyTextEngineImpl* KlyTextEngineImpl::create()
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyTextEngineImpl));
    if (block == nullptr)
        return nullptr;
    KlyTextEngineImpl* engine = new (block) KlyTextEngineImpl();
    if (engine->m_creator == nullptr)
    {
        destroy(engine);
        return nullptr;
    }
    return engine;
}

void KlyTextEngineImpl::destroy(KlyTextEngineImpl* engine)
{
    if (engine == nullptr)
        return;
    // The object was built by placement new in a memory manager block, so it is destroyed by hand
    // and the block goes back to that manager.
    engine->~KlyTextEngineImpl();
    KlyMemoryManager::freeMem(engine);
}

void KlyTextEngineImpl::setMaxFaces(uint32_t n)
{
    if (m_creator != nullptr)
        m_creator->setMaxFaces(n);
}

void KlyTextEngineImpl::setMaxSizes(uint32_t n)
{
    if (m_creator != nullptr)
        m_creator->setMaxSizes(n);
}

void KlyTextEngineImpl::setMaxBytes(uint32_t n)
{
    if (m_creator != nullptr)
        m_creator->setMaxBytes(n);
}

bool KlyTextEngineImpl::setStreamType(uint8_t type)
{
    return m_creator != nullptr && m_creator->setStreamType(type);
}

unsigned KlyTextEngineImpl::streamCount()
{
    EngineScope scope(m_creator->lock());
    // Zero also results from a refused re-entry, so it does not prove that no stream is open.
    return scope.entered() && m_creator != nullptr ? m_creator->streamCount() : 0;
}

void KlyTextEngineImpl::updateFont(KlyTextMeasureRequest const& request)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_Process_CreateFont);
    KlyFreeTypeFontImpl* font = m_creator == nullptr ? nullptr : m_creator->createFont(request.font);
    // Released only after the new font exists: when both use the same file, the old reference
    // keeps the shared stream from being deleted and reopened. If creation failed, the old font
    // still goes and m_font becomes null.
    if (m_font != nullptr)
        m_font->release();
    m_font = font;
}

void KlyTextEngineImpl::process(KlyTextGlyphs*& result, String const& text, KlyTextMeasureRequest const& request)
{
    // Cleared first, so a refused entry or a missing font leaves the caller with null instead of a
    // stale pointer.
    result = nullptr;
    EngineScope scope(m_creator->lock());
    if (!scope.entered())
        return;
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_Process);
    updateFont(request);
    if (m_font == nullptr)
        return;
#if KLY_TEXT_HAVE_FREETYPE
    String resolved;
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_Process_ResolveText);
        TextEngine::resolveText(text, resolved, request.multiLine != 0);
    }
    result = klytext::layoutText(resolved, request, m_font, m_replacement, &m_creator->lock());
#else
    (void)text;
#endif
}

bool KlyTextEngineImpl::forEachGlyphBitmap(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                                           KlyGlyphBitmapCallback const& callback)
{
    EngineScope scope(m_creator->lock());
    if (!scope.entered())
        return false;
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_ForEachGlyphBitmap);
    updateFont(request);
    return m_font != nullptr && m_font->forEachGlyphBitmap(glyphs, callback);
}

bool KlyTextEngineImpl::forEachGlyphOutline(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                                            KlyGlyphOutlineCallback const& callback)
{
    EngineScope scope(m_creator->lock());
    if (!scope.entered())
        return false;
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_ForEachGlyphOutline);
    updateFont(request);
    return m_font != nullptr && m_font->forEachGlyphOutline(glyphs, callback);
}
