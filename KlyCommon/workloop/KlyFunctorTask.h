#ifndef KLY_FUNCTOR_TASK_H
#define KLY_FUNCTOR_TASK_H

#include "KlyTask.h"
#include "util/KlyFunctor.h"

namespace kly {

// A task of kind 4 whose execute and finished operations call bound
// functors (an empty functor does nothing). Whoever posts it owns it; a
// finished functor may free the task, as nothing touches it afterwards.
class KlyFunctorTask : public Task
{
public:
    KlyFunctorTask() {}
    KlyFunctorTask(KlyFunctor0<void> const& execute, KlyFunctor0<void> const& finished = KlyFunctor0<void>())
        : m_execute(execute), m_finished(finished)
    {
    }
    void setExecute(KlyFunctor0<void> const& f) { m_execute = f; }
    void setFinished(KlyFunctor0<void> const& f) { m_finished = f; }

    void execute() override { m_execute(); }
    void finished() override
    {
        KlyFunctor0<void> f = m_finished;
        f();
    }
    unsigned kind() const override { return 4; }

private:
    KlyFunctor0<void> m_execute;
    KlyFunctor0<void> m_finished;
};

} // namespace kly

#endif
