#ifndef KLY_IPC_DATAPOOL_SERVICE_H
#define KLY_IPC_DATAPOOL_SERVICE_H

#include <stdint.h>

#include "KlyIPCBroker.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlyDatapoolAccess;
class KlyDatapoolInterface;
class KlyResourcer;
class KlyWorkLoop;

namespace kly {
namespace ipc {

class KlyIPCDatapoolChannel;

// "Datapool": any number of connections, one datapool channel each, over
// the model's datapool (the last published model context). A context is
// served by one channel at a time. Connections are refused until the work
// loop, the access and the datapool are known.
//
// Each channel belongs to the loop that serves its socket (the main loop,
// or the service id's own loop): it is destroyed there, and stop and
// release, called on the main loop, post the destruction to that loop and
// return once it is done. The table and the dependencies are shared by
// those loops and locked: accept checks the dependencies, lists and starts
// its channel under the lock; release forgets them and takes the table
// under it.
class KlyIPCDatapoolService : public KlyIPCServiceProvider
{
public:
    KlyIPCDatapoolService();
    ~KlyIPCDatapoolService() override;

    void accept(KlyIPCSocketChannel* channel) override;
    void closed(KlyIPCSocketChannel* channel) override;
    char const* name() const override { return "Datapool"; }

    void setWorkLoop(KlyWorkLoop* loop);
    void setDatapoolAccess(KlyDatapoolAccess* access);
    void setDatapool(KlyDatapoolInterface* datapool);
    void setResourceManager(KlyResourcer* resources);
    // Closes and frees every channel.
    void stop();
    // Lets go of the datapool (before it is unloaded): channels stopped,
    // access and datapool forgotten.
    void release();

    size_t channelCount();

private:
    bool servedElsewhere(uint16_t context, KlyIPCDatapoolChannel const* asking);
    void channelEnded(KlyIPCDatapoolChannel* channel);
    // Takes the table (and with forget the dependencies), then frees every
    // channel on its loop.
    void closeAll(bool forget);

    KlyWorkLoop* m_loop;
    KlyDatapoolAccess* m_access;
    KlyDatapoolInterface* m_datapool;
    KlyResourcer* m_resources;
    KlyUserspaceMutex m_mutex;  // the table and the four above
    kly::memory::GrowArray<KlyIPCDatapoolChannel*> m_channels;
};

} // namespace ipc
} // namespace kly

#endif
