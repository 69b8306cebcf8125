// Normals and principal curvatures of the batch run's crop (radius 0.1 for
// both): their time and the memory they need.
//
// Clouds:
//   the real crop: the real pair of ../shared/data/real-stereo (about
//     400 000 points; set SORVEL_REAL_STEREO to another copy of that
//     recording's root);
//   rendered crops: a rendered street pair of 1242 x 375 pixels (size 1) or
//     2484 x 750 (size 2) through the same matching, reprojection and box:
//     four times the points, each with four times the neighbours.
//
//   BM_PlainPipeline: PCL's normal estimation (sorted k-d tree) then its
//     principal-curvature estimation (its own tree), one thread; counters
//     give the seconds of each stage.
//   BM_Store/threads: the store's in-memory form, principalCurvatures(1, 0.1),
//     with setThreads(threads) (0: one per core).
//   BM_StoreRendered/size: the same on a rendered crop, one thread.
//   BM_SearchOnly: PCL's radius searches alone, one thread, unsorted.
//   BM_Closeness/crop: how close the store's results come to the
//     double-precision reference and to the plain pipeline (the agreement of
//     tests/curvature_reference.h): crop 0 the first 100 000 points of the
//     real crop, crop 1 the same box of a real laser scan
//     (../shared/data/real-laser, or SORVEL_REAL_LASER; x 0..50, y -50..50,
//     z -10..10 about the scanner).  Counters: the largest difference of
//     each kind of value (normal, surface variation, principal direction,
//     pc1/pc2) of ours against the reference (`ref_*`), ours against PCL's
//     (`pcl_*`) and PCL's against the reference (`pclref_*`), and `faults`,
//     the values outside the agreement.
//   BM_Ratio: the plain pipeline and the store on the same crop in every
//     iteration; the counter `plain_over_store` is the speed-up in wall
//     time, `plain_cpu_over_store_cpu` the ratio of the CPU time both
//     spent (all threads), which a loaded machine disturbs less.
//
// Every run of the features also reports `peak_MB`: how far the process's
// peak resident memory (VmHWM, reset before the run) rose above what it held
// before the run, the memory the features needed on top of their input; and
// `peak_B_per_point`, the same per input point.
//
// Status lines of the store and the stereo rig go to /dev/null while the
// benchmarks run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/common/io.h>
#include <pcl/io/pcd_io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/search/kdtree.h>

#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "../tests/curvature_reference.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Clock = std::chrono::steady_clock;

const double kRadius = 0.1;

// CPU seconds of the whole process, every thread.
double processCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A "Vm...:" figure of /proc/self/status in kB, or -1.
long statusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The rise of the process's peak resident memory over a piece of work: the
// heap gives back what it keeps unused (or the work would reuse it unseen),
// and the peak is reset to the memory held at the start (Linux: "5" to
// clear_refs).
class PeakMemory {
public:
    PeakMemory()
    {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        m_startKb = statusKb("VmRSS");
    }
    double riseMB() const { return static_cast<double>(statusKb("VmHWM") - m_startKb) / 1024.0; }

private:
    long m_startKb;
};

// The store's box of the batch run around slot 0's cloud, as a new cloud.
Cloud::Ptr batchBox(const Cloud::Ptr& frame)
{
    PclPointCloud store;
    store.setCloud(frame, 0);
    store.conditionalRemoval(0, 50, -50, 50, -10, 10, 0, pcl::PointIndices(), 1);
    Cloud::Ptr cloud(new Cloud);
    store.getCloud(cloud, 1);
    return cloud;
}

