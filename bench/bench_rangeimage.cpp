// Writing one frame's range image (a float per pixel under "img25"): the
// image library's cv::FileStorage, as the program wrote it before, against
// the YAML text made by writeRangeImage, plain (".yml") and compressed
// (".yml.gz", --compact), and the compressed text at each level of libdeflate.
//
// The range image is the real pair's (matched with the dialog's defaults and
// reprojected by Stereo, as a frame of the batch) when the shared data is
// there (1344 x 391): $SORVEL_REAL_PAIR, or ../shared/data/real-stereo/city/
// 2019_06_01_drive_0001 beside the source tree or the working directory.
// Otherwise a generated 1242 x 375 one: a road from 5 m below to 80 m at the
// horizon, with noise, zero rows and unmatched (NaN) patches.
//
// The writes go to a temporary directory without the flushes to disk (as the
// batch with --resume), so the times are the processor's work and not the
// disk's. Counters: the file's bytes, and its bytes over those of the plain
// file. BM_TextOld and BM_TextNew make the text alone, in memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <opencv2/core.hpp>
#include <unistd.h>

#include "io/AtomicFile.h"
#include "io/RangeImageFile.h"
#include "stereo/Stereo.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCols = 1242, kRows = 375;

// The dialog's defaults for the semi-global matcher.
constexpr int kMinDisp = 5, kNDisp = 5, kSad = 3, kP1 = 0, kP2 = 128, kDisp12 = 0, kCap = 64,
              kUnique = 0, kSpeckWind = 164, kSpeckRange = 1;

// A directory of the run's own, removed at its end.
const std::string& outputDir()
{
    static std::string dir;
    if (dir.empty()) {
        char dirTemplate[] = "/tmp/sorvel_bench_rangeimage_XXXXXX";
        dir = mkdtemp(dirTemplate);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        });
    }
    return dir;
}

// The range image as compute3dSorvel makes it, from its camera-frame points.
cv::Mat rangeOf(const cv::Mat& points)
{
    cv::Mat range(points.size(), CV_32F);
    for (int i = 0; i < points.rows; ++i)
        for (int j = 0; j < points.cols; ++j) {
            const cv::Vec3f p = points.at<cv::Vec3f>(i, j);
            const float sum = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
            range.at<float>(i, j) = sum == 0.0f ? 0.0f : std::sqrt(sum);
        }
    return range;
}

cv::Mat realRange()
{
    const fs::path recording = realRecording();
    const std::string name = recording.filename().string();
    const std::string calib =
        (recording.parent_path() / (name.substr(0, 11) + "calib") / "calib_cam_to_cam.txt").string();
    const std::string left = (recording / "image_00/data/0000000000.png").string();
    const std::string right = (recording / "image_01/data/0000000000.png").string();
    if (!fs::exists(calib) || !fs::exists(left) || !fs::exists(right)) return cv::Mat();
    QuietStdout quiet;
    Stereo stereo;
    if (stereo.initSorvelStereo(calib, "", "", "") != 0) return cv::Mat();
    cv::Mat disparity;
    stereo.sgbmSorvel(left, right, &disparity, kMinDisp, kNDisp, kSad, kP1, kP2, kDisp12, kCap,
                      kUnique, kSpeckWind, kSpeckRange);
    if (disparity.empty() ||
        stereo.compute3dSorvel(outputDir() + "/f.pcd", outputDir() + "/f.yml", false, 4.7, 0, 0, 0,
                               0, 1.65, false) != 0)
        return cv::Mat();
    return rangeOf(stereo.getImg3D());
}

