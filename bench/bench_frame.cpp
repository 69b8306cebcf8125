// One frame of the dialog's interactive chain against the semi-global matcher
// alone, on the real pair of the shared data (when it is there) and on a
// generated 1242 x 375 frame.
//
// The chain runs the library calls of the dialog's frame slot in its order,
// with its defaults: semi-global matching of the two frame files (reading
// included), reprojection with the automatic pose, the frame's cloud into
// slot 0, the automatic levelling (near-box crop, plane, rotation into slot 4)
// and the hand-over to a viewer that is not running; with "Save PCD" the
// range image and cloud files are written as well, in the background, as the
// dialog does.  The matcher alone is StereoSGBM on the two images in memory
// with the same parameters; it runs undisturbed, once the files of the chain
// before it are written.  Both run in every iteration; the counters are the
// ratio chain / matcher, the mean time of each stage in ms and, with "Save
// PCD", the time still spent writing once the chain has returned
// (save_wait_ms, in neither time) and the ratio with it added to the chain
// (chain_and_writes_over_matcher).
//
// BM_PlaneFit compares the plane fit of the levelling with the library's
// RANSAC segmentation (what the chain used before) on the same crop: the
// ratio of their times, the levelling angles (pitch and roll, degrees) of each
// and their differences.
//
// The real pair is read from $SORVEL_REAL_PAIR (a recording directory with
// image_00, image_01 and the calibration beside it), by default
// ../shared/data/real-stereo/city/2019_06_01_drive_0001 seen from the
// source tree (wherever the program runs), or else from the working
// directory.  Standard output goes to /dev/null while the chain runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>

#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The dialog's defaults for the semi-global matcher.
constexpr int kMinDisp = 5, kNDisp = 5, kSad = 3, kP1 = 0, kP2 = 128, kDisp12 = 0, kCap = 64,
              kUnique = 0, kSpeckWind = 164, kSpeckRange = 1;


struct Pair {
    std::string left, right, calib;
    cv::Mat leftImage, rightImage;
};

bool loadImages(Pair* pair)
{
    pair->leftImage = cv::imread(pair->left, cv::IMREAD_GRAYSCALE);
    pair->rightImage = cv::imread(pair->right, cv::IMREAD_GRAYSCALE);
    return !pair->leftImage.empty() && !pair->rightImage.empty();
}

// The directory of the chain's files, removed with everything in it when the
// program ends.
std::string outputDir()
{
    static const struct Dir {
        Dir()
        {
            char dirTemplate[] = "/tmp/sorvel_bench_frame_XXXXXX";
            if (mkdtemp(dirTemplate) != nullptr) path = dirTemplate;
        }
        ~Dir()
        {
            std::error_code ignored;
            if (!path.empty()) fs::remove_all(path, ignored);
        }
        std::string path;
    } dir;
    return dir.path.empty() ? "." : dir.path;
}

// Why the real pair is missing, for the benchmarks it skips.
const char* noRealPair()
{
    static const std::string message =
        "no real pair in " + realRecording().string() + " (SORVEL_REAL_PAIR names another recording)";
    return message.c_str();
}

const Pair* realPair()
{
    static const std::unique_ptr<Pair> pair = []() -> std::unique_ptr<Pair> {
        const fs::path recording = realRecording();
        auto made = std::make_unique<Pair>();
        made->left = (recording / "image_00/data/0000000000.png").string();
        made->right = (recording / "image_01/data/0000000000.png").string();
        const std::string name = recording.filename().string();
        made->calib =
            (recording.parent_path() / (name.substr(0, 11) + "calib") / "calib_cam_to_cam.txt")
                .string();
        if (!loadImages(made.get())) return nullptr;
        return made;
    }();
    return pair.get();
}

