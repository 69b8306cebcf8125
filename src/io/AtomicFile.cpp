#include "io/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Say.h"

namespace {

bool fail(std::string* why, const std::string& what, int error)
{
    if (why) *why = what + ": " + std::strerror(error);
    return false;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A short name unused in `dir`; the target's own name may already use every
// byte a name can have, so the temporary name does not derive from it.
std::string freshName(const std::string& dir, const std::string& suffix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::string name = dir + "/.sorvel-";
    for (int i = 0; i < 10; ++i)
        name += letters[random() % (sizeof letters - 1)];
    return name + (suffix.empty() ? ".tmp" : suffix);
}

// The temporary file being written: unnamed when the file system allows it,
// so that nothing remains if the process dies, otherwise named and removed on
// failure.
class TempFile {
public:
    TempFile(const std::string& dir, const std::string& suffix) : m_dir(dir)
    {
        if (suffix.empty()) {
            m_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
            if (m_fd >= 0) {
                m_path = "/proc/self/fd/" + std::to_string(m_fd);
                return;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                m_error = errno;
                return;
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = freshName(dir, suffix);
            m_fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
            if (m_fd >= 0) {
                m_path = m_name = name;
                return;
            }
            if (errno != EEXIST) break;
        }
        m_error = errno;
    }
    ~TempFile()
    {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_name.empty()) ::unlink(m_name.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool opened() const { return m_fd >= 0; }
    int error() const { return m_error; }
    int fd() const { return m_fd; }
    // The name through which writers open the file.
    const std::string& path() const { return m_path; }

    // Gives the file the name `target`, replacing what was there.
    bool moveTo(const std::string& target)
    {
        if (m_name.empty()) {
            // An unnamed file gets a temporary name first: linking over an
            // existing name is not possible, renaming is.
            for (int attempt = 0; attempt < 100 && m_name.empty(); ++attempt) {
                const std::string name = freshName(m_dir, std::string());
                if (::linkat(AT_FDCWD, m_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    m_name = name;
                else if (errno != EEXIST)
                    break;
            }
            if (m_name.empty()) {
                m_error = errno;
                return false;
            }
        }
        if (::rename(m_name.c_str(), target.c_str()) != 0) {
            m_error = errno;
            return false;
        }
        m_name.clear();
        return true;
    }

private:
    std::string m_dir;
    std::string m_path;
    std::string m_name;  // set while the file has a name that must not stay
    int m_fd = -1;
    int m_error = 0;
};

// Live DeferredSyncs objects.
std::atomic<int> g_deferredSyncs{0};

void syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file a write to `fileName` replaces (where a symbolic link points) and
// whether it exists (*st then describes it); false when it cannot be replaced
// by a regular file.
bool replacedFile(const std::string& fileName, std::string* target, bool* exists, struct stat* st,
                  std::string* why)
{
    if (fileName.empty()) return fail(why, "no file name", ENOENT);
    *target = fileName;
    if (::lstat(fileName.c_str(), st) == 0 && S_ISLNK(st->st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(fileName.c_str(), resolved) != nullptr) *target = resolved;
    }
    *exists = ::stat(target->c_str(), st) == 0;
    if (*exists && !S_ISREG(st->st_mode)) return fail(why, fileName, EISDIR);
    return true;
}

}  // namespace

bool canWriteFileAtomically(const std::string& fileName, std::string* why)
{
    std::string target;
    bool exists = false;
    struct stat st;
    if (!replacedFile(fileName, &target, &exists, &st, why)) return false;
    const std::string dir = directoryOf(target);
    const TempFile temp(dir, std::string());
    return temp.opened() || fail(why, dir, temp.error());
}

bool writeFileAtomically(const std::string& fileName,
                         const std::function<bool(const std::string& path)>& write,
                         std::string* why, const std::string& tempSuffix)
{
    std::string target;
    bool exists = false;
    struct stat st;
    if (!replacedFile(fileName, &target, &exists, &st, why)) return false;

    const std::string dir = directoryOf(target);
    TempFile temp(dir, tempSuffix);
    if (!temp.opened()) return fail(why, dir, temp.error());

    // The writer's failing call leaves its reason in errno; a reason left
    // from before the write would be a wrong one.
    errno = 0;
    if (!write(temp.path())) return fail(why, fileName, errno ? errno : EIO);

    if (exists) {
        if (::fchown(temp.fd(), st.st_uid, st.st_gid) != 0) {
            // Not our file to give away: it becomes ours, with its mode.
        }
        if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) return fail(why, fileName, errno);
    }
    const bool durable = g_deferredSyncs.load() == 0;
    if (durable && ::fsync(temp.fd()) != 0) return fail(why, fileName, errno);
    if (!temp.moveTo(target)) return fail(why, fileName, temp.error());
    if (durable) syncDirectory(dir);
    return true;
}

DeferredSyncs::DeferredSyncs(std::string dir) : m_dir(std::move(dir)) { ++g_deferredSyncs; }

DeferredSyncs::~DeferredSyncs()
{
    --g_deferredSyncs;
    const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

bool writeFileAtomically(const std::string& fileName, const std::string& content,
                         std::string* why)
{
    return writeFileAtomically(
        fileName,
        [&content](const std::string& path) {
            FILE* file = std::fopen(path.c_str(), "wb");
            if (file == nullptr) return false;
            const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
            return (std::fclose(file) == 0) && written;
        },
        why);
}

void reportWriteFailure(const std::string& fileName, const std::string& why)
{
    say("Error Writing File: %s\n", fileName.c_str());
    if (!why.empty()) say("IOException: %s\n", why.c_str());
}
