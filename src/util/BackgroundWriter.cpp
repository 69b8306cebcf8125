/*
 * Runs write jobs on std::async threads and keeps one process-wide multiset of the names being
 * written. submit registers a job's names, the job's thread takes them out when the write ends,
 * and waitUntilWritten sleeps on a condition variable until the name is gone. Each writer holds
 * its latest job in a future, which wait collects.
 */
#include "util/BackgroundWriter.h"

#include "util/Say.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

namespace {

// The names being written by background jobs of any writer of the process.
class FilesInProgress {
public:
    static FilesInProgress& instance()
    {
        static FilesInProgress files;
        return files;
    }

    void add(const std::vector<std::string>& names)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& name : names)
            m_names.insert(name);
    }

    void remove(const std::vector<std::string>& names)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::string& name : names) {
                // Erasing by iterator drops one copy; erasing by name would drop them all and
                // release readers while another writer still has that name in progress.
                const auto it = m_names.find(name);
                if (it != m_names.end())
                    m_names.erase(it);
            }
        }
        m_changed.notify_all();
    }

    void waitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_names.count(name) == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multiset<std::string> m_names;
};

}  // namespace

BackgroundWriter::~BackgroundWriter()
{
    wait();
}

bool BackgroundWriter::wait()
{
    // get() empties the future, so a failure is returned once and a second wait gives true.
    return m_job.valid() ? m_job.get() : true;
}

void BackgroundWriter::submit(std::vector<std::string> files, std::function<bool()> write)
{
    wait();
    // Registered before the thread starts, so a reader asking right after submit already waits.
    FilesInProgress::instance().add(files);
    try {
        m_job = std::async(std::launch::async, [files, write = std::move(write)] {
            bool written = false;
            try {
                written = write();
            } catch (const std::exception& e) {
                say("Error writing in the background: %s\n", e.what());
            }
            FilesInProgress::instance().remove(files);
            return written;
        });
    } catch (...) {
        FilesInProgress::instance().remove(files);
        throw;
    }
}

void BackgroundWriter::waitUntilWritten(const std::string& file)
{
    FilesInProgress::instance().waitFor(file);
}