const Pair* generatedPair()
{
    static const std::unique_ptr<Pair> pair = [] {
        const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
        const sample::Scene scene = sample::makeScene("road", 7, 0.0);
        const sample::Frame frame =
            sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0), true);
        auto made = std::make_unique<Pair>();
        made->left = outputDir() + "/left.png";
        made->right = outputDir() + "/right.png";
        made->calib = outputDir() + "/calib_cam_to_cam.txt";
        cv::imwrite(made->left, frame.leftGrey);
        cv::imwrite(made->right, frame.rightGrey);
        std::ofstream(made->calib) << sample::calibrationText(rig);
        loadImages(made.get());
        return made;
    }();
    return pair.get();
}

double matchAlone(const Pair& pair)
{
    const auto start = Clock::now();
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(kMinDisp, 16 * kNDisp, kSad, kP1, kP2, kDisp12, kCap, kUnique,
                               kSpeckWind, kSpeckRange, cv::StereoSGBM::MODE_SGBM);
    cv::Mat fixedPoint;
    sgbm->compute(pair.leftImage, pair.rightImage, fixedPoint);
    benchmark::DoNotOptimize(fixedPoint.data);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The dialog's frame with automatic levelling; adds each stage's seconds.
struct Chain {
    Stereo stereo;
    PclPointCloud store;
    Cloud::Ptr frameCloud{new Cloud};

    bool run(const Pair& pair, bool save, std::map<std::string, double>* stages)
    {
        auto lap = [stages, last = Clock::now()](const char* stage) mutable {
            const auto now = Clock::now();
            (*stages)[stage] += std::chrono::duration<double>(now - last).count();
            last = now;
        };
        cv::Mat disparity;
        stereo.sgbmSorvel(pair.left, pair.right, &disparity, kMinDisp, kNDisp, kSad, kP1, kP2,
                          kDisp12, kCap, kUnique, kSpeckWind, kSpeckRange);
        lap("read_and_match");
        if (disparity.empty()) return false;
        const std::string pcd = outputDir() + "/0000000000.pcd";
        if (stereo.compute3dSorvel(pcd, outputDir() + "/img25.png", save, 4.7, 0, 0, 0, 0, 1.65,
                                   false) != 0)
            return false;
        lap("reproject_and_pose");
        stereo.getReprojectedCloud(frameCloud);
        store.setCloud(frameCloud, 0);
        lap("cloud_to_slot");
        store.conditionalRemoval(0, 10, -4, 4, -5, 5, 0, pcl::PointIndices(), 1);
        pcl::PointIndices inliers;
        pcl::ModelCoefficients coeff;
        store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &coeff);
        if (coeff.values.size() != 4) return false;
        orientPlaneUp(&coeff);
        double pitch = 0, roll = 0, yaw = 0;
        store.getPlaneRadiansInclination(coeff, &pitch, &roll, &yaw);
        store.rotTransCloud(0, 4, -pitch, -roll, 0, 0, 0, 1.65);
        lap("levelling");
        store.showPointCloud(4);
        lap("viewer_hand_over");
        return true;
    }
};

void runChain(benchmark::State& state, const Pair* pair, bool save)
{
    if (pair == nullptr) {
        state.SkipWithError(noRealPair());
        return;
    }
    QuietStdout quiet;
    Chain chain;
    if (chain.stereo.initSorvelStereo(pair->calib, "", "", "") != 0) {
        state.SkipWithError("calibration not loaded");
        return;
    }
    std::map<std::string, double> warmUp;
    chain.run(*pair, save, &warmUp);
    chain.stereo.waitForSaves();

    std::map<std::string, double> stages;
    double matcher = 0.0, chainSeconds = 0.0, saveWait = 0.0;
    auto waitForFiles = [&] {
        const auto start = Clock::now();
        const bool written = chain.stereo.waitForSaves() == 0;
        saveWait += std::chrono::duration<double>(Clock::now() - start).count();
        return written;
    };
    for (auto _ : state) {
        // The files of the frame before are written before the matcher alone
        // starts: it must not share the cores with their writing.
        if (!waitForFiles()) {
            state.SkipWithError("the frame's files could not be written");
            break;
        }
        matcher += matchAlone(*pair);
        const auto start = Clock::now();
        if (!chain.run(*pair, save, &stages)) {
            state.SkipWithError("the chain built no levelled cloud");
            break;
        }
        chainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!waitForFiles()) state.SkipWithError("the frame's files could not be written");
    const double n = static_cast<double>(state.iterations());
    state.counters["chain_over_matcher"] = chainSeconds / matcher;
    state.counters["matcher_ms"] = 1e3 * matcher / n;
    state.counters["chain_ms"] = 1e3 * chainSeconds / n;
    if (save) {
        state.counters["save_wait_ms"] = 1e3 * saveWait / n;
        state.counters["chain_and_writes_over_matcher"] = (chainSeconds + saveWait) / matcher;
    }
    for (const auto& stage : stages) state.counters[stage.first + "_ms"] = 1e3 * stage.second / n;
}

