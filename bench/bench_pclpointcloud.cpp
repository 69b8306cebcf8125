// Cloud store costs on a frame-sized cloud (1242 x 375 points).
//
//   BM_BoxCropStore / BM_BoxCropPclFilter: the store's box crop against PCL's
//   conditional-removal filter with the same six strict comparisons; the
//   ratio shows what the direct pass saves.
//   BM_ViewerCallIdle / BM_ViewerCallSpinning: a viewer call without a viewer
//   and while the viewer thread spins (needs an X display; run under
//   xvfb-run).  The second is bounded by about one spin turn.
#include "cloud/PclPointCloud.h"
#include "view/Display.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <pcl/filters/conditional_removal.h>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// Builds 1242 * 375 = 465750 points in a box wider than the crop. The fixed seed gives the same
// points on each call, so both crop benchmarks work on equal data. push_back keeps the cloud
// unorganised, with height 1.
Cloud::Ptr frameCloud()
{
    Cloud::Ptr cloud(new Cloud);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0.0f, 30.0f), y(-10.0f, 10.0f), z(-3.0f, 3.0f);
    for (int i = 0; i < 1242 * 375; ++i) {
        pcl::PointXYZRGB p;
        p.x = x(rng);
        p.y = y(rng);
        p.z = z(rng);
        // The cast wraps at 256, so the grey level repeats every 256 points.
        p.r = p.g = p.b = static_cast<std::uint8_t>(i);
        cloud->push_back(p);
    }
    return cloud;
}

void BM_BoxCropStore(benchmark::State& state)
{
    PclPointCloud store;
    store.setCloud(frameCloud(), 0);
    pcl::PointIndices removed;
    for (auto _ : state) {
        // The bounds are x 0 to 10, y -4 to 4 and z -5 to 5. All generated z values pass, so about
        // 1/3 * 8/20 of the points remain, roughly 62100.
        store.conditionalRemoval(0, 10, -4, 4, -5, 5, 0, pcl::PointIndices(), &removed);
        benchmark::DoNotOptimize(removed.indices.data());
    }
    state.counters["kept"] = store.getPointCount(PclPointCloud::tmp);
}
BENCHMARK(BM_BoxCropStore)->Unit(benchmark::kMillisecond);

void BM_BoxCropPclFilter(benchmark::State& state)
{
    using Comparison = pcl::FieldComparison<pcl::PointXYZRGB>;
    const Cloud::Ptr input = frameCloud();
    pcl::ConditionAnd<pcl::PointXYZRGB>::Ptr box(new pcl::ConditionAnd<pcl::PointXYZRGB>);
    box->addComparison(Comparison::ConstPtr(new Comparison("z", pcl::ComparisonOps::GT, -5)));
    box->addComparison(Comparison::ConstPtr(new Comparison("z", pcl::ComparisonOps::LT, 5)));
    box->addComparison(Comparison::ConstPtr(new Comparison("x", pcl::ComparisonOps::GT, 0)));
    box->addComparison(Comparison::ConstPtr(new Comparison("x", pcl::ComparisonOps::LT, 10)));
    box->addComparison(Comparison::ConstPtr(new Comparison("y", pcl::ComparisonOps::GT, -4)));
    box->addComparison(Comparison::ConstPtr(new Comparison("y", pcl::ComparisonOps::LT, 4)));
    // True makes the filter record the indices it removes, to match the store's crop, which is
    // also given a list to fill.
    pcl::ConditionalRemoval<pcl::PointXYZRGB> filter(true);
    filter.setCondition(box);
    filter.setInputCloud(input);
    // Failing points are dropped rather than overwritten with NaN, so the size of the result is
    // the number kept and can be compared with the other benchmark's counter.
    filter.setKeepOrganized(false);
    Cloud kept;
    for (auto _ : state) {
        filter.filter(kept);
        benchmark::DoNotOptimize(kept.points.data());
    }
    state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_BoxCropPclFilter)->Unit(benchmark::kMillisecond);

// Coefficients of 0x + 0y + 1z + 0 = 0, the plane z = 0.
pcl::ModelCoefficients groundPlane()
{
    pcl::ModelCoefficients coeff;
    coeff.values = {0, 0, 1, 0};
    return coeff;
}

void BM_ViewerCallIdle(benchmark::State& state)
{
    PclPointCloud store;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.removeAllObjects());
}
BENCHMARK(BM_ViewerCallIdle);

void BM_ViewerCallSpinning(benchmark::State& state)
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset; returning here keeps the viewer thread from being started.
    if (display == nullptr || *display == '\0') {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    installDisplay();
    PclPointCloud store;
    store.startPclVisualizerThread("sorvel_bench_viewer");
    bool ready = false;
    // The viewer starts on its own thread, so a probe plane is retried until the call returns 1.
    // With 3000 tries 20 ms apart, the sleeps add up to at most 60 s, and this wait stays outside
    // the timed loop.
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = store.addPlaneToView(groundPlane(), "probe") == 1;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
        state.SkipWithError("the viewer did not come up");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(store.removeAllObjects());
}
// The fixed count bounds the run, since each call may wait for a spin turn.
BENCHMARK(BM_ViewerCallSpinning)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
