/*
 * Test doubles that let a test watch a run from inside a plug-in. The loader arrives through
 * setInterface(), initialize() uses it to fetch the messenger and subscribes, and from then on run
 * levels, publications and messages go into one log that the query methods filter. When run level
 * 1 is reached going up, the fakes the test chose are published through the same messenger, so the
 * flags must be set before that. View factories are created at that moment and deleted in
 * shutdown(); the other fakes are members and live as long as the plug-in.
 */
#ifndef KLY_PROBE_PLUGIN_H
#define KLY_PROBE_PLUGIN_H

#include <functional>
#include <string>
#include <vector>

#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlySceneConfigurationMap.h"
#include "KlyViewFactory.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyProgramState.h"

namespace klytest {

// A view factory that knows only its model id and, when `sceneClass` is
// set, one class: `KlyVisualScene` with a descriptor of that name, so that
// widgets of that id count as scene widgets.
class FakeViewFactory : public KlyViewFactory
{
public:
    explicit FakeViewFactory(uint32_t modelId) : m_modelId(modelId) {}
    // 0xFFFF stands for "no scene class"; the lookups below test for it explicitly, so that id
    // never matches although it equals this default.
    uint16_t sceneClass = 0xFFFF;
    WidgetTypeDescriptor sceneDescriptor = {"KlyVisualScene"};
    KlyWidgetModel* createView(uint16_t, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createWidget(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createWidgetAgain(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetFeatureModel* createFeature(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* instantiate(void const*, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createScene(char const*, KlyCreationRecord*) override { return nullptr; }
    void prepareWidgetForDeletion(KlyWidgetModel*, KlyCreationRecord*) override {}
    void destroyView(KlyWidgetModel*, KlyCreationRecord*) override {}
    // No inheritance is modelled: with sceneClass 0, (0, 0) is true, while (1, 0) and even (1, 1)
    // are false.
    bool isKindOf(uint16_t c, uint16_t base) override { return c == base && c == sceneClass && c != 0xFFFF; }
    void const* getView(uint16_t) override { return nullptr; }
    uint16_t getWidgetClassIndex(char const* name) override
    {
        // The null test comes first because building a std::string from a null pointer is
        // undefined. While sceneClass is unset, the right name gives 0xFFFF too.
        return name != nullptr && std::string(name) == "KlyVisualScene" ? sceneClass : 0xFFFF;
    }
    uint16_t getFeatureClassIndex(char const*) override { return 0xFFFF; }
    bool resolveProperties(PropertyRef*, unsigned) override { return false; }
    bool resolveFeatureProperties(PropertyRef*, unsigned) override { return false; }
    uint32_t getModelId() override { return m_modelId; }
    void registerWidgets(WidgetTypeDescriptor const*, unsigned) override {}
    void registerWidgetFeatures(FeatureDescriptor const*, unsigned) override {}
    WidgetTypeDescriptor const* getWidgetDescriptor(uint16_t c) override
    {
        // The result points into this factory, so it is valid only while the factory lives.
        return c == sceneClass && c != 0xFFFF ? &sceneDescriptor : nullptr;
    }
    char const* getWidgetPropertyName(uint16_t, uint16_t) override { return "<noname>"; }
    char const* getFeaturePropertyName(uint16_t, uint16_t) override { return "<noname>"; }
    char const* getWidgetClassName(uint16_t) override { return "<noname>"; }
    char const* getFeatureClassName(uint16_t) override { return "<noname>"; }

private:
    uint32_t m_modelId;
};

// A program-state observer that counts its calls.
class FakeProgramStateObserver : public kly::tracing::programstate::ProgramStateObserver
{
public:
    void onEnterState(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned long long) override { ++calls; }
    void onMemoryReport(unsigned, unsigned) override { ++calls; }
    // Left out of the count, so a test can't see this call in `calls`.
    void onUnused() override {}
    void onTraceRecord(kly::tracing::programstate::ProgramStateRecord const*) override { ++calls; }
    unsigned calls = 0;
};

// A plug-in for end-to-end runs: it logs every run level (level,
// direction), every interface publication (id, version, object) and the
// messages 11 and 101, and publishes at run level 1 the fakes the test asks
// for (widget library 251, scene configuration map 82, program-state
// observer 86, view factories 402 for model ids). A test hands it to
// kly_main as the static plug-in: create() answers the object made by the
// test, destroy() leaves it alone.
class ProbePlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    // One log line; `kind` decides what a and b mean. Levels and messages leave object null, and
    // messages have b = 0.
    struct Entry
    {
        std::string kind;  // "level", "interface", "message"
        uint32_t a;        // level, interface id, message id
        int32_t b;         // direction, version
        void* object;
    };

    // The newest plug-in replaces an earlier one as the object create() answers.
    ProbePlugin() { current() = this; }
    ~ProbePlugin() override
    {
        // Destroying an older plug-in after a newer one was built must not take the newer one away
        // from create().
        if (current() == this)
            current() = nullptr;
    }

    // A reference to a function-local static gives a header-only class one shared pointer without
    // a definition in a source file.
    static ProbePlugin*& current()
    {
        static ProbePlugin* p = nullptr;
        return p;
    }
    // Null when no ProbePlugin exists, so the test has to build its object before the loader asks.
    static KlyPlugin* create(unsigned, char const* const*) { return current(); }
    static void destroy(KlyPlugin*) {}

    // What to publish at run level 1.
    bool publishLibrary = false;
    bool publishSceneConfiguration = false;
    bool publishObserver = false;
    // Each entry gets its own factory, in this order; a repeated id is published again with a
    // second object.
    std::vector<uint32_t> viewFactoryModels;
    // Called at every run level after it was logged.
    std::function<void(ProbePlugin&, uint16_t, int8_t)> onLevel;

    std::vector<Entry> log;
    // Published by address, so the plug-in must outlive every use of this and the two members
    // below.
    NullWidgetLibrary library;
    KlySceneConfigurationMap sceneConfiguration;
    FakeProgramStateObserver observer;
    std::vector<FakeViewFactory*> viewFactories;
    KlyMessenger* messenger = nullptr;

    std::vector<std::pair<uint32_t, int32_t>> levels() const
    {
        std::vector<std::pair<uint32_t, int32_t>> r;
        for (Entry const& e : log)
            if (e.kind == "level")
                r.push_back({e.a, e.b});
        return r;
    }
    // The publications of the interface ids given, in order.
    std::vector<Entry> interfaces(std::vector<uint32_t> const& ids) const
    {
        // The order is that of the log, not of `ids`: asking for {402, 251} after 251 was
        // published first gives 251, then 402. An id listed twice returns its entries twice.
        std::vector<Entry> r;
        for (Entry const& e : log)
            if (e.kind == "interface")
                for (uint32_t id : ids)
                    if (e.a == id)
                        r.push_back(e);
        return r;
    }
    // shutdown() leaves the log alone, so this can still be asked after the run.
    bool sawMessage(uint32_t id) const
    {
        for (Entry const& e : log)
            if (e.kind == "message" && e.a == id)
                return true;
        return false;
    }

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        // Other interfaces and foreign tokens are ignored; without the loader, initialize() fails.
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        // Both failure exits come before the first subscription, so a false result leaves nothing
        // to undo.
        if (m_loader == nullptr)
            return false;
        messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        if (messenger == nullptr)
            return false;
        messenger->SubscribeSysMsg(this);
        messenger->SubscribeMsg(KLY_MID_LOADER_RUN_FAILED, this);
        messenger->SubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
        return true;
    }
    void shutdown() override
    {
        if (messenger != nullptr)
        {
            // Undoes the subscriptions of initialize() in reverse order while the messenger
            // pointer is still set.
            messenger->UnsubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
            messenger->UnsubscribeMsg(KLY_MID_LOADER_RUN_FAILED, this);
            messenger->UnsubscribeSysMsg(this);
        }
        // Log entries may still carry the address of a deleted factory, so their object must not
        // be dereferenced afterwards. Clearing the list keeps a second call from deleting twice.
        for (FakeViewFactory* f : viewFactories)
            delete f;
        viewFactories.clear();
        messenger = nullptr;
    }

    void HandleMessage(KlyMsgHandle message) override
    {
        uint32_t id = 0;
        // A message whose id can't be read leaves no entry.
        if (messenger != nullptr && messenger->GetMsgId(message, id))
            log.push_back({"message", id, 0, nullptr});
    }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        // Logged before anything is published, so the entry for level 1 precedes those of the
        // publications it causes.
        log.push_back({"level", level, direction, nullptr});
        // The direction test keeps the way down through level 1 from publishing everything a
        // second time.
        if (level == 1 && direction > 0 && messenger != nullptr)
        {
            // The object travels as void*, so it is converted to the interface type first; a
            // receiver casting back to that type would otherwise get a wrong address if the base
            // lies at an offset.
            if (publishLibrary)
                messenger->PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0,
                                            static_cast<KlyWidgetLibrary*>(&library));
            if (publishSceneConfiguration)
                messenger->PublishInterface(KLY_IID_SCENE_CONFIGURATION_MAP, KLY_INTERFACE_TOKEN, 0, &sceneConfiguration);
            if (publishObserver)
                messenger->PublishInterface(KLY_IID_PROGRAM_STATE_OBSERVER, KLY_INTERFACE_TOKEN, 0,
                                            static_cast<kly::tracing::programstate::ProgramStateObserver*>(&observer));
            for (uint32_t model : viewFactoryModels)
            {
                // Stored before it is published, so shutdown() can find and delete it.
                viewFactories.push_back(new FakeViewFactory(model));
                messenger->PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, KLY_IVERSION_VIEW_FACTORY,
                                            static_cast<KlyViewFactory*>(viewFactories.back()));
            }
        }
        // Runs after the publishing, in both directions, so the callback at level 1 can already
        // use the new view factories.
        if (onLevel)
            onLevel(*this, level, direction);
        return level;
    }
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        // Publications with another token aren't logged, so interfaces() can't report them.
        if (token == KLY_INTERFACE_TOKEN)
            log.push_back({"interface", id, version, object});
    }

private:
    KlyPluginLoader* m_loader = nullptr;
};

} // namespace klytest

#endif
