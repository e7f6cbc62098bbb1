#ifndef KLY_TASK_H
#define KLY_TASK_H

namespace kly {

// A unit of work that a work loop runs on its thread.
//
// The loop never creates, copies or deletes a task: its owner keeps it alive
// while it is queued, delayed or registered, and usually embeds it in the
// object it serves. The same task object may be queued several times; each
// posting is an entry of its own. The order of the virtual operations is
// part of the plug-in contract and must not change.
//
// Everything is inline, so every module (and every test, whatever its
// compiler options) has what a derived class needs.
class Task
{
public:
    // Does the work.
    virtual void execute() = 0;
    // Called right after execute(), and also when a loop discards the task
    // without running it. A task that must report completion or release
    // itself does so here.
    virtual void finished() {}
    // The kind of task as shown in profiling records.
    virtual unsigned kind() const { return DefaultKind; }
    virtual ~Task() {}

    // Kind of every task that does not override kind().
    static constexpr unsigned DefaultKind = 0xFFFF;
};

} // namespace kly

#endif
