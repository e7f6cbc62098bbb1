#ifndef KLY_MONITOR_SESSION_H
#define KLY_MONITOR_SESSION_H

#include <stdint.h>

#include "KlyServiceTasks.h"
#include "KlyStateMachineObserver.h"
#include "events/KlyEvent.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "pd/KlyThreadPD.h"
#include "util/KlyFunctor.h"

class KlyCoreRuntime;
class KlyDatapoolAccess;
class KlyModelContext;
class KlyServiceMapper;
class KlyStateMachineHandle;
class KlySocketServicePD;
class KlyWorkLoop;

namespace kly {
namespace service {

class MonitorCommands;

// One model that published a core runtime: its context, its cores in
// publication order, and the connections that have it selected (they get
// the datapool's change and wake reports).
struct MonitorModel
{
    uint32_t id = 0;
    KlyModelContext* context = nullptr;
    kly::memory::GrowArray<KlyCoreRuntime*> cores;
    kly::memory::GrowArray<MonitorCommands*> listeners;
    bool hooked = false;
};

// The models the monitor knows, in the order their first core runtime was
// published. Filled on the main loop, read by the connections' loops.
class MonitorModelTable
{
public:
    ~MonitorModelTable();
    // Adds the core to its model's entry (a new entry for a new model id).
    void addCore(KlyCoreRuntime* core);
    // The ids in table order; false when the buffer has no room.
    bool ids(kly::memory::GrowArray<uint32_t>& out);
    // The entry of the id, null when there is none. Entries live as long as
    // the table.
    MonitorModel* find(uint32_t id);
    unsigned size();

    // A connection selects the model or leaves it. The datapool's hooks are
    // installed with the first listener and removed with the last; once
    // detach returned, no hook reaches that listener.
    void attach(MonitorModel& model, MonitorCommands& listener);
    void detach(MonitorModel& model, MonitorCommands& listener);
    // Removes every hook for good (the datapools go away).
    void releaseHooks();

private:
    void onChange(MonitorModel* model, unsigned contextWord, uint32_t const* items, unsigned count);
    void onWake(MonitorModel* model, unsigned context);
    void install(MonitorModel& model, bool on);

    KlyUserspaceMutex m_mutex;
    // Serialises installing and removing hooks; never taken by a hook.
    KlyUserspaceMutex m_hookMutex;
    // The listener lists: changed under both, read by the change hook under
    // the first (it asks the datapool) and by the wake hook under the second
    // (it runs under the datapool's locks).
    KlyUserspaceMutex m_changeMutex;
    KlyUserspaceMutex m_wakeMutex;
    bool m_released = false;
    kly::memory::GrowArray<MonitorModel*> m_models;
};

// The byte stream of a connection as the commands see it: reads take the
// bytes of the command being handled, writes collect its replies.
class MonitorChannel
{
public:
    virtual ~MonitorChannel() {}
    // All bytes, or false.
    virtual bool read(uint8_t* buffer, unsigned size) = 0;
    virtual bool write(uint8_t const* data, unsigned size) = 0;
};

// What a connection has sent and not yet used. Commands are measured
// against their argument layouts (MonitorCommands::measure) and handed on
// only once every byte of one has arrived, so handling a command never
// waits for the peer.
class MonitorInput
{
public:
    enum State
    {
        Partial,  // a command's bytes are still missing (or none came)
        Ready,    // a whole command is buffered
        Invalid   // a byte that is no command, or a length over its cap
    };

    // False when no memory is left.
    bool append(uint8_t const* data, size_t size);
    State next();
    // Runs the ready command; its reads take the command's bytes (take).
    // False when the connection must end: the handler failed, or it took
    // other than the command's bytes (mismatched()).
    bool run(MonitorCommands& commands);
    // For the channel's reads while a command runs.
    bool take(uint8_t* buffer, unsigned size);
    // Bytes not yet used.
    size_t buffered() const { return m_bytes.size() - m_start; }
    bool mismatched() const { return m_mismatch; }

private:
    kly::memory::GrowArray<uint8_t> m_bytes;
    size_t m_start = 0;
    size_t m_length = 0;
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_running = false;
    bool m_mismatch = false;
};

// The monitor's commands on one connection: reads each command's arguments
// from the channel, acts on the selected model and writes the reply. The
// transport (the asynchronous read of the command byte) is the session's.
class MonitorCommands
{
public:
    // Largest value chunk and largest value read from a client, and the
    // largest count of 47 and 66.
    static unsigned const MaxChunk = 64 * 1024;
    static unsigned const MaxValue = 1024 * 1024;
    static unsigned const MaxSetCount = 4096;
    // A chunk's header counts against its value's cap, so a run of empty
    // chunks ends too.
    static unsigned const ChunkHeader = 5;
    // Largest command (its values included) that a connection buffers.
    static unsigned const MaxCommand = MaxValue + 64 * 1024;