// The batch run's crop of frame 0: semi-global matching with the dialog's
// defaults, reprojection with the manual pose, box 0..50, -50..50, -10..10.
Cloud::Ptr realCrop()
{
    static Cloud::Ptr crop = [] {
        const char* env = std::getenv("SORVEL_REAL_STEREO");
        const std::string root = env ? env : "/work/shared/data/real-stereo";
        const std::string rec = root + "/city/2019_06_01_drive_0001";
        QuietStdout quiet;
        Stereo stereo;
        if (stereo.initSorvelStereo(root + "/city/2019_06_01_calib/calib_cam_to_cam.txt",
                                    rec + "/image_00/data", rec + "/image_01/data", "/tmp") != 0)
            throw std::runtime_error("no calibration under " + root);
        cv::Mat disparity;
        if (stereo.sgbmSorvel(rec + "/image_00/data/0000000000.png",
                              rec + "/image_01/data/0000000000.png", &disparity, 5, 5, 3, 0, 128,
                              0, 64, 0, 164, 1) != 0 ||
            stereo.compute3dSorvel("", "", false, 0.0, 0.0, 0.0, 0.0, 0.0, 1.6, true) != 0)
            throw std::runtime_error("no cloud from the pair under " + root);
        Cloud::Ptr frame(new Cloud);
        stereo.getReprojectedCloud(frame);
        return batchBox(frame);
    }();
    return crop;
}

// The same crop of a rendered street pair of 1242 x 375 pixels times `size`,
// the disparity range widened with the image.
Cloud::Ptr renderedCrop(int size)
{
    static std::map<int, Cloud::Ptr> crops;
    Cloud::Ptr& crop = crops[size];
    if (crop)
        return crop;
    QuietStdout quiet;
    char dirTemplate[] = "/tmp/sorvel_bench_normals_XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const sample::Rig rig = sample::makeRig(1242 * size, 375 * size, 4.7, 0.0);
    const sample::Frame rendered = sample::renderFrame(
        sample::makeScene("city", 3, 0.0), rig, sample::framePosition(rig, 0, 1.0), false);
    cv::imwrite(dir + "/left.png", rendered.leftGrey);
    cv::imwrite(dir + "/right.png", rendered.rightGrey);
    std::ofstream(dir + "/calib.txt") << sample::calibrationText(rig);
    Stereo stereo;
    cv::Mat disparity;
    const bool built =
        stereo.initSorvelStereo(dir + "/calib.txt", dir, dir, dir) == 0 &&
        stereo.sgbmSorvel(dir + "/left.png", dir + "/right.png", &disparity, 0, 5 * size, 3, 0,
                          128, 0, 64, 0, 164, 1) == 0 &&
        stereo.compute3dSorvel("", "", false, 4.7, 0.0, 0.0, 0.0, 0.0, 1.65, true) == 0;
    std::filesystem::remove_all(dir);
    if (!built)
        throw std::runtime_error("no cloud from the rendered pair of size " + std::to_string(size));
    Cloud::Ptr frame(new Cloud);
    stereo.getReprojectedCloud(frame);
    crop = batchBox(frame);
    return crop;
}

struct PlainTimes {
    double normals;
    double curvatures;
};

PlainTimes plainPipeline(const Cloud::Ptr& input,
                         pcl::PointCloud<pcl::PointXYZRGBNormal>* normalsOut = nullptr,
                         pcl::PointCloud<pcl::PrincipalCurvatures>* curvaturesOut = nullptr)
{
    const Clock::time_point start = Clock::now();
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr normals(new pcl::PointCloud<pcl::PointXYZRGBNormal>);
    pcl::copyPointCloud(*input, *normals);
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal> ne;
    ne.setInputCloud(input);
    ne.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(
        new pcl::search::KdTree<pcl::PointXYZRGB>(true)));
    ne.setRadiusSearch(kRadius);
    ne.compute(*normals);
    const double normalSeconds = seconds(start);

    const Clock::time_point curvatureStart = Clock::now();
    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal,
                                       pcl::PrincipalCurvatures>
        pc;
    pc.setInputCloud(input);
    pc.setInputNormals(normals);
    pc.setRadiusSearch(kRadius);
    pcl::PointCloud<pcl::PrincipalCurvatures> curvatures;
    pc.compute(curvatures);
    benchmark::DoNotOptimize(curvatures.points.data());
    const PlainTimes times{normalSeconds, seconds(curvatureStart)};
    if (normalsOut != nullptr)
        *normalsOut = *normals;
    if (curvaturesOut != nullptr)
        *curvaturesOut = curvatures;
    return times;
}

