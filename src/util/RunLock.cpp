#include "util/RunLock.h"

#include "util/Say.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

std::string contentOf(int fd)
{
    char text[256];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return "a run whose process is not written yet";
    std::string holder(text, static_cast<size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
    return holder;
}

}  // namespace

RunLock::RunLock(const std::string& path) : m_path(path)
{
    // The file is removed when the run ends; a run that opened it just before
    // then may lock a file no longer in place, so the lock counts only when
    // the path still names the locked file.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            m_problem = formatted("%s cannot be made: %s", path.c_str(), std::strerror(errno));
            return;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                m_holder = contentOf(fd);
            else
                m_problem = formatted("%s cannot be locked: %s", path.c_str(), std::strerror(errno));
            close(fd);
            return;
        }
        struct stat opened, named;
        if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        const std::time_t now = std::time(nullptr);
        char started[32] = "";
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
        const std::string text = formatted("process %d, started %s\n", static_cast<int>(getpid()), started);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
            // The lock holds without its note; only the refusal's wording suffers.
        }
        m_fd = fd;
        return;
    }
    m_problem = path + " keeps changing under this run";
}

RunLock::~RunLock()
{
    if (m_fd < 0) return;
    unlink(m_path.c_str());
    close(m_fd);
}
