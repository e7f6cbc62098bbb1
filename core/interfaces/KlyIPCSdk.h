#ifndef KLY_IPC_SDK_H
#define KLY_IPC_SDK_H

#include <stdint.h>

#include "KlyExport.h"

class KlyDatapool;
class KlyDatapoolAccess;
class KlyExternalEventSystemImpl;
class KlyResourcerImpl;
class KlyTaskPerformer;

// The client object of the IPC client library (libKlyIPCClient): an outside
// program connects to the service port of a running system, exchanges
// events through a local external event system and mirrors a context of the
// model's datapool in a local datapool. Made only by kly_createIPC.
//
// Every operation takes the object's call lock, so calls are serialised; the
// blocking ones (connect, connectEventService, connectDatapool) wait for the
// library's own work loop "IPC@KLY" or for their time-out (milliseconds, 0:
// no time-out, the call waits until it completes). They must not be called
// from that loop (a task posted through getTaskPerformer).
//
// Expected order: connect; connectEventService after a successful connect;
// loadResourceConfiguration before connectDatapool; connectDatapool before
// connectDatapoolContext. The slot order below is part of the contract.
class KlyIPCSdk
{
public:
    virtual ~KlyIPCSdk() {}
    // True once the server's version matched the library's.
    virtual bool connect(char const* host, uint16_t port, uint32_t timeoutMs) = 0;
    // connect to "127.0.0.1".
    virtual bool connectLocal(uint16_t port, uint32_t timeoutMs) = 0;
    // Closes the admin connection; the event and datapool channels stay.
    virtual void disconnect() = 0;
    // Set by a successful connect, cleared only by disconnect.
    virtual bool isConnected() = 0;
    // Attaches "ExternalEventSystem": the model's events arrive in the local
    // system, what the program publishes there goes to the model.
    virtual void connectEventService(uint32_t timeoutMs) = 0;
    virtual bool isEventServiceConnected() = 0;
    // Loads the model's declaration and value files (a file, or a folder
    // walked with the pattern) into the local datapool, then attaches
    // "Datapool".
    virtual void connectDatapool(char const* declarationPath, char const* valuesPath, char const* valuesPattern,
                                 uint32_t timeoutMs) = 0;
    virtual bool isDatapoolConnected() = 0;
    // Asks the server for the context (no wait): once it answered, the
    // context's writes in the local datapool are committed in the model and
    // the model's commits of what it reads arrive locally.
    virtual void connectDatapoolContext(uint16_t context) = 0;
    // The model's resource configuration (once; later calls do nothing).
    virtual void loadResourceConfiguration(char const* path) = 0;
    virtual KlyExternalEventSystemImpl* getExternalEventSystem() = 0;
    virtual KlyDatapoolAccess* getDatapoolAccess() = 0;
    virtual KlyDatapool* getDatapool() = 0;
    // Null before loadResourceConfiguration made one.
    virtual KlyResourcerImpl* getResourcer() = 0;
    // Tasks on the "IPC@KLY" work loop.
    virtual KlyTaskPerformer* getTaskPerformer() = 0;
};

extern "C" {
// Null when the object cannot be made.
KLY_PLUGIN_EXPORT KlyIPCSdk* kly_createIPC();
// Closes everything on the library's loop, then frees the object; null is
// ignored.
KLY_PLUGIN_EXPORT void kly_destroyIPC(KlyIPCSdk* sdk);
}

#endif
