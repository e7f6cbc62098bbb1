/*
 * Lets a monitoring client inspect and steer running models over one socket. Received bytes are
 * buffered, measured into whole commands and run one at a time on the connection's loop; replies
 * collect in an output buffer that goes out as a single write before the next command runs.
 * Callbacks from the cores and the datapool only queue notes, changes and wakes under a mutex and
 * ask for a flush, which the same loop carries out between commands. Ending the session switches
 * the notifications off first, and the object may be freed only when it is closed and no counted
 * task or core job is left.
 */
#include "KlyMonitorSession.h"

#include <string.h>

#include "KlyCoreRuntime.h"
#include "KlyDatapoolAccess.h"
#include "KlyDatapoolInterface.h"
#include "KlyModelContext.h"
#include "KlyServiceMapper.h"
#include "KlyPopupStackManager.h"
#include "KlyServiceTasks.h"
#include "KlyStateMachineHandle.h"
#include "container/KlyString.h"
#include "events/KlyExternalEventSystem.h"
#include "events/KlyInternalEventSystem.h"
#include "pd/KlySocketServicePD.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyType.h"
#include "types/KlyTypeManager.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace service {

namespace {

// Message codes written by the service.
uint8_t const kModels = 3;
uint8_t const kStatus = 17;
uint8_t const kType = 24;
uint8_t const kResolved = 27;
uint8_t const kValue = 28;
uint8_t const kListLength = 34;
uint8_t const kListWindow = 37;
uint8_t const kWindows = 82;
uint8_t const kChannels = 97;
uint8_t const kEvent = 65;
uint8_t const kQueryResult = 55;

unsigned const kTaskPriority = 16;
// Sent as the state of a query reply whose found field is 0, when no core holds the machine or no
// model with a core is selected.
uint32_t const kNoState = 0xFFFFFFFF;

// The event groups of options 2, 3 and 4, read by ranges: option 4 group 2,
// option 3 key, rotary and wheel groups, option 2 the touch groups.
uint32_t const kOptionGroups[] = {2, 7, 10, 9, 12, 8, 11};

void optionGroups(unsigned option, unsigned& first, unsigned& count)
{
    // Count stays 0 for an option without a fixed group list, so the caller's loop subscribes
    // nothing. Option 3 gives first 1 and count 4, which is groups 7, 10, 9 and 12; option 2 gives
    // first 5 and count 2, which is groups 8 and 11.
    first = count = 0;
    if (option == 4)
        count = 1;
    else if (option == 3)
        first = 1, count = 4;
    else if (option == 2)
        first = 5, count = 2;
}

// Contexts are 8-bit; the client's number goes to the datapool in index
// form and silent.
unsigned const kContextLimit = 0x100;
unsigned const kIndexSilent = 0x300;
// 18 and 19 take the word as sent, below this.
unsigned const kRawWordLimit = 0x400;
unsigned const kStatusInvalidContext = static_cast<unsigned>(KlyDatapoolStatus::InvalidContext);
unsigned const kStatusOK = static_cast<unsigned>(KlyDatapoolStatus::OK);
// Used by the length walk and by the handler that reads the name, so that both stop at the same
// byte. A name of 1023 characters has no zero byte behind it: the mask follows directly.
unsigned const kMaxChannelName = 1023;

// High byte first, and bits above 16 are lost: 0x12345 goes out as 23 45. Callers that send a
// count must therefore limit it to 0xFFFF themselves.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

unsigned code(KlyDatapoolStatus status)
{
    return static_cast<unsigned>(status);
}

// Reads a value's chunks from the client as the datapool asks for bytes.
class ChunkReader
{
public:
    explicit ChunkReader(MonitorChannel& channel) : m_channel(channel) {}

    // Fills the destination across chunk borders. With chunks of 3 and 5 bytes and a size of 6,
    // the first pass copies 3 bytes, the next header is read, 3 more are copied and 2 stay in
    // m_remaining for the next call. A short count means that the value ended, an empty chunk was
    // met or the channel failed.
    unsigned operator()(bool& end, void* destination, unsigned size)
    {
        uint8_t* out = static_cast<uint8_t*>(destination);
        unsigned delivered = 0;
        while (delivered < size)
        {
            if (m_remaining == 0 && !nextChunk())
                break;
            // An empty chunk was just opened. The call stops with what it has; if that chunk was
            // not the final one, the next call goes on with the next header.
            if (m_remaining == 0)
                break;
            unsigned n = size - delivered < m_remaining ? size - delivered : m_remaining;
            if (!m_channel.read(out + delivered, n))
            {
                m_failed = true;
                m_finished = true;
                break;
            }
            m_remaining -= n;
            delivered += n;
        }
        // Raised in the same call that hands out the last bytes of the final chunk. When the final
        // chunk is empty, the data before it may already have been delivered with end false, and
        // the next call then delivers 0 bytes with end true.
        end = m_finished && m_remaining == 0;
        return delivered;
    }

    // Reads and drops what is left of the value: false when that fails.
    bool finish()
    {
        uint8_t scratch[512];
        while (!m_failed && !(m_finished && m_remaining == 0))
        {
            bool end = false;
            // Asking for exactly what is left of a chunk keeps one pass inside that chunk: 700
            // remaining bytes are dropped as 512 and then 188. With nothing remaining, the full
            // size is asked for, which makes the call read the next header. Each pass thus takes
            // bytes or a header or sets the failure flag, so the loop ends.
            unsigned want = m_remaining > 0 && m_remaining < sizeof(scratch) ? m_remaining : sizeof(scratch);
            (*this)(end, scratch, want);
        }
        return !m_failed;
    }

    bool failed() const { return m_failed; }

private:
    // The next chunk's header; false at the end of the value or on a failure
    // (a chunk or a value over its cap is a failure).
    bool nextChunk()
    {
        if (m_finished || m_failed)
            return false;
        uint8_t head[5];
        if (!m_channel.read(head, sizeof(head)))
        {
            m_failed = m_finished = true;
            return false;
        }
        uint32_t length = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
        // The length is tested on its own first, so the sum is only built from a bounded length.
        // Headers count towards the value's total as well, which means that a long run of empty
        // chunks also reaches the cap instead of going on without end.
        if (length > MonitorCommands::MaxChunk ||
            m_total + MonitorCommands::ChunkHeader + length > MonitorCommands::MaxValue)
        {
            m_failed = m_finished = true;
            return false;
        }
        m_total += MonitorCommands::ChunkHeader + length;
        m_remaining = length;
        // Only a flag of exactly 1 marks the last chunk; with another value a further header is
        // expected. CommandWalk::value() makes the same test, and the two must stay alike or the
        // measured length would differ from what is read here.
        m_finished = head[0] == 1;
        return true;
    }

    MonitorChannel& m_channel;
    unsigned m_remaining = 0;
    unsigned m_total = 0;
    bool m_finished = false;
    bool m_failed = false;
};

// Sends each piece the datapool writes as one chunk.
class ChunkWriter
{
public:
    explicit ChunkWriter(MonitorChannel& channel) : m_channel(channel) {}

    unsigned operator()(bool last, void const* data, unsigned size)
    {
        // After a final chunk or a failed write nothing more is accepted and 0 is returned,
        // because the client would take further bytes for the status that follows the value. A
        // last piece of 3 bytes goes out as 01 00 00 00 03 and then the data.
        if (m_failed || m_finalSent)
            return 0;
        uint8_t head[5];
        head[0] = last ? 1 : 0;
        put32(head + 1, size);
        if (!m_channel.write(head, sizeof(head)) ||
            (size > 0 && !m_channel.write(static_cast<uint8_t const*>(data), size)))
        {
            m_failed = true;
            return 0;
        }
        m_finalSent = last;
        return size;
    }

    bool failed() const { return m_failed; }
    bool finalSent() const { return m_finalSent; }

private:
    MonitorChannel& m_channel;
    bool m_failed = false;
    bool m_finalSent = false;
};

// The end of a value message: the empty final chunk when no final chunk
// went out (nothing, or not all, of the value could be read), the status and
// the success flag.
bool finishValue(ChunkWriter const& writer, MonitorChannel& channel, unsigned status)
{
    // A failed write leaves the message cut off in the middle, so no tail is added; the false
    // result travels up through the handler and ends the session.
    if (writer.failed())
        return false;
    if (!writer.finalSent())
    {
        static uint8_t const empty[5] = {1, 0, 0, 0, 0};
        if (!channel.write(empty, sizeof(empty)))
            return false;
    }
    uint8_t tail[3];
    put16(tail, status);
    tail[2] = status == kStatusOK ? 1 : 0;
    return channel.write(tail, sizeof(tail));
}

// Work of a connection for a core's loop. It frees itself once it ran (or
// the loop dropped it) and then says so, so that the connection, which
// waits for its jobs, outlives it.
class CoreJob : public kly::Task
{
public:
    CoreJob(KlyFunctor0<void> const& work, KlyFunctor0<void> const& done) : m_work(work), m_done(done) {}
    void execute() override { m_work(); }
    void finished() override
    {
        // The functor is copied to the stack because destroy() frees the object that holds m_done.
        // Calling it after the free means that the connection's job count drops only when the job
        // itself is gone.
        KlyFunctor0<void> done = m_done;
        destroy(this);
        done();
    }
    unsigned kind() const override { return 4; }

private:
    KlyFunctor0<void> m_work;
    KlyFunctor0<void> m_done;
};

// Adds or removes the observer on every main state machine of the core.
void observeCore(KlyCoreRuntime* core, KlyStateMachineObserver* observer, bool on)
{
    uint32_t const count = core->getStateMachineCount();
    // Ids are taken to run from 0 to count - 1. An id without a handle, or a handle without a main
    // machine, is passed over, and removing walks the machines in the same way as adding.
    for (uint32_t id = 0; id < count; ++id)
    {
        KlyStateMachineHandle* handle = core->getStateMachineById(id);
        KlyMainStateMachineHandle* main = handle != nullptr ? handle->getMainStateMachineHandle() : nullptr;
        if (main == nullptr)
            continue;
        if (on)
            main->addObserver(observer);
        else
            main->removeObserver(observer);
    }
}

// The core's main state machine of that id, or one that a main machine
// holds; null when there is none.
KlyStateMachineHandle* findOnCore(KlyCoreRuntime* core, uint32_t id)
{
    uint32_t const count = core->getStateMachineCount();
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyStateMachineHandle* handle = core->getStateMachineById(i);
        if (handle == nullptr)
            continue;
        if (handle->getStateMachineId() == id)
            return handle;
        KlyMainStateMachineHandle* main = handle->getMainStateMachineHandle();
        KlyStateMachineHandle* held = main != nullptr ? main->findStateMachine(id) : nullptr;
        if (held != nullptr)
            return held;
    }
    return nullptr;
}

