#ifndef KLY_PATH_LOADER_IMPL_H
#define KLY_PATH_LOADER_IMPL_H

#include "pd/KlyThreadPD.h"
#include "KlyResourcer.h"

// Gives resources of one file-based type ("image", "vectorimage") their
// "path" form: a KlyResourceFile of type "path" with the source's path.
// Load and delete run under the loader's own lock.
class KlyPathLoaderImpl : public KlyResourceLoader
{
public:
    // The names are kept by pointer and must outlive the loader.
    KlyPathLoaderImpl(char const* sourceName, char const* targetName);
    ~KlyPathLoaderImpl();

    // Looks up the types in the resourcer (adding "path" as a derived type
    // of 41 when the source type exists) and registers the loader between
    // them. Replaces the resourcer and ids of an earlier install.
    void install(KlyResourcer* resourcer);
    // Unregisters the loader from the resourcer of the last install.
    void uninstall();

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;

    unsigned short getSourceTypeId() const { return m_sourceId; }
    unsigned short getTargetTypeId() const { return m_targetId; }

private:
    KlyPathLoaderImpl(KlyPathLoaderImpl const&) = delete;
    KlyPathLoaderImpl& operator=(KlyPathLoaderImpl const&) = delete;

    char const* m_sourceName;
    char const* m_targetName;
    KlyResourcer* m_resourcer;
    unsigned short m_sourceId;
    unsigned short m_targetId;
    KlyCriticalSectionPD m_section;
    bool m_busy;
};

#endif
