#ifndef KLY_PLUGIN_HOLDER_H
#define KLY_PLUGIN_HOLDER_H

#include <stdint.h>

#include <new>

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPlugin.h"
#include "memory/KlyMemoryManager.h"

// One sub-plug-in of a plug-in that holds several: the function that creates
// it (with the plug-in's arguments) and the one that destroys what it made.
struct KlySubPluginEntry
{
    KlyCreatePluginFunction create;
    KlyDestroyPluginFunction destroy;
};

// The plug-in object of a plug-in library made of N sub-plug-ins, each a
// complete plug-in object of its own. The holder forwards the plug-in
// contract to them: slots in creation order, each {sub-plug-in, destroy
// function, started flag}; a creator that is null or yields nothing is left
// out and the next one takes the free slot, so an empty slot stays at the
// end. initialize() needs every slot filled: an empty slot fails the whole
// plug-in.
//
// Header-only: every plug-in library compiles its own copy. The holder and
// (through kly_newPluginObject) its sub-plug-ins live in the memory manager.
template <unsigned N>
class KlyPluginHolder : public KlyPlugin
{
public:
    // A holder with the sub-plug-ins that the entries create, in order; null
    // when the holder cannot be allocated (nothing is created then).
    static KlyPluginHolder* create(KlySubPluginEntry const (&entries)[N], unsigned argc, char const* const* argv)
    {
        void* block = KlyMemoryManager::allocMem(sizeof(KlyPluginHolder));
        if (block == nullptr)
            return nullptr;
        KlyPluginHolder* holder = new (block) KlyPluginHolder();
        for (unsigned i = 0; i < N; ++i)
        {
            if (entries[i].create == nullptr || entries[i].destroy == nullptr)
                continue;
            KlyPlugin* plugin = entries[i].create(argc, argv);
            if (plugin == nullptr)
                continue;
            Slot& slot = holder->m_slots[holder->m_count++];
            slot.plugin = plugin;
            slot.destroy = entries[i].destroy;
            slot.started = false;
        }
        return holder;
    }
    // The counterpart of create (what the library's kly_destroyPlugin calls);
    // nothing for null.
    static void destroy(KlyPlugin* plugin)
    {
        if (plugin == nullptr)
            return;
        KlyPluginHolder* holder = static_cast<KlyPluginHolder*>(plugin);
        holder->~KlyPluginHolder();
        KlyMemoryManager::freeMem(holder);
    }

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    // To every filled slot, in slot order.
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        for (unsigned i = 0; i < m_count; ++i)
            m_slots[i].plugin->setInterface(id, token, object);
    }
    // Initialises the slots in order. An empty slot, a sub-plug-in already
    // started or one whose initialize fails ends the walk: every started
    // sub-plug-in is shut down again and the answer is false.
    bool initialize() override
    {
        for (unsigned i = 0; i < N; ++i)
        {
            // A started slot keeps its flag, so the shutdown below reaches it.
            bool ok = i < m_count && !m_slots[i].started && m_slots[i].plugin->initialize();
            if (!ok)
            {
                shutdown();
                return false;
            }
            m_slots[i].started = true;
        }
        return true;
    }
    // Every started sub-plug-in, in slot order.
    void shutdown() override
    {
        for (unsigned i = 0; i < m_count; ++i)
        {
            if (m_slots[i].started)
            {
                m_slots[i].plugin->shutdown();
                m_slots[i].started = false;
            }
        }
    }
    // Shuts down, then destroys every sub-plug-in in slot order.
    ~KlyPluginHolder() override
    {
        shutdown();
        for (unsigned i = 0; i < m_count; ++i)
            m_slots[i].destroy(m_slots[i].plugin);
    }

    // The number of filled slots and their sub-plug-ins.
    unsigned getCount() const { return m_count; }
    KlyPlugin* getPlugin(unsigned slot) const { return slot < m_count ? m_slots[slot].plugin : nullptr; }
    bool isStarted(unsigned slot) const { return slot < m_count && m_slots[slot].started; }

private:
    struct Slot
    {
        KlyPlugin* plugin = nullptr;
        KlyDestroyPluginFunction destroy = nullptr;
        bool started = false;
    };

    KlyPluginHolder() {}
    KlyPluginHolder(KlyPluginHolder const&) = delete;
    KlyPluginHolder& operator=(KlyPluginHolder const&) = delete;

    Slot m_slots[N];
    unsigned m_count = 0;
};

// Sub-plug-in objects in the memory manager: a creator makes one with
// kly_newPluginObject<T>(...) (null when it cannot be allocated) and the
// matching destroy function is kly_deletePluginObject<T>, which destroys and
// frees it through its own type.
template <typename T, typename... Args>
T* kly_newPluginObject(Args&&... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block != nullptr ? new (block) T(static_cast<Args&&>(args)...) : nullptr;
}

template <typename T>
void kly_deletePluginObject(KlyPlugin* plugin)
{
    if (plugin == nullptr)
        return;
    T* object = static_cast<T*>(plugin);
    object->~T();
    KlyMemoryManager::freeMem(object);
}

#endif