// Gives back one reference. An empty pointer or an event without a system is ignored, so callers
// can pass a note's event without testing it.
void dropEvent(KlyEventTractor* event)
{
    if (event != nullptr && event->system != nullptr)
        event->system->DecrementRef(*event);
}

// Walks a command's bytes as its handler reads them. Every step answers
// false when the bytes end first (partial) or a length breaks its cap
// (invalid).
class CommandWalk
{
public:
    CommandWalk(uint8_t const* data, size_t size) : m_data(data), m_size(size) {}

    bool skip(size_t n)
    {
        // m_pos does not pass m_size, so the subtraction cannot wrap, whereas m_pos + n could for
        // a large n. On failure the position stays where it was.
        if (m_size - m_pos < n)
            return false;
        m_pos += n;
        return true;
    }
    bool u8(uint8_t& v)
    {
        if (m_pos >= m_size)
            return false;
        v = m_data[m_pos++];
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (m_size - m_pos < 4)
            return false;
        uint8_t const* p = m_data + m_pos;
        v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_pos += 4;
        return true;
    }
    // A value's chunks up to and including the final one, under the same
    // caps as ChunkReader.
    bool value()
    {
        unsigned total = 0;
        for (;;)
        {
            uint8_t flag = 0;
            uint32_t length = 0;
            if (!u8(flag) || !u32(length))
                return false;
            // A broken cap is invalid and not partial, since waiting for more bytes would not mend
            // it. The test comes before the skip, so an oversized chunk is refused as soon as its
            // header is there.
            if (length > MonitorCommands::MaxChunk || total + MonitorCommands::ChunkHeader + length > MonitorCommands::MaxValue)
                return fail();
            total += MonitorCommands::ChunkHeader + length;
            if (!skip(length))
                return false;
            if (flag == 1)
                return true;
        }
    }
    // Returns false like input that ran short, but leaves a mark by which measure() can tell a
    // command to refuse from one to wait for.
    bool fail()
    {
        m_invalid = true;
        return false;
    }
    bool invalid() const { return m_invalid; }
    size_t position() const { return m_pos; }

private:
    uint8_t const* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_invalid = false;
};

// The bytes after the command byte that every command of this layout reads
// before any value: tag, u16 context and the numbers.
bool walkArguments(uint8_t command, CommandWalk& w)
{
    // The counts must equal what the handlers read. Command 23 reads a tag (1), a context (2) and
    // an item (4), so 7; command 39 adds two numbers of 4 and gets 15 before its value; command 35
    // has a window byte on top and gets 16. A count that is wrong here makes MonitorInput::run()
    // report a mismatch, so a change to a handler needs the same change here.
    switch (command)
    {
    case 1:
        return w.skip(5);
    case 2:
    case 96:
        return w.skip(1);
    case 4:
        return w.skip(4);
    case 5:
        return true;
    case 18:
    case 19:
        return w.skip(3);
    case 23:
    case 25:
    case 26:
    case 32:
    case 33:
    case 81:
        return w.skip(7);
    case 31:
    case 46:
    case 38:
        return w.skip(15);
    case 39:
    case 41:
        return w.skip(15) && w.value();
    case 35:
        return w.skip(16);
    case 36:
        return w.skip(8);
    case 29:
    case 42:
    case 44:
    case 45:
    case 48:
    case 80:
        return w.skip(11);
    case 40:
    case 43:
        return w.skip(11) && w.value();
    case 47:
    case 66:
    {
        uint32_t n = 0;
        // Command 47 has its add or remove byte before the count, command 66 starts with the
        // count.
        if ((command == 47 && !w.skip(1)) || !w.u32(n))
            return false;
        // The cap is tested before the multiplication, which is done in unsigned and could wrap: a
        // count of 0x40000000 times 4 gives 0, and the command would measure as if no ids
        // followed.
        if (n > MonitorCommands::MaxSetCount)
            return w.fail();
        return w.skip(4u * n);
    }
    case 53:
        return w.skip(12);
    case 54:
        return w.skip(5);
    case 65:
    {
        uint8_t n = 0;
        if (!w.skip(8) || !w.u8(n))
            return false;
        for (unsigned i = 0; i < n; ++i)
            if (!w.skip(4) || !w.value())
                return false;
        return true;
    }
    case 98:
    {
        // The name ends at a zero byte or after its longest length; then the
        // mask.
        for (unsigned length = 0;;)
        {
            uint8_t c = 0;
            if (!w.u8(c))
                return false;
            if (c == 0 || ++length == kMaxChannelName)
                break;
        }
        return w.skip(1);
    }
    default:
        // The length of an unknown command cannot be told, so the start of the next one cannot be
        // found either; the input is refused as a whole.
        return w.fail();
    }
}

} // namespace

MonitorInput::State MonitorCommands::measure(uint8_t const* data, size_t size, size_t& length)
{
    // The length counts the command byte too. For command 1, which has 5 bytes behind it, 5
    // buffered bytes give Partial and the sixth gives Ready with a length of 6. For any other
    // result than Ready the length stays 0.
    length = 0;
    if (size == 0)
        return MonitorInput::Partial;
    // A command is never longer than this, so what comes beyond is not
    // looked at.
    size_t const limit = size < MaxCommand ? size : MaxCommand;
    CommandWalk w(data + 1, limit - 1);
    if (walkArguments(data[0], w))
    {
        length = 1 + w.position();
        return MonitorInput::Ready;
    }
    // When the walk still wants bytes although MaxCommand of them were there, more input cannot
    // complete the command. It is refused, where Partial would make the session go on reading and
    // buffering.
    if (w.invalid() || size >= MaxCommand)
        return MonitorInput::Invalid;
    return MonitorInput::Partial;
}

// ------------------------------------------------------------- input

bool MonitorInput::append(uint8_t const* data, size_t size)
{
    // While a command runs, m_pos and m_end are offsets into this buffer, so its bytes must not
    // move then.
    if (m_start > 0 && !m_running)
    {
        // What was used goes, so the buffer holds one command and what
        // follows it.
        size_t const rest = m_bytes.size() - m_start;
        // The ranges can overlap, hence memmove. With 10 bytes and a start of 6, bytes 6 to 9 move
        // to 0 to 3, and 6 entries are then taken off the end.
        if (rest > 0)
            memmove(m_bytes.data(), m_bytes.data() + m_start, rest);
        while (m_bytes.size() > rest)
            m_bytes.popBack();
        m_start = 0;
    }
    // The room is asked for in one step, so a lack of memory shows before any byte of the new data
    // is stored, and the appends below are left unchecked.
    if (!m_bytes.tryReserve(m_bytes.size() + size))
        return false;
    for (size_t i = 0; i < size; ++i)
        m_bytes.tryAppend(data[i]);
    return true;
}

// Measures again from the first byte of the command each time and consumes nothing. It also sets
// m_length, which run() relies on to find the command's end.
MonitorInput::State MonitorInput::next()
{
    return MonitorCommands::measure(m_bytes.data() + m_start, m_bytes.size() - m_start, m_length);
}

bool MonitorInput::run(MonitorCommands& commands)
{
    if (next() != Ready)
        return false;
    uint8_t const command = m_bytes[m_start];
    m_pos = m_start + 1;
    m_end = m_start + m_length;
    m_running = true;
    bool const ok = commands.handle(command);
    m_running = false;
    // A handler that succeeds must have taken exactly the measured bytes. If one byte were left
    // over, it would otherwise be lost without notice; the mismatch turns the result into false
    // and the session ends. A handler that failed is not checked, as its result is false already.
    if (ok && m_pos != m_end)
        m_mismatch = true;
    m_start = m_end;
    if (m_start == m_bytes.size())
    {
        m_bytes.clear();
        m_start = 0;
    }
    return ok && !m_mismatch;
}

bool MonitorInput::take(uint8_t* buffer, unsigned size)
{
    // All or nothing, and bounded by the running command: a handler that asks for too much gets
    // false even if bytes of the next command are already in the buffer.
    if (!m_running || m_end - m_pos < size)
        return false;
    memcpy(buffer, m_bytes.data() + m_pos, size);
    m_pos += size;
    return true;
}

