#ifndef KLY_MINI_BENCH_H
#define KLY_MINI_BENCH_H

// A small benchmark harness for the builds without Google Benchmark (the
// Windows builds): benchmarks register by name, each is run with a growing
// iteration count until it takes at least the minimum time, and a line
// "name  ns/iteration  iterations" is printed. Understands
// --benchmark_list_tests, --benchmark_filter=<regex>,
// --benchmark_min_time=<seconds> and --benchmark_repetitions=<n> (the
// selected benchmarks run n times in turn, so that benchmarks compared with
// each other see the same load) like Google Benchmark's programs.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace klybench {

class State
{
public:
    explicit State(uint64_t iterations) : m_iterations(iterations) {}

    // True while iterations are left.
    bool keepRunning() { return m_done++ < m_iterations; }
    uint64_t iterations() const { return m_iterations; }
    // Time between pause and resume is not counted.
    void pause() { m_pausedAt = Clock::now(); }
    void resume() { m_paused += Clock::now() - m_pausedAt; }
    double pausedSeconds() const { return std::chrono::duration<double>(m_paused).count(); }

private:
    typedef std::chrono::steady_clock Clock;
    uint64_t m_iterations;
    uint64_t m_done = 0;
    Clock::time_point m_pausedAt;
    Clock::duration m_paused = Clock::duration::zero();
};

typedef void (*Function)(State&);

struct Entry
{
    char const* name;
    Function function;
};

inline std::vector<Entry>& registry()
{
    static std::vector<Entry> entries;
    return entries;
}

struct Registrar
{
    Registrar(char const* name, Function function) { registry().push_back({name, function}); }
};

// Seconds per iteration of one benchmark.
inline double measure(Function function, double minSeconds, uint64_t& iterations)
{
    iterations = 1;
    for (;;)
    {
        State state(iterations);
        auto const start = std::chrono::steady_clock::now();
        function(state);
        double const seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - state.pausedSeconds();
        if (seconds >= minSeconds || iterations >= (1ull << 40))
            return seconds / static_cast<double>(iterations);
        double const factor = seconds > 0.0 ? minSeconds * 1.4 / seconds : 10.0;
        uint64_t next = static_cast<uint64_t>(static_cast<double>(iterations) * (factor > 10.0 ? 10.0 : factor));
        iterations = next > iterations ? next : iterations + 1;
    }
}

inline int runMain(int argc, char** argv)
{
    bool list = false;
    std::string filter = ".";
    double minSeconds = 0.5;
    int repetitions = 1;
    for (int i = 1; i < argc; ++i)
    {
        std::string const arg = argv[i];
        if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true")
            list = true;
        else if (arg.compare(0, 19, "--benchmark_filter=") == 0)
            filter = arg.substr(19);
        else if (arg.compare(0, 21, "--benchmark_min_time=") == 0)
            minSeconds = atof(arg.c_str() + 21);
        else if (arg.compare(0, 24, "--benchmark_repetitions=") == 0)
            repetitions = atoi(arg.c_str() + 24);
        else
        {
            fprintf(stderr, "unknown argument: %s\n", arg.c_str());
            return 2;
        }
    }
    std::regex const pattern(filter);
    for (int round = 0; round < (list ? 1 : repetitions); ++round)
    {
        for (Entry const& e : registry())
        {
            if (!std::regex_search(e.name, pattern))
                continue;
            if (list)
            {
                printf("%s\n", e.name);
                continue;
            }
            uint64_t iterations = 0;
            double const perIteration = measure(e.function, minSeconds, iterations);
            printf("%-48s %14.1f ns %12llu\n", e.name, perIteration * 1e9,
                   static_cast<unsigned long long>(iterations));
            fflush(stdout);
        }
    }
    return 0;
}

} // namespace klybench

#define KLY_BENCH_CONCAT2(a, b) a##b
#define KLY_BENCH_CONCAT(a, b) KLY_BENCH_CONCAT2(a, b)
// Registers void name(klybench::State&).
#define KLY_BENCH(function) static klybench::Registrar KLY_BENCH_CONCAT(kly_bench_, __LINE__)(#function, &function)
#define KLY_BENCH_MAIN() \
    int main(int argc, char** argv) { return klybench::runMain(argc, argv); }

#endif
