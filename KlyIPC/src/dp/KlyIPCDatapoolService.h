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
// return once it is done. The table is shared by those loops and locked.
class KlyIPCDatapoolService : public KlyIPCServiceProvider
{
public:
    KlyIPCDatapoolService();
    ~KlyIPCDatapoolService() override;

    void accept(KlyIPCSocketChannel* channel) override;
    void closed(KlyIPCSocketChannel* channel) override;
    char const* name() const override { return "Datapool"; }

    void setWorkLoop(KlyWorkLoop* loop) { m_loop = loop; }
    void setDatapoolAccess(KlyDatapoolAccess* access) { m_access = access; }
    void setDatapool(KlyDatapoolInterface* datapool) { m_datapool = datapool; }
    void setResourceManager(KlyResourcer* resources) { m_resources = resources; }
    // Closes and frees every channel.
    void stop();
    // Lets go of the datapool (before it is unloaded): channels stopped,
    // access and datapool forgotten.
    void release();

    size_t channelCount();

private:
    bool servedElsewhere(uint16_t context, KlyIPCDatapoolChannel const* asking);
    void channelEnded(KlyIPCDatapoolChannel* channel);

    KlyWorkLoop* m_loop;
    KlyDatapoolAccess* m_access;
    KlyDatapoolInterface* m_datapool;
    KlyResourcer* m_resources;
    KlyUserspaceMutex m_mutex;  // the table
    kly::memory::GrowArray<KlyIPCDatapoolChannel*> m_channels;
};

} // namespace ipc
} // namespace kly

#endif