// ------------------------------------------------------------- model table

MonitorModelTable::~MonitorModelTable()
{
    for (MonitorModel* model : m_models)
        destroy(model);
}

void MonitorModelTable::addCore(KlyCoreRuntime* core)
{
    if (core == nullptr)
        return;
    KlyModelContext* context = core->getModelContext();
    if (context == nullptr)
        return;
    uint32_t id = context->getModelId();
    KlyUserspaceMutexLock lock(m_mutex);
    MonitorModel* entry = nullptr;
    for (MonitorModel* model : m_models)
        if (model->id == id)
            entry = model;
    if (entry == nullptr)
    {
        // Entries are allocated one by one and stay until the table is destroyed. find() returns
        // plain pointers that sessions keep after the mutex is released, and these stay valid when
        // the array grows. Cores with the same model id share one entry, which keeps the context
        // of the first core added.
        entry = make<MonitorModel>();
        if (entry == nullptr)
            return;
        if (!m_models.tryAppend(entry))
        {
            destroy(entry);
            return;
        }
        entry->id = id;
        entry->context = context;
    }
    entry->cores.tryAppend(core);
}

bool MonitorModelTable::ids(kly::memory::GrowArray<uint32_t>& out)
{
    // The ids are copied out, so the caller builds and writes its reply without holding the
    // table's mutex.
    KlyUserspaceMutexLock lock(m_mutex);
    for (MonitorModel* model : m_models)
        if (!out.tryAppend(model->id))
            return false;
    return true;
}

MonitorModel* MonitorModelTable::find(uint32_t id)
{
    KlyUserspaceMutexLock lock(m_mutex);
    for (MonitorModel* model : m_models)
        if (model->id == id)
            return model;
    return nullptr;
}

unsigned MonitorModelTable::size()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return static_cast<unsigned>(m_models.size());
}

void MonitorModelTable::attach(MonitorModel& model, MonitorCommands& listener)
{
    // The lock order is hook, change, wake. The hook mutex is kept for the whole call, so that
    // adding a listener and installing the hooks act as one step against another attach, detach or
    // releaseHooks.
    KlyUserspaceMutexLock hooks(m_hookMutex);
    bool first = false;
    {
        // onChange() and onWake() walk the list under one mutex each, so changing it needs both.
        // Both are given up again before install(), because the datapool may call the wake hook
        // from under its own locks while the hooks are being set.
        KlyUserspaceMutexLock changes(m_changeMutex);
        KlyUserspaceMutexLock wakes(m_wakeMutex);
        for (MonitorCommands* l : model.listeners)
            if (l == &listener)
                return;
        if (!model.listeners.tryAppend(&listener))
            return;
        // Only the first listener of a model sets the hooks. Once releaseHooks() has run, a
        // listener is still entered but no hook is set for it.
        first = !model.hooked && !m_released;
    }
    if (first)
        install(model, true);
}

void MonitorModelTable::detach(MonitorModel& model, MonitorCommands& listener)
{
    KlyUserspaceMutexLock hooks(m_hookMutex);
    bool last = false;
    {
        // The callbacks hold one of these mutexes while they call their listeners, so the removal
        // waits for a callback running on another thread. After that the listener is no longer
        // found in the list, which lets its owner go on to clear or free it.
        KlyUserspaceMutexLock changes(m_changeMutex);
        KlyUserspaceMutexLock wakes(m_wakeMutex);
        for (size_t i = 0; i < model.listeners.size(); ++i)
            if (model.listeners[i] == &listener)
            {
                model.listeners.removeAt(i);
                break;
            }
        last = model.listeners.empty() && model.hooked;
    }
    if (last)
        install(model, false);
}

void MonitorModelTable::releaseHooks()
{
    KlyUserspaceMutexLock hooks(m_hookMutex);
    kly::memory::GrowArray<MonitorModel*> hooked;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        // Set before the hooks are removed and not taken back here, so a later attach() cannot
        // bring them back. The models are gathered under the table's mutex and unhooked without
        // it, since install() calls into the datapool.
        m_released = true;
        for (MonitorModel* model : m_models)
            if (model->hooked)
                hooked.tryAppend(model);
    }
    for (MonitorModel* model : hooked)
        install(*model, false);
}

// Under the hook mutex, without the table's mutex: the datapool takes its
// own locks, under which it may call the wake hook.
void MonitorModelTable::install(MonitorModel& model, bool on)
{
    KlyDatapoolAccess* dp = model.context != nullptr ? model.context->getDatapoolAccess() : nullptr;
    // Recorded even when there is no datapool to hook, so that the next attach() does not try
    // again and detach() still clears the mark.
    model.hooked = on;
    if (dp == nullptr)
        return;
    if (!on)
    {
        dp->setGlobalCallbacks(KlyDpNotifyCallback(), KlyDpReportCallback());
        return;
    }
    // The hooks carry plain pointers to the table and the entry, so both must live until the empty
    // callbacks have replaced them.
    MonitorModelTable* table = this;
    MonitorModel* entry = &model;
    dp->setGlobalCallbacks(
        KlyDpNotifyCallback::fromCallable([table, entry](unsigned context) { table->onWake(entry, context); }),
        KlyDpReportCallback::fromCallable([table, entry](unsigned word, uint32_t const* items, unsigned count) {
            table->onChange(entry, word, items, count);
        }));
}

void MonitorModelTable::onChange(MonitorModel* model, unsigned contextWord, uint32_t const* items, unsigned count)
{
    KlyUserspaceMutexLock lock(m_changeMutex);
    for (MonitorCommands* listener : model->listeners)
        listener->onChange(contextWord, items, count);
}

// Called under the datapool's context locks: only queues.
void MonitorModelTable::onWake(MonitorModel* model, unsigned context)
{
    KlyUserspaceMutexLock lock(m_wakeMutex);
    for (MonitorCommands* listener : model->listeners)
        listener->onWake(context);
}

// ------------------------------------------------------------- commands

MonitorCommands::MonitorCommands(MonitorChannel& channel, MonitorModelTable& models,
                                 KlyFunctor0<void> const& releaseHold, KlyFunctor0<void> const& wantFlush)
    : m_channel(channel), m_models(models), m_releaseHold(releaseHold), m_wantFlush(wantFlush), m_observer(*this)
{
    memset(m_options, 0, sizeof(m_options));
    // State-machine notifications are on when a connection opens.
    m_options[5] = true;
}

// Nothing may be posted for the object any more: what is left is released
// here.
MonitorCommands::~MonitorCommands()
{
    if (m_selected != nullptr)
        m_models.detach(*m_selected, *this);
    KlyUserspaceMutexLock lock(m_stateMutex);
    m_active = false;
    for (Note const& note : m_notes)
        dropEvent(note.event);
    m_notes.clear();
}

// Switches options 2, 3, 4 and 6 off for good: the client has to ask for them again after it
// selects a model. Option 5 keeps its value and only its observer is taken away, so that
// selectModel() can put it back. leave() comes last, after the jobs that unsubscribe have been
// handed to the cores of the model being left.
void MonitorCommands::notificationsOff()
{
    static unsigned const eventOptions[] = {2, 3, 4, 6};
    for (unsigned option : eventOptions)
        setEventOption(option, false);
    observe(false);
    leave();
}

void MonitorCommands::deactivate()
{
    kly::memory::GrowArray<Note> notes;
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        m_active = false;
        // The notes are moved out under the lock and released without it, because releaseEvent()
        // may post a job or run it right here. With m_active false, queue() turns down whatever
        // still arrives and hands its event back.
        notes = static_cast<kly::memory::GrowArray<Note>&&>(m_notes);
    }
    for (Note const& note : notes)
        releaseEvent(note);
}

bool MonitorCommands::busy()
{
    KlyUserspaceMutexLock lock(m_jobMutex);
    return m_jobs > 0;
}

void MonitorCommands::jobDone()
{
    KlyUserspaceMutexLock lock(m_jobMutex);
    --m_jobs;
}

void MonitorCommands::onCore(KlyCoreRuntime* core, KlyFunctor0<void> const& work)
{
    KlyWorkLoop* loop = core != nullptr ? core->getWorkLoop() : nullptr;
    CoreJob* job = loop != nullptr ? make<CoreJob>(work, KlyFunctor0<void>(this, &MonitorCommands::jobDone)) : nullptr;
    if (job != nullptr)
    {
        {
            // Counted before the job is posted: the core may run and finish it before PerformTask
            // returns, and jobDone() would then lower a count that had not been raised yet.
            KlyUserspaceMutexLock lock(m_jobMutex);
            ++m_jobs;
        }
        if (loop->PerformTask(job, kTaskPriority))
            return;
        {
            KlyUserspaceMutexLock lock(m_jobMutex);
            --m_jobs;
        }
        destroy(job);
    }
    // Reached without a core or loop, without memory for the job, or when the loop refused it. The
    // work then runs on the calling thread instead of being lost, so callers should not hold a
    // mutex that the work itself may take.
    work();
}

void MonitorCommands::holdCores(KlyFunctor0<void> const& takeHold, KlyFunctor0<void> const& releaseHold,
                                KlyFunctor0<void> const& end)
{
    // The order carries the rule: one hold is taken per core, end() posts its last jobs, then a
    // release is posted to each core. With two cores that makes two holds, the end and two
    // releases. With no model selected only the end runs.
    MonitorModel* model = m_selected;
    size_t const cores = model != nullptr ? model->cores.size() : 0;
    for (size_t i = 0; i < cores; ++i)
        takeHold();
    end();
    // Each core releases its hold behind the work it still has for the
    // connection.
    for (size_t i = 0; i < cores; ++i)
        onCore(model->cores[i], releaseHold);
}

