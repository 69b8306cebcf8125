// Work over the rows or points of a frame split between the two cores.
#ifndef SORVEL_TWOHALVES_H
#define SORVEL_TWOHALVES_H

#include <system_error>
#include <thread>

// Runs work(begin, end, part) over [0, count) in two parts, part 1 (the upper
// half) on a second thread, or on this one when no thread can be started.
// Each element is computed exactly as in a single pass; work must not throw.
template <typename Work>
void overTwoHalves(int count, const Work& work)
{
    const int half = count / 2;
    std::thread upper;
    try {
        upper = std::thread([&work, half, count] { work(half, count, 1); });
    } catch (const std::system_error&) {
        work(half, count, 1);
    }
    work(0, half, 0);
    if (upper.joinable()) upper.join();
}

#endif  // SORVEL_TWOHALVES_H
