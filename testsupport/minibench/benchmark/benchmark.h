#ifndef KLY_MINIBENCH_GOOGLE_SUBSET_H
#define KLY_MINIBENCH_GOOGLE_SUBSET_H

// The part of Google Benchmark's interface that bench/images_bench.cpp,
// bench/text_bench.cpp and bench/ipc_bench.cpp use, for the builds without
// it (the Windows builds), so those sources build unchanged:
// BENCHMARK(f)->Args({..})->Unit(..)->UseRealTime() (times are always
// wall-clock here),
// range-for over the state, range(), iterations(), counters with
// kIsIterationInvariantRate, SetItemsProcessed, SkipWithError and
// DoNotOptimize. Each benchmark runs with a growing iteration count until
// it takes at least the minimum time (--benchmark_min_time=<seconds>,
// default 0.5), --benchmark_filter=<regex> selects and
// --benchmark_repetitions=<n> runs the selection n times in turn; one line
// per run: name, time per iteration, iterations, counters. main() comes
// from benchmark_main.cpp beside this folder.

#include <stdint.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

struct Counter
{
    enum Flags { kDefaults = 0, kIsRate = 1, kIsIterationInvariant = 2, kIsIterationInvariantRate = 3 };
    Counter(double v = 0.0, Flags f = kDefaults) : value(v), flags(f) {}
    double value;
    Flags flags;
};

class State
{
public:
    typedef std::chrono::steady_clock Clock;
    State(uint64_t iterations, std::vector<int64_t> const& args) : m_iterations(iterations), m_args(args) {}

    struct Iterator
    {
        State* state;
        uint64_t left;
        // The loop's end stops the clock, as the library's does.
        bool operator!=(Iterator const&)
        {
            if (left != 0)
                return true;
            state->m_end = Clock::now();
            return false;
        }
        void operator++() { --left; }
        int operator*() const { return 0; }
    };
    Iterator begin()
    {
        m_start = Clock::now();
        return Iterator{this, m_error ? 0 : m_iterations};
    }
    Iterator end()
    {
        return Iterator{this, 0};
    }

    int64_t range(size_t i) const { return i < m_args.size() ? m_args[i] : 0; }
    int64_t iterations() const { return static_cast<int64_t>(m_iterations); }
    void SetItemsProcessed(int64_t items) { m_items = items; }
    void SkipWithError(char const* message)
    {
        m_error = true;
        m_message = message;
    }
    void PauseTiming() { m_pausedAt = Clock::now(); }
    void ResumeTiming() { m_paused += Clock::now() - m_pausedAt; }

    std::map<std::string, Counter> counters;

    // For the runner.
    Clock::time_point m_start;
    Clock::time_point m_end;
    Clock::duration m_paused = Clock::duration::zero();
    Clock::time_point m_pausedAt;
    uint64_t m_iterations;
    std::vector<int64_t> m_args;
    int64_t m_items = 0;
    bool m_error = false;
    std::string m_message;
};

typedef void (*Function)(State&);

namespace internal {

struct Benchmark
{
    std::string name;
    Function function;
    std::vector<std::vector<int64_t>> argSets;
    TimeUnit unit = kNanosecond;

    Benchmark* Args(std::initializer_list<int64_t> args)
    {
        argSets.emplace_back(args);
        return this;
    }
    Benchmark* Arg(int64_t a) { return Args({a}); }
    Benchmark* Unit(TimeUnit u)
    {
        unit = u;
        return this;
    }
    Benchmark* UseRealTime() { return this; }
};

inline std::vector<Benchmark*>& registry()
{
    static std::vector<Benchmark*> all;
    return all;
}

inline Benchmark* registerBenchmark(char const* name, Function f)
{
    Benchmark* b = new Benchmark();
    b->name = name;
    b->function = f;
    registry().push_back(b);
    return b;
}

} // namespace internal

template <class T>
inline void DoNotOptimize(T const& value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

int runSpecifiedBenchmarks(int argc, char** argv);

} // namespace benchmark

#define KLY_GB_CONCAT2(a, b) a##b
#define KLY_GB_CONCAT(a, b) KLY_GB_CONCAT2(a, b)
#define BENCHMARK(f) \
    static ::benchmark::internal::Benchmark* KLY_GB_CONCAT(kly_benchmark_, __LINE__) = \
        ::benchmark::internal::registerBenchmark(#f, &f)

#endif
