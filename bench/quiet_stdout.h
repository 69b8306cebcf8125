// Sends stdout to /dev/null for its lifetime, so that the status lines of the
// operations measured do not mix with the benchmark's table.
#ifndef SORVEL_BENCH_QUIET_STDOUT_H
#define SORVEL_BENCH_QUIET_STDOUT_H

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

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

#endif  // SORVEL_BENCH_QUIET_STDOUT_H
