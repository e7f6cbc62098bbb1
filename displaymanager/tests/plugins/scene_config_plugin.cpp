// A test plug-in that keeps a scene configuration map: it takes the three
// configuration messages, stores each one and writes what it reads back,
// typed, to the test's journal (the function whose address the test hands
// over in KLY_TEST_JOURNAL).

#include <stdio.h>
#include <stdlib.h>

#include "KlyExport.h"
#include "KlyInterfaceIds.h"
#include "KlyPluginJournal.h"
#include "KlySceneConfigurationStore.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"

namespace {

void journal(char const* what)
{
    klytest::pluginJournal(what);
}

// Subscribing and unsubscribing both walk this table. HandleMessage reads an id that is neither
// the text nor the Int32 one as a Boolean, so a further kind needs a branch there as well.
uint32_t const Messages[] = {KLY_MID_KLY_SCENE_CONFIGURATION_TEXT, KLY_MID_KLY_SCENE_CONFIGURATION_INT32,
                             KLY_MID_KLY_SCENE_CONFIGURATION_BOOL};

// The loader must arrive through setInterface before initialize, which takes the messenger from it
// and subscribes this object. From then on each message is stored and read back in HandleMessage,
// until shutdown unsubscribes.
class SceneConfigPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        // The first loader wins; a later one is ignored until shutdown has cleared the pointer.
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        if (m_loader == nullptr)
            return false;
        m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        if (m_messenger == nullptr)
            return false;
        // A refused subscription ends initialization at once. m_messenger stays set, so shutdown
        // still unsubscribes the ids that were taken before.
        for (uint32_t id : Messages)
            if (!m_messenger->SubscribeMsg(id, this))
                return false;
        return true;
    }
    void shutdown() override
    {
        // The messenger is null when initialize failed before getting it; there is nothing to
        // unsubscribe then.
        if (m_messenger != nullptr)
            for (uint32_t id : Messages)
                m_messenger->UnsubscribeMsg(id, this);
        m_messenger = nullptr;
        m_loader = nullptr;
    }

    void HandleMessage(KlyMsgHandle message) override
    {
        uint32_t id = m_messenger->GetMsgId(message);
        // The results of the two reads are not checked. Both pointers start as null and are used
        // only after the store call has accepted the message.
        void* scene = nullptr;
        void* key = nullptr;
        m_messenger->GetMsgParamPtr(message, 0, scene);
        m_messenger->GetMsgParamPtr(message, 1, key);
        // snprintf cuts a longer line to 199 characters and the terminator.
        char line[200];
        // A message without its value ends here, for example as "512 refused", and the map is not
        // read.
        if (!klyStoreSceneConfiguration(m_map, *m_messenger, message, id))
        {
            snprintf(line, sizeof line, "%u refused", static_cast<unsigned>(id));
            journal(line);
            return;
        }
        // The value is read back from the map and not from the message, so the journal shows what
        // was stored. The defaults "-", -1 and false would appear if an entry were absent or of an
        // unsuitable kind.
        KlySceneConfiguration* configuration = m_map.findScene(static_cast<char const*>(scene));
        char const* k = static_cast<char const*>(key);
        if (configuration == nullptr)
            snprintf(line, sizeof line, "%u no scene", static_cast<unsigned>(id));
        else if (id == KLY_MID_KLY_SCENE_CONFIGURATION_TEXT)
            snprintf(line, sizeof line, "%s.%s text %s", static_cast<char const*>(scene), k, configuration->getText(k, "-"));
        else if (id == KLY_MID_KLY_SCENE_CONFIGURATION_INT32)
            snprintf(line, sizeof line, "%s.%s int32 %d", static_cast<char const*>(scene), k,
                     static_cast<int>(configuration->getInt32(k, -1)));
        else
            snprintf(line, sizeof line, "%s.%s bool %s", static_cast<char const*>(scene), k,
                     configuration->getBool(k, false) ? "true" : "false");
        journal(line);
    }

private:
    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
    KlySceneConfigurationMap m_map;
};

KlyPlugin* createSceneConfigPlugin(unsigned, char const* const*)
{
    return kly_newPluginObject<SceneConfigPlugin>();
}

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    // The create and delete functions must name the same class, since the one frees what the other
    // made.
    KlySubPluginEntry const entries[1] = {{&createSceneConfigPlugin, &kly_deletePluginObject<SceneConfigPlugin>}};
    return KlyPluginHolder<1>::create(entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    // The count must be the one used in kly_createPlugin, because each count is a holder type of
    // its own.
    KlyPluginHolder<1>::destroy(plugin);
}
}
