/*
 * Puts into words why a file could not be loaded as an image, testing from the opening down to the
 * format. A file that passes each test still gets the decoding message, so call this only after a
 * load has failed.
 */
#include "imagefile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

std::string imageFileProblem(const std::string& path)
{
    // Non-blocking, so that a pipe given as a frame does not hang the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat info;
    const bool known = ::fstat(fd, &info) == 0;
    // Kept now because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!known) return std::strerror(error);
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_size == 0) return "it is empty";
    try {
        if (!cv::haveImageReader(path)) return "it is not an image the image library knows";
    } catch (const cv::Exception&) {
        return "it is not an image the image library knows";
    }
    return "the image library cannot decode it";
}
