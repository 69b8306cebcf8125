// Helpers of the benchmark programs.
#ifndef SORVEL_BENCH_SUPPORT_H
#define SORVEL_BENCH_SUPPORT_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// What child processes used for a piece of work. The time is taken in the
// children around the work itself; processor time and peak memory are what
// the system accounts to each child from fork to exit, all its threads
// included.
struct ChildUsage {
    bool ok = false;         // every child did its work
    double wallSeconds = 0;  // from the first child's start to the last one's end
    double cpuSeconds = 0;   // user + system, all children together
    double peakMB = 0;       // largest peak resident set of one child
};

// Resident set of this process now, in MB.
inline double residentMB()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Runs work(0) ... work(count - 1) at once, each in a child process forked
// from this one, and waits for them all; work returns false when it failed.
// The children's standard output goes to /dev/null. The image library's
// thread pool does not survive a fork: this process must not have used it
// before.
template <typename Work>
ChildUsage inChildren(int count, Work work)
{
    struct Report {
        double start, end;
        int ok;
    };
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    std::vector<std::pair<pid_t, int>> children;  // process and the read end of its pipe
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (pipe(ends) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            Report report{now(), 0, 0};
            try {
                QuietStdout quiet;
                report.ok = work(i) ? 1 : 0;
            } catch (...) {
                report.ok = 0;
            }
            report.end = now();
            const bool sent = write(ends[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
            _exit(sent && report.ok ? 0 : 1);  // no static destructors: they belong to the parent
        }
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            break;
        }
        children.emplace_back(pid, ends[0]);
    }
    ChildUsage usage;
    usage.ok = static_cast<int>(children.size()) == count;
    double first = std::numeric_limits<double>::max(), last = std::numeric_limits<double>::lowest();
    for (const auto& [pid, end] : children) {
        Report report{0, 0, 0};
        ssize_t got;
        while ((got = read(end, &report, sizeof report)) < 0 && errno == EINTR) {
        }
        close(end);
        int status = 0;
        rusage used{};
        while (wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
        }
        usage.ok = usage.ok && got == static_cast<ssize_t>(sizeof report) && report.ok && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        first = std::min(first, report.start);
        last = std::max(last, report.end);
        usage.cpuSeconds += used.ru_utime.tv_sec + used.ru_utime.tv_usec / 1e6 + used.ru_stime.tv_sec +
                            used.ru_stime.tv_usec / 1e6;
        usage.peakMB = std::max(usage.peakMB, used.ru_maxrss * 1024.0 / 1e6);  // ru_maxrss is in KiB
    }
    usage.wallSeconds = usage.ok ? last - first : 0;
    return usage;
}

// The recording of the real pair: $SORVEL_REAL_PAIR, or the shared data
// beside the source tree, or beside the working directory.
inline std::filesystem::path realRecording()
{
    namespace fs = std::filesystem;
    if (const char* given = std::getenv("SORVEL_REAL_PAIR")) return given;
    const fs::path shared = "../shared/data/real-stereo/city/2019_06_01_drive_0001";
    const fs::path besideSource = (fs::path(SORVEL_SOURCE_DIR) / shared).lexically_normal();
    for (const fs::path& candidate : {besideSource, shared})
        if (fs::is_directory(candidate)) return candidate;
    return besideSource;
}

#endif  // SORVEL_BENCH_SUPPORT_H
