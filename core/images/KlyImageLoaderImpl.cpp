/*
 * Loads image files as mapped data and keeps a table from path to live mapping, so that a second
 * load of a path returns the first one's data. The table holds weak references only; a mapping
 * lives as long as its users hold it, and deleteData then removes the entry. Load, delete and
 * count share the table under one lock. installLoader must come first, as it finds the type ids
 * the others use.
 */
#include "KlyImageLoaderImpl.h"

#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "util/KlyBusyLock.h"
#include "KlyImageFileMapping.h"
#include "KlyImageTraceChannels.h"

KlyImageLoaderImpl::KlyImageLoaderImpl()
    : m_resourcer(nullptr), m_sourceId(KLY_RESOURCE_NO_TYPE), m_targetId(KLY_RESOURCE_NO_TYPE), m_busy(false)
{
}

KlyImageLoaderImpl::~KlyImageLoaderImpl() {}

void KlyImageLoaderImpl::installLoader(KlyResourcer* resourcer)
{
    m_resourcer = resourcer;
    if (resourcer == nullptr)
        return;
    m_sourceId = resourcer->findType("image");
    if (m_sourceId == KLY_RESOURCE_NO_TYPE)
        return;
    // The target type is added before it is looked up, and the loader is registered only when both
    // ids are known.
    resourcer->addDerivedType(KLY_TYPE_IMAGE, "encoded_mem_image");
    m_targetId = resourcer->findType("encoded_mem_image");
    if (m_targetId != KLY_RESOURCE_NO_TYPE)
        resourcer->registerLoader(this, m_sourceId, m_targetId);
}

void KlyImageLoaderImpl::uninstallLoader()
{
    if (m_resourcer != nullptr)
        m_resourcer->unregisterLoader(this);
}

KlyResourceDataRef& KlyImageLoaderImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                             unsigned& status)
{
    KlyProfilingScope scope(KLYPRF_image_loader, kly::tracing::TraceLevelProfiling);
    status = KLY_RESOURCE_LOADER_FAILED;
    out.release();
    kly::container::String path;
    if (!klyimg::sourcePath(source, path))
        return out;
    if (path.isEmpty())
    {
        status = KLY_RESOURCE_NO_PATH;
        return out;
    }
    // A reference that dies here would come back to deleteData, which takes
    // the lock: every reference made under the lock outlives it.
    KlyResourceDataRef shared;
    KlyResourceDataRef made;
    {
        KlyBusyLock guard(m_section, m_busy);
        Entry* entry = m_paths.find(path.getUTF8());
        // The weak reference gives null once the data is dying, even if its entry is still in the
        // table; the file is then mapped again.
        if (entry != nullptr)
            shared = entry->weak.lock();
        if (shared.isNull())
        {
            // Mapping inside the lock keeps two threads from each mapping the same path.
            KlyMappedFileData* data = klyimg::mapImageFile("KlyImageLoaderImpl::load", path, m_targetId, this, status);
            made.reset(data);
            // Data that could not be opened is handed out with its status but not entered, so the
            // next load tries the file again.
            if (status == KLY_RESOURCE_OK && data != nullptr)
            {
                // A dead entry's data is on its way to deleteData; its path
                // text is the key, so the entry is made anew.
                if (entry != nullptr)
                    m_paths.erase(path.getUTF8());
                Entry fresh;
                fresh.weak.reset(made);
                fresh.data = data;
                m_paths.insert(data->getPath().getUTF8(), fresh);
            }
        }
        else
        {
            status = KLY_RESOURCE_OK;
        }
    }
    out = shared.isNull() ? made : shared;
    return out;
}

void KlyImageLoaderImpl::deleteData(KlyResourceData* data)
{
    if (data == nullptr || data->getTypeId() != m_targetId || data->getDataClass() != KlyResourceData::ClassMappedFile)
        return;
    KlyBusyLock guard(m_section, m_busy);
    char const* key = static_cast<KlyMappedFileData const*>(data)->getPath().getUTF8();
    Entry* entry = m_paths.find(key);
    // The entry may already belong to newer data: if A is dying while a load maps the path again
    // as B, the delete of A finds B's entry and must leave it. Data that was never entered is
    // covered too.
    if (entry != nullptr && entry->data == data)
        m_paths.erase(key);
    // Destruction comes after the erase because the entry's key points into this data's path text.
    KlyResourceData::destroyAndFree(data);
}

unsigned KlyImageLoaderImpl::getCost()
{
    return 1;
}

unsigned KlyImageLoaderImpl::getMappedCount()
{
    KlyBusyLock guard(m_section, m_busy);
    // A dying mapping still counts until deleteData or a new load removes its entry.
    return m_paths.count();
}