double storeRun(PclPointCloud& store)
{
    const Clock::time_point start = Clock::now();
    QuietStdout quiet;
    store.principalCurvatures(1, kRadius);
    return seconds(start);
}

// The counters of peak memory: the largest rise of the iterations.
void reportPeak(benchmark::State& state, double peakMB, std::size_t points)
{
    state.counters["points"] = static_cast<double>(points);
    state.counters["peak_MB"] = peakMB;
    state.counters["peak_B_per_point"] = peakMB * 1024.0 * 1024.0 / static_cast<double>(points);
}

void BM_PlainPipeline(benchmark::State& state)
{
    const Cloud::Ptr crop = realCrop();
    PlainTimes total{0, 0};
    double peakMB = 0;
    for (auto _ : state) {
        const PeakMemory peak;
        const PlainTimes t = plainPipeline(crop);
        peakMB = std::max(peakMB, peak.riseMB());
        total.normals += t.normals;
        total.curvatures += t.curvatures;
    }
    reportPeak(state, peakMB, crop->size());
    state.counters["normals_s"] = benchmark::Counter(total.normals, benchmark::Counter::kAvgIterations);
    state.counters["curvatures_s"] =
        benchmark::Counter(total.curvatures, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainPipeline)->Unit(benchmark::kSecond)->Iterations(2);

// The store's run on `crop` with `threads`, its seconds and its peak.
void storeBenchmark(benchmark::State& state, const Cloud::Ptr& crop, int threads)
{
    double peakMB = 0, cpu = 0;
    for (auto _ : state) {
        // A fresh store each time: the last result of the one before is gone.
        PclPointCloud store;
        store.setThreads(threads);
        store.setCloud(crop, 1);
        const double cpuBefore = processCpuSeconds();
        const PeakMemory peak;
        storeRun(store);
        peakMB = std::max(peakMB, peak.riseMB());
        cpu += processCpuSeconds() - cpuBefore;
    }
    reportPeak(state, peakMB, crop->size());
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["threads"] =
        threads > 0 ? threads : static_cast<double>(std::thread::hardware_concurrency());
}

void BM_Store(benchmark::State& state)
{
    storeBenchmark(state, realCrop(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Store)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_StoreRendered(benchmark::State& state)
{
    storeBenchmark(state, renderedCrop(static_cast<int>(state.range(0))), 1);
}
BENCHMARK(BM_StoreRendered)->ArgName("size")->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SearchOnly(benchmark::State& state)
{
    const Cloud::Ptr crop = realCrop();
    pcl::search::KdTree<pcl::PointXYZRGB> tree(false);
    tree.setInputCloud(crop);
    double neighbours = 0;
    for (auto _ : state) {
        pcl::Indices found;
        std::vector<float> distances;
        neighbours = 0;
        for (std::size_t i = 0; i < crop->size(); ++i) {
            tree.radiusSearch(*crop, static_cast<pcl::index_t>(i), kRadius, found, distances, 0);
            neighbours += static_cast<double>(found.size());
        }
    }
    state.counters["mean_neighbours"] = neighbours / static_cast<double>(crop->size());
}
BENCHMARK(BM_SearchOnly)->Unit(benchmark::kSecond)->Iterations(2);

// The box of the batch run in a real laser scan (x, y, z, reflectance as
// float32), about the scanner.
Cloud::Ptr laserCrop()
{
    const char* env = std::getenv("SORVEL_REAL_LASER");
    const std::string scan =
        std::string(env ? env : "/work/shared/data/real-laser") +
        "/2011_09_26/2011_09_26_drive_0101_sync/velodyne_points/data/0000000007.bin";
    std::ifstream in(scan, std::ios::binary);
    if (!in)
        throw std::runtime_error("no laser scan at " + scan);
    Cloud::Ptr cloud(new Cloud);
    for (float v[4]; in.read(reinterpret_cast<char*>(v), sizeof v);) {
        if (!(v[0] > 0.0f && v[0] < 50.0f && std::fabs(v[1]) < 50.0f && std::fabs(v[2]) < 10.0f))
            continue;
        pcl::PointXYZRGB p;
        p.x = v[0];
        p.y = v[1];
        p.z = v[2];
        p.r = p.g = p.b = 128;
        cloud->push_back(p);
    }
    return cloud;
}

void BM_Closeness(benchmark::State& state)
{
    Cloud::Ptr crop;
    if (state.range(0) == 0) {
        crop.reset(new Cloud);
        const Cloud::Ptr real = realCrop();
        crop->insert(crop->end(), real->begin(),
                     real->begin() + std::min<std::size_t>(real->size(), 100000));
    } else {
        crop = laserCrop();
    }
    curvature_reference::Agreement agreement;
    for (auto _ : state) {
        char dirTemplate[] = "/tmp/sorvel_bench_closeness_XXXXXX";
        const std::string dir = mkdtemp(dirTemplate);
        pcl::PointCloud<pcl::PointXYZRGBNormal> normals, pclNormals;
        pcl::PointCloud<pcl::PrincipalCurvatures> curvatures, pclCurvatures;
        {
            QuietStdout quiet;
            PclPointCloud store;
            store.setCloud(crop, 1);
            store.principalCurvatures(1, dir + "/crop.pcd", "", dir + "/log", kRadius, kRadius);
            pcl::io::loadPCDFile(dir + "/crop_normals_r10.pcd", normals);
            pcl::io::loadPCDFile(dir + "/crop_curvatures_r10.pcd", curvatures);
        }
        std::filesystem::remove_all(dir);
        plainPipeline(crop, &pclNormals, &pclCurvatures);
        const auto reference = curvature_reference::compute(crop, 0, kRadius, kRadius);
        agreement = curvature_reference::compare(reference, normals, curvatures, pclNormals,
                                                 pclCurvatures);
    }
    state.counters["points"] = static_cast<double>(crop->size());
    state.counters["faults"] = static_cast<double>(agreement.faultCount);
    state.counters["directions"] = static_cast<double>(agreement.directionsCompared);
    static const char* const kinds[] = {"normal", "variation", "direction", "pc"};
    for (int k = 0; k < curvature_reference::Agreement::kKinds; ++k) {
        state.counters[std::string("ref_") + kinds[k]] = agreement.oursVsReference[k];
        state.counters[std::string("pcl_") + kinds[k]] = agreement.oursVsPcl[k];
        state.counters[std::string("pclref_") + kinds[k]] = agreement.pclVsReference[k];
    }
    for (const std::string& fault : agreement.faults)
        std::fprintf(stderr, "%s\n", fault.c_str());
}
BENCHMARK(BM_Closeness)->ArgName("crop")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Ratio(benchmark::State& state)
{
    const Cloud::Ptr crop = realCrop();
    PclPointCloud store;
    store.setCloud(crop, 1);
    double plain = 0, ours = 0, plainCpu = 0, oursCpu = 0;
    for (auto _ : state) {
        double cpu = processCpuSeconds();
        const PlainTimes t = plainPipeline(crop);
        plainCpu += processCpuSeconds() - cpu;
        plain += t.normals + t.curvatures;
        cpu = processCpuSeconds();
        ours += storeRun(store);
        oursCpu += processCpuSeconds() - cpu;
    }
    // Work done, all threads together, whatever share of the cores the
    // machine gave each run.
    state.counters["plain_cpu_over_store_cpu"] = plainCpu / oursCpu;
    state.counters["plain_s"] = benchmark::Counter(plain, benchmark::Counter::kAvgIterations);
    state.counters["store_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters["plain_over_store"] = plain / ours;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
