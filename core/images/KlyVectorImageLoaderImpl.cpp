/*
 * Maps the file that a vector image resource names and hands it on undecoded. installLoader finds
 * both type ids and registers the loader, load gets the path from the source and leaves the
 * mapping to klyimg::mapImageFile, and deleteData frees the result. Installation must come first,
 * because load and deleteData both use the target id it finds.
 */
#include "KlyVectorImageLoaderImpl.h"

#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "KlyImageFileMapping.h"
#include "KlyImageTraceChannels.h"

KlyVectorImageLoaderImpl::KlyVectorImageLoaderImpl()
    : m_resourcer(nullptr), m_sourceId(KLY_RESOURCE_NO_TYPE), m_targetId(KLY_RESOURCE_NO_TYPE)
{
}

KlyVectorImageLoaderImpl::~KlyVectorImageLoaderImpl() {}

void KlyVectorImageLoaderImpl::installLoader(KlyResourcer* resourcer)
{
    m_resourcer = resourcer;
    if (resourcer == nullptr)
        return;
    // Both types are added before findType looks them up. If either id is missing, the loader
    // stays unregistered.
    resourcer->addDerivedType(KLY_TYPE_IMAGE, "encoded_vector_mem_image");
    resourcer->addDerivedType(KLY_TYPE_IMAGE, "vectorimage");
    m_sourceId = resourcer->findType("vectorimage");
    if (m_sourceId == KLY_RESOURCE_NO_TYPE)
        return;
    m_targetId = resourcer->findType("encoded_vector_mem_image");
    if (m_targetId != KLY_RESOURCE_NO_TYPE)
        resourcer->registerLoader(this, m_sourceId, m_targetId);
}

void KlyVectorImageLoaderImpl::uninstallLoader()
{
    if (m_resourcer != nullptr)
        m_resourcer->unregisterLoader(this);
}

KlyResourceDataRef& KlyVectorImageLoaderImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                                   unsigned& status)
{
    KlyProfilingScope scope(KLYPRF_vector_image_loader, kly::tracing::TraceLevelProfiling);
    status = KLY_RESOURCE_LOADER_FAILED;
    out.release();
    kly::container::String path;
    if (!klyimg::sourcePath(source, path))
        return out;
    // An empty path gets a status of its own, apart from a source that yields no path at all.
    if (path.isEmpty())
    {
        status = KLY_RESOURCE_NO_PATH;
        return out;
    }
    out.reset(klyimg::mapImageFile("KlyVectorImageLoaderImpl::load", path, m_targetId, this, status));
    return out;
}

void KlyVectorImageLoaderImpl::deleteData(KlyResourceData* data)
{
    // Data of another type is left alone rather than freed.
    if (data == nullptr || data->getTypeId() != m_targetId)
        return;
    KlyResourceData::destroyAndFree(data);
}

unsigned KlyVectorImageLoaderImpl::getCost()
{
    return 1;
}
