#ifndef SORVEL_BACKGROUNDWRITER_H
#define SORVEL_BACKGROUNDWRITER_H

#include <functional>
#include <future>
#include <string>
#include <vector>

// Writes files on a thread of its own, one job at a time, so that the caller
// goes on with its next frame meanwhile.  The names a job writes are known to
// every reader in the process: waitUntilWritten(name) returns once no job is
// writing that name, so a reader never sees a file that is still being
// written (the writers replace files atomically besides).
class BackgroundWriter {
public:
    BackgroundWriter() = default;
    ~BackgroundWriter();  // waits for the job in progress

    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Waits for the previous job, then starts `write`, which writes `files`
    // and returns whether it wrote them all.
    void submit(std::vector<std::string> files, std::function<bool()> write);
    // Waits for the job in progress, if any: false when it did not write all
    // of its files (or threw), true otherwise and when there was none.
    bool wait();

    static void waitUntilWritten(const std::string& file);

private:
    std::future<bool> m_job;
};

#endif  // SORVEL_BACKGROUNDWRITER_H
