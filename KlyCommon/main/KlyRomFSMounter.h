#ifndef KLY_ROMFS_MOUNTER_H
#define KLY_ROMFS_MOUNTER_H

#include "KlyExport.h"
#include "container/KlyMap.h"
#include "messenger/KlyMessenger.h"

class KlyPath;
class KlyPluginLoader;
class KlyRomFS;
class KlyRomMappedFile;

// Mounts RomFS images as read-only file-system overlays: from memory, from
// files, and at run time on KLY_MID_ROMFS_MOUNT (a pointer to a UTF-8 path). An
// image address or file path is mounted once. Everything stays mounted
// until unmountAll, newest image first out.
class KLY_EXPORT KlyRomFSMounter : public KlyMsgReceiver
{
public:
    KlyRomFSMounter();
    ~KlyRomFSMounter();

    // The mapping (may be null) passes to the mounter on success only.
    bool mountMemory(void const* data, unsigned size, KlyRomMappedFile* mapping);
    bool mountFile(KlyPath const& path);
    void unmountAll();
    unsigned getImageCount() const;

    bool bind(KlyPluginLoader* loader);
    void unbind();
    void HandleMessage(KlyMsgHandle message) override;

private:
    struct Image
    {
        Image* next;
        KlyRomFS* romfs;
        KlyRomMappedFile* mapping;
    };

    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
    KlyMap<void const*, bool> m_addresses;
    // Keys are copies owned by the mounter.
    KlyMap<char const*, bool> m_paths;
    Image* m_images;
};

#endif
