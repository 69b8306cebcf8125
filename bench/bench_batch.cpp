// What a cluster run of the batch costs, against the same per-frame work
// written plainly with the libraries: semi-global matching, reprojection, the
// cloud and range image saved, the cloud read back and cropped, the crop
// saved, its normals and principal curvatures (radius 0.1) computed and
// saved, one log line; both with the dialog's default settings.
//
// Every configuration runs in child processes forked for it, so that its
// processor time (user + system of all its threads) and its peak resident
// memory are its own; the time is taken around the work in the children.
// The recordings are generated (road scenes) before anything is measured.
// With SORVEL_BENCH_ROOT set to a dataset tree (for instance one that
// make_grey_tree laid out from real frames; the runs write into its
// recordings, so give it a copy), the plain work and the batch runs take every
// recording of its category "road" instead of the generated frames; the scale
// comparison stays on generated frames.
//
//   BM_PlainOneFrameAtATime  the plain work over 4 frames of 1242 x 375, one
//                            after the other in one process
//   BM_PlainTwoFramesAtOnce  the same frames in two processes at once, each
//                            doing half of them
//   BM_BatchRun/jobs:1, /jobs:2
//                            the batch run over the same recording with one
//                            and two frames at once
//   BM_BatchRunCompact       the batch run with compact files, two at once
//   BM_BatchScale            the batch run at one frame at a time over two
//                            frames of 2484 x 750 against two of 1242 x 375
//   BM_Goals                 the ratios the batch is held to
//
// Counters of each run: frames_per_minute, cpu_s_per_frame, peak_rss_MB (of
// the process; of one process for two at once), peak_rss_per_job_MB (peak
// over frames at once) and bytes_per_frame (the mean bytes_written of the
// run summary's stored frames). The goals:
//   cpu_per_frame_ratio      batch at the best jobs / plain one at a time,
//                            processor seconds per frame        <= 0.5
//   fpm_ratio                batch at the best jobs / plain two at once,
//                            frames per minute                  >= 1.8
//   compact_bytes_ratio      compact / plain bytes per frame, about 0.6 (the
//                            normals' float mantissas do not compress)
//   compact_cpu_ratio        compact / plain at two frames at once, processor
//                            seconds per frame                  <= 1
//   scale_time_ratio         2484 x 750 / 1242 x 375, seconds per frame
//                                                               <= 4.5
//   scale_peak_ratio         2484 x 750 / 1242 x 375, peak resident memory
//                                                               <= 4.5
// best_jobs is the number of frames at once with the most frames per minute;
// BM_BatchScale also gives the peak ratio above the resident memory the
// process started with (scale_peak_above_start_ratio).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/filters/conditional_removal.h>
#include <pcl/io/pcd_io.h>
#include <pcl/search/kdtree.h>

#include "pipeline/BatchRun.h"
#include "stereo/Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace fs = std::filesystem;

namespace {

const int kFrames = 4;       // 1242 x 375 frames of the runs compared
const int kScaleFrames = 2;  // frames of each size in the scale comparison

// A generated recording and its left frames.
struct Recording {
    std::string dir;
    std::vector<std::string> lefts;
};

struct Dataset {
    std::string root;
    std::vector<Recording> frames;  // kFrames of 1242 x 375, or the given tree's recordings
    Recording small;   // kScaleFrames of 1242 x 375
    Recording large;   // kScaleFrames of 2484 x 750
    bool ok = false;

