#ifndef SORVEL_ATOMICFILE_H
#define SORVEL_ATOMICFILE_H

#include <functional>
#include <string>

// Replaces a file as a whole or not at all.
//
// `write` is handed the name of a fresh, unnamed file in the target's
// directory and returns true once it has written everything there.  The data
// is then flushed to disk and the file takes the target's name in one rename,
// so a reader sees either the old file or the complete new one.  A new file
// gets the mode 0666 less the process's umask; an existing one keeps its mode
// (and, where allowed, its owner), and a symbolic link keeps pointing where it
// did while the file it names is replaced.  On any failure (write returning
// false or throwing, a full disk, a missing directory) the target is left as it
// was and nothing is left behind, not even when the process is killed during
// the write.  Any name the file system takes works, up to 255 bytes.
//
// Writers that choose a format by the name they are given ask for a
// temporary name ending in `tempSuffix` (an extension such as ".yml.gz"); that
// file has a name while it is written, and only a killed process can leave it.
//
// Returns true on success; otherwise false with the reason in *why.  An
// exception from `write` is passed on after the clean-up.
bool writeFileAtomically(const std::string& fileName,
                         const std::function<bool(const std::string& path)>& write,
                         std::string* why, const std::string& tempSuffix = std::string());

// Whether writeFileAtomically could replace `fileName` now: the name is no
// directory or other special file and its directory takes a new file.  For a
// caller that hands the write to another thread and must answer at once.
bool canWriteFileAtomically(const std::string& fileName, std::string* why);

// The same for content already in memory.
bool writeFileAtomically(const std::string& fileName, const std::string& content,
                         std::string* why);

// What a failed write of `fileName` prints on standard output: the line
// "Error Writing File: <name>" and, when the reason is known, "IOException:
// <why>" (a reason from writeFileAtomically names the file or directory and
// the system's error, e.g. "No space left on device").
void reportWriteFailure(const std::string& fileName, const std::string& why);

// While one lives, the atomic writes of this process leave out their own
// flushes to disk: each file is still replaced whole or not at all for every
// reader while the system runs, but a crash of the machine may lose the
// latest files or leave them short. For a run that checks its files before
// it trusts them (the batch with --resume), where two flushes per file cost
// more than the write. Its end flushes the file system of `dir` once.
class DeferredSyncs {
public:
    explicit DeferredSyncs(std::string dir);
    ~DeferredSyncs();
    DeferredSyncs(const DeferredSyncs&) = delete;
    DeferredSyncs& operator=(const DeferredSyncs&) = delete;

private:
    std::string m_dir;
};

#endif  // SORVEL_ATOMICFILE_H
