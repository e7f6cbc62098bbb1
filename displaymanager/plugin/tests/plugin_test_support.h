/*
 * Lets a test drive the sub-plug-ins by slot or by message and read back what they published.
 * Plugin hands its loader, built on the fake messenger, to the holder; interface() and send() feed
 * messages in, and publications() decodes the recorded ones. The messenger and loader are members,
 * so they outlive the holder, which the destructor destroys first.
 */
#ifndef DISPLAY_MANAGER_PLUGIN_TEST_SUPPORT_H
#define DISPLAY_MANAGER_PLUGIN_TEST_SUPPORT_H

// The display-manager plug-in's five sub-plug-ins in their holder over a
// recording messenger, for the plug-in's tests.

#include <string.h>

#include <string>
#include <vector>

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "KlyDisplayManagerOBXInit.h"
#include "KlyInterfaceIds.h"
#include "KlyMessengerLoader.h"
#include "loader/KlyInterfaceToken.h"

namespace {

struct Published
{
    uint32_t id;
    uint16_t version;
    void* object;
};

struct Plugin
{
    klytest::FakeMessenger messenger;
    klytest::MessengerLoader loader{&messenger};
    KlyPluginHolder<5>* holder = nullptr;

    // Another table of exactly five entries can replace the default one. Nothing is initialized
    // here; the holder only receives its loader.
    explicit Plugin(KlySubPluginEntry const (&entries)[5] = g_klyDisplayManagerSubPlugins)
    {
        holder = KlyPluginHolder<5>::create(entries, 0, nullptr);
        holder->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    }
    ~Plugin()
    {
        // Queued messages are delivered while the sub-plug-ins that may receive them still exist.
        messenger.deliverAll();
        KlyPluginHolder<5>::destroy(holder);
    }
    template <typename T>
    T* sub(unsigned slot)
    {
        // The cast is unchecked, so T must fit the object in that slot.
        return static_cast<T*>(holder->getPlugin(slot));
    }
    KlyMsgReceiver* receiver(unsigned slot) { return sub<KlyDisplayManagerSubPlugin>(slot); }
    std::vector<Published> publications()
    {
        std::vector<Published> out;
        for (auto const& m : messenger.published)
            if (m.id == KLY_MID_SYS_INTERFACE)
            {
                // The version is copied out of the raw parameter bytes, which need not be aligned
                // for a uint16_t.
                uint16_t version = 0;
                memcpy(&version, m.params[2].bytes.data(), 2);
                out.push_back(Published{m.u(0), version, m.p(3)});
            }
        return out;
    }
    std::vector<uint32_t> publishedIds()
    {
        std::vector<uint32_t> out;
        for (auto const& p : publications())
            out.push_back(p.id);
        return out;
    }
    void interface(uint32_t id, void* object)
    {
        messenger.PublishInterface(id, KLY_INTERFACE_TOKEN, 0, object);
        messenger.deliverAll();
    }
    // Sends a message (u: UInt32, b: UInt8, i: Int32, p: pointer).
    void send(uint32_t id, std::string const& kinds, std::vector<uintptr_t> const& values)
    {
        messenger.send(id, kinds, values);
    }
};

uintptr_t text(char const* t)
{
    return reinterpret_cast<uintptr_t>(t);
}

} // namespace

#endif
