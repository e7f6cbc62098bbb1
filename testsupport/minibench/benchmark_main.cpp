// The runner of the Google Benchmark subset (benchmark/benchmark.h).
#include "benchmark/benchmark.h"

#include <stdio.h>
#include <stdlib.h>

#include <regex>

namespace benchmark {

namespace {

// The result of one timed call. state is a copy, so the counters, the item count and the error
// text outlive runOnce.
struct Run
{
    double seconds;
    uint64_t iterations;
    State state;
};

// The benchmark function runs its own loop. Its range-for stamps m_start in begin() and m_end when
// the remaining count reaches 0, so setup before the loop and cleanup after it are not timed.
Run runOnce(internal::Benchmark const& b, std::vector<int64_t> const& args, uint64_t iterations)
{
    State state(iterations, args);
    b.function(state);
    // Paused time is taken out: a loop of 0.8 s with 0.3 s between PauseTiming and ResumeTiming
    // counts as 0.5 s.
    double seconds = std::chrono::duration<double>(state.m_end - state.m_start - state.m_paused).count();
    return Run{seconds, iterations, state};
}

void report(std::string const& name, TimeUnit unit, Run const& r)
{
    if (r.state.m_error)
    {
        printf("%-44s ERROR: %s\n", name.c_str(), r.state.m_message.c_str());
        return;
    }
    // 0.7 s over 1000 iterations is 0.0007 s each, which prints as 700.000 with the microsecond
    // scale.
    double const per = r.seconds / static_cast<double>(r.iterations);
    double scale = 1e9;
    char const* suffix = "ns";
    if (unit == kMicrosecond)
    {
        scale = 1e6;
        suffix = "us";
    }
    else if (unit == kMillisecond)
    {
        scale = 1e3;
        suffix = "ms";
    }
    else if (unit == kSecond)
    {
        scale = 1.0;
        suffix = "s";
    }
    printf("%-44s %12.3f %s %10llu", name.c_str(), per * scale, suffix,
           static_cast<unsigned long long>(r.iterations));
    for (auto const& c : r.state.counters)
    {
        double v = c.second.value;
        // The two flags combine. With kIsIterationInvariantRate a value of 4096 per iteration,
        // 1000 iterations and 0.5 s give 4096 * 1000 / 0.5 = 8192000 per second.
        if (c.second.flags & Counter::kIsIterationInvariant)
            v *= static_cast<double>(r.iterations);
        if (c.second.flags & Counter::kIsRate)
            v /= r.seconds;
        printf(" %s=%g", c.first.c_str(), v);
    }
    if (r.state.m_items > 0)
        printf(" items_per_second=%g", static_cast<double>(r.state.m_items) / r.seconds);
    printf("\n");
    fflush(stdout);
}

} // namespace

int runSpecifiedBenchmarks(int argc, char** argv)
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
    // The search matches anywhere in the name, so a filter needs ^ and $ to pick exactly one
    // benchmark.
    std::regex const pattern(filter);
    for (int round = 0; round < (list ? 1 : repetitions); ++round)
    {
        for (internal::Benchmark const* b : internal::registry())
        {
            std::vector<std::vector<int64_t>> sets = b->argSets;
            // Without Args the benchmark still runs, once, with an empty argument list; range()
            // then yields 0.
            if (sets.empty())
                sets.emplace_back();
            for (std::vector<int64_t> const& args : sets)
            {
                std::string name = b->name;
                for (int64_t a : args)
                    name += "/" + std::to_string(a);
                if (!std::regex_search(name, pattern))
                    continue;
                if (list)
                {
                    printf("%s\n", name.c_str());
                    continue;
                }
                uint64_t iterations = 1;
                for (;;)
                {
                    Run r = runOnce(*b, args, iterations);
                    // The cap of 2^40 iterations ends the search for a body too fast to ever reach
                    // minSeconds.
                    if (r.state.m_error || r.seconds >= minSeconds || iterations >= (1ull << 40))
                    {
                        report(name, b->unit, r);
                        break;
                    }
                    // Aims 40% past the minimum so that the next run probably suffices: 0.1 s at
                    // 100 iterations with a minimum of 0.5 s gives factor 7, so 700 iterations.
                    // Growth is held to 10 times because very short runs measure badly.
                    double const factor = r.seconds > 0.0 ? minSeconds * 1.4 / r.seconds : 10.0;
                    uint64_t next =
                        static_cast<uint64_t>(static_cast<double>(iterations) * (factor > 10.0 ? 10.0 : factor));
                    // Truncation can stall the growth: 1 iteration times 1.4 is 1 again, so the
                    // count goes up by at least one.
                    iterations = next > iterations ? next : iterations + 1;
                }
            }
        }
    }
    return 0;
}

} // namespace benchmark

int main(int argc, char** argv)
{
    return benchmark::runSpecifiedBenchmarks(argc, argv);
}
