// Helpers of the benchmark programs.
#ifndef SORVEL_BENCH_SUPPORT_H
#define SORVEL_BENCH_SUPPORT_H

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

// Sends stdout to /dev/null for its lifetime, so that the status lines of the
// operations measured do not mix with the benchmark's table.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int m_saved;
};

// Runs two ways of doing the same work one after the other in every
// iteration, on the same data, and reports the time of the first over the
// time of the second as the counter `name`. Each returns false when it
// failed; the benchmark then ends with an error.
template <typename First, typename Second>
void reportRatio(benchmark::State& state, const char* name, First first, Second second)
{
    using Clock = std::chrono::steady_clock;
    double firstSeconds = 0.0, secondSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool firstDone = first();
        const auto t1 = Clock::now();
        const bool secondDone = second();
        const auto t2 = Clock::now();
        if (!firstDone || !secondDone) return state.SkipWithError("the work failed");
        firstSeconds += std::chrono::duration<double>(t1 - t0).count();
        secondSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters[name] = firstSeconds / secondSeconds;
}

#endif  // SORVEL_BENCH_SUPPORT_H
