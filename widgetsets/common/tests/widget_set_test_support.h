/*
 * Stands in for the plug-in loader so that a plug-in object can be initialised and driven inside a
 * test. The plug-in gets its messenger and task performer through getInterface; the fake messenger
 * records what is published, and libraryPublications counts the matching records afterwards.
 * Requests to load or run anything are refused.
 */
#ifndef KLY_WIDGET_SET_TEST_SUPPORT_H
#define KLY_WIDGET_SET_TEST_SUPPORT_H

// A plug-in loader double for the small widget sets: a fake messenger (2)
// and a task performer (501) over a work loop that never runs.

#include "KlyFakeMessenger.h"
#include "KlyInterfaceIds.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "workloop/KlyWorkLoop.h"

namespace wstest {

class FakeLoader : public KlyPluginLoader, public KlyTaskPerformer
{
public:
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        // Counted before the token check, so refused lookups count too.
        ++lookups;
        if (token != KLY_INTERFACE_TOKEN)
            return nullptr;
        if (id == KLY_IID_MESSENGER && withMessenger)
            return &messenger;
        // The pointer travels as void*, and with two base classes the address of the whole object
        // need not be that of its KlyTaskPerformer part; the cast picks the right one.
        if (id == KLY_IID_TASK_PERFORMER)
            return static_cast<KlyTaskPerformer*>(this);
        return nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}
    bool PerformTask(kly::Task* task, unsigned priority) override { return loop.PerformTask(task, priority); }
    void PerformTaskDelayed(kly::Task* task, unsigned ms, unsigned priority) override
    {
        loop.PerformTaskDelayed(task, ms, priority);
    }
    void Cancel(kly::Task* task) override { loop.Cancel(task); }
    KlyWorkLoop* GetMainWorkLoop() override { return &loop; }

    // Clear this before the plug-in initialises to make the messenger lookup return null.
    bool withMessenger = true;
    unsigned lookups = 0;
    klytest::FakeMessenger messenger;
    KlyWorkLoop loop;
};

// The widget-library publications (message 1 with id 251) made so far.
inline size_t libraryPublications(klytest::FakeMessenger const& messenger, void const* library)
{
    size_t n = 0;
    // Parameter 3 is compared as a plain address, so pass the library as a KlyWidgetLibrary
    // pointer.
    for (auto const& m : messenger.publishedWithId(KLY_MID_SYS_INTERFACE))
        if (m.u(0) == KLY_IID_WIDGET_LIBRARY && m.u(1) == KLY_INTERFACE_TOKEN && m.p(3) == library)
            ++n;
    return n;
}

} // namespace wstest

#endif