    Dataset()
    {
        root = (fs::temp_directory_path() / ("sorvel_bench_batch_" + std::to_string(getpid()))).string();
        const std::vector<sample::DatasetOptions> options = {made("frames", kFrames, 1242, 375),
                                                             made("small", kScaleFrames, 1242, 375),
                                                             made("large", kScaleFrames, 2484, 750)};
        const char* given = std::getenv("SORVEL_BENCH_ROOT");
        frames = given != nullptr && *given != '\0' ? recordingsIn(std::string(given) + "/road")
                                                     : std::vector<Recording>{recordingOf(options[0])};
        small = recordingOf(options[1]);
        large = recordingOf(options[2]);
        // Rendered in a child as well: this process stays clear of the image
        // library's threads, which its children could not inherit.
        ok = !frames.empty() && inChildren(1, [&](int) {
                                    std::string error;
                                    for (const sample::DatasetOptions& one : options)
                                        if (sample::writeDataset(one, &error) != 0) return false;
                                    return true;
                                }).ok;
    }
    ~Dataset()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    sample::DatasetOptions made(const std::string& name, int count, int width, int height) const
    {
        sample::DatasetOptions options;
        options.root = root + "/" + name;
        options.frames = count;
        options.width = width;
        options.height = height;
        options.categories = {{"road", 1}};
        return options;
    }

    // Every recording of a category folder with its left frames, in name order.
    static std::vector<Recording> recordingsIn(const std::string& category)
    {
        std::vector<Recording> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(category, error)) {
            if (!fs::is_directory(entry.path() / "image_00" / "data")) continue;
            Recording recording;
            recording.dir = entry.path().string();
            for (const auto& frame : fs::directory_iterator(entry.path() / "image_00" / "data"))
                if (frame.path().extension() == ".png") recording.lefts.push_back(frame.path().string());
            std::sort(recording.lefts.begin(), recording.lefts.end());
            found.push_back(recording);
        }
        std::sort(found.begin(), found.end(), [](const Recording& a, const Recording& b) { return a.dir < b.dir; });
        if (found.empty()) std::fprintf(stderr, "bench_batch: no recording in %s\n", category.c_str());
        return found;
    }

    static Recording recordingOf(const sample::DatasetOptions& options)
    {
        Recording recording;
        recording.dir = options.root + "/road/" + sample::recordingNames(options)[0].name;
        for (int i = 0; i < options.frames; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%010d.png", i);
            recording.lefts.push_back(recording.dir + "/image_00/data/" + name);
        }
        return recording;
    }
};