    // The byte count of the command at the start of data (its command byte
    // included): Ready with length set, Partial while bytes are missing,
    // Invalid for a byte that is no command or a length over its cap. It
    // follows the reads of handle() exactly.
    static MonitorInput::State measure(uint8_t const* data, size_t size, size_t& length);

    MonitorCommands(MonitorChannel& channel, MonitorModelTable& models, KlyFunctor0<void> const& releaseHold,
                    KlyFunctor0<void> const& wantFlush = KlyFunctor0<void>());
    ~MonitorCommands();

    // Handles one command byte: false when the connection must end (a byte
    // that is no command, a failed read of its arguments or of its reply).
    bool handle(uint8_t command);

    MonitorModel* selected() const { return m_selected; }
    bool option(unsigned number) const { return number < 8 && m_options[number]; }
    bool watches(uint32_t item);

    // The datapool's reports, on a core's thread: they queue the work and ask
    // for a flush on the connection's loop.
    void onChange(unsigned contextWord, uint32_t const* items, unsigned count);
    void onWake(unsigned context);
    // On the connection's loop: writes the queued change notifications and
    // serves the queued wake-ups. False when a write failed.
    bool flush();
    // Leaves the selected model (its hooks) and drops queued work.
    void leave();
    // Every notification off, as selecting a model does first: the event
    // options (their subscriptions), the state-machine observers and the
    // datapool hooks. The options' values but 2, 3, 4 and 6 stay.
    void notificationsOff();
    // The connection ended: nothing is queued or written any more, queued
    // notifications are dropped.
    void deactivate();
    // Work posted to the cores' loops that has not run yet: while there is
    // some the object must stay.
    bool busy();

    // At run level 752 going down: one hold per core of the selected model,
    // then the end of the connection, then a task on each core's loop that
    // releases its hold once the core worked off what it has for the
    // connection.
    void holdCores(KlyFunctor0<void> const& takeHold, KlyFunctor0<void> const& releaseHold,
                   KlyFunctor0<void> const& end);
    // Runs the work on the core's loop (priority 16) and counts it until it
    // ran; at once when the core has no loop or the loop refuses it.
    void onCore(KlyCoreRuntime* core, KlyFunctor0<void> const& work);

    // Largest number of queued notifications.
    static unsigned const MaxPending = 4096;

private:
    bool readU8(uint8_t& value);
    bool readU16(uint16_t& value);
    bool readU32(uint32_t& value);
    // Command 65 and values refused by the datapool: the rest of a value's
    // chunks are read and dropped, so the stream stays in step.
    bool dropValue();

    bool setOption();
    bool listModels();
    bool selectModel();
    bool datapoolCommand(uint8_t command);
    bool valueRead(uint8_t command);
    bool watch();
    bool listWindows(KlyDatapoolAccess* access, uint8_t tag, unsigned ctx, uint32_t item);
    bool addGroups();
    bool publishEvent();
    bool forceState();
    bool queryState();

