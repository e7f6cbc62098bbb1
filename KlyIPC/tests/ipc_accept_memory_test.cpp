// Every accept path of the IPC plug-in with the memory manager failing after
// n allocations: a connection that cannot be set up is refused, and in every
// case the socket goes back to the mapper exactly once (ASan sees no leak).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KlyDatapoolAccessImpl.h"
#include "KlyIPCBroker.h"
#include "KlyIPCDatapoolService.h"
#include "KlyIPCEventService.h"
#include "KlyInterfaceDoubles.h"
#include "KlyPreparedDatapool.h"
#include "KlyTestMemory.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace {

TEST(IPCAcceptWithoutMemory, TheSocketGoesBack)
{
    struct Row
    {
        char const* name;
        uint32_t id;  // 6: the admin channel, else a provider's id
    };
    std::vector<Row> const rows = {{"admin channel", 6}, {"event service", 255}, {"datapool service", 256}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bool refusedOnce = false;
        for (long n = 0; n < 12; ++n)
        {
            SCOPED_TRACE(n);
            KlyWorkLoop loop;  // not running: the datapool service's loop
            KlyDatapoolAccessImpl access;
            klytest::PreparedDatapool datapool;
            klytest::RecordingServiceMapper mapper;
            KlySocketServicePD socket;
            {
                kly::ipc::KlyIPCEventService events;
                kly::ipc::KlyIPCDatapoolService pool;
                pool.setWorkLoop(&loop);
                pool.setDatapoolAccess(&access);
                pool.setDatapool(&datapool);
                kly::ipc::KlyIPCBroker broker;
                broker.setMapper(&mapper);
                broker.registerProvider(&events);
                broker.registerProvider(&pool);
                ASSERT_EQ(1u, mapper.handlers.count(255));
                ASSERT_EQ(1u, mapper.handlers.count(256));
                size_t clients = 0;
                {
                    klytest::FailAfter fail(n);
                    if (r.id == 6)
                        broker.addClient(&socket);
                    else
                        mapper.handlers[r.id](&socket);
                }
                clients = broker.clientCount();
                bool released = std::count(mapper.released.begin(), mapper.released.end(), &socket) == 1;
                if (r.id == 6 && clients == 0)
                {
                    // Refused: back at once.
                    EXPECT_TRUE(released);
                    refusedOnce = true;
                }
                if (r.id != 6 && released && n == 0)
                    refusedOnce = true;
                pool.stop();
                events.stop();
                broker.closeClients();
            }
            EXPECT_EQ(1, std::count(mapper.released.begin(), mapper.released.end(), &socket))
                << "handed back exactly once";
        }
        EXPECT_TRUE(refusedOnce);
    }
}

} // namespace