void MonitorCommands::queue(Note const& note)
{
    bool queued = false;
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        // A query result passes whatever the options are, a state machine note needs option 5, and
        // an event must carry the current selection. An event stamped with selection 3 that
        // arrives after m_selection became 4 is turned down.
        bool const wanted = m_active && (note.code == kEvent || note.code == kQueryResult || m_options[5]) &&
                            (note.code != kEvent || note.selection == m_selection);
        // The list is bounded: at MaxPending a new note is dropped, query results included, until
        // a flush empties the list. The event of a dropped note still gets its reference given
        // back below.
        queued = wanted && m_notes.size() < MaxPending && m_notes.tryAppend(note);
    }
    if (!queued)
    {
        releaseEvent(note);
        return;
    }
    // Called after m_stateMutex is given up, since the session takes its own mutex here and calls
    // into its loop.
    m_wantFlush();
}

void MonitorCommands::onEvent(KlyCoreRuntime* core, uint32_t selection, KlyEventHandle event)
{
    // Takes the reference over from the handle. From here on the note owns it, and releaseEvent()
    // gives it back on every way out: turned down, sent, failed or cleared.
    KlyEventTractor* record = event.release();
    if (record != nullptr)
        queue(Note{kEvent, 0, 0, 0, 0, record, core, selection});
}

// Events go back to their system on the loop of the core that delivered
// them, the thread its event records belong to.
void MonitorCommands::releaseEvent(Note const& note)
{
    KlyEventTractor* event = note.event;
    if (event == nullptr)
        return;
    if (note.core == nullptr)
    {
        dropEvent(event);
        return;
    }
    onCore(note.core, KlyFunctor0<void>::fromCallable([event]() { dropEvent(event); }));
}

bool MonitorCommands::sendNote(Note const& note)
{
    // Held for the whole message, because an event is written in many pieces and another message
    // between them would put the client out of step.
    KlyUserspaceMutexLock lock(m_writeLock);
    if (note.code == kQueryResult)
    {
        uint8_t reply[8] = {kQueryResult, note.tag};
        put16(reply + 2, note.found);
        put32(reply + 4, note.a);
        return m_channel.write(reply, sizeof(reply));
    }
    if (note.code != kEvent)
    {
        uint8_t message[9] = {note.code};
        put32(message + 1, note.a);
        put32(message + 5, note.b);
        // Codes 49 and 50 carry two numbers, which makes 1 + 4 + 4 = 9 bytes; the other codes go
        // out with the first number only, as 5 bytes.
        return m_channel.write(message, note.code == 49 || note.code == 50 ? 9 : 5);
    }
    KlyEventSystem* system = note.event->system;
    KlyEvent event(note.event);
    unsigned group = 0;
    unsigned id = 0;
    unsigned char count = 0;
    system->GetGroupId(event, group);
    system->GetEventId(event, id);
    system->GetParameterCount(event, count);
    uint8_t head[10] = {kEvent};
    put32(head + 1, group);
    put32(head + 5, id);
    head[9] = count;
    if (!m_channel.write(head, sizeof(head)))
        return false;
    for (unsigned i = 0; i < count; ++i)
    {
        // A parameter that cannot be read goes out as type 0 with an empty
        // value, so the client stays in step.
        KlyEvent reader(note.event);
        unsigned type = 0;
        if (!system->ReadValueType(reader, i, type))
            type = 0;
        uint8_t typeBytes[4];
        put32(typeBytes, type);
        if (!m_channel.write(typeBytes, sizeof(typeBytes)))
            return false;
        ChunkWriter writer(m_channel);
        // If the handle is no longer valid after the type was asked for, nothing is read and the
        // writer stays unused; the empty final chunk further down then stands for the value.
        if (reader.isValid())
            system->ReadToStream(reader, i, type,
                                 KlyEventStreamWriter::fromCallable(
                                     [&writer](bool const last, unsigned char const* const data, unsigned const size) {
                                         return writer(last, data, size);
                                     }));
        if (writer.failed())
            return false;
        static uint8_t const empty[5] = {1, 0, 0, 0, 0};
        if (!writer.finalSent() && !m_channel.write(empty, sizeof(empty)))
            return false;
    }
    return true;
}

void MonitorCommands::subscribe(uint32_t group, bool on)
{
    MonitorModel* model = m_selected;
    if (model == nullptr)
        return;
    MonitorCommands* self = this;
    // The number is fixed when the job is made and not read again on the core. The handler stamps
    // its events with it, and queue() compares that stamp with the selection of the moment, so a
    // late event of an earlier selection is recognised.
    uint32_t const selection = m_selection;
    for (KlyCoreRuntime* core : model->cores)
        onCore(core, KlyFunctor0<void>::fromCallable([self, core, group, on, selection]() {
            KlyInternalEventSystemImpl* events = core->getEventSystem();
            if (events == nullptr)
                return;
            if (!on)
            {
                events->Unsubscribe(SubscribeToGroup, group, 0, self);
                return;
            }
            events->Subscribe(SubscribeToGroup, group, 0, self,
                              KlyInternalEventSystemImpl::Handler::fromCallable(
                                  [self, core, selection](KlyEventHandle event) {
                                      self->onEvent(core, selection, static_cast<KlyEventHandle&&>(event));
                                  }));
        }));
}

void MonitorCommands::setEventOption(unsigned option, bool on)
{
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        // Asking twice for the same setting does nothing, which keeps a group from being
        // subscribed a second time for the same option.
        if (m_options[option] == on)
            return;
        m_options[option] = on;
    }
    if (option == 6)
    {
        for (uint32_t group : m_groups)
            subscribe(group, on);
        return;
    }
    unsigned first = 0;
    unsigned count = 0;
    optionGroups(option, first, count);
    for (unsigned i = first; i < first + count; ++i)
        subscribe(kOptionGroups[i], on);
}

void MonitorCommands::observe(bool on)
{
    // Switching off goes by m_observed and not by the selection, so the observer is taken from the
    // cores it was added to. Switching on for the model already observed does nothing; for another
    // model the old one is let go first.
    MonitorModel* model = on ? m_selected : m_observed;
    if (model == nullptr || (on && m_observed == model))
        return;
    if (on && m_observed != nullptr)
        observe(false);
    m_observed = on ? model : nullptr;
    KlyStateMachineObserver* observer = &m_observer;
    for (KlyCoreRuntime* core : model->cores)
        onCore(core, KlyFunctor0<void>::fromCallable([core, observer, on]() { observeCore(core, observer, on); }));
}

void MonitorCommands::postSeek(MonitorModel* model, Seek const& s)
{
    MonitorCommands* self = this;
    onCore(model->cores[s.core], KlyFunctor0<void>::fromCallable([self, model, s]() { self->seek(model, s); }));
}

// Searches the cores one after another, each on its own loop. With three cores and the machine on
// the last, the job runs on core 0, then 1, then 2 and acts there. If no core has it, a query is
// answered with found 0, while a forced state has no effect and no answer.
void MonitorCommands::seek(MonitorModel* model, Seek const& s)
{
    KlyCoreRuntime* core = model->cores[s.core];
    KlyStateMachineHandle* handle = findOnCore(core, s.id);
    if (handle != nullptr)
    {
        if (s.command == 54)
        {
            queue(Note{kQueryResult, s.tag, 1, handle->getCurrentState(), 0, nullptr, nullptr, 0});
            return;
        }
        handle->gotoState(s.state, s.flags);
        // The change is worked off at once.
        core->processUpdates(KlyFunctor0<void>::fromCallable([]() {}));
        return;
    }
    if (s.core + 1u < model->cores.size())
    {
        Seek next = s;
        ++next.core;
        // Posted from within the running job, so the next one is counted before this one reports
        // that it is done. busy() therefore stays true for the length of the search, and the
        // session is not freed between two cores.
        postSeek(model, next);
        return;
    }
    if (s.command == 54)
        queue(Note{kQueryResult, s.tag, 0, kNoState, 0, nullptr, nullptr, 0});
}

// What was queued under the model left is dropped; events that its cores
// still deliver carry the old selection and are dropped as they come. Each
// event goes back on the core that delivered it.
void MonitorCommands::leave()
{
    // The hooks go first: once detached, no change or wake can be added behind the clearing below.
    // m_selected itself is kept, since selecting an unknown id leaves the previous model in place.
    if (m_selected != nullptr)
        m_models.detach(*m_selected, *this);
    kly::memory::GrowArray<Note> notes;
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        m_changes.clear();
        m_wakes.clear();
        ++m_selection;
        notes = static_cast<kly::memory::GrowArray<Note>&&>(m_notes);
    }
    for (Note const& note : notes)
        releaseEvent(note);
}