cv::Mat generatedRange()
{
    std::mt19937 rng(38);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    cv::Mat range(kRows, kCols, CV_32F);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) {
            const float below = static_cast<float>(i - kRows / 3) / (2 * kRows / 3);
            float metres = below > 0.05f ? 5.0f / below : 80.0f;
            metres *= 1.0f + 0.1f * std::fabs(static_cast<float>(j - kCols / 2) / kCols);
            range.at<float>(i, j) = metres * (1.0f + noise(rng));
        }
    range.rowRange(0, 8).setTo(0.0f);
    for (int k = 0; k < 60; ++k) {
        const cv::Rect patch(static_cast<int>(rng() % (kCols - 60)), static_cast<int>(rng() % (kRows - 30)),
                             20 + static_cast<int>(rng() % 40), 10 + static_cast<int>(rng() % 20));
        range(patch).setTo(std::numeric_limits<float>::quiet_NaN());
    }
    return range;
}

const cv::Mat& range()
{
    static const cv::Mat image = [] {
        const cv::Mat real = realRange();
        std::fprintf(stderr, "range image: %s\n", real.empty() ? "generated" : "the real pair's");
        return real.empty() ? generatedRange() : real;
    }();
    return image;
}

// What the program did before: the library's text, written atomically; for
// ".yml.gz" the library compresses it into the temporary file itself.
bool libraryWrite(const std::string& fileName, std::string* why)
{
    const std::string gz = ".yml.gz";
    if (fileName.size() > gz.size() && fileName.compare(fileName.size() - gz.size(), gz.size(), gz) == 0)
        return writeFileAtomically(
            fileName,
            [](const std::string& path) {
                cv::FileStorage storage(path, cv::FileStorage::WRITE);
                storage << "img25" << range();
                storage.release();
                return true;
            },
            why, gz);
    cv::FileStorage storage(fileName, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    storage << "img25" << range();
    return writeFileAtomically(fileName, storage.releaseAndGetString(), why);
}

double plainBytes()
{
    static const double bytes = [] {
        std::string text;
        rangeImageYaml(range(), &text);
        return static_cast<double>(text.size());
    }();
    return bytes;
}

template <typename Write>
void writeFile(benchmark::State& state, const std::string& name, Write write)
{
    range();
    DeferredSyncs deferred(outputDir());
    const std::string fileName = outputDir() + "/" + name;
    for (auto _ : state) {
        std::string why;
        if (!write(fileName, &why)) return state.SkipWithError(why.c_str());
    }
    const double bytes = static_cast<double>(fs::file_size(fileName));
    state.counters["bytes"] = bytes;
    state.counters["over_plain"] = bytes / plainBytes();
}

void BM_TextOld(benchmark::State& state)
{
    range();
    for (auto _ : state) {
        cv::FileStorage storage("f.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        storage << "img25" << range();
        benchmark::DoNotOptimize(storage.releaseAndGetString());
    }
}

void BM_TextNew(benchmark::State& state)
{
    range();
    for (auto _ : state) {
        std::string text;
        rangeImageYaml(range(), &text);
        benchmark::DoNotOptimize(text);
    }
}

void BM_WriteOldPlain(benchmark::State& state) { writeFile(state, "old.yml", libraryWrite); }
void BM_WriteOldCompact(benchmark::State& state) { writeFile(state, "old.yml.gz", libraryWrite); }
void BM_WriteNewPlain(benchmark::State& state)
{
    writeFile(state, "new.yml", [](const std::string& name, std::string* why) {
        return writeRangeImage(name, range(), why);
    });
}
void BM_WriteNewCompact(benchmark::State& state)
{
    writeFile(state, "new.yml.gz", [](const std::string& name, std::string* why) {
        return writeRangeImage(name, range(), why);
    });
}

// The text made here compressed at the level given, and written.
void BM_WriteNewCompactAtLevel(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    writeFile(state, "level.yml.gz", [level](const std::string& name, std::string* why) {
        std::string text, packed;
        if (!rangeImageYaml(range(), &text) || !gzipText(text, level, &packed)) {
            *why = "not compressed";
            return false;
        }
        return writeFileAtomically(name, packed, why);
    });
}

BENCHMARK(BM_TextOld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOldPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNewPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOldCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNewCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNewCompactAtLevel)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

}  // namespace
