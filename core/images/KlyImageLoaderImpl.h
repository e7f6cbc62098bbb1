#ifndef KLY_IMAGE_LOADER_IMPL_H
#define KLY_IMAGE_LOADER_IMPL_H

#include "container/KlyMap.h"
#include "pd/KlyThreadPD.h"
#include "KlyResourcer.h"

// Maps image files: "image" (a file resource) -> "encoded_mem_image" (the
// file mapped read-only), cost 1. Resources that name one file share one
// mapping while any of them holds it. Load and delete run under the
// loader's own lock, as several users of the resourcer may map files at
// the same time.
class KlyImageLoaderImpl : public KlyResourceLoader
{
public:
    KlyImageLoaderImpl();
    // Neither unregisters nor destroys data; call uninstallLoader first.
    ~KlyImageLoaderImpl();

    void installLoader(KlyResourcer* resourcer);
    void uninstallLoader();

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;

    unsigned short getSourceTypeId() const { return m_sourceId; }
    unsigned short getTargetTypeId() const { return m_targetId; }
    // The number of paths with a mapping that is shared.
    unsigned getMappedCount();

private:
    KlyImageLoaderImpl(KlyImageLoaderImpl const&) = delete;
    KlyImageLoaderImpl& operator=(KlyImageLoaderImpl const&) = delete;

    struct Entry
    {
        KlyResourceDataWeakRef weak;
        // The data the entry was made for (its path text is the key).
        KlyResourceData const* data;
        Entry() : data(nullptr) {}
    };

    KlyResourcer* m_resourcer;
    unsigned short m_sourceId;
    unsigned short m_targetId;
    KlyMap<char const*, Entry> m_paths;
    KlyCriticalSectionPD m_section;
    bool m_busy;
};

#endif
