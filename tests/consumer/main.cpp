// An outside program that links the processing library alone and checks a
// few of its results.
#include "util/CpuTime.h"
#include "stereo/camera.h"
#include "terrain/operations.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <deque>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    // Failures are only counted, so later checks still run; main turns the count into the exit
    // status.
    if (!ok)
        ++failures;
}

// Replaces the clock with two preset readings, handed out in order, so the measured interval is
// the same on every run.
class FixedClock : public CpuTime
{
public:
    FixedClock(timeval first, timeval second) : m_times{first, second} {}

protected:
    timeval now() const override
    {
        if (m_times.empty())
            return timeval{0, 0};
        const timeval t = m_times.front();
        m_times.pop_front();
        return t;
    }

private:
    // Mutable because now() is const yet takes a reading off the queue.
    mutable std::deque<timeval> m_times;
};

}  // namespace

int main()
{
    t_CameraOstrel camera{};
    InitializeCamera(700, 700, 600, 180, 0, 0, 0, 0, 0, 0, 0, 0, 1.65, 0, &camera);

    int u = -1, v = -1;
    World2Img(&camera, 0.0, 0.0, 10.0, &u, &v);
    // The row is 180 + 700 * 1.65 / 10 = 295.5, expected as 296.
    check(u == 600 && v == 296, "World2Img of a ground point 10 m ahead");

    double xw = -1, zw = -1;
    Img2WorldY(&camera, 600.0, 296.0, 0.0, &xw, &zw);
    // Row 296 is 116 below the centre row, so the rounded pixel gives back 9.957 m, not 10.
    check(std::fabs(xw) < 1e-9 && std::fabs(zw - 1.65 * 700.0 / 116.0) < 1e-9,
          "Img2WorldY back onto the ground plane");

    const float values[] = {0.05f, 0.15f, 0.14f, 0.25f, 0.26f, 0.27f, 0.35f};
    // The Mat wraps the array without copying, so values must outlive it.
    const cv::Mat heights(1, 7, CV_32F, const_cast<float*>(values));
    float mode = 0;
    cv::Mat hist;
    const int fullest = histogram(heights, 0.0f, 0.3f, 0.1f, &mode, cv::Mat(), &hist);
    // 0.35 lies beyond the upper limit and is expected in no bin; the mode is the upper edge of
    // the fullest bin.
    check(fullest == 3 && std::fabs(mode - 0.3f) < 1e-6f && hist.rows == 3
              && hist.at<float>(0) == 1 && hist.at<float>(1) == 2 && hist.at<float>(2) == 3,
          "histogram and its mode");

    FixedClock watch(timeval{100, 0}, timeval{165, 250000});
    watch.start();
    watch.stop();
    check(watch.getText() == "00:01:5.250000" && watch.getMm() == 1, "CpuTime text of 65.25 s");

    return failures == 0 ? 0 : 1;
}