Dataset& dataset()
{
    static Dataset data;
    return data;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The per-frame work as the libraries offer it, one frame after the other.
void plainFrame(const std::string& left, const cv::Mat& q, const BatchRun::Settings& s)
{
    using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
    const std::string right = replaced(left, "image_00", "image_01");
    const std::string dir = left.substr(0, left.find("image_00"));
    const std::string stem = fs::path(left).stem().string();
    const std::string cloudName = dir + "pcdStereo/" + stem + ".pcd";
    const std::string cropName = dir + "pcdStereo/" + stem + "_01.pcd";

    const cv::Mat l = cv::imread(left, cv::IMREAD_GRAYSCALE), r = cv::imread(right, cv::IMREAD_GRAYSCALE);
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(s.minDisp, 16 * s.nDisp, s.sadWind, s.p1, s.p2, s.disp12MaxDiff, s.preFiltCap,
                               s.uniqueness, s.speckleWind, s.speckleRange, cv::StereoSGBM::MODE_SGBM);
    cv::Mat fixedPoint, disparity, xyz;
    sgbm->compute(l, r, fixedPoint);
    fixedPoint.convertTo(disparity, CV_32F, 1.0 / 16.0);
    cv::reprojectImageTo3D(disparity, xyz, q, true);

    Cloud::Ptr cloud(new Cloud);
    cv::Mat range(xyz.size(), CV_32F);
    for (int i = 0; i < xyz.rows; ++i)
        for (int j = 0; j < xyz.cols; ++j) {
            const cv::Vec3f p = xyz.at<cv::Vec3f>(i, j);
            pcl::PointXYZRGB point;
            point.x = p[2];
            point.y = -p[0];
            point.z = -p[1];
            point.r = point.g = point.b = l.at<uchar>(i, j);
            range.at<float>(i, j) = std::sqrt(p.dot(p));
            cloud->push_back(point);
        }
    cv::FileStorage storage(dir + "img25/" + stem + ".yml", cv::FileStorage::WRITE);
    storage << "img25" << range;
    storage.release();
    pcl::io::savePCDFileBinary(cloudName, *cloud);

    Cloud::Ptr frame(new Cloud), crop(new Cloud);
    pcl::io::loadPCDFile(cloudName, *frame);
    pcl::ConditionAnd<pcl::PointXYZRGB>::Ptr box(new pcl::ConditionAnd<pcl::PointXYZRGB>);
    using Compare = pcl::FieldComparison<pcl::PointXYZRGB>;
    box->addComparison(Compare::ConstPtr(new Compare("z", pcl::ComparisonOps::GT, -10)));
    box->addComparison(Compare::ConstPtr(new Compare("z", pcl::ComparisonOps::LT, 10)));
    box->addComparison(Compare::ConstPtr(new Compare("x", pcl::ComparisonOps::GT, 0)));
    box->addComparison(Compare::ConstPtr(new Compare("x", pcl::ComparisonOps::LT, 50)));
    box->addComparison(Compare::ConstPtr(new Compare("y", pcl::ComparisonOps::GT, -50)));
    box->addComparison(Compare::ConstPtr(new Compare("y", pcl::ComparisonOps::LT, 50)));
    pcl::ConditionalRemoval<pcl::PointXYZRGB> removal;
    removal.setCondition(box);
    removal.setInputCloud(frame);
    removal.filter(*crop);
    pcl::io::savePCDFileBinary(cropName, *crop);

    const auto start = std::time(nullptr);
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr normals(new pcl::PointCloud<pcl::PointXYZRGBNormal>);
    pcl::copyPointCloud(*crop, *normals);
    pcl::search::KdTree<pcl::PointXYZRGB>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZRGB>(true));
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal> estimation;
    estimation.setInputCloud(crop);
    estimation.setSearchMethod(tree);
    estimation.setRadiusSearch(0.1);
    estimation.compute(*normals);
    pcl::PointCloud<pcl::PrincipalCurvatures> curvatures;
    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal, pcl::PrincipalCurvatures> pc;
    pc.setInputCloud(crop);
    pc.setInputNormals(normals);
    pc.setRadiusSearch(0.1);
    pc.compute(curvatures);
    const std::string base = cropName.substr(0, cropName.size() - 4);
    pcl::io::savePCDFileBinary(base + "_normals_r10.pcd", *normals);
    pcl::io::savePCDFileBinary(base + "_curvatures_r10.pcd", curvatures);
    if (FILE* log = std::fopen((dir + "../principalCurvatures.log").c_str(), "a")) {
        std::fprintf(log, "%s %d %f %f %d %d\n", cropName.c_str(), static_cast<int>(crop->size()), 0.1, 0.1,
                     static_cast<int>(std::time(nullptr) - start), static_cast<int>(curvatures.size()));
        std::fclose(log);
    }
}

// The rig's reprojection matrix Q from the recording's calibration file,
// rectified as the rig rectifies; empty when the file cannot be read.
cv::Mat reprojectionOf(const std::string& recording)
{
    Stereo stereo;
    if (stereo.initSorvelStereo(recording.substr(0, recording.size() - 10) + "calib/calib_cam_to_cam.txt", "", "",
                                "") != 0)
        return cv::Mat();
    Stereo::t_CalibParams c = stereo.getCalibParams();
    cv::Mat k0(3, 3, CV_64F, c.camera[0].matrix), d0(1, 5, CV_64F, c.camera[0].distortion);
    cv::Mat k1(3, 3, CV_64F, c.camera[1].matrix), d1(1, 5, CV_64F, c.camera[1].distortion);
    cv::Mat rot(3, 3, CV_64F, c.rot_matrix), trans(3, 1, CV_64F, c.trans_vector);
    cv::Mat r0, r1, p0, p1, q;
    cv::stereoRectify(k0, d0, k1, d1, cv::Size(stereo.getFrameWidth(), stereo.getFrameHeight()), rot, trans, r0,
                      r1, p0, p1, q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));
    return q;
}

