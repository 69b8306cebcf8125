// What a long computation tells the one who waits for it (how many of its
// steps are done) and what it is asked (to stop). Shared between the thread
// that computes and the one that shows the progress: every member is atomic.
#ifndef SORVEL_WORKPROGRESS_H
#define SORVEL_WORKPROGRESS_H

#include <atomic>

class WorkProgress {
public:
    // A new stage of `total` steps, none done yet.
    void start(long total)
    {
        m_done = 0;
        m_total = total;
    }
    void advance(long steps = 1) { m_done += steps; }
    long done() const { return m_done; }
    long total() const { return m_total; }

    // Asks the computation to stop at its next step; it leaves what it would
    // have changed as it was.
    void cancel() { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }

private:
    std::atomic<long> m_done{0};
    std::atomic<long> m_total{0};
    std::atomic<bool> m_cancelled{false};
};

#endif  // SORVEL_WORKPROGRESS_H