    // A notification or reply for the connection's loop: code 65 with an
    // event (one reference held), 49 to 52 with (machine, state), 55 with
    // (tag, found, machine's state).
    // Events carry the core that delivered them, on whose loop they go
    // back, and the selection they came under.
    struct Note
    {
        uint8_t code;
        uint8_t tag;
        uint16_t found;
        uint32_t a;
        uint32_t b;
        KlyEventTractor* event;
        KlyCoreRuntime* core;
        uint32_t selection;
    };
    // Where a search for a state machine stands: the core it runs on next.
    struct Seek
    {
        uint8_t command;
        uint8_t tag;
        uint16_t core;
        uint32_t id;
        uint32_t state;
        uint32_t flags;
    };
    // Tells the connection what the model's state machines do.
    class Observer : public KlyStateMachineObserver
    {
    public:
        explicit Observer(MonitorCommands& owner) : m_owner(owner) {}
        void activatePopupStack(uint32_t, uint8_t) override {}
        void dialogEntered(uint32_t, uint16_t) override {}
        void stateEntered(uint32_t machine, uint32_t state) override
        {
            m_owner.queue(Note{49, 0, 0, machine, state, nullptr, nullptr, 0});
        }
        void stateLeaving(uint32_t machine, uint32_t state) override
        {
            m_owner.queue(Note{50, 0, 0, machine, state, nullptr, nullptr, 0});
        }
        void dialogExited(uint32_t, uint16_t) override {}
        void deactivatePopupStack(uint32_t, uint8_t) override {}
        void stateMachineStarted(uint32_t machine) override { m_owner.queue(Note{51, 0, 0, machine, 0, nullptr, nullptr, 0}); }
        void stateMachineStopped(uint32_t machine) override { m_owner.queue(Note{52, 0, 0, machine, 0, nullptr, nullptr, 0}); }

    private:
        MonitorCommands& m_owner;
    };

    // Queues a note for the connection's loop (dropped once the connection
    // ended or when the queue is full; an event is released then).
    void queue(Note const& note);
    bool sendNote(Note const& note);
    // Events of the subscribed groups, on a core's thread.
    void onEvent(KlyCoreRuntime* core, uint32_t selection, KlyEventHandle event);
    // Gives a note's event back on the loop of the core that delivered it.
    void releaseEvent(Note const& note);
    // Options 2, 3, 4 and 6: their groups, subscribed or unsubscribed on
    // every core of the selected model.
    void setEventOption(unsigned option, bool on);
    void subscribe(uint32_t group, bool on);
    // Adds or removes the observer on every main state machine of the
    // selected model.
    void observe(bool on);
    // A search step on the core of s.core: force state (53) or query (54);
    // a miss goes on on the next core.
    void postSeek(MonitorModel* model, Seek const& s);
    void seek(MonitorModel* model, Seek const& s);
    void jobDone();
    bool listChannels();
    bool setChannelMask();

    bool statusReply(uint8_t tag, uint32_t status);
    KlyDatapoolAccess* access();
    bool sendChange(KlyDatapoolAccess* dp, unsigned context, uint32_t item);

    MonitorChannel& m_channel;
    MonitorModelTable& m_models;
    KlyFunctor0<void> m_releaseHold;
    KlyFunctor0<void> m_wantFlush;
    KlyUserspaceMutex m_writeLock;
    // Guards the watched set, option 1 and the queues, which the hooks read.
    KlyUserspaceMutex m_stateMutex;
    // Queued change notifications: (context << 32) | item; queued wake-ups.
    kly::memory::GrowArray<uint64_t> m_changes;
    kly::memory::GrowArray<uint32_t> m_wakes;
    MonitorModel* m_selected = nullptr;
    bool m_options[8];
    kly::memory::GrowArray<uint32_t> m_watched;
    kly::memory::GrowArray<uint32_t> m_groups;
    // Queued notes (under the state mutex) and whether the connection is
    // still open.
    kly::memory::GrowArray<Note> m_notes;
    bool m_active = true;
    // Counts the selections (under the state mutex): events subscribed
    // under an earlier one are dropped.
    uint32_t m_selection = 0;
    // The model the observers are on, null while none are.
    MonitorModel* m_observed = nullptr;
    Observer m_observer;
    KlyUserspaceMutex m_jobMutex;
    unsigned m_jobs = 0;
};

// One monitor connection on the socket the mapper handed over. Nothing in
// it waits for the peer: it reads what has come into its input, runs each
// command once all its bytes are there, and writes what the command (or a
// flush of notifications) produced asynchronously; the next command runs
// after those bytes went out. A command that is not complete within
// TimeoutMs of its first byte, and a write that has not finished within
// TimeoutMs, end the connection. Ended on the first failure: the socket
// goes back to the mapper and the object waits for the component to free
// it. Everything but stop() and finished() runs on the socket's loop.
class KlyMonitorSession : private MonitorChannel
{
public:
    static unsigned const TimeoutMs = 5000;
    static unsigned const TaskPriority = 16;
    // Bytes taken from the socket per read.
    static unsigned const ReadSize = 16 * 1024;

