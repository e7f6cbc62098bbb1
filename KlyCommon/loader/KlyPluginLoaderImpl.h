#ifndef KLY_PLUGIN_LOADER_IMPL_H
#define KLY_PLUGIN_LOADER_IMPL_H

#include <stdint.h>
#include "KlyExport.h"
#include "container/KlyString.h"
#include "loader/KlyMemoryReport.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessengerImpl.h"
#include "path/KlyPath.h"
#include "workloop/KlyWorkLoop.h"
#include "runmanager/KlyRunManagerDriver.h"

class KlyDynamicModulePD;
class KlyPluginLoaderImpl;

// One loaded plug-in.
struct KlyPluginEntry
{
    KlyPluginEntry* prev;
    KlyPluginEntry* next;
    KlyDynamicModulePD* module;  // null for a plug-in given as functions
    KlyCreatePluginFunction create;
    KlyDestroyPluginFunction destroy;
    KlyPlugin* plugin;  // null until created and again after destruction
    kly::container::String name;
    KlyPath path;
    // The path as the reports show it; empty for a plug-in given as functions.
    kly::container::String pathText;
};

// The loader's own receiver: quit, holds and releases, reboot request, run
// failure and the memory report.
class KLY_EXPORT KlyLoaderReceiver : public KlyMsgReceiver
{
public:
    KlyLoaderReceiver(KlyPluginLoaderImpl& loader, KlyWorkLoop& loop);

    void bindMessenger(KlyMessenger* messenger) { m_messenger = messenger; }
    void HandleMessage(KlyMsgHandle message) override;

    bool quit() const { return m_quit; }
    bool runFailed() const { return m_runFailed; }
    uint16_t holdCount() const { return m_holdCount; }
    void setHoldCount(uint16_t count) { m_holdCount = count; }
    uint32_t memoryReportPeriod() const { return m_period; }

private:
    KlyMessenger* m_messenger;
    KlyPluginLoaderImpl& m_loader;
    bool m_quit;
    bool m_runFailed;
    uint16_t m_holdCount;
    uint32_t m_period;
    KlyWorkLoop& m_loop;
    KlyMemoryReport m_report;
};

// Loads plug-in libraries, checks and initialises the plug-in objects, hands
// them the loader (500), the messenger (2) and the task performer of the
// main work loop (501), runs the main work loop "Main@KLY" until the run
// ends and unloads everything in reverse load order. All operations run on
// the thread that created the loader; the task performer may be used from
// any thread.
class KLY_EXPORT KlyPluginLoaderImpl : public KlyPluginLoader, public KlyTaskPerformer
{
public:
    KlyPluginLoaderImpl();
    ~KlyPluginLoaderImpl() override;
    KlyPluginLoaderImpl(KlyPluginLoaderImpl const&) = delete;
    KlyPluginLoaderImpl& operator=(KlyPluginLoaderImpl const&) = delete;

    bool loadPlugin(KlyPath const& path, unsigned argc, char const* const* argv) override;
    bool loadPlugin(KlyCreatePluginFunction create, KlyDestroyPluginFunction destroy, unsigned argc,
                    char const* const* argv) override;
    bool loadPlugins(KlyPath const& path, unsigned argc, char const* const* argv) override;
    void* getInterface(uint32_t id, uint32_t token) override;
    void unloadPlugins() override;
    bool run(bool& result, bool force) override;
    void exit() override;

    bool PerformTask(kly::Task* task, unsigned priority) override;
    void PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority) override;
    void Cancel(kly::Task* task) override;
    KlyWorkLoop* GetMainWorkLoop() override;

    bool isModuleAlreadyLoaded(KlyPath const& path) const;
    // Runs the main loop until every message published so far is delivered
    // and every hold is released. False once quit was requested.
    bool sync();
    // Subscribes the loader receiver now rather than at the first
    // synchronisation, so that holds published before it are counted.
    void listen() { subscribeReceiver(); }
    void rebootAfterShutdown() { m_reboot = true; }
    bool isRebootRequested() const { return m_reboot; }
    void reboot() {}

    unsigned getPluginCount() const;
    KlyLoaderReceiver& receiver() { return m_receiver; }

    // The library path a plug-in path stands for: the path itself when it
    // exists, else the same directory with the platform's prefix and suffix
    // around the base name, when that exists; else the path unchanged.
    static KlyPath resolveLibraryPath(KlyPath const& path);

private:
    bool createAndInitialize(KlyPluginEntry* entry, unsigned argc, char const* const* argv);
    bool refuseWhileRunning(KlyPath const* path);
    void subscribeReceiver();
    void unsubscribeReceiver();
    void appendEntry(KlyPluginEntry* entry);
    static KlyPluginEntry* newEntry();
    static void destroyEntry(KlyPluginEntry* entry);

    KlyPluginEntry* m_first;
    KlyPluginEntry* m_last;
    KlyWorkLoop m_loop;
    KlyMessengerImpl m_messenger;
    KlyLoaderReceiver m_receiver;
    KlyRunManagerDriver m_runManager;
    bool m_subscribed;
    bool m_reboot;
    bool m_loopRunning;
};

extern "C" {
// argc / argv are passed on by the start program; kly_main gives 0 and null.
KLY_EXPORT KlyPluginLoaderImpl* kly_createPluginLoader(unsigned argc, char const* const* argv);
KLY_EXPORT void kly_destroyPluginLoader(KlyPluginLoaderImpl* loader);
}

#endif
