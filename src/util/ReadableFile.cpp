/*
 * Opens a path, checks what kind of file it is, and hands out its bytes or its descriptor. The
 * constructor records the first check that fails, and why() puts it into words. The descriptor is
 * owned here until release() or a successful releaseToStream() sets it to -1, after which readAt()
 * reads nothing.
 */
#include "util/ReadableFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

ReadableFile::ReadableFile(const std::string& path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
    if (m_fd < 0) {
        m_error = errno;
        m_problem = Problem::CannotOpen;
    } else if (::fstat(m_fd, &m_info) != 0) {
        m_error = errno;
        m_problem = Problem::CannotStat;
    } else if (S_ISDIR(m_info.st_mode)) {
        m_problem = Problem::Directory;
    } else if (!S_ISREG(m_info.st_mode)) {
        m_problem = Problem::NotRegular;
    }
}

ReadableFile::~ReadableFile()
{
    // A directory or pipe that was opened and then refused still holds a descriptor, closed here.
    if (m_fd >= 0) ::close(m_fd);
}

std::string ReadableFile::why() const
{
    switch (m_problem) {
    case Problem::None: return std::string();
    case Problem::CannotOpen:
    case Problem::CannotStat: return std::strerror(m_error);
    case Problem::Directory: return "it is a directory";
    case Problem::NotRegular: return "it is not a regular file";
    }
    return std::string();
}

std::size_t ReadableFile::readAt(std::int64_t offset, std::size_t count, void* buffer) const
{
    unsigned char* const bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked, so each pass continues after those already
        // read.
        const ssize_t n = ::pread(m_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::FILE* ReadableFile::releaseToStream(const char* mode)
{
    std::FILE* const stream = ::fdopen(m_fd, mode);
    if (stream) m_fd = -1;
    return stream;
}

int ReadableFile::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}
