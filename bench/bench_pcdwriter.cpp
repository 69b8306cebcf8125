// The compressed PCD files of --compact: our writer against the cloud
// library's (pcl::PCDWriter::writeBinaryCompressed), on the four clouds the
// batch stores for a frame of a generated road recording (1242 x 375): the
// frame's cloud, its crop, the crop's normals and its curvatures.
//
//   BM_Write/cloud:0..3/writer:0  our writer (pcd_files::compressedPcd)
//   BM_Write/cloud:0..3/writer:1  the library's writer, to a string stream
//
// Counters: MB_per_s, the uncompressed bytes of the fields per second of
// writing the whole file in memory (header, field-by-field layout and
// compression); file_ratio, the compressed file over the plain binary one;
// and for our writer vs_library, our compressed file over the library's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include "pipeline/BatchRun.h"
#include "io/PcdFile.h"
#include "io/PclPointCloudFiles.h"
#include "../tests/library_compressed_pcd.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace fs = std::filesystem;

namespace {

// The stored files of the frame, plain; empty when they could not be made.
struct Frame {
    pcl::PointCloud<pcl::PointXYZRGB> cloud, crop;
    pcl::PointCloud<pcl::PointXYZRGBNormal> normals;
    pcl::PointCloud<pcl::PrincipalCurvatures> curvatures;
    bool ok = false;

    Frame()
    {
        const std::string root =
            (fs::temp_directory_path() / ("sorvel_bench_pcdwriter_" + std::to_string(getpid()))).string();
        sample::DatasetOptions options;
        options.root = root;
        options.frames = 1;
        options.categories = {{"road", 1}};
        const std::string recording = root + "/road/" + sample::recordingNames(options)[0].name;
        std::string error;
        {
            QuietStdout quiet;
            BatchRun run;
            run.scope = BatchRun::Scope::CurrentSequence;
            ok = sample::writeDataset(options, &error) == 0 && run.run(recording) == 0;
        }
        const std::string stored = recording + "/pcdStereo/0000000000";
        ok = ok && read(stored + ".pcd", &cloud) && read(stored + "_01.pcd", &crop) &&
             read(stored + "_01_normals_r10.pcd", &normals) && read(stored + "_01_curvatures_r10.pcd", &curvatures);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    template <typename PointT>
    static bool read(const std::string& name, pcl::PointCloud<PointT>* points)
    {
        std::string content, why;
        pcdfile::Parsed parsed;
        if (!pcdfile::readRegularFile(name, pcd_files::kMaxPcdFileBytes, &content, &why) ||
            !pcdfile::parse(content.data(), content.size(), &parsed, &why))
            return false;
        pcl::fromPCLPointCloud2(parsed.cloud, *points);
        return !points->empty();
    }
};

const Frame& frame()
{
    static const Frame made;
    return made;
}

template <typename PointT>
void measure(benchmark::State& state, const pcl::PointCloud<PointT>& cloud, bool library)
{
    std::string file;
    for (auto _ : state) {
        file = library ? libraryCompressedPcd(cloud) : pcd_files::compressedPcd(cloud);
        benchmark::DoNotOptimize(file.data());
    }
    const std::string plain = pcd_files::binaryPcd(cloud);
    const std::size_t header = plain.find("DATA binary\n") + 12;
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(plain.size() - header) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_ratio"] = static_cast<double>(file.size()) / plain.size();
    if (!library)
        state.counters["vs_library"] = static_cast<double>(file.size()) / libraryCompressedPcd(cloud).size();
    state.counters["points"] = static_cast<double>(cloud.size());
}

void BM_Write(benchmark::State& state)
{
    const Frame& f = frame();
    if (!f.ok) return state.SkipWithError("the frame's files could not be made");
    const bool library = state.range(1) == 1;
    switch (state.range(0)) {
    case 0: return measure(state, f.cloud, library);
    case 1: return measure(state, f.crop, library);
    case 2: return measure(state, f.normals, library);
    default: return measure(state, f.curvatures, library);
    }
}

}  // namespace

BENCHMARK(BM_Write)
    ->ArgNames({"cloud", "writer"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
