// The flood fill against one plain radius search per point.
//
// The cloud is the reprojection of the first real pair under
// ../shared/data/real-stereo (semi-global matching with the dialog's
// defaults), cropped to the image rows from 93 down: 1344 x 298, about
// 400 000 points. The fill is the colour fill seeded on the road at the
// lowest matched point of the centre column, accepting shades within 30 of the seed's, with a
// neighbour radius of 0.05 m; it builds its own k-d tree and searches once
// per painted point. The plain search builds the library's k-d tree over the
// same points and runs one radius search of the same radius around every
// point. BM_Ratio times both in every iteration and reports fill / search.
// Set SORVEL_REAL_STEREO to the data directory when it is not at
// ../shared/data/real-stereo from the working directory or /work/shared.
#include <pcl/common/point_tests.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>

#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCols = 1344, kRows = 391, kFirstRow = 93;
constexpr int kSeedCol = kCols / 2;
constexpr double kRadius = 0.05;
constexpr int kBand = 30;

fs::path dataDir()
{
    if (const char* dir = std::getenv("SORVEL_REAL_STEREO")) return dir;
    for (const fs::path candidate : {fs::path("../shared/data/real-stereo"),
                                     fs::path("/work/shared/data/real-stereo")})
        if (fs::is_directory(candidate)) return candidate;
    return {};
}

struct Crop {
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud{new pcl::PointCloud<pcl::PointXYZRGB>};
    int seed = 0;
    std::string error;
};

Crop& crop()
{
    static Crop c = [] {
        Crop made;
        const fs::path dir = dataDir();
        const fs::path rec = dir / "city/2019_06_01_drive_0001";
        if (dir.empty() || !fs::is_directory(rec)) {
            made.error = "no real stereo pair (set SORVEL_REAL_STEREO)";
            return made;
        }
        QuietStdout quiet;
        Stereo stereo;
        cv::Mat disparity;
        const std::string frame = "/data/0000000000.png";
        if (stereo.initSorvelStereo((dir / "city/2019_06_01_calib/calib_cam_to_cam.txt").string(),
                                    "", "", "") != 0 ||
            stereo.sgbmSorvel((rec / "image_00").string() + frame,
                              (rec / "image_01").string() + frame, &disparity, 5, 5, 3, 0, 128,
                              0, 64, 0, 164, 1) != 0 ||
            stereo.compute3dSorvel("", "", false, 0.0, 0.0, 0.0, 0.0, 0.0, 1.6, true) != 0) {
            made.error = "the real pair could not be reprojected";
            return made;
        }
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr allPtr(new pcl::PointCloud<pcl::PointXYZRGB>);
        stereo.getReprojectedCloud(allPtr);
        if (allPtr->size() != static_cast<std::size_t>(kCols) * kRows) {
            made.error = "unexpected image size";
            return made;
        }
        made.cloud->points.assign(allPtr->begin() + kFirstRow * kCols, allPtr->end());
        made.cloud->width = static_cast<std::uint32_t>(made.cloud->points.size());
        made.cloud->height = 1;
        // The lowest point of the centre column that the matcher placed on
        // the road (the nearest rows lie beyond the matcher's disparity range).
        made.seed = -1;
        for (int row = kRows - 1; row >= kFirstRow && made.seed < 0; --row) {
            const int k = (row - kFirstRow) * kCols + kSeedCol;
            if ((*made.cloud)[k].x < 30.0f) made.seed = k;
        }
        if (made.seed < 0) made.error = "no road point in the centre column";
        return made;
    }();
    return c;
}

int fill(Crop& c, PclPointCloud& store)
{
    store.setCloud(c.cloud, 12);
    const pcl::PointXYZRGB& seed = (*c.cloud)[c.seed];
    return store.floodFill_rgbCloud(c.cloud, 12, c.seed, seed.r, seed.g, seed.b, kBand, kBand,
                                    255, 0, 0, kRadius);
}

std::size_t plainSearches(const Crop& c)
{
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(*c.cloud, *xyz);
    pcl::search::KdTree<pcl::PointXYZ> tree(true);
    tree.setInputCloud(xyz);
    pcl::Indices found;
    std::vector<float> distances;
    std::size_t total = 0;
    for (int i = 0; i < static_cast<int>(xyz->size()); ++i) {
        if (!pcl::isFinite((*xyz)[i])) continue;  // unmatched pixels have no position
        tree.radiusSearch(i, kRadius, found, distances, 0);
        total += found.size();
    }
    return total;
}

int painted(PclPointCloud& store)
{
    int n = 0;
    const int count = store.getPointCount(12);
    for (int i = 0; i < count; ++i) {
        const pcl::PointXYZRGB p = store.getPoint(12, i);
        n += p.r == 255 && p.g == 0 && p.b == 0;
    }
    return n;
}

void BM_FloodFill(benchmark::State& state)
{
    Crop& c = crop();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    PclPointCloud store;
    QuietStdout quiet;
    for (auto _ : state) fill(c, store);
    state.counters["points"] = static_cast<double>(c.cloud->size());
    state.counters["painted"] = painted(store);
}
BENCHMARK(BM_FloodFill)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RadiusSearchPerPoint(benchmark::State& state)
{
    Crop& c = crop();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(plainSearches(c));
}
BENCHMARK(BM_RadiusSearchPerPoint)->Unit(benchmark::kMillisecond)->Iterations(3);

// Both on the same crop in each iteration; the counter is their ratio.
void BM_Ratio(benchmark::State& state)
{
    Crop& c = crop();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    PclPointCloud store;
    QuietStdout quiet;
    reportRatio(
        state, "fill_over_search", [&c, &store] { return fill(c, store) == 0; },
        [&c] { return plainSearches(c) > 0; });
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
