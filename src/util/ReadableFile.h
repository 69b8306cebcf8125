// An outside file opened for reading only when it is a regular file: a pipe
// or a device could block the reader or never end, and a directory has
// nothing to read.
#ifndef SORVEL_READABLEFILE_H
#define SORVEL_READABLEFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/stat.h>

class ReadableFile {
public:
    enum class Problem {
        None,        // open, and a regular file
        CannotOpen,  // the system refused to open it (error() says why)
        CannotStat,  // opened, but the system cannot say what it is (error() says why)
        Directory,
        NotRegular,  // a pipe, a device, a socket
    };

    // Opens without blocking (the flag changes nothing for a regular file)
    // and closed on exec.
    explicit ReadableFile(const std::string& path);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    bool ok() const { return m_problem == Problem::None; }
    Problem problem() const { return m_problem; }
    // The system's error number of a failed open or fstat, 0 otherwise.
    int error() const { return m_error; }
    // Why the file cannot be read, in a few words for a message: the
    // system's reason, "it is a directory" or "it is not a regular file";
    // empty when it can.
    std::string why() const;

    // Meaningful when ok().
    int fd() const { return m_fd; }
    const struct stat& info() const { return m_info; }
    std::int64_t size() const { return static_cast<std::int64_t>(m_info.st_size); }

    // Up to `count` bytes at `offset` into buffer; fewer only at the end of
    // the file or on an error. Returns how many were read.
    std::size_t readAt(std::int64_t offset, std::size_t count, void* buffer) const;

    // The file as a stream (fdopen with `mode`), which then owns the
    // descriptor; null, with errno set and the descriptor still owned here,
    // when the stream cannot be made.
    std::FILE* releaseToStream(const char* mode);
    // Gives the descriptor up to a caller that closes it.
    int release();

private:
    int m_fd;
    int m_error = 0;
    Problem m_problem = Problem::None;
    struct stat m_info {};
};

#endif  // SORVEL_READABLEFILE_H