// Mean bytes_written of the frames the last batch run over `recording`
// stored, from its run summary; 0 when it stored none.
double bytesPerStoredFrame(const std::string& recording)
{
    std::ifstream in(recording + "/" + BatchRun::SUMMARY);
    double bytes = 0;
    int frames = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
        if (fields.size() < 12 || fields[2] != "stored") continue;  // the column names, a failed frame
        bytes += std::stod(fields.back());
        ++frames;
    }
    return frames > 0 ? bytes / frames : 0;
}

struct Measured {
    ChildUsage usage;
    int frames = 0;
    int jobs = 1;  // frames at once
    double bytesPerFrame = 0;

    double framesPerMinute() const { return usage.wallSeconds > 0 ? 60.0 * frames / usage.wallSeconds : 0; }
    double cpuPerFrame() const { return frames > 0 ? usage.cpuSeconds / frames : 0; }
};

int frameCount(const std::vector<Recording>& recordings)
{
    int frames = 0;
    for (const Recording& recording : recordings) frames += static_cast<int>(recording.lefts.size());
    return frames;
}

// The plain work over the recordings' frames in `processes` processes at
// once, each taking every processes-th frame of each recording.
Measured measurePlain(int processes)
{
    const std::vector<Recording>& recordings = dataset().frames;
    Measured measured;
    measured.frames = frameCount(recordings);
    measured.jobs = processes;
    if (!dataset().ok) return measured;
    measured.usage = inChildren(processes, [&](int index) {
        const BatchRun::Settings settings;
        for (const Recording& recording : recordings) {
            fs::create_directories(recording.dir + "/pcdStereo");
            fs::create_directories(recording.dir + "/img25");
            const cv::Mat q = reprojectionOf(recording.dir);
            if (q.empty()) return false;
            for (size_t k = index; k < recording.lefts.size(); k += processes)
                plainFrame(recording.lefts[k], q, settings);
        }
        return true;
    });
    return measured;
}

Measured measureBatch(const std::vector<Recording>& recordings, int jobs, bool compact)
{
    Measured measured;
    measured.frames = frameCount(recordings);
    measured.jobs = jobs;
    if (!dataset().ok) return measured;
    measured.usage = inChildren(1, [&](int) {
        for (const Recording& recording : recordings) {
            BatchRun run;
            run.scope = BatchRun::Scope::CurrentSequence;
            run.jobs = jobs;
            run.compact = compact;
            if (run.run(recording.dir) != 0) return false;
        }
        return true;
    });
    double bytes = 0;
    for (const Recording& recording : recordings)
        bytes += bytesPerStoredFrame(recording.dir) * static_cast<double>(recording.lefts.size());
    measured.bytesPerFrame = measured.frames > 0 ? bytes / measured.frames : 0;
    return measured;
}

// Each configuration is measured once, when first asked for.
const Measured& plainOneAtATime()
{
    static const Measured measured = measurePlain(1);
    return measured;
}

const Measured& plainTwoAtOnce()
{
    static const Measured measured = measurePlain(2);
    return measured;
}

const Measured& batch(int jobs, bool compact = false)
{
    static std::map<std::pair<int, bool>, Measured> measured;
    const auto key = std::make_pair(jobs, compact);
    auto found = measured.find(key);
    if (found == measured.end()) found = measured.emplace(key, measureBatch(dataset().frames, jobs, compact)).first;
    return found->second;
}

const Measured& scaleSmall()
{
    static const Measured measured = measureBatch({dataset().small}, 1, false);
    return measured;
}

const Measured& scaleLarge()
{
    static const Measured measured = measureBatch({dataset().large}, 1, false);
    return measured;
}

// 2484 x 750 over 1242 x 375: seconds per frame, and peak resident memory
// above `base` MB.
double scaleTimeRatio() { return scaleSmall().framesPerMinute() / scaleLarge().framesPerMinute(); }
double scalePeakRatio(double base = 0) { return (scaleLarge().usage.peakMB - base) / (scaleSmall().usage.peakMB - base); }

