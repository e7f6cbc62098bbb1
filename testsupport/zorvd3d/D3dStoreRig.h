/*
 * Runs a Direct3D 11 data store outside a renderer. The constructor and destructor queue the
 * store's init and shutdown work in the command buffer and execute it at once through run(). The
 * render context is only referenced, so it must outlive the rig.
 */
#ifndef ZORV_D3D_STORE_RIG_H
#define ZORV_D3D_STORE_RIG_H

#include <gtest/gtest.h>

#include <memory>

#include "ZorvTestAllocator.h"
#include "datastore/D3d11DataStore.h"
#include "zorv/Command.h"

namespace zorvd3dtest {

// A data store and a command buffer over a render context (recording or
// real); run() sorts and executes the buffer the way a frame does.
class StoreRig
{
public:
    explicit StoreRig(zorv::d3d11::RenderContext& context) : m_context(context)
    {
        EXPECT_TRUE(zorv::CommandBuffer::create(frame, commands));
        store.reset(new zorv::d3d11::DataStore(records));
        EXPECT_TRUE(store->init(0, *commands, frame));
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    ~StoreRig()
    {
        // Shutdown only queues commands; run() must execute them while the store still exists.
        store->shutdown(*commands, frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
        store.reset();
        // This frees the empty buffer that the last run() created.
        zorv::CommandBuffer::destroy(frame, commands);
        EXPECT_EQ(records.usedBytes(), 0u);
    }
    zorv::CommandStatus run()
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::sort(*commands);
        zorv::CommandBuffer::execute(status, *commands, store.get(), nullptr, &m_context, &frame);
        zorv::CommandBuffer::destroy(frame, commands);
        // The buffer is replaced on each run, so a pointer to the old one must not be kept.
        commands = nullptr;
        EXPECT_TRUE(zorv::CommandBuffer::create(frame, commands));
        return status;
    }

    zorvtest::GuardedAllocator records;
    zorvtest::GuardedAllocator frame;
    zorv::CommandBuffer* commands = nullptr;
    std::unique_ptr<zorv::d3d11::DataStore> store;

private:
    zorv::d3d11::RenderContext& m_context;
};

} // namespace zorvd3dtest

#endif
