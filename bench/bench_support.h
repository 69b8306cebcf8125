// Helpers shared by the benchmark programs.
#ifndef SORVEL_BENCH_SUPPORT_H
#define SORVEL_BENCH_SUPPORT_H

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// Sends stdout to /dev/null for its lifetime.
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

private:
    int m_saved;
};

#endif  // SORVEL_BENCH_SUPPORT_H