// The datapool is asked without the state mutex held: its wake hook, which
// takes that mutex, may run under the datapool's locks.
void MonitorCommands::onChange(unsigned contextWord, uint32_t const* items, unsigned count)
{
    KlyDatapoolAccess* dp = access();
    unsigned const context = contextWord & 0xFF;
    kly::memory::GrowArray<uint32_t> hits;
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        if (dp == nullptr || !m_options[1] || m_watched.empty())
            return;
        for (unsigned i = 0; i < count; ++i)
            if (watches(items[i]))
                hits.tryAppend(items[i]);
    }
    bool queued = false;
    for (uint32_t item : hits)
    {
        unsigned type = 0;
        // Serves as a filter: an item whose type cannot be had in this context is left out without
        // an error.
        if (dp->getType(context | kIndexSilent, item, type, false) != KlyDatapoolStatus::OK)
            continue;
        // The context sits in the upper half and the item in the lower: context 5 and item 0x20001
        // give 0x0000000500020001. Only the key is kept, so an item that changes ten times before
        // the flush is sent once, with the value it has by then.
        uint64_t key = (uint64_t(context) << 32) | item;
        KlyUserspaceMutexLock lock(m_stateMutex);
        bool known = false;
        for (uint64_t k : m_changes)
            known = known || k == key;
        if (!known && m_changes.size() < MaxPending && m_changes.tryAppend(key))
            queued = true;
    }
    if (queued)
        m_wantFlush();
}

void MonitorCommands::onWake(unsigned context)
{
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        // A context that already waits had its flush asked for when it was entered, so it needs
        // neither a second entry nor another request.
        for (uint32_t c : m_wakes)
            if (c == (context & 0xFF))
                return;
        if (m_wakes.size() >= MaxPending || !m_wakes.tryAppend(context & 0xFF))
            return;
    }
    m_wantFlush();
}

bool MonitorCommands::flush()
{
    kly::memory::GrowArray<uint64_t> changes;
    kly::memory::GrowArray<uint32_t> wakes;
    kly::memory::GrowArray<Note> notes;
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        // The lists are taken over in one go and worked off without the mutex, so the cores can
        // queue meanwhile. What they add lands in the emptied members and is left for a later
        // flush, including changes reported while the contexts below are triggered. Notes go out
        // before changed values.
        notes = static_cast<kly::memory::GrowArray<Note>&&>(m_notes);
        changes = static_cast<kly::memory::GrowArray<uint64_t>&&>(m_changes);
        wakes = static_cast<kly::memory::GrowArray<uint32_t>&&>(m_wakes);
    }
    for (size_t i = 0; i < notes.size(); ++i)
    {
        bool const sent = sendNote(notes[i]);
        releaseEvent(notes[i]);
        if (sent)
            continue;
        // The connection is lost, but the notes that were not sent still own their events, so the
        // references are given back before leaving.
        for (size_t k = i + 1; k < notes.size(); ++k)
            releaseEvent(notes[k]);
        return false;
    }
    KlyDatapoolAccess* dp = access();
    if (dp == nullptr)
        return true;
    for (uint32_t context : wakes)
    {
        // The client's own context takes part in the commit cycle: what was
        // committed for it is observed, so its changes are reported.
        unsigned const word = context | 0x100;
        dp->update(word);
        dp->fetch(word, KlyDpFetchCallback::fromCallable([dp, word](uint32_t const* items, unsigned count) {
            for (unsigned i = 0; i < count; ++i)
                dp->observe(word, items[i]);
        }));
        dp->trigger(word);
    }
    for (uint64_t key : changes)
        if (!sendChange(dp, static_cast<unsigned>(key >> 32), static_cast<uint32_t>(key)))
            return false;
    return true;
}

// Values of base and record types are sent (typedefs followed); lists,
// resources and functions are not.
bool MonitorCommands::sendChange(KlyDatapoolAccess* dp, unsigned context, uint32_t item)
{
    unsigned const word = context | kIndexSilent;
    unsigned typeId = 0;
    // An item that cannot be sent is skipped with true, as false would end the session. From the
    // header on, a failed write is the one thing that gives false.
    if (dp->getType(word, item, typeId, true) != KlyDatapoolStatus::OK)
        return true;
    KlyTypeManager* types = nullptr;
    if (m_selected != nullptr && !m_selected->cores.empty() && m_selected->cores[0] != nullptr)
        types = m_selected->cores[0]->getTypeManager();
    KlyType const* type = types != nullptr ? types->getType(typeId) : nullptr;
    // The limit ends a chain of typedefs that runs in a circle. A type that is still a typedef
    // after 32 hops fails the class test below and is not sent. The message carries the item's own
    // type id, not the resolved one.
    for (unsigned hops = 0; type != nullptr && type->getClass() == KlyType::classTypedef && hops < 32; ++hops)
        type = static_cast<KlyTypeTypedef const*>(type)->getBaseType();
    if (type == nullptr || (type->getClass() != KlyType::classBase && type->getClass() != KlyType::classRecord))
        return true;

    KlyUserspaceMutexLock lock(m_writeLock);
    // A value the client did not ask for has the tag 0. A change of item 0x20001 in context 5
    // starts with 28, 0, then 00 05, then 00 02 00 01, then the type id.
    uint8_t head[12] = {kValue, 0};
    put16(head + 2, context);
    put32(head + 4, item);
    put32(head + 8, typeId);
    if (!m_channel.write(head, sizeof(head)))
        return false;
    ChunkWriter writer(m_channel);
    KlyDpStreamWriter functor = KlyDpStreamWriter::fromCallable(
        [&writer](bool last, void const* data, unsigned size) { return writer(last, data, size); });
    unsigned status = code(dp->readToStream(word, item, typeId, functor));
    return finishValue(writer, m_channel, status);
}

bool MonitorCommands::readU8(uint8_t& value)
{
    return m_channel.read(&value, 1);
}

bool MonitorCommands::readU16(uint16_t& value)
{
    uint8_t b[2];
    if (!m_channel.read(b, 2))
        return false;
    value = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
}

bool MonitorCommands::readU32(uint32_t& value)
{
    uint8_t b[4];
    if (!m_channel.read(b, 4))
        return false;
    value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    return true;
}

bool MonitorCommands::dropValue()
{
    ChunkReader reader(m_channel);
    return reader.finish();
}

bool MonitorCommands::watches(uint32_t item)
{
    // The callers hold m_stateMutex, because the set is edited by the client's commands while
    // change callbacks search it from another thread.
    for (uint32_t id : m_watched)
        if (id == item)
            return true;
    return false;
}

KlyDatapoolAccess* MonitorCommands::access()
{
    return m_selected != nullptr && m_selected->context != nullptr ? m_selected->context->getDatapoolAccess()
                                                                   : nullptr;
}

// False ends the session, so a refusal by the datapool goes to the client as a status in the
// reply, not as a false result here. The cases must match those of walkArguments(): a command
// missing there is refused before it gets this far.
bool MonitorCommands::handle(uint8_t command)
{
    switch (command)
    {
    case 1:
        return setOption();
    case 2:
        return listModels();
    case 4:
        return selectModel();
    case 5:
        m_releaseHold();
        return true;
    case 18:
    case 19:
    case 23:
    case 25:
    case 26:
    case 31:
    case 32:
    case 33:
    case 35:
    case 36:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 80:
    case 81:
        return datapoolCommand(command);
    case 29:
    case 38:
        return valueRead(command);
    case 47:
        return watch();
    case 53:
        return forceState();
    case 54:
        return queryState();
    case 65:
        return publishEvent();
    case 66:
        return addGroups();
    case 96:
        return listChannels();
    case 98:
        return setChannelMask();
    default:
        return false;
    }
}

bool MonitorCommands::setOption()
{
    uint8_t on = 0;
    uint32_t option = 0;
    if (!readU8(on) || !readU32(option))
        return false;
    // Only a 1 switches on; other bytes switch off. An option number that is not handled below is
    // accepted without an effect, so the connection goes on.
    bool const value = on == 1;
    if (option == 2 || option == 3 || option == 4 || option == 6)
        setEventOption(option, value);
    else if (option == 5 && m_options[5] != value)
    {
        {
            KlyUserspaceMutexLock lock(m_stateMutex);
            m_options[5] = value;
        }
        observe(value);
    }
    else if (option == 1)
    {
        KlyUserspaceMutexLock lock(m_stateMutex);
        m_options[1] = value;
    }
    return true;
}

bool MonitorCommands::listModels()
{
    uint8_t tag = 0;
    if (!readU8(tag))
        return false;
    kly::memory::GrowArray<uint32_t> ids;
    // The reply has 16 bits for the number of models, so a longer list is refused rather than sent
    // with a wrong count. Two models make a reply of 4 + 2 * 4 = 12 bytes.
    if (!m_models.ids(ids) || ids.size() > 0xFFFF)
        return false;
    kly::memory::GrowArray<uint8_t> reply;
    if (!reply.tryReserve(4 + 4 * ids.size()))
        return false;
    uint8_t head[4] = {kModels, tag, 0, 0};
    put16(head + 2, static_cast<uint32_t>(ids.size()));
    for (uint8_t b : head)
        reply.tryAppend(b);
    for (uint32_t id : ids)
    {
        uint8_t b[4];
        put32(b, id);
        for (uint8_t x : b)
            reply.tryAppend(x);
    }
    KlyUserspaceMutexLock lock(m_writeLock);
    return m_channel.write(reply.data(), static_cast<unsigned>(reply.size()));
}

bool MonitorCommands::selectModel()
{
    uint32_t id = 0;
    if (!readU32(id))
        return false;
    // Every notification goes off first. An unknown id keeps the previous
    // model, with its notifications off until a model is selected again.
    MonitorModel* model = m_models.find(id);
    // Must come before m_selected changes: unsubscribing and detaching go through the model that
    // is still selected, and with the new one in place the old cores would keep delivering.
    notificationsOff();
    if (model != nullptr)
    {
        m_selected = model;
        if (m_options[5])
            observe(true);
        m_models.attach(*model, *this);
    }
    return true;
}

