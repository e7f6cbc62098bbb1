// Any bytes as what a peer sends on a datapool connection, served by the
// datapool channel over the fixture datapool (contexts 1 to 3, every scalar
// type both ways, images as "mem_image" resources): frames with the 1 MiB
// cap, CONNECT with fingerprints,
// blocks with their values read from the stream, commits and the blocks the
// channel sends back. The bytes are handed out as the socket would, one
// read at a time (pieces of changing sizes) on the channel's loop, which runs on this thread until the
// channel closes itself at the end of the input. What the connection left in
// the datapool is held to a fixed ceiling of memory-manager bytes: a few
// bytes that make the datapool hold megabytes abort the run.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolInterface.h"
#include "KlyImageDecoderImpl.h"
#include "KlyResourcerImpl.h"
#include "KlyIPCDatapoolChannel.h"
#include "KlyIPCFixtureDatapool.h"
#include "KlyIPCSocketChannel.h"
#include "KlyPreparedDatapool.h"
#include "KlyTypeManagerImpl.h"
#include "memory/KlyMemoryManager.h"
#include "workloop/KlyFunctorTask.h"
#include "workloop/KlyWorkLoop.h"

namespace {

typedef KlyDatapoolStatus S;

// The list budget (1 MiB after a list frame, windows of at most 1 MiB / 5
// elements) keeps what one connection stores in the fixture's few lists to
// a few MiB.
unsigned long long const kHeldCeiling = 16ull * 1024 * 1024;

// The connection: reads come from the input, writes go nowhere.
class Feed : public kly::ipc::KlyIPCSocketChannel
{
public:
    Feed(KlyWorkLoop& loop, uint8_t const* data, size_t size)
        : KlyIPCSocketChannel(nullptr, true), m_loop(loop), m_data(data), m_size(size)
    {
    }
    void close(KlyFunctor1<void, unsigned> const& done) override { done(0); }
    bool readSync(uint8_t* bytes, unsigned n) override
    {
        if (n > m_size - m_at)
            return false;
        memcpy(bytes, m_data + m_at, n);
        m_at += n;
        return true;
    }
    bool readAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done) override
    {
        if (n > m_size - m_at)
            return false;  // the end of the input: the channel closes
        m_bytes = bytes;
        m_count = n;
        m_done = done;
        // Delivered by a task of its own: the channel may free this object
        // from its completion.
        kly::KlyFunctorTask* task = new kly::KlyFunctorTask();
        Feed* self = this;
        task->setExecute(KlyFunctor0<void>::fromCallable([self] { self->deliver(); }));
        task->setFinished(KlyFunctor0<void>::fromCallable([task] { delete task; }));
        return m_loop.PerformTask(task, 16);
    }
    // What the socket has: a piece of the input, in sizes that change from
    // read to read so that values and frames break at every kind of place.
    bool readSomeAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done) override
    {
        static unsigned const kPieces[] = {1, 3, 64, 4096, 65536};
        if (m_at == m_size)
            return false;  // the end of the input: the channel closes
        unsigned piece = kPieces[m_reads++ % 5];
        if (piece > n)
            piece = n;
        if (piece > m_size - m_at)
            piece = static_cast<unsigned>(m_size - m_at);
        return readAsync(bytes, piece, done);
    }
    bool writeSync(uint8_t const*, unsigned) override { return true; }
    // Every write completes whole, on a later pass of the loop.
    bool writeAsync(uint8_t const*, unsigned n, KlyFunctor1<void, unsigned> const& done) override
    {
        m_written = n;
        m_writeDone = done;
        kly::KlyFunctorTask* task = new kly::KlyFunctorTask();
        Feed* self = this;
        task->setExecute(KlyFunctor0<void>::fromCallable([self] {
            KlyFunctor1<void, unsigned> f = self->m_writeDone;
            f(self->m_written);
        }));
        task->setFinished(KlyFunctor0<void>::fromCallable([task] { delete task; }));
        return m_loop.PerformTask(task, 16);
    }

private:
    void deliver()
    {
        KlyFunctor1<void, unsigned> done = m_done;
        unsigned n = m_count;
        readSync(m_bytes, n);
        done(n);
    }

    KlyWorkLoop& m_loop;
    uint8_t const* m_data;
    size_t m_size;
    size_t m_at = 0;
    unsigned m_reads = 0;
    uint8_t* m_bytes = nullptr;
    unsigned m_count = 0;
    KlyFunctor1<void, unsigned> m_done;
    unsigned m_written = 0;
    KlyFunctor1<void, unsigned> m_writeDone;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static std::vector<uint8_t> const declaration = klytest::IPCFixtureDatapool::declaration();
    static KlyTypeManagerImpl types;
    static KlyResourcerImpl resources(nullptr, 0);
    static KlyImageDecoderImpl decoder;
    static bool const ready = [] {
        resources.setTypeManager(&types);
        types.setResourceManager("image", &resources);
        decoder.installDecoder(&resources);
        return true;
    }();
    (void)ready;
    KlyDatapoolAccessImpl access;
    if (access.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &types, nullptr) !=
        S::OK)
        return 0;
    klytest::PreparedDatapool datapool;
    KlyWorkLoop loop;
    unsigned long long const before = KlyMemoryManager::getSysMemSize();
    {
        kly::ipc::KlyIPCDatapoolChannel channel;
        channel.setWorkLoop(&loop);
        channel.setDatapoolAccess(&access);
        channel.setDatapool(&datapool);
        channel.setResourceManager(&resources);
        KlyWorkLoop* running = &loop;
        channel.setEnded(KlyFunctor1<void, kly::ipc::KlyIPCDatapoolChannel*>::fromCallable(
            [running](kly::ipc::KlyIPCDatapoolChannel*) { running->Shutdown(); }));
        if (channel.start(new Feed(loop, data, size)))
            loop.RunBlocking("fuzz");
        channel.close();
    }
    unsigned long long const now = KlyMemoryManager::getSysMemSize();
    if (now > before + kHeldCeiling)
    {
        fprintf(stderr, "ipc_datapool_fuzz: the datapool holds %llu bytes more after the input (ceiling %llu)\n",
                now - before, kHeldCeiling);
        abort();
    }
    loop.CancelAll();
    access.unloadDeclaration();
    return 0;
}
