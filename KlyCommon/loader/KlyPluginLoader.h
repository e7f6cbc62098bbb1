#ifndef KLY_PLUGIN_LOADER_H
#define KLY_PLUGIN_LOADER_H

#include <stdint.h>
#include "KlyExport.h"
#include "loader/KlyPlugin.h"

class KlyPath;
class KlyWorkLoop;
namespace kly {
class Task;
}

// The plug-in loader (interface 500). The order of the virtual operations is
// part of the plug-in contract.
class KlyPluginLoader
{
public:
    // A plug-in library by path (the platform's prefix and suffix are added
    // when the path as given does not exist).
    virtual bool loadPlugin(KlyPath const& path, unsigned argc, char const* const* argv) = 0;
    // A plug-in linked into the host, given by its two functions.
    virtual bool loadPlugin(KlyCreatePluginFunction create, KlyDestroyPluginFunction destroy,
                            unsigned argc, char const* const* argv) = 0;
    // One library when the path names a file, else every library of the
    // directory.
    virtual bool loadPlugins(KlyPath const& path, unsigned argc, char const* const* argv) = 0;
    // The messenger for 2 and the task performer for 501, each only with
    // KLY_INTERFACE_TOKEN; null for anything else.
    virtual void* getInterface(uint32_t id, uint32_t token) = 0;
    virtual void unloadPlugins() = 0;
    // Starts the run and runs the main work loop until it ends. result is
    // true when the run was started and no component reported failure; the
    // return value tells whether the run was started.
    virtual bool run(bool& result, bool force) = 0;
    virtual ~KlyPluginLoader() {}
    // Stops the main work loop after the task that is running.
    virtual void exit() = 0;
};

// The task performer of the main work loop (interface 501). Callable from any
// thread. It is part of the loader object and has no destructor operation.
class KlyTaskPerformer
{
public:
    virtual bool PerformTask(kly::Task* task, unsigned priority) = 0;
    virtual void PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority) = 0;
    virtual void Cancel(kly::Task* task) = 0;
    virtual KlyWorkLoop* GetMainWorkLoop() = 0;

protected:
    ~KlyTaskPerformer() {}
};

#endif
