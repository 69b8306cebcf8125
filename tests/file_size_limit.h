// A full disk, as far as a writer can tell: while a FileSizeLimit lives, no
// file of the process may grow past the limit, and a write past it fails
// (EFBIG) instead of ending the process.
#ifndef SORVEL_TESTS_FILE_SIZE_LIMIT_H
#define SORVEL_TESTS_FILE_SIZE_LIMIT_H

#include <csignal>

#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old;
    void (*m_signal)(int);
};

#endif  // SORVEL_TESTS_FILE_SIZE_LIMIT_H
