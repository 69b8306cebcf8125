// Semi-global matching against reprojection with cloud building on a
// 1242 x 375 textured pair.
//
// The reprojection is measured through compute3dSorvel with the manual pose and
// without saving: reprojection, per-pixel cloud and range image, the copy into
// the object's cloud slot and the camera rebuild, but no file writing and no
// plane search (stages of their own that the dialog can switch off). Its one
// status line goes to /dev/null while the benchmarks run. The matcher is
// measured on images already in memory with the dialog's default parameters.
// BM_Ratio times both on the same pair in every iteration and reports
// reprojection / matcher as a counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "stereo/Stereo.h"
#include "bench_support.h"

namespace {

constexpr int kCols = 1242, kRows = 375, kShift = 20;

// Dialog defaults of the semi-global matcher.
constexpr int kMinDisp = 5, kNDisp = 5, kSad = 3, kP1 = 0, kP2 = 128, kDisp12 = 0, kCap = 64,
              kUnique = 0, kSpeckWind = 164, kSpeckRange = 1;

struct Scene {
    cv::Mat left, right;
    std::unique_ptr<Stereo> stereo;  // calibrated, with the pair's disparity
};

Scene& scene()
{
    static Scene s = [] {
        Scene made;
        cv::Mat wide(kRows, kCols + kShift, CV_8U);
        cv::RNG rng(7);
        rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
        made.left = wide.colRange(0, kCols).clone();
        made.right = wide.colRange(kShift, kCols + kShift).clone();

        char dirTemplate[] = "/tmp/sorvel_bench_stereo_XXXXXX";
        const std::string dir = mkdtemp(dirTemplate);
        const std::string calib = dir + "/calib.txt";
        std::ofstream(calib)
            << "S_00: 1242 375\nK_00: 721.5 0 609.6 0 721.5 172.9 0 0 1\nD_00: 0 0 0 0 0\n"
               "R_00: 1 0 0 0 1 0 0 0 1\nT_00: 0 0 0\n"
               "S_01: 1242 375\nK_01: 721.5 0 609.6 0 721.5 172.9 0 0 1\nD_01: 0 0 0 0 0\n"
               "R_01: 1 0 0 0 1 0 0 0 1\nT_01: -0.54 0 0\n";
        cv::imwrite(dir + "/l.png", made.left);
        cv::imwrite(dir + "/r.png", made.right);

        made.stereo = std::make_unique<Stereo>();
        QuietStdout quiet;
        cv::Mat disparity;
        made.stereo->initSorvelStereo(calib, "", "", "");
        made.stereo->sgbmSorvel(dir + "/l.png", dir + "/r.png", &disparity, kMinDisp, kNDisp, kSad,
                                kP1, kP2, kDisp12, kCap, kUnique, kSpeckWind, kSpeckRange);
        std::filesystem::remove_all(dir);
        if (disparity.empty()) std::abort();
        return made;
    }();
    return s;
}

cv::Mat match(const Scene& s)
{
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(kMinDisp, 16 * kNDisp, kSad, kP1, kP2, kDisp12, kCap, kUnique,
                               kSpeckWind, kSpeckRange, cv::StereoSGBM::MODE_SGBM);
    cv::Mat fixedPoint, disparity;
    sgbm->compute(s.left, s.right, fixedPoint);
    fixedPoint.convertTo(disparity, CV_32F, 1.0 / 16.0);
    return disparity;
}

int reproject(Stereo& stereo)
{
    return stereo.compute3dSorvel("", "", false, 0.0, 0.0, 0.0, 0.0, 0.0, 1.65, true);
}

void BM_SemiGlobalMatcher(benchmark::State& state)
{
    Scene& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(match(s).data);
}
BENCHMARK(BM_SemiGlobalMatcher)->Unit(benchmark::kMillisecond);

void BM_ReprojectionAndCloud(benchmark::State& state)
{
    Scene& s = scene();
    QuietStdout quiet;
    for (auto _ : state)
        if (reproject(*s.stereo) != 0) state.SkipWithError("no cloud built");
}
BENCHMARK(BM_ReprojectionAndCloud)->Unit(benchmark::kMillisecond);

// Both stages on the same pair in each iteration; the counter is their ratio.
void BM_Ratio(benchmark::State& state)
{
    Scene& s = scene();
    QuietStdout quiet;
    reportRatio(
        state, "reprojection_over_matcher", [&s] { return reproject(*s.stereo) == 0; },
        [&s] { return !match(s).empty(); });
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
