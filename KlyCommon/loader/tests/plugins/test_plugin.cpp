// One source for the test plug-ins; KLY_TEST_PLUGIN_KIND picks what the
// plug-in does wrong (or nothing), KLY_TEST_PLUGIN_NAME names it in the
// journal. The journal is a function of the test program whose address the
// test hands over in the environment variable KLY_TEST_JOURNAL.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KlyExport.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"
#include "KlyTask.h"

// These are macros rather than enumerators because #if compares KIND_NO_DESTROY and KIND_NOOP, and
// the preprocessor would read an enumerator's name as 0. The other kinds are told apart in
// ordinary code.
#define KIND_GOOD 0
#define KIND_NO_DESTROY 1
#define KIND_VERSION_502 2
#define KIND_WRONG_TOKEN 3
#define KIND_INIT_FALSE 4
#define KIND_QUIT_IN_INIT 5
#define KIND_HOLD 6
#define KIND_NOOP 7

namespace {

typedef void (*JournalFunction)(char const*);

void journal(char const* what)
{
#if KLY_TEST_PLUGIN_KIND != KIND_NOOP
    // The test program writes the function's address as text in %p form. Without a readable,
    // non-null address the line is dropped, so the plug-in also works where no journal is kept.
    char const* env = getenv("KLY_TEST_JOURNAL");
    void* address = nullptr;
    if (env == nullptr || sscanf(env, "%p", &address) != 1 || address == nullptr)
        return;
    char line[128];
    snprintf(line, sizeof line, "%s:%s", KLY_TEST_PLUGIN_NAME, what);
    reinterpret_cast<JournalFunction>(address)(line);
#else
    (void)what;
#endif
}

// Tells the journal when the library is closed.
struct UnloadMark
{
    // A namespace-scope object is destroyed when its library is closed, which puts "unload" after
    // "destroy" in the journal.
    ~UnloadMark() { journal("unload"); }
} s_unloadMark;

void publish(KlyMessenger* messenger, uint32_t id)
{
    if (messenger == nullptr)
        return;
    KlyMsgHandle h = messenger->CreateMsg(id, 0);
    messenger->PublishMsg(h);
    messenger->DestroyMsg(h);
}

// Ends the hold that initialize publishes for KIND_HOLD. It writes "release" before publishing, so
// the line stands ahead of whatever the release sets going.
class ReleaseTask : public kly::Task
{
public:
    KlyMessenger* messenger = nullptr;
    void execute() override
    {
        journal("release");
        publish(messenger, KLY_MID_LOADER_RELEASE);
    }
};

class TestPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override
    {
        return KLY_TEST_PLUGIN_KIND == KIND_VERSION_502 ? 502 : KLY_PLUGIN_INTERFACE_VERSION;
    }
    uint32_t getInterfaceToken() override
    {
        return KLY_TEST_PLUGIN_KIND == KIND_WRONG_TOKEN ? KLY_INTERFACE_TOKEN + 1 : KLY_INTERFACE_TOKEN;
    }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        char line[64];
        // A wrong token or a null object adds " bad" to the line. The tests compare whole lines
        // such as "good:setInterface 500", so either fault shows up there.
        snprintf(line, sizeof line, "setInterface %u%s", static_cast<unsigned>(id),
                 token == KLY_INTERFACE_TOKEN && object != nullptr ? "" : " bad");
        journal(line);
        if (token != KLY_INTERFACE_TOKEN)
            return;
        if (id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
        else if (id == KLY_IID_TASK_PERFORMER)
            m_performer = static_cast<KlyTaskPerformer*>(object);
    }
    bool initialize() override
    {
        journal("initialize");
        // This leaves before SubscribeSysMsg, so nothing has to be undone. The tests expect such a
        // plug-in to be destroyed without a shutdown call.
        if (KLY_TEST_PLUGIN_KIND == KIND_INIT_FALSE)
            return false;
        if (m_messenger == nullptr || !m_messenger->SubscribeSysMsg(this))
            return false;
        // The quit goes out while the loader is still initialising this plug-in, and initialize
        // still answers true. The plug-in therefore counts as loaded and gets its shutdown.
        if (KLY_TEST_PLUGIN_KIND == KIND_QUIT_IN_INIT)
            publish(m_messenger, KLY_MID_LOADER_QUIT);
        if (KLY_TEST_PLUGIN_KIND == KIND_HOLD && m_performer != nullptr)
        {
            publish(m_messenger, KLY_MID_LOADER_HOLD);
            // The task needs its messenger before it is scheduled, since execute publishes through
            // it.
            m_release.messenger = m_messenger;
            m_performer->PerformTaskDelayed(&m_release, 50, 16);
        }
        return true;
    }
    void shutdown() override
    {
        journal("shutdown");
        if (m_messenger != nullptr)
            m_messenger->UnsubscribeSysMsg(this);
    }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        // Journals of the other kinds hold no run-level lines. Level 65535 with direction -1 is
        // written as "level 65535/-1".
        if (KLY_TEST_PLUGIN_KIND == KIND_GOOD)
        {
            char line[64];
            snprintf(line, sizeof line, "level %u/%d", static_cast<unsigned>(level), static_cast<int>(direction));
            journal(line);
        }
        return level;
    }
    ~TestPlugin() override
    {
        // The task is a member of this object, so it is cancelled before its memory goes away with
        // the plug-in.
        if (m_performer != nullptr)
            m_performer->Cancel(&m_release);
    }

private:
    KlyMessenger* m_messenger = nullptr;
    KlyTaskPerformer* m_performer = nullptr;
    ReleaseTask m_release;
};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    journal("create");
    return new TestPlugin();
}

#if KLY_TEST_PLUGIN_KIND != KIND_NO_DESTROY
// KIND_NO_DESTROY leaves this export out. The loader then closes the library without calling
// kly_createPlugin, and "unload" is its single journal line.
KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    journal("destroy");
    delete static_cast<TestPlugin*>(plugin);
}
#endif
}
