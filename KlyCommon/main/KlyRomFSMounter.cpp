/*
 * Keeps a linked list of mounted RomFS images and registers each one as a file-system overlay.
 * mountFile maps a file and hands its bytes to mountMemory, which does the mounting for both
 * sources; a mount message ends up in mountFile too. Two maps remember addresses and paths so that
 * a repeated request is refused. unmountAll empties the list and both maps, and the destructor
 * calls it after unbind.
 */
#include "main/KlyRomFSMounter.h"

#include <string.h>
#include <new>

#include "io/KlyRomMappedFile.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyUniquePtr.h"
#include "path/KlyPath.h"
#include "path/KlyFSOverlay.h"
#include "romfs/KlyRomFS.h"

KlyRomFSMounter::KlyRomFSMounter() : m_messenger(nullptr), m_loader(nullptr), m_images(nullptr) {}

KlyRomFSMounter::~KlyRomFSMounter()
{
    unbind();
    unmountAll();
}

unsigned KlyRomFSMounter::getImageCount() const
{
    unsigned n = 0;
    for (Image* i = m_images; i != nullptr; i = i->next)
        ++n;
    return n;
}

bool KlyRomFSMounter::mountMemory(void const* data, unsigned size, KlyRomMappedFile* mapping)
{
    if (m_addresses.find(data) != nullptr)
        return false;
    kly::UniquePtr<KlyRomFS> romfs = kly::makeUnique<KlyRomFS>();
    if (!romfs)
        return false;
    Image* image = static_cast<Image*>(KlyMemoryManager::allocMem(sizeof(Image)));
    // The address is recorded last, so data that does not open as an image leaves no entry behind.
    if (image == nullptr || !romfs->open(data, size) || !m_addresses.insert(data, true))
    {
        KlyMemoryManager::freeMem(image);
        return false;
    }
    // Everything that can fail is done by now, so an overlay is registered only for an image that
    // also enters the list.
    kly_osal_fs_add_overlay(romfs.get());
    image->romfs = romfs.release();
    image->mapping = mapping;
    // New images go to the head, which makes unmountAll take the newest down first.
    image->next = m_images;
    m_images = image;
    return true;
}

bool KlyRomFSMounter::mountFile(KlyPath const& path)
{
    char const* text = path.getString().getUTF8();
    if (m_paths.find(text) != nullptr)
        return false;
    kly::UniquePtr<KlyRomMappedFile> mapping = kly::makeUnique<KlyRomMappedFile>();
    // A file that cannot be mapped is not recorded, so a later request may try it again.
    if (!mapping || !mapping->mapFile(path))
        return false;
    // The path stays recorded even when the image turns out to be unusable.
    char* key = kly_mem_strdup(text);
    if (key == nullptr || !m_paths.insert(key, true))
    {
        KlyMemoryManager::freeMem(key);
        return false;
    }
    // On failure the UniquePtr still owns the mapping and releases it on return.
    if (!mountMemory(mapping->data(), mapping->size(), mapping.get()))
        return false;
    mapping.release();  // the mounted image owns it now
    return true;
}

void KlyRomFSMounter::unmountAll()
{
    while (m_images != nullptr)
    {
        Image* image = m_images;
        m_images = image->next;
        // The order matters: first the overlay stops using the image, then the image goes, and
        // last the mapping whose bytes it was opened on.
        kly_osal_fs_del_overlay(image->romfs);
        KlyStdDeleter()(image->romfs);
        KlyStdDeleter()(image->mapping);
        KlyMemoryManager::freeMem(image);
    }
    m_addresses.clear();
    // The keys are freed before clear, which would drop the last pointers to them. Until clear has
    // run the map holds dangling keys, so no lookup may come in between.
    for (auto& entry : m_paths)
        KlyMemoryManager::freeMem(const_cast<char*>(entry.key()));
    m_paths.clear();
}

bool KlyRomFSMounter::bind(KlyPluginLoader* loader)
{
    if (loader == nullptr || m_messenger != nullptr)
        return false;
    KlyMessenger* messenger =
        static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (messenger == nullptr)
        return false;
    m_messenger = messenger;
    m_loader = loader;
    messenger->SubscribeSysMsg(this);
    messenger->SubscribeMsg(KLY_MID_ROMFS_MOUNT, this);
    return true;
}

void KlyRomFSMounter::unbind()
{
    if (m_messenger == nullptr)
        return;
    m_messenger->UnsubscribeSysMsg(this);
    m_messenger->UnsubscribeMsg(KLY_MID_ROMFS_MOUNT, this);
    m_messenger = nullptr;
    m_loader = nullptr;
}

void KlyRomFSMounter::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr || m_messenger->GetMsgId(message) != KLY_MID_ROMFS_MOUNT)
        return;
    void* text;
    if (m_messenger->GetMsgParamPtr(message, 0, text) && text != nullptr)
        mountFile(KlyPath(static_cast<char const*>(text)));
}
