// The accuracy evaluation of one frame against the frame's stereo chain, in
// the same run: a generated 1242 x 375 road frame with its laser scan, the
// chain as sorvel-eval runs it (semi-global matching of the two frame files
// with the dialog's defaults, reprojection with the pose found on the
// ground, the elevation map of the levelled cloud) and then the evaluation
// (reading the scan and both calibration files, projecting the scan, depth at
// the laser's pixels by distance, the laser's ground, the laser's map over
// the stereo map's grid, the truth's pose). The counter eval_over_chain is the
// evaluation's time over the chain's; the goal is at most 0.3. The time of
// each part (ms) and the frame's figures are reported beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "eval/Accuracy.h"
#include "pipeline/AccuracyRun.h"
#include "pipeline/BatchRun.h"
#include "io/LaserScan.h"
#include "stereo/Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace {

void BM_EvalAgainstChain(benchmark::State& state)
{
    char pattern[] = "/tmp/bench_eval_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return state.SkipWithError("no temporary directory");
    const std::string root = pattern;
    sample::DatasetOptions options;
    options.root = root;
    options.frames = 1;
    options.categories = {{"road", 1}};
    std::string error;
    if (sample::writeDataset(options, &error) != 0) return state.SkipWithError(error.c_str());
    const sample::RecordingName name = sample::recordingNames(options).front();
    const std::string recording = root + "/road/" + name.name;
    const std::string left = recording + "/image_00/data/0000000000.png";
    const std::string right = recording + "/image_01/data/0000000000.png";

    BatchRun::Settings settings;
    settings.manual = false;
    Stereo stereo;
    FrameAccuracy figures;
    double chainSeconds = 0, evalSeconds = 0;
    bool ok = true;
    {
        const QuietStdout quiet;
        ok = stereo.initSorvelStereo(BatchRun::calibrationFile(recording), "", "", "") == 0;
        for (auto _ : state) {
            if (!ok) break;
            const auto t0 = std::chrono::steady_clock::now();
            ok = BatchRun::match(stereo, settings, left, right) &&
                 stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false) == 0;
            const cv::Mat map = stereoMap(stereo, poseInForce(stereo));
            const auto t1 = std::chrono::steady_clock::now();
            ok = ok && !map.empty() &&
                 measureFrame(stereo, !stereo.groundRefused(), recording, left, &figures, map).empty();
            const auto t2 = std::chrono::steady_clock::now();
            chainSeconds += std::chrono::duration<double>(t1 - t0).count();
            evalSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (!ok) return state.SkipWithError("the chain or the evaluation failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["eval_over_chain"] = evalSeconds / chainSeconds;
    state.counters["chain_ms"] = 1000 * chainSeconds / n;
    state.counters["eval_ms"] = 1000 * evalSeconds / n;
    state.counters["compared_px"] = figures.depth.compared;
    state.counters["outlier_share"] = figures.depth.outlierShare;
    state.counters["pitch_diff_deg"] = figures.stereo.pitchDeg - figures.laser.pitchDeg;
    state.counters["map_cells"] = figures.map.cells;
    state.counters["map_median_error_m"] = figures.map.medianErrorM;
}

BENCHMARK(BM_EvalAgainstChain)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
