// A full disk, as far as a writer can tell: while the object lives, no file
// of the process grows past the limit, and a write past it fails with EFBIG
// (the signal the kernel would send is ignored).
#ifndef SORVEL_TESTS_FILE_SIZE_LIMIT_H
#define SORVEL_TESTS_FILE_SIZE_LIMIT_H

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = std::min(bytes, m_old.rlim_max);
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_signal)(int) = SIG_DFL;
    bool m_set = false;
};

#endif
