/*
 * Declares the loader at the start of the vector image chain, whose output
 * KlyVectorImageDecoderImpl decodes. installLoader must run before load, since it fills in the
 * resourcer and both type ids.
 */
#ifndef KLY_VECTOR_IMAGE_LOADER_IMPL_H
#define KLY_VECTOR_IMAGE_LOADER_IMPL_H

#include "KlyResourcer.h"

// Maps vector graphics files: "vectorimage" (a file resource) ->
// "encoded_vector_mem_image" (the file mapped read-only), cost 1.
class KlyVectorImageLoaderImpl : public KlyResourceLoader
{
public:
    KlyVectorImageLoaderImpl();
    ~KlyVectorImageLoaderImpl();

    void installLoader(KlyResourcer* resourcer);
    void uninstallLoader();

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;

    unsigned short getSourceTypeId() const { return m_sourceId; }
    unsigned short getTargetTypeId() const { return m_targetId; }

private:
    // Copies are ruled out because the resourcer is given this object's address when the loader is
    // registered.
    KlyVectorImageLoaderImpl(KlyVectorImageLoaderImpl const&) = delete;
    KlyVectorImageLoaderImpl& operator=(KlyVectorImageLoaderImpl const&) = delete;

    KlyResourcer* m_resourcer;
    unsigned short m_sourceId;
    unsigned short m_targetId;
};

#endif
