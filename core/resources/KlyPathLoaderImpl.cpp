/*
 * Turns a file resource into a second file resource that carries just its path under the target
 * type. install finds both type ids and registers the loader; load then builds the new data with
 * the target id and itself as owner, so the last strong reference comes back to deleteData.
 * Creation and deletion share one lock.
 */
#include "KlyPathLoaderImpl.h"

#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "util/KlyBusyLock.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyResourceTrace.h"
#include "KlyResourceTraceChannels.h"

KlyPathLoaderImpl::KlyPathLoaderImpl(char const* sourceName, char const* targetName)
    : m_sourceName(sourceName),
      m_targetName(targetName),
      m_resourcer(nullptr),
      m_sourceId(KLY_RESOURCE_NO_TYPE),
      m_targetId(KLY_RESOURCE_NO_TYPE),
      m_busy(false)
{
}

KlyPathLoaderImpl::~KlyPathLoaderImpl() {}

void KlyPathLoaderImpl::install(KlyResourcer* resourcer)
{
    m_resourcer = resourcer;
    m_sourceId = KLY_RESOURCE_NO_TYPE;
    m_targetId = KLY_RESOURCE_NO_TYPE;
    if (resourcer == nullptr)
        return;
    m_sourceId = resourcer->findType(m_sourceName);
    if (m_sourceId == KLY_RESOURCE_NO_TYPE)
        return;
    // The target type is added only once the source type is known, so a resourcer without the
    // source type gets neither a new type nor a loader.
    resourcer->addDerivedType(KLY_TYPE_INVALID, m_targetName);
    m_targetId = resourcer->findType(m_targetName);
    if (m_targetId != KLY_RESOURCE_NO_TYPE)
        resourcer->registerLoader(this, m_sourceId, m_targetId);
}

void KlyPathLoaderImpl::uninstall()
{
    // The resourcer and both ids stay set, so deleteData still recognises data that is released
    // after the loader was unregistered.
    if (m_resourcer != nullptr)
        m_resourcer->unregisterLoader(this);
}

KlyResourceDataRef& KlyPathLoaderImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                            unsigned& status)
{
    KlyProfilingScope scope(KLYPRF_path_loader, kly::tracing::TraceLevelProfiling);
    // Failure is the preset result, so the early return and a failed allocation need no status of
    // their own.
    status = KLY_RESOURCE_LOADER_FAILED;
    // Dropping the old reference can end in this loader's own deleteData, which takes the lock, so
    // it happens before the guard below is taken.
    out.release();
    // Only file data carries a path.
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassFile)
        return out;
    kly::container::String path;
    static_cast<KlyResourceFile const*>(source.get())->getPath(path);
    KlyResourceFile* data = nullptr;
    {
        KlyBusyLock guard(m_section, m_busy);
        klyres::trace(KLY_Loader_Path, kly::tracing::TraceLevelDebug,
                      "[KlyPathLoaderImpl::load] retrieving resource path ", path);
        data = klyres::createData<KlyResourceFile>(m_targetId, this, path);
    }
    if (data != nullptr)
    {
        klyres::trace(KLY_Loader_Path, kly::tracing::TraceLevelDebug,
                      "[KlyPathLoaderImpl::load] successfully retrieved resource path ", path);
        status = KLY_RESOURCE_OK;
        out.reset(data);
    }
    return out;
}

void KlyPathLoaderImpl::deleteData(KlyResourceData* data)
{
    // Data of another type is left untouched. The id is the one from the last install.
    if (data == nullptr || data->getTypeId() != m_targetId)
        return;
    KlyBusyLock guard(m_section, m_busy);
    KlyResourceData::destroyAndFree(data);
}

unsigned KlyPathLoaderImpl::getCost()
{
    return 1;
}