bool MonitorCommands::statusReply(uint8_t tag, uint32_t status)
{
    uint8_t reply[4] = {kStatus, tag, 0, 0};
    put16(reply + 2, status);
    KlyUserspaceMutexLock lock(m_writeLock);
    return m_channel.write(reply, sizeof(reply));
}

bool MonitorCommands::datapoolCommand(uint8_t command)
{
    uint8_t tag = 0;
    uint16_t ctx = 0;
    uint32_t item = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint8_t window = 0;
    // The arguments are read in full before anything is decided, also when no model is selected,
    // because run() demands that a successful command has used up its bytes.
    if (!readU8(tag) || !readU16(ctx))
        return false;
    bool const hasItem = command != 18 && command != 19;
    if (hasItem && !readU32(item))
        return false;
    switch (command)
    {
    case 31:
    case 46:
    case 39:
    case 41:
        if (!readU32(a) || !readU32(b))
            return false;
        break;
    case 35:
        if (!readU8(window) || !readU32(a) || !readU32(b))
            return false;
        break;
    case 36:
        if (!readU8(window))
            return false;
        break;
    case 40:
    case 42:
    case 43:
    case 44:
    case 45:
    case 48:
    case 80:
        if (!readU32(a))
            return false;
        break;
    default:
        break;
    }
    bool const takesValue = command == 39 || command == 40 || command == 41 || command == 43;
    KlyDatapoolAccess* dp = access();
    // Without a datapool the client gets no reply to these commands. The value, if there is one,
    // is still read away and the connection stays usable.
    if (dp == nullptr)
        return takesValue ? dropValue() : true;

    bool const raw = command == 18 || command == 19;
    if (raw ? ctx >= kRawWordLimit : ctx >= kContextLimit)
    {
        // No datapool call for a context the datapool cannot name.
        if (takesValue && !dropValue())
            return false;
        // The refusal has the same layout as the regular reply of each command, with the status
        // set and the other fields 0, so the client can read it without knowing that no call was
        // made. For command 81 that is a window count of 0 and then the status.
        switch (command)
        {
        case 23:
        case 26:
        case 33:
        {
            uint8_t reply[8] = {command == 23 ? kType : command == 26 ? kResolved : kListLength, tag, 0, 0, 0, 0, 0, 0};
            put16(reply + 2, kStatusInvalidContext);
            KlyUserspaceMutexLock lock(m_writeLock);
            return m_channel.write(reply, sizeof(reply));
        }
        case 36:
        {
            uint8_t reply[12] = {kListWindow, tag};
            memset(reply + 2, 0, 10);
            put16(reply + 2, kStatusInvalidContext);
            KlyUserspaceMutexLock lock(m_writeLock);
            return m_channel.write(reply, sizeof(reply));
        }
        case 81:
        {
            uint8_t reply[6] = {kWindows, tag, 0, 0, 0, 0};
            put16(reply + 4, kStatusInvalidContext);
            KlyUserspaceMutexLock lock(m_writeLock);
            return m_channel.write(reply, sizeof(reply));
        }
        default:
            return statusReply(tag, kStatusInvalidContext);
        }
    }
    // Context 5 becomes 0x305. For 18 and 19 the bits above the context come from the client,
    // which is why these two have the wider limit of 0x400.
    unsigned const word = raw ? ctx : (ctx | kIndexSilent);

    switch (command)
    {
    case 18:
        return statusReply(tag, code(dp->update(word)));
    case 19:
    {
        KlyDatapoolStatus status = dp->commit(word);
        // The trigger follows only a commit that worked, and the reply then has the status of the
        // trigger; a failed commit is reported with its own status.
        if (status == KlyDatapoolStatus::OK)
            status = dp->trigger(word);
        return statusReply(tag, code(status));
    }
    case 23:
    case 26:
    case 33:
    {
        unsigned result = 0;
        uint32_t resolved = 0;
        KlyDatapoolStatus status;
        if (command == 23)
            status = dp->getType(word, item, result, true);
        else if (command == 26)
        {
            status = dp->resolveItem(word, item, resolved);
            result = resolved;
        }
        else
            status = dp->getListLength(word, item, result);
        // A failed call may have left something in the result; the client gets 0 with the error
        // status.
        if (status != KlyDatapoolStatus::OK)
            result = 0;
        uint8_t reply[8] = {command == 23 ? kType : command == 26 ? kResolved : kListLength, tag};
        put16(reply + 2, code(status));
        put32(reply + 4, result);
        KlyUserspaceMutexLock lock(m_writeLock);
        return m_channel.write(reply, sizeof(reply));
    }
    case 25:
        return statusReply(tag, code(dp->observe(word, item)));
    case 31:
        return statusReply(tag, code(dp->removeListElement(word, item, a, b)));
    case 32:
        return statusReply(tag, code(dp->clearList(word, item)));
    case 35:
        return statusReply(tag, code(dp->setListWindow(word, item, window, a, b)));
    case 36:
    {
        unsigned start = 0;
        unsigned count = 0;
        KlyDatapoolStatus status = dp->getListWindow(word, item, window, start, count);
        uint8_t reply[12] = {kListWindow, tag};
        put16(reply + 2, code(status));
        put32(reply + 4, start);
        put32(reply + 8, count);
        KlyUserspaceMutexLock lock(m_writeLock);
        return m_channel.write(reply, sizeof(reply));
    }
    case 39:
    case 40:
    case 41:
    case 43:
    {
        ChunkReader reader(m_channel);
        KlyDpStreamReader functor = KlyDpStreamReader::fromCallable(
            [&reader](bool& end, void* destination, unsigned size) { return reader(end, destination, size); });
        KlyDatapoolStatus status;
        if (command == 39)
            status = dp->writeListElementFromStream(word, item, a, b, functor);
        else if (command == 40)
            status = dp->appendListElementFromStream(word, item, a, functor);
        else if (command == 41)
            status = dp->insertListElementFromStream(word, item, a, b, functor);
        else
            status = dp->writeFromStream(word, item, a, functor);
        // Whatever the datapool left of the value is read, so that the next
        // command byte is one.
        if (!reader.finish())
            return false;
        // Sent only when the whole value was read. If it broke off, the session ends without a
        // status, whatever the datapool has already taken over.
        return statusReply(tag, code(status));
    }
    case 42:
        return statusReply(tag, code(dp->assign(word, item, a)));
    case 44:
    case 48:
    {
        // No test is needed for the model and its context: access() gave a datapool above, which
        // it does only when both are there.
        KlyDatapoolInterface* pool = m_selected->context->getDatapool();
        KlyDatapoolStatus status = KlyDatapoolStatus::Unknown;
        if (pool != nullptr)
            status = command == 48 ? pool->setRouteFirst(word, item, a) : pool->setRouteSecond(word, item, a);
        return statusReply(tag, code(status));
    }
    case 45:
        return statusReply(tag, code(dp->execute(word, item, a)));
    case 46:
        return statusReply(tag, code(dp->executeListElement(word, item, a, b)));
    case 80:
        return statusReply(tag, code(dp->setListLength(word, item, a)));
    case 81:
        return listWindows(dp, tag, word, item);
    default:
        return false;
    }
}

bool MonitorCommands::listWindows(KlyDatapoolAccess* dp, uint8_t tag, unsigned word, uint32_t item)
{
    // The windows are collected first because their count stands before them in the message and is
    // known only at the end. It also keeps m_writeLock free while the datapool enumerates.
    kly::memory::GrowArray<uint8_t> windows;
    bool full = false;
    unsigned n = 0;
    KlyDatapoolStatus status = dp->enumerateListWindows(
        word, item,
        KlyDpWindowCallback::fromCallable([&](unsigned window, unsigned start, unsigned count) {
            // The count field has 16 bits, so windows beyond 0xFFFF are left out. Each entry takes
            // 9 bytes: the window number, then start and count with 4 bytes each.
            if (full || n == 0xFFFF)
                return;
            uint8_t b[9];
            b[0] = static_cast<uint8_t>(window);
            put32(b + 1, start);
            put32(b + 5, count);
            for (uint8_t x : b)
                if (!windows.tryAppend(x))
                    full = true;
            if (!full)
                ++n;
        }));
    // Out of memory in the middle of an entry: nothing has been written yet, so the session ends
    // without a half message on the wire.
    if (full)
        return false;
    uint8_t head[4] = {kWindows, tag};
    put16(head + 2, n);
    uint8_t tail[2];
    put16(tail, code(status));
    KlyUserspaceMutexLock lock(m_writeLock);
    return m_channel.write(head, sizeof(head)) &&
           (windows.empty() || m_channel.write(windows.data(), static_cast<unsigned>(windows.size()))) &&
           m_channel.write(tail, sizeof(tail));
}