// Resident memory of this process when the children are forked.
double startMB()
{
    static const double resident = (dataset(), residentMB());
    return resident;
}

// Reports a run; false (the benchmark skipped) when it failed.
bool report(benchmark::State& state, const Measured& measured)
{
    if (!measured.usage.ok) {
        state.SkipWithError(dataset().ok ? "the run failed" : "the recordings could not be generated");
        return false;
    }
    for (auto _ : state) state.SetIterationTime(measured.usage.wallSeconds);
    state.counters["frames_per_minute"] = measured.framesPerMinute();
    state.counters["cpu_s_per_frame"] = measured.cpuPerFrame();
    state.counters["peak_rss_MB"] = measured.usage.peakMB;
    state.counters["frames"] = measured.frames;
    return true;
}

void BM_PlainOneFrameAtATime(benchmark::State& state) { report(state, plainOneAtATime()); }

void BM_PlainTwoFramesAtOnce(benchmark::State& state) { report(state, plainTwoAtOnce()); }

void reportBatch(benchmark::State& state, const Measured& measured)
{
    if (!report(state, measured)) return;
    state.counters["jobs"] = measured.jobs;
    state.counters["peak_rss_per_job_MB"] = measured.usage.peakMB / measured.jobs;
    state.counters["bytes_per_frame"] = measured.bytesPerFrame;
    state.counters["start_rss_MB"] = startMB();
}

void BM_BatchRun(benchmark::State& state) { reportBatch(state, batch(static_cast<int>(state.range(0)))); }

void BM_BatchRunCompact(benchmark::State& state) { reportBatch(state, batch(static_cast<int>(state.range(0)), true)); }

void BM_BatchScale(benchmark::State& state)
{
    const Measured &small = scaleSmall(), &large = scaleLarge();
    if (!report(state, large)) return;
    if (!small.usage.ok) return state.SkipWithError("the run of 1242 x 375 frames failed");
    state.counters["small_s_per_frame"] = small.usage.wallSeconds / small.frames;
    state.counters["large_s_per_frame"] = large.usage.wallSeconds / large.frames;
    state.counters["small_peak_rss_MB"] = small.usage.peakMB;
    state.counters["scale_time_ratio"] = scaleTimeRatio();
    state.counters["scale_peak_ratio"] = scalePeakRatio();
    state.counters["scale_peak_above_start_ratio"] = scalePeakRatio(startMB());
}

void BM_Goals(benchmark::State& state)
{
    const Measured &plainOne = plainOneAtATime(), &plainTwo = plainTwoAtOnce();
    const Measured &one = batch(1), &two = batch(2), &compact = batch(2, true);
    const Measured &small = scaleSmall(), &large = scaleLarge();
    for (const Measured* run : {&plainOne, &plainTwo, &one, &two, &compact, &small, &large})
        if (!run->usage.ok) return state.SkipWithError("a run failed");
    const Measured& best = two.framesPerMinute() > one.framesPerMinute() ? two : one;
    for (auto _ : state) {
    }
    state.counters["best_jobs"] = best.jobs;
    state.counters["cpu_per_frame_ratio"] = best.cpuPerFrame() / plainOne.cpuPerFrame();
    state.counters["fpm_ratio"] = best.framesPerMinute() / plainTwo.framesPerMinute();
    state.counters["compact_bytes_ratio"] = compact.bytesPerFrame / two.bytesPerFrame;
    state.counters["compact_cpu_ratio"] = compact.cpuPerFrame() / two.cpuPerFrame();
    state.counters["scale_time_ratio"] = scaleTimeRatio();
    state.counters["scale_peak_ratio"] = scalePeakRatio();
}

}  // namespace

BENCHMARK(BM_PlainOneFrameAtATime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainTwoFramesAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchRun)->ArgName("jobs")->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchRunCompact)->ArgName("jobs")->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchScale)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Goals)->Iterations(1)->Unit(benchmark::kSecond);
