// Two test plug-ins built from this source, each one sub-plug-in in a plug-in
// holder. The publisher (KLY_PAIR_ROLE 1) publishes a stub core runtime as
// interface 50 at run level 750, starts it at 1000, stops it going down and
// asks for the shutdown once the run is up. The consumer (KLY_PAIR_ROLE 2)
// takes interface 50, registers an object under 88 in the core runtime's
// registry, reads it back with and without the token and calls the core
// runtime by name; both write what they see to the test's journal (the
// function whose address the test hands over in KLY_TEST_JOURNAL).

#include <stdio.h>
#include <stdlib.h>

#include "KlyExport.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyPluginJournal.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"

// The build sets KLY_PAIR_ROLE to one of these values, which selects the behaviour at compile time
// from the same source.
#define KLY_PAIR_PUBLISHER 1
#define KLY_PAIR_CONSUMER 2

namespace {

// Prefixes the text with the role, so that the test can tell the plug-ins apart in one shared
// journal. snprintf cuts a line at 159 characters.
void journal(char const* what)
{
    char line[160];
    snprintf(line, sizeof line, "%s:%s", KLY_PAIR_ROLE == KLY_PAIR_PUBLISHER ? "publisher" : "consumer", what);
    klytest::pluginJournal(line);
}

// A stand-in for the type manager that the publisher's core hands out.
struct TypeManagerMark
{
    // Only the address of the object matters: both sides print it, and the test compares the two
    // texts.
    int unused;
} s_typeManagerMark;

// Both roles use this class, and HandleRunlevel and HandleInterface branch on the role. The loader
// pointer must arrive through setInterface before initialize, which fetches the messenger and
// subscribes; run levels and published interfaces then come in as system messages.
class PairPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    // User id 7 is what the consumer later journals as "user 7". The consumer constructs a core of
    // its own as well, but does not publish it.
    PairPlugin() : m_core(7, reinterpret_cast<KlyTypeManager*>(&s_typeManagerMark)) {}

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        // Takes the loader only under the right token and keeps the first one; other interfaces
        // are ignored.
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        if (m_loader == nullptr)
            return false;
        m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        // A failed subscription fails the initialization, since without it no run level or
        // interface would reach this object.
        if (m_messenger == nullptr || !m_messenger->SubscribeSysMsg(this))
            return false;
        journal("initialize");
        return true;
    }
    void shutdown() override
    {
        journal("shutdown");
        // The messenger is still null when initialize failed before fetching it. Unsubscribing
        // comes before the pointer is cleared.
        if (m_messenger != nullptr)
            m_messenger->UnsubscribeSysMsg(this);
        m_messenger = nullptr;
        m_loader = nullptr;
    }

    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        return KLY_PAIR_ROLE == KLY_PAIR_PUBLISHER ? publisherLevel(level, direction)
                                                   : consumerLevel(level, direction);
    }
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        // Only the consumer reacts, and only to a non-null core runtime under the right token, so
        // the cast below meets the type the publisher passed.
        if (KLY_PAIR_ROLE != KLY_PAIR_CONSUMER || id != KLY_IID_CORE_RUNTIME || token != KLY_INTERFACE_TOKEN ||
            object == nullptr)
            return;
        KlyCoreRuntime* core = static_cast<KlyCoreRuntime*>(object);
        // Kept for the second step request at level 0xFFFF, and set before askForStep, which uses
        // it without a null check.
        m_taken = core;
        char line[128];
        snprintf(line, sizeof line, "core runtime version %u", static_cast<unsigned>(version));
        journal(line);
        // The registered object is a plain int member, since the registry test needs only its
        // address.
        journal(core->registerInterface(&m_textEngine, KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN) ? "registered 88"
                                                                                              : "88 refused");
        journal(core->getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN) == &m_textEngine
                    ? "88 with the token: ours"
                    : "88 with the token: other");
        // A token of 0 must find nothing, although the object was registered just above.
        journal(core->getInterface(KLY_IID_TEXT_ENGINE, 0) == nullptr ? "88 without the token: none"
                                                                      : "88 without the token: found");
        snprintf(line, sizeof line, "type manager %p", static_cast<void*>(core->getTypeManager()));
        journal(line);
        // The publisher's core starts only at level 1000, so this request, made during the
        // publication at 750, is refused and journals 0.
        askForStep();
        snprintf(line, sizeof line, "user %u", static_cast<unsigned>(core->getCoreContext()->getUserId()));
        journal(line);
    }

private:
    // Going up, the return value names the next level at which this plug-in has work: 750, then
    // 1000, then 0xFFFF. Returning the current level asks for no further stop.
    uint16_t publisherLevel(uint16_t level, int8_t direction)
    {
        char line[128];
        if (direction > 0)
        {
            if (level < 750)
                return 750;
            if (level == 750)
            {
                snprintf(line, sizeof line, "publish core runtime, type manager %p",
                         static_cast<void*>(m_core.getTypeManager()));
                journal(line);
                // The object travels as void*, and the receiver casts it back to KlyCoreRuntime*.
                // It must therefore be converted to exactly that base first, because a stub
                // pointer need not have the same address.
                m_messenger->PublishInterface(KLY_IID_CORE_RUNTIME, KLY_INTERFACE_TOKEN, KLY_IVERSION_CORE_RUNTIME,
                                              static_cast<KlyCoreRuntime*>(&m_core));
                return 1000;
            }
            if (level == 1000)
            {
                journal("start");
                m_core.start();
                return 0xFFFF;
            }
            if (level == 0xFFFF)
            {
                // Reaching the top level ends the run: the shutdown message is created, published
                // and then destroyed here through its handle.
                KlyMsgHandle h = m_messenger->CreateMsg(KLY_MID_RUN_SHUTDOWN, 0);
                m_messenger->PublishMsg(h);
                m_messenger->DestroyMsg(h);
            }
            return level;
        }
        if (direction < 0)
        {
            // On the way down from above 1000, asks to be called at 1000, where the core started
            // at that level is stopped.
            if (level > 1000)
                return 1000;
            if (level == 1000)
            {
                journal("stop");
                m_core.shutdown();
            }
        }
        return level;
    }
    uint16_t consumerLevel(uint16_t level, int8_t direction)
    {
        // Once the publisher started its core at 1000, a step request is
        // taken.
        if (direction > 0 && level == 0xFFFF && m_taken != nullptr)
            askForStep();
        return level;
    }
    void askForStep()
    {
        char line[64];
        // Prints the boolean answer as 0 or 1; the journal expects 0 before the publisher's start
        // and 1 after it.
        snprintf(line, sizeof line, "step request %u", static_cast<unsigned>(m_taken->requestProcessingStep()));
        journal(line);
    }

    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
    // Lives inside the plug-in object, so the pointer handed to the consumer is valid only as long
    // as the publisher's object exists.
    klytest::StubCoreRuntime m_core;
    KlyCoreRuntime* m_taken = nullptr;
    int m_textEngine = 0;
};

KlyPlugin* createPairPlugin(unsigned, char const* const*)
{
    return kly_newPluginObject<PairPlugin>();
}

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    // Runs before the holder is created, with the same arguments the holder receives.
    kly_preparePluginCreation(argc, argv);
    // Pairs the create function with the delete function for the same class, so the object is
    // released by the counterpart of what allocated it.
    KlySubPluginEntry const entries[1] = {{&createPairPlugin, &kly_deletePluginObject<PairPlugin>}};
    return KlyPluginHolder<1>::create(entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    // Must name the same holder type, with one entry, that kly_createPlugin used.
    KlyPluginHolder<1>::destroy(plugin);
}
}