bool MonitorCommands::valueRead(uint8_t command)
{
    uint8_t tag = 0;
    uint16_t ctx = 0;
    uint32_t item = 0;
    uint32_t index = 0;
    uint32_t type = 0;
    if (!readU8(tag) || !readU16(ctx) || !readU32(item))
        return false;
    if (command == 38 && !readU32(index))
        return false;
    if (!readU32(type))
        return false;

    // Taken before the datapool is read, because the datapool's pieces go straight to the channel
    // as chunks and must follow the header without another message between them.
    KlyUserspaceMutexLock lock(m_writeLock);
    uint8_t head[12] = {kValue, tag};
    put16(head + 2, ctx);
    put32(head + 4, item);
    put32(head + 8, type);
    if (!m_channel.write(head, sizeof(head)))
        return false;
    KlyDatapoolAccess* dp = access();
    // Without a model the client still gets a complete message: the header it can match by tag, an
    // empty final chunk and this 0 as status.
    unsigned status = 0;
    ChunkWriter writer(m_channel);
    if (dp != nullptr && ctx >= kContextLimit)
        status = kStatusInvalidContext;
    else if (dp != nullptr)
    {
        KlyDpStreamWriter functor = KlyDpStreamWriter::fromCallable(
            [&writer](bool last, void const* data, unsigned size) { return writer(last, data, size); });
        unsigned const word = ctx | kIndexSilent;
        status = code(command == 29 ? dp->readToStream(word, item, type, functor)
                                    : dp->readListElementToStream(word, item, index, type, functor));
    }
    return finishValue(writer, m_channel, status);
}

bool MonitorCommands::watch()
{
    uint8_t add = 0;
    uint32_t n = 0;
    if (!readU8(add) || !readU32(n) || n > MaxSetCount)
        return false;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t id = 0;
        if (!readU32(id))
            return false;
        // Taken for each id and not around the loop, so change callbacks can get in between. A
        // command that fails halfway leaves the ids before that point in effect.
        KlyUserspaceMutexLock lock(m_stateMutex);
        if (add != 0)
        {
            // An id already watched takes no second place. A new one that does not fit ends the
            // session, so the client is not left believing that it is watched.
            if (!watches(id) && (m_watched.size() >= MaxSetCount || !m_watched.tryAppend(id)))
                return false;
        }
        else
        {
            for (size_t k = 0; k < m_watched.size(); ++k)
                if (m_watched[k] == id)
                {
                    // The last entry fills the gap, as the order does not matter: removing 3 from
                    // 3, 8, 5 leaves 5, 8. For the last entry itself this is a plain removal.
                    m_watched[k] = m_watched.back();
                    m_watched.popBack();
                    break;
                }
        }
    }
    return true;
}

bool MonitorCommands::addGroups()
{
    uint32_t n = 0;
    if (!readU32(n) || n > MaxSetCount)
        return false;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t group = 0;
        if (!readU32(group))
            return false;
        bool known = false;
        for (uint32_t g : m_groups)
            known = known || g == group;
        // A group entered twice would also be subscribed twice when option 6 is switched on, as
        // that walks the whole list.
        if (known)
            continue;
        if (m_groups.size() >= MaxSetCount || !m_groups.tryAppend(group))
            return false;
        // With the option off the group is only remembered, and setEventOption() subscribes it
        // later. The groups outlast a change of model, whereas the option does not.
        if (m_options[6])
            subscribe(group, true);
    }
    return true;
}

// The event goes into the model's external event system with the values
// the system took; without a model the values are read and dropped.
bool MonitorCommands::publishEvent()
{
    uint32_t group = 0;
    uint32_t event = 0;
    uint8_t n = 0;
    if (!readU32(group) || !readU32(event) || !readU8(n))
        return false;
    KlyExternalEventSystemImpl* system =
        m_selected != nullptr && m_selected->context != nullptr ? m_selected->context->getEventSystem() : nullptr;
    if (system == nullptr)
    {
        for (unsigned i = 0; i < n; ++i)
        {
            uint32_t type = 0;
            if (!readU32(type) || !dropValue())
                return false;
        }
        return true;
    }
    KlyEventTractor* record = system->Create(*system, group, event, event);
    if (record == nullptr)
    {
        // Without an event the first type id is read and the connection
        // ends.
        uint32_t type = 0;
        if (n > 0)
            readU32(type);
        // With no values announced the command is fully read at this point, so the connection can
        // go on although no event was made.
        return n == 0;
    }
    bool ok = true;
    for (unsigned i = 0; i < n && ok; ++i)
    {
        uint32_t type = 0;
        if (!readU32(type))
        {
            ok = false;
            break;
        }
        // A fresh handle per value: a value the system refuses leaves the
        // event as it was and the next values are still taken.
        KlyEvent append(record);
        ChunkReader reader(m_channel);
        system->AppendFromStream(append, type,
                                 KlyEventStreamReader::fromCallable(
                                     [&reader](bool& end, unsigned char* const buffer, unsigned const size) {
                                         return reader(end, buffer, size);
                                     }));
        ok = reader.finish();
    }
    KlyEvent publish(record);
    system->Publish(publish, nullptr);
    // Gives back the reference held since the record was created, also when reading a value
    // failed; by then the event has been published with the values taken so far.
    system->DecrementRef(*record);
    return ok;
}

bool MonitorCommands::forceState()
{
    uint32_t id = 0;
    uint32_t state = 0;
    uint32_t flags = 0;
    if (!readU32(id) || !readU32(state) || !readU32(flags))
        return false;
    MonitorModel* model = m_selected;
    if (model == nullptr || model->cores.empty())
        return true;
    // Starts at core 0 and returns at once; the change happens later on the loop of the core that
    // has the machine, and the client gets no direct reply.
    postSeek(model, Seek{53, 0, 0, id, state, flags});
    return true;
}

// The answer is queued behind the notifications that came before it.
bool MonitorCommands::queryState()
{
    uint8_t tag = 0;
    uint32_t id = 0;
    if (!readU8(tag) || !readU32(id))
        return false;
    MonitorModel* model = m_selected;
    if (model == nullptr || model->cores.empty())
    {
        queue(Note{kQueryResult, tag, 0, kNoState, 0, nullptr, nullptr, 0});
        return true;
    }
    postSeek(model, Seek{54, tag, 0, id, 0, 0});
    return true;
}

bool MonitorCommands::listChannels()
{
    uint8_t tag = 0;
    if (!readU8(tag))
        return false;
    KlyUserspaceMutexLock lock(m_writeLock);
    unsigned count = kly::tracing::TraceServer::getNumberOfChannels();
    // The number is fixed in the header before the names are read, so exactly that many entries
    // have to follow; the limit is what 16 bits can carry.
    if (count > 0xFFFF)
        count = 0xFFFF;
    uint8_t head[4] = {kChannels, tag};
    put16(head + 2, count);
    if (!m_channel.write(head, sizeof(head)))
        return false;
    for (unsigned i = 0; i < count; ++i)
    {
        kly::container::String name;
        unsigned mask = 0;
        // A channel removed meanwhile is sent with an empty name.
        kly::tracing::TraceServer::getChannelInfo(i, name, mask);
        char const* text = name.getUTF8();
        if (text == nullptr)
            text = "";
        uint8_t maskByte = static_cast<uint8_t>(mask);
        // The added 1 sends the closing zero byte, by which the client finds the end of the name.
        // A channel App with mask 7 goes out as 41 70 70 00 07. Only the low 8 bits of the mask
        // are sent.
        if (!m_channel.write(reinterpret_cast<uint8_t const*>(text), static_cast<unsigned>(strlen(text)) + 1) ||
            !m_channel.write(&maskByte, 1))
            return false;
    }
    return true;
}

bool MonitorCommands::setChannelMask()
{
    // One byte more than the longest name: after 1023 characters the loop stops and the closing
    // zero goes to index 1023.
    char name[kMaxChannelName + 1];
    unsigned length = 0;
    for (;;)
    {
        uint8_t c = 0;
        if (!readU8(c))
            return false;
        if (c == 0)
            break;
        name[length++] = static_cast<char>(c);
        if (length == kMaxChannelName)
            break;
    }
    name[length] = 0;
    uint8_t mask = 0;
    if (!readU8(mask))
        return false;
    kly::tracing::TraceServer::setChannelMask(name, mask);
    return true;
}

// ------------------------------------------------------------- session

KlyMonitorSession::KlyMonitorSession(MonitorModelTable& models, KlyFunctor0<void> const& releaseHold,
                                     unsigned timeoutMs)
    : m_commands(*this, models, releaseHold, KlyFunctor0<void>(this, &KlyMonitorSession::wantFlush)),
      m_timeoutMs(timeoutMs),
      m_flushTask(*this, &KlyMonitorSession::onFlush, Flush),
      m_deadlineTask(*this, &KlyMonitorSession::onDeadline, Deadline),
      m_writeDeadlineTask(*this, &KlyMonitorSession::onWriteDeadline, Deadline),
      m_stopTask(*this, &KlyMonitorSession::onStop, Stop)
{
}

// Once finished() (or before start): end() finds nothing to do.
KlyMonitorSession::~KlyMonitorSession()
{
    end();
}

// When this returns false, end() has already closed the socket and released it to the mapper, so
// the caller must not do that again.
bool KlyMonitorSession::start(KlyServiceMapper& mapper, KlySocketServicePD& socket)
{
    m_mapper = &mapper;
    m_socket = &socket;
    {
        KlyCriticalSectionLock lock(m_mutex);
        // Set under the mutex because wantFlush() and stop() read it from other threads; a null
        // loop tells them that nothing can be posted.
        m_loop = socket.getWorkloop();
    }
    if (m_loop == nullptr || !socket.setNoDelay(true) || !startRead())
    {
        end();
        return false;
    }
    return true;
}