    KlyMonitorSession(MonitorModelTable& models, KlyFunctor0<void> const& releaseHold,
                      unsigned timeoutMs = TimeoutMs);
    ~KlyMonitorSession() override;

    // False when the first read cannot start (the connection is ended then).
    bool start(KlyServiceMapper& mapper, KlySocketServicePD& socket);
    // Closes the connection (nothing when it has ended). On the socket's
    // loop.
    void end();
    // At run level 752 going down, from any thread: the connection ends on
    // its own loop with a hold per core of its model
    // (MonitorCommands::holdCores). takeHold is called once at once and
    // releaseHold once when that ran (or the loop went without running it);
    // nothing once it ended.
    void stop(KlyFunctor0<void> const& takeHold, KlyFunctor0<void> const& releaseHold);
    bool ended();
    // Ended and no task of its own or core work is left for it: it can be
    // freed.
    bool finished();

private:
    bool read(uint8_t* buffer, unsigned size) override;
    bool write(uint8_t const* data, unsigned size) override;
    // Runs what can run now: a wanted flush, then complete commands, each
    // followed by the write of its output; reads when a command is missing.
    void pump();
    bool startRead();
    void onRead(unsigned count);
    bool startWrite();
    void onWritten(unsigned count);
    void onDeadline();
    void onWriteDeadline();
    void wantFlush();
    void onFlush();
    void onStop();

    // The session's tasks on the socket's loop: finished() tells the session
    // that the loop is done with the task, which is part of the session.
    // The deadlines are posted and cancelled on the loop only and go with
    // end(); the flush and stop tasks are counted until their finished().
    enum TaskKind
    {
        Deadline,
        Flush,
        Stop
    };
    class LoopTask : public kly::Task
    {
    public:
        typedef void (KlyMonitorSession::*Method)();
        LoopTask(KlyMonitorSession& session, Method method, TaskKind kind)
            : m_session(session), m_method(method), m_kind(kind)
        {
        }
        void execute() override { (m_session.*m_method)(); }
        void finished() override
        {
            if (m_kind != Deadline)
                m_session.taskDone(m_kind);
        }
        unsigned kind() const override { return 4; }

    private:
        KlyMonitorSession& m_session;
        Method m_method;
        TaskKind m_kind;
    };

    void taskDone(TaskKind kind);

    MonitorCommands m_commands;
    MonitorInput m_input;
    unsigned m_timeoutMs;
    // An operating-system mutex, not the spin lock: wantFlush holds it while
    // it posts the flush task (a write to the loop's wake-up pipe), and a
    // spin lock's waiter, here the flush task itself, would sleep 1 ms.
    KlyCriticalSectionPD m_mutex;
    KlyServiceMapper* m_mapper = nullptr;
    KlySocketServicePD* m_socket = nullptr;
    KlyWorkLoop* m_loop = nullptr;
    uint8_t m_readBuffer[ReadSize];
    // Collected output, and the bytes of the write in flight.
    kly::memory::GrowArray<uint8_t> m_out;
    kly::memory::GrowArray<uint8_t> m_sending;
    bool m_reading = false;
    bool m_writing = false;
    bool m_flushWanted = false;
    bool m_deadlineArmed = false;
    bool m_pumping = false;
    bool m_ended = false;
    // end() ran to its end.
    bool m_closed = false;
    // Session tasks queued or running on the loop (under m_mutex).
    unsigned m_tasks = 0;
    bool m_flushPosted = false;
    bool m_stopPosted = false;
    KlyFunctor0<void> m_stopTake;
    KlyFunctor0<void> m_stopRelease;
    LoopTask m_flushTask;
    LoopTask m_deadlineTask;
    LoopTask m_writeDeadlineTask;
    LoopTask m_stopTask;
};

} // namespace service
} // namespace kly

#endif
