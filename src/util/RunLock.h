// One run at a time on a scope: a lock file beside the scope's logs, held
// for the run's lifetime. The kernel releases it when the holder ends, even
// by kill -9, so a killed run never blocks the next one.
#ifndef SORVEL_RUNLOCK_H
#define SORVEL_RUNLOCK_H

#include <string>

class RunLock {
public:
    // Takes the lock at `path` or finds it held: held() says which, and
    // holder() then names the run that holds it (its process and start), or
    // problem() why no lock could be taken at all.
    explicit RunLock(const std::string& path);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    bool held() const { return m_fd >= 0; }
    const std::string& holder() const { return m_holder; }
    const std::string& problem() const { return m_problem; }

private:
    std::string m_path;
    int m_fd = -1;
    std::string m_holder, m_problem;
};

#endif  // SORVEL_RUNLOCK_H