void BM_FrameReal(benchmark::State& state) { runChain(state, realPair(), false); }
void BM_FrameRealSavePcd(benchmark::State& state) { runChain(state, realPair(), true); }
void BM_FrameGenerated(benchmark::State& state) { runChain(state, generatedPair(), false); }
void BM_FrameGeneratedSavePcd(benchmark::State& state) { runChain(state, generatedPair(), true); }
BENCHMARK(BM_FrameReal)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FrameRealSavePcd)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FrameGenerated)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FrameGeneratedSavePcd)->Unit(benchmark::kMillisecond)->Iterations(10);

double levellingDegrees(const pcl::ModelCoefficients& plane, int axis)
{
    pcl::ModelCoefficients up = plane;
    orientPlaneUp(&up);
    return std::atan(up.values.at(axis)) * 57.29577951308232;
}

// The levelling's plane fit against the library's segmentation on the crop
// of the same frame.
void planeFit(benchmark::State& state, const Pair* pair)
{
    if (pair == nullptr) {
        state.SkipWithError(noRealPair());
        return;
    }
    QuietStdout quiet;
    Chain chain;
    std::map<std::string, double> stages;
    if (chain.stereo.initSorvelStereo(pair->calib, "", "", "") != 0 ||
        !chain.run(*pair, false, &stages)) {
        state.SkipWithError("no cloud");
        return;
    }
    Cloud::Ptr crop(new Cloud);
    chain.store.getCloud(crop, 1);
    double ours = 0.0, library = 0.0;
    pcl::ModelCoefficients fitted, libraryPlane;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pcl::PointIndices inliers;
        chain.store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &fitted);
        const auto t1 = Clock::now();
        pcl::SACSegmentation<pcl::PointXYZRGB> seg;
        seg.setOptimizeCoefficients(true);
        seg.setModelType(pcl::SACMODEL_PLANE);
        seg.setMethodType(pcl::SAC_RANSAC);
        seg.setDistanceThreshold(0.03);
        seg.setInputCloud(crop);
        pcl::PointIndices libraryInliers;
        seg.segment(libraryInliers, libraryPlane);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        library += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_over_library"] = ours / library;
    state.counters["crop_points"] = static_cast<double>(crop->size());
    if (fitted.values.size() != 4 || libraryPlane.values.size() != 4)
        return state.SkipWithError("no plane");
    const double pitch = levellingDegrees(fitted, 0), roll = levellingDegrees(fitted, 1);
    const double libraryPitch = levellingDegrees(libraryPlane, 0);
    const double libraryRoll = levellingDegrees(libraryPlane, 1);
    state.counters["pitch_deg"] = pitch;
    state.counters["roll_deg"] = roll;
    state.counters["library_pitch_deg"] = libraryPitch;
    state.counters["library_roll_deg"] = libraryRoll;
    state.counters["pitch_diff_deg"] = pitch - libraryPitch;
    state.counters["roll_diff_deg"] = roll - libraryRoll;
}

void BM_PlaneFitReal(benchmark::State& state) { planeFit(state, realPair()); }
void BM_PlaneFitGenerated(benchmark::State& state) { planeFit(state, generatedPair()); }
BENCHMARK(BM_PlaneFitReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlaneFitGenerated)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
