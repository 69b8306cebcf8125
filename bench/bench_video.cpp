// The raw video-file pipeline per frame against the block matcher alone.
//
// A generated road recording of 4 frames is written as a raw grey stereo
// video pair of 640 x 480 with its binary calibration and mask. One frame of
// the pipeline is readFrame + processDisparity: reading both frames, two
// rectifications, two matches, the mask and clean-up, and the reprojection.
// The matcher alone runs the video matcher's block matcher on the rectified
// pair of the same frame, already in memory. BM_Ratio times both in every
// iteration and reports pipeline / matcher as a counter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "stereo/Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace {

constexpr int kFrames = 4;

struct Video {
    std::unique_ptr<Stereo> stereo;  // the pair open
    cv::Mat undistLeft, undistRight;  // rectified pair of frame 0
    cv::Ptr<cv::StereoBM> matcher;    // the video matcher's parameters
    std::string dir;
};

Video& video()
{
    static Video v = [] {
        Video made;
        char dirTemplate[] = "/tmp/sorvel_bench_video_XXXXXX";
        made.dir = mkdtemp(dirTemplate);
        const sample::Rig rig = sample::makeVideoRig(4.7, 0.0);
        const sample::Scene scene = sample::makeScene("road", 1, kFrames - 1.0);
        std::string error;
        if (!sample::writeVideoPair(made.dir, scene, rig, kFrames, 1.0, 1, &error)) std::abort();

        QuietStdout quiet;
        made.stereo = std::make_unique<Stereo>();
        if (made.stereo->openStereoFile(made.dir + "/left.raw", made.dir + "/right.raw",
                                        made.dir + "/calib.bin", made.dir + "/mask.png",
                                        rig.width, rig.height, 1) != 0 ||
            made.stereo->readFrame(0) != 0 || made.stereo->processDisparity() != 0)
            std::abort();
        // The open files stay readable after their names are gone.
        std::filesystem::remove_all(made.dir);
        made.undistLeft = made.stereo->getUndistLeft().clone();
        made.undistRight = made.stereo->getUndistRight().clone();
        made.matcher = cv::StereoBM::create(32, 19);
        made.matcher->setPreFilterType(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
        made.matcher->setPreFilterSize(7);
        made.matcher->setPreFilterCap(21);
        made.matcher->setMinDisparity(-2);
        made.matcher->setTextureThreshold(1);
        made.matcher->setUniquenessRatio(1);
        made.matcher->setSpeckleWindowSize(21);
        made.matcher->setSpeckleRange(17);
        return made;
    }();
    return v;
}

int pipelineFrame(Video& v, int frame)
{
    if (v.stereo->readFrame(frame % kFrames) != 0) return -1;
    return v.stereo->processDisparity();
}

void matcherAlone(Video& v)
{
    cv::Mat disparity;
    v.matcher->compute(v.undistLeft, v.undistRight, disparity);
    benchmark::DoNotOptimize(disparity.data);
}

void BM_VideoFramePipeline(benchmark::State& state)
{
    Video& v = video();
    QuietStdout quiet;
    int frame = 0;
    for (auto _ : state)
        if (pipelineFrame(v, frame++) != 0) state.SkipWithError("frame not processed");
}
BENCHMARK(BM_VideoFramePipeline)->Unit(benchmark::kMillisecond);

void BM_BlockMatcherAlone(benchmark::State& state)
{
    Video& v = video();
    for (auto _ : state) matcherAlone(v);
}
BENCHMARK(BM_BlockMatcherAlone)->Unit(benchmark::kMillisecond);

// Both on the same frames in each iteration; the counter is their ratio.
void BM_Ratio(benchmark::State& state)
{
    Video& v = video();
    QuietStdout quiet;
    int frame = 0;
    reportRatio(
        state, "pipeline_over_matcher", [&v, &frame] { return pipelineFrame(v, frame++) == 0; },
        [&v] {
            matcherAlone(v);
            return true;
        });
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
