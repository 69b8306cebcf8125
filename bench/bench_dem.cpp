// The elevation map on a generated 1242 x 375 road frame.
//
// BM_AssociateBinary and BM_AssociateAllCentres give the same band of about
// 200 000 points to the cells of the same 19 x 156 grid (8 x 8 pixel cells):
// one projection into the image per point (demCellOf), as
// computeDEM_maxHistEfficientBinary does, against the scan of every centre per
// point of computeDEM_maxHistEfficient. BM_MapAgainstMatcher times, in every
// iteration, the semi-global matcher on the frame and the whole
// computeDEM_maxHistEfficientBinary on the frame's levelled cloud, and reports
// map / matcher as a counter. Status lines go to /dev/null while timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

struct Frame {
    std::string left, right;
    std::unique_ptr<Stereo> stereo;  // calibrated, camera model of the frame
    Cloud::Ptr levelled;             // the frame's cloud levelled as the dialog does
    cv::Mat image;
    int gridRows = 0, gridCols = 0;
    std::vector<Stereo::t_Cell> cells;
    std::vector<pcl::PointXYZRGB> band;  // about 200 000 points over the grid
};

Frame& frame()
{
    static Frame f = [] {
        Frame made;
        QuietStdout quiet;
        char dirTemplate[] = "/tmp/sorvel_bench_dem_XXXXXX";
        const std::string dir = mkdtemp(dirTemplate);
        const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
        const sample::Frame rendered =
            sample::renderFrame(sample::makeScene("road", 7, 0.0), rig, sample::framePosition(rig, 0, 1.0), false);
        made.left = dir + "/left.png";
        made.right = dir + "/right.png";
        cv::imwrite(made.left, rendered.leftGrey);
        cv::imwrite(made.right, rendered.rightGrey);
        made.image = rendered.leftGrey;
        std::ofstream(dir + "/calib.txt") << sample::calibrationText(rig);
        made.stereo = std::make_unique<Stereo>();
        made.stereo->initSorvelStereo(dir + "/calib.txt", dir, dir, dir);
        cv::Mat disparity;
        made.stereo->sgbmSorvel(made.left, made.right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1);
        made.stereo->compute3dSorvel(dir + "/f.pcd", dir + "/img25.yml", false, 4.7, 0, 0, 0, 0, 1.65, false);

        PclPointCloud store;
        Cloud::Ptr cloud(new Cloud);
        made.stereo->getReprojectedCloud(cloud);
        store.setCloud(cloud, 0);
        store.conditionalRemoval(0, 10, -4, 4, -5, 5, 0, pcl::PointIndices(), 1);
        pcl::PointIndices inliers;
        pcl::ModelCoefficients plane;
        store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &plane);
        orientPlaneUp(&plane);
        double pitch = 0, roll = 0, yaw = 0;
        store.getPlaneRadiansInclination(plane, &pitch, &roll, &yaw);
        store.rotTransCloud(0, 4, -pitch, -roll, 0, 0, 0, 1.65);
        made.levelled.reset(new Cloud);
        store.getCloud(made.levelled, 4);

        // The grid's centres, read back from a map.
        cv::Mat dem, scratch;
        Cloud::Ptr copy(new Cloud(*made.levelled));
        made.stereo->computeDEM_maxHistEfficientBinary(made.image, cv::Mat(), copy, 8, 8, 0.01, 0.0, &scratch, &dem);
        made.gridRows = dem.rows;
        made.gridCols = dem.cols;
        for (int r = 0; r < dem.rows; ++r)
            for (int c = 0; c < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                Stereo::t_Cell cell;
                cell.center = Stereo::t_Point();
                cell.center.x = e[2];
                cell.center.y = e[3];
                made.cells.push_back(cell);
            }
        // The band of the frame, repeated with a small shift up to 200 000 points.
        for (int copyIndex = 0; made.band.size() < 200000 && !copy->empty(); ++copyIndex)
            for (const auto& p : *copy) {
                if (made.band.size() == 200000) break;
                pcl::PointXYZRGB q = p;
                q.x += 0.01f * copyIndex;
                made.band.push_back(q);
            }
        return made;
    }();
    return f;
}

void BM_AssociateBinary(benchmark::State& state)
{
    Frame& f = frame();
    std::vector<int> cellOf(f.band.size());
    for (auto _ : state) {
        for (std::size_t p = 0; p < f.band.size(); ++p)
            cellOf[p] = f.stereo->demCellOf(f.band[p].x, f.band[p].y, 8, 8, f.gridCols, f.gridRows);
        benchmark::DoNotOptimize(cellOf.data());
    }
    state.counters["points"] = static_cast<double>(f.band.size());
    state.counters["cells"] = static_cast<double>(f.cells.size());
}
BENCHMARK(BM_AssociateBinary)->Unit(benchmark::kMillisecond);

void BM_AssociateAllCentres(benchmark::State& state)
{
    Frame& f = frame();
    std::vector<int> cellOf(f.band.size());
    for (auto _ : state) {
        for (std::size_t p = 0; p < f.band.size(); ++p)
            cellOf[p] = Stereo::nearestCentre(f.cells, f.band[p].x, f.band[p].y, f.band[p].z);
        benchmark::DoNotOptimize(cellOf.data());
    }
    state.counters["points"] = static_cast<double>(f.band.size());
    state.counters["cells"] = static_cast<double>(f.cells.size());
}
BENCHMARK(BM_AssociateAllCentres)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MapAgainstMatcher(benchmark::State& state)
{
    Frame& f = frame();
    double matcherSeconds = 0, mapSeconds = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        cv::Mat disparity, dem, scratch;
        const auto t0 = std::chrono::steady_clock::now();
        f.stereo->sgbmSorvel(f.left, f.right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1);
        const auto t1 = std::chrono::steady_clock::now();
        Cloud::Ptr copy(new Cloud(*f.levelled));
        f.stereo->computeDEM_maxHistEfficientBinary(f.image, cv::Mat(), copy, 8, 8, 0.01, 0.0, &scratch, &dem);
        const auto t2 = std::chrono::steady_clock::now();
        matcherSeconds += std::chrono::duration<double>(t1 - t0).count();
        mapSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["matcher_ms"] = 1000.0 * matcherSeconds / state.iterations();
    state.counters["map_ms"] = 1000.0 * mapSeconds / state.iterations();
    state.counters["map_over_matcher"] = mapSeconds / matcherSeconds;
    state.counters["cloud_points"] = static_cast<double>(f.levelled->size());
}
BENCHMARK(BM_MapAgainstMatcher)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