bool KlyMonitorSession::startRead()
{
    m_reading = m_socket != nullptr &&
                m_socket->readSome(m_readBuffer, sizeof(m_readBuffer),
                                   KlyFunctor1<void, unsigned>(this, &KlyMonitorSession::onRead));
    return m_reading;
}

void KlyMonitorSession::onRead(unsigned count)
{
    m_reading = false;
    if (m_socket == nullptr)
        return;
    // A count of 0 means that no bytes came and is taken as the end of the connection, just as
    // input that cannot be stored.
    if (count == 0 || count > sizeof(m_readBuffer) || !m_input.append(m_readBuffer, count))
    {
        end();
        return;
    }
    pump();
}

void KlyMonitorSession::pump()
{
    // A call that comes from inside the loop below returns at once, so input is consumed and
    // writes are started at one level only.
    if (m_pumping)
        return;
    m_pumping = true;
    // Each pass does one thing: a wanted flush first, then one command. It stops while a write is
    // under way, and onWritten() starts it again. end() clears m_socket, which makes this
    // condition end the loop after a failure.
    while (m_socket != nullptr && !m_writing)
    {
        if (m_flushWanted)
        {
            m_flushWanted = false;
            if (!m_commands.flush() || (!m_out.empty() && !startWrite()))
                end();
            continue;
        }
        MonitorInput::State const state = m_input.next();
        if (state == MonitorInput::Invalid)
        {
            end();
            break;
        }
        if (state == MonitorInput::Partial)
        {
            // The deadline counts from the command's first byte.
            if (m_input.buffered() > 0 && !m_deadlineArmed)
            {
                // Armed once per command and not extended by further bytes, so a client that sends
                // a byte now and then must still complete the command within m_timeoutMs.
                m_deadlineArmed = true;
                m_loop->PerformTaskDelayed(&m_deadlineTask, m_timeoutMs, TaskPriority);
            }
            // Apart from start(), a read is begun only here, when the buffered input holds no
            // whole command. A client that sends faster than its commands are worked off is thus
            // held back by the socket.
            if (!m_reading && !startRead())
                end();
            break;
        }
        if (m_deadlineArmed)
        {
            m_deadlineArmed = false;
            m_loop->Cancel(&m_deadlineTask);
        }
        if (!m_input.run(m_commands) || (!m_out.empty() && !startWrite()))
            end();
    }
    m_pumping = false;
}

// A command's replies go out in one write; the next command waits for it.
bool KlyMonitorSession::startWrite()
{
    // The two buffers change places, so their memory is used again. The bytes being written must
    // stay untouched in m_sending until onWritten(), and what is produced meanwhile collects in
    // m_out.
    m_sending.clear();
    kly::memory::GrowArray<uint8_t> spare(static_cast<kly::memory::GrowArray<uint8_t>&&>(m_sending));
    m_sending = static_cast<kly::memory::GrowArray<uint8_t>&&>(m_out);
    m_out = static_cast<kly::memory::GrowArray<uint8_t>&&>(spare);
    m_writing = m_socket != nullptr &&
                m_socket->write(m_sending.data(), static_cast<unsigned>(m_sending.size()),
                                KlyFunctor1<void, unsigned>(this, &KlyMonitorSession::onWritten));
    if (m_writing)
        m_loop->PerformTaskDelayed(&m_writeDeadlineTask, m_timeoutMs, TaskPriority);
    return m_writing;
}

void KlyMonitorSession::onWritten(unsigned count)
{
    m_writing = false;
    if (m_socket == nullptr)
        return;
    m_loop->Cancel(&m_writeDeadlineTask);
    // Fewer bytes than asked for means a reply was cut off, and the client could not find the
    // start of the next message; the session ends.
    if (count != m_sending.size())
    {
        end();
        return;
    }
    pump();
}

void KlyMonitorSession::onDeadline()
{
    // The flag is tested again in case the task still runs after the command was completed and the
    // deadline cancelled.
    if (m_deadlineArmed)
        end();
}

void KlyMonitorSession::onWriteDeadline()
{
    if (m_writing)
        end();
}

bool KlyMonitorSession::read(uint8_t* buffer, unsigned size)
{
    return m_input.take(buffer, size);
}

// Replies and notifications are collected and go out in one write when the
// command or the flush is done.
bool KlyMonitorSession::write(uint8_t const* data, unsigned size)
{
    // After end() there is no socket, so replies fail here and the command or flush that makes
    // them stops early.
    if (m_socket == nullptr || !m_out.tryReserve(m_out.size() + size))
        return false;
    for (unsigned i = 0; i < size; ++i)
        m_out.tryAppend(data[i]);
    return true;
}

// From a core's thread: one flush task at a time on the connection's loop.
void KlyMonitorSession::wantFlush()
{
    KlyCriticalSectionLock lock(m_mutex);
    if (m_ended || m_flushPosted || m_loop == nullptr)
        return;
    // Posted and counted under the mutex that taskDone() also takes, so the count cannot be
    // lowered before it was raised. Ten notifications that come before the flush runs lead to one
    // task.
    m_flushPosted = m_loop->PerformTask(&m_flushTask, TaskPriority);
    if (m_flushPosted)
        ++m_tasks;
}

void KlyMonitorSession::onFlush()
{
    {
        KlyCriticalSectionLock lock(m_mutex);
        // Cleared before the lists are taken: a note queued from now on posts a new flush, where
        // otherwise it could stay behind until something else asks for one.
        m_flushPosted = false;
        if (m_ended)
            return;
    }
    m_flushWanted = true;
    pump();
}

// The last the loop does with a counted task: from here on the session may
// be freed (finished()), so nothing of it is touched after the count.
void KlyMonitorSession::taskDone(TaskKind kind)
{
    // The stop hold is copied to the stack under the mutex, because once the count drops the
    // session may be freed and m_stopRelease with it.
    KlyFunctor0<void> release;
    {
        KlyCriticalSectionLock lock(m_mutex);
        if (kind == Stop)
        {
            release = m_stopRelease;
            m_stopPosted = false;
        }
        --m_tasks;
    }
    release();
}

void KlyMonitorSession::end()
{
    // Socket and mapper move to locals and the members are cleared before the teardown, so that a
    // read, write or stop callback that still arrives finds no socket and returns.
    KlySocketServicePD* socket = m_socket;
    KlyServiceMapper* mapper = m_mapper;
    m_socket = nullptr;
    m_mapper = nullptr;
    {
        // The loop may go with the socket (a services loop of its own ends
        // with its last connection): the session's tasks leave it now; a
        // stop task still queued runs (or is discarded) and releases its
        // hold.
        KlyCriticalSectionLock lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        if (m_loop != nullptr)
        {
            m_loop->Cancel(&m_deadlineTask);
            m_loop->Cancel(&m_writeDeadlineTask);
            if (m_flushPosted)
            {
                // The flush taken out here is counted down by hand. The two deadline tasks are not
                // part of m_tasks and only need to be cancelled.
                m_loop->Cancel(&m_flushTask);
                m_flushPosted = false;
                --m_tasks;
            }
        }
        m_loop = nullptr;
    }
    m_deadlineArmed = false;
    m_writing = false;
    m_reading = false;
    m_flushWanted = false;
    m_commands.notificationsOff();
    if (socket != nullptr && mapper != nullptr)
    {
        // Pending reads and writes are forgotten with the close.
        socket->close();
        mapper->release(socket);
    }
    // Catches the notes queued after notificationsOff(), while the cores were still working off
    // their unsubscribe jobs.
    m_commands.deactivate();
    // Another thread may free the session once this is set (finished()).
    KlyCriticalSectionLock lock(m_mutex);
    m_closed = true;
}

void KlyMonitorSession::stop(KlyFunctor0<void> const& takeHold, KlyFunctor0<void> const& releaseHold)
{
    if (ended())
        return;
    KlyFunctor0<void> take = takeHold;
    // Taken on the caller's thread before the task is posted, so there is no moment without a
    // hold. If nothing can be posted, it is given back at the end of this method; otherwise
    // taskDone() does that.
    take();
    {
        KlyCriticalSectionLock lock(m_mutex);
        if (!m_ended && !m_stopPosted && m_loop != nullptr)
        {
            m_stopTake = takeHold;
            m_stopRelease = releaseHold;
            m_stopPosted = m_loop->PerformTask(&m_stopTask, TaskPriority);
            if (m_stopPosted)
            {
                ++m_tasks;
                return;
            }
        }
    }
    KlyFunctor0<void> release = releaseHold;
    release();
}

// On the connection's loop: what is still queued for the connection on the
// cores keeps the run level held until each core worked it off.
void KlyMonitorSession::onStop()
{
    if (m_socket == nullptr)
        return;
    // One hold per core is added while the hold of stop() is still in force. With two cores that
    // makes three holds: two released by the cores behind their remaining work, and one by
    // taskDone() after this method.
    m_commands.holdCores(m_stopTake, m_stopRelease, KlyFunctor0<void>(this, &KlyMonitorSession::end));
}

bool KlyMonitorSession::finished()
{
    {
        KlyCriticalSectionLock lock(m_mutex);
        if (!m_closed || m_tasks > 0)
            return false;
    }
    // Jobs on the cores use the commands object through plain pointers, so the session must
    // outlive them even when it is closed and none of its own tasks is left. Asked after m_mutex
    // is given up, as busy() takes its own mutex.
    return !m_commands.busy();
}

bool KlyMonitorSession::ended()
{
    KlyCriticalSectionLock lock(m_mutex);
    return m_ended;
}

} // namespace service
} // namespace kly
