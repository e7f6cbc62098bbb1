// KlyFunctorTask: kind 4, execute and finished call their functors, empty
// functors do nothing, and a finished functor may free the task.
#include <gtest/gtest.h>

#include <string>

#include "workloop/KlyFunctorTask.h"

namespace {

TEST(FunctorTask, CallsItsFunctorsInOrder)
{
    std::string log;
    kly::KlyFunctorTask t(KlyFunctor0<void>::fromCallable([&log] { log += "x"; }),
                          KlyFunctor0<void>::fromCallable([&log] { log += "f"; }));
    EXPECT_EQ(4u, t.kind());
    t.execute();
    t.finished();
    EXPECT_EQ("xf", log);
    kly::KlyFunctorTask empty;
    empty.execute();
    empty.finished();
}

TEST(FunctorTask, FinishedMayFreeTheTask)
{
    bool freed = false;
    kly::KlyFunctorTask* t = new kly::KlyFunctorTask();
    t->setFinished(KlyFunctor0<void>::fromCallable([t, &freed] {
        delete t;
        freed = true;
    }));
    t->finished();
    EXPECT_TRUE(freed);
}

} // namespace
