// Normals and principal curvatures of the batch run's crop (radius 0.1 for
// both) on the real pair of ../shared/data/real-stereo (about 400 000 points;
// set SORVEL_REAL_STEREO to another copy of that recording's root).
//
//   BM_PlainPipeline: PCL's normal estimation (sorted k-d tree) then its
//     principal-curvature estimation (its own tree), one thread; counters
//     give the seconds of each stage.
//   BM_Store: the store's in-memory form, principalCurvatures(1, 0.1): one
//     neighbourhood search per point shared by both stages, on every core.
//   BM_SearchOnly: the radius searches alone, one thread, unsorted: the part
//     of the plain pipeline's time that the store does once instead of twice.
//   BM_Ratio: the plain pipeline and the store on the same crop in every
//     iteration; the counter `plain_over_store` is the speed-up in wall
//     time, `plain_cpu_over_store_cpu` the ratio of the CPU time both
//     spent (all threads), which a loaded machine disturbs less.
//
// Status lines of the store and the stereo rig go to /dev/null while the
// benchmarks run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/search/kdtree.h>

#include "PclPointCloud.h"
#include "Stereo.h"
#include "bench_support.h"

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
        PclPointCloud store;
        store.setCloud(frame, 0);
        store.conditionalRemoval(0, 50, -50, 50, -10, 10, 0, pcl::PointIndices(), 1);
        Cloud::Ptr cloud(new Cloud);
        store.getCloud(cloud, 1);
        return cloud;
    }();
    return crop;
}

struct PlainTimes {
    double normals;
    double curvatures;
};

PlainTimes plainPipeline(const Cloud::Ptr& input)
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
    return {normalSeconds, seconds(curvatureStart)};
}

double storeRun(PclPointCloud& store)
{
    const Clock::time_point start = Clock::now();
    QuietStdout quiet;
    store.principalCurvatures(1, kRadius);
    return seconds(start);
}

void BM_PlainPipeline(benchmark::State& state)
{
    const Cloud::Ptr crop = realCrop();
    PlainTimes total{0, 0};
    for (auto _ : state) {
        const PlainTimes t = plainPipeline(crop);
        total.normals += t.normals;
        total.curvatures += t.curvatures;
    }
    state.counters["points"] = static_cast<double>(crop->size());
    state.counters["normals_s"] = benchmark::Counter(total.normals, benchmark::Counter::kAvgIterations);
    state.counters["curvatures_s"] =
        benchmark::Counter(total.curvatures, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainPipeline)->Unit(benchmark::kSecond)->Iterations(2);

void BM_Store(benchmark::State& state)
{
    PclPointCloud store;
    store.setCloud(realCrop(), 1);
    for (auto _ : state)
        storeRun(store);
    state.counters["threads"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_Store)->Unit(benchmark::kSecond)->Iterations(2);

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
    // Work done, all threads together: what the shared search saves,
    // whatever share of the cores the machine gave each run.
    state.counters["plain_cpu_over_store_cpu"] = plainCpu / oursCpu;
    state.counters["plain_s"] = benchmark::Counter(plain, benchmark::Counter::kAvgIterations);
    state.counters["store_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters["plain_over_store"] = plain / ours;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
