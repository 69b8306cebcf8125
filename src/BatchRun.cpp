#include "BatchRun.h"

#include "BackgroundWriter.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <pcl/PointIndices.h>

#include "PclPointCloud.h"
#include "Say.h"
#include "Stereo.h"

namespace fs = std::filesystem;

const char* const BatchRun::RUN_LOG = "stereoToCloud.log";
const char* const BatchRun::CURVATURE_LOG = "principalCurvatures.log";
const char* const BatchRun::POSE_LOG = "stereoToCloud_poses.log";

namespace {

// Crop kept of every frame's cloud (cloud frame, metres).
constexpr double kCropXMin = 0, kCropXMax = 50;
constexpr double kCropYMin = -50, kCropYMax = 50;
constexpr double kCropZMin = -10, kCropZMax = 10;
constexpr double kCurvatureRadius = 0.1;
constexpr double kNormalRadius = 0.1;

const int kSlotFrame = 0;
const int kSlotCrop = 1;

// File names of one frame, all derived from its left image and the place of
// its camera directory ("image_00") in that path.
struct FrameNames {
    std::string left, right, cloud, img25, img25Partial, condCloud;
};

FrameNames frameNames(const std::string& left, size_t pos)
{
    FrameNames names;
    names.left = left;
    names.right = left;
    names.right.replace(pos, 8, "image_01");
    const std::string dir = left.substr(0, pos);
    std::string file = left.substr(left.find_last_of('/') + 1);
    const std::string stem = file.substr(0, file.size() >= 3 ? file.size() - 3 : 0);
    names.cloud = dir + "pcdStereo/" + stem + "pcd";
    names.img25 = dir + "img25/" + stem + "yml";
    // The range image is written under a name of its own and renamed once
    // complete (the image library writes in place); it keeps the extension
    // that chooses the file's format.
    names.img25Partial = dir + "img25/." + stem + "partial.yml";
    names.condCloud = names.cloud.substr(0, names.cloud.size() - 4) + "_01" +
                      names.cloud.substr(names.cloud.size() - 4);
    return names;
}

// The calibration file of a recording directory: its path less the last ten
// characters (the "_drive_nnnn" tail) followed by the calibration directory.
std::string calibrationOf(const std::string& recording)
{
    const size_t keep = recording.size() > 10 ? recording.size() - 10 : 0;
    return recording.substr(0, keep) + "calib/calib_cam_to_cam.txt";
}

// Directories and old range pictures of a recording; failures do not matter
// here (a directory that cannot be made shows up as failed saves later).
void prepareRecording(const std::string& recording)
{
    std::error_code ignored;
    fs::create_directory(recording + "/pcdStereo", ignored);
    fs::create_directory(recording + "/img25", ignored);
    std::vector<fs::path> pictures;
    for (fs::directory_iterator it(recording + "/img25", ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0 && name[0] != '.')
            pictures.push_back(it->path());
    }
    for (const fs::path& picture : pictures) fs::remove(picture, ignored);
}

// What the walk of the scan root found, in walk order.
struct Walk {
    std::vector<std::string> recordings;  // set up in this order
    struct Frame {
        std::string left;
        size_t camera;  // where "image_00" begins in `left`
        int recording;  // index into recordings, -1 when none was met before it
    };
    std::vector<Frame> frames;
};

// A frame's file is named by its number: digits, then ".png". Copies and
// backups beside it ("x.png.orig", "Copy of x.png") are not frames.
bool isFrameName(const std::string& name)
{
    const size_t stem = name.size() >= 4 ? name.size() - 4 : 0;
    if (stem == 0 || name.compare(stem, 4, ".png") != 0) return false;
    return std::all_of(name.begin(), name.begin() + stem, [](char c) { return c >= '0' && c <= '9'; });
}

// A frame is a frame file of camera 0: "image_00" is looked for below the
// scan root only, so that a root such as ".../image_00_backup/ds" does not
// make every camera's files frames.
Walk walk(const std::string& root, bool rootIsRecording)
{
    Walk found;
    if (rootIsRecording) found.recordings.push_back(root);
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().string();
        std::error_code typeError;
        const bool link = entry.is_symlink(typeError);
        if (entry.is_regular_file(typeError)) {
            const size_t camera = path.find("image_00", root.size());
            if (camera != std::string::npos && isFrameName(entry.path().filename().string()))
                found.frames.push_back({path, camera, static_cast<int>(found.recordings.size()) - 1});
        } else if (!link && entry.is_directory(typeError)) {
            if (entry.path().filename().string().find("drive") != std::string::npos) found.recordings.push_back(path);
        }
    }
    if (error) say("Batch: the walk of %s stopped early: %s\n", root.c_str(), error.message().c_str());
    return found;
}

// A directory for the curvature lines of the frames under way, hidden in
// the scan root beside the logs. Its name is the shard's, so that the next
// run of the same scope removes what a killed run left.
class ScratchDir {
public:
    ScratchDir(const std::string& root, int shardIndex, int shardCount)
        : m_path(root + "/" + BatchRun::shardLogName(".sorvel_batch_scratch", shardIndex, shardCount))
    {
        std::error_code error;
        fs::remove_all(m_path, error);
        if (error || !fs::create_directory(m_path, error) || error) m_path.clear();
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    bool ok() const { return !m_path.empty(); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readWhole(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One frame's outcome, kept until the log lines before it are written.
struct FrameResult {
    bool finished = false;
    bool stored = false;
    long seconds = 0;
    std::string cloud;
    std::string curvatureLines;
    std::string poseLine;  // without the frame number
};

// The rig and store of one thread; it loads a recording's calibration when
// its next frame belongs to another recording than the last one.
class FrameWorker {
public:
    FrameWorker(const BatchRun::Settings& settings, const ScratchDir& scratch, int id)
        : m_settings(settings), m_curvatureLog(scratch.file("curvatures_" + std::to_string(id) + ".log"))
    {
    }

    FrameResult process(const std::string& left, size_t camera, const std::string& calibFile, int fileCount);
    // Forgets the calibration in force, so that the next frame loads it anew.
    void reset() { m_calibration.clear(); }

private:
    bool match(const FrameNames& names);

    const BatchRun::Settings& m_settings;
    const std::string m_curvatureLog;
    Stereo m_stereo;
    PclPointCloud m_store;
    std::string m_calibration;
};

bool FrameWorker::match(const FrameNames& names)
{
    const BatchRun::Settings& s = m_settings;
    cv::Mat disparity;
    int result;
    if (s.sgm)
        result = m_stereo.sgbmSorvel(names.left, names.right, &disparity, s.minDisp, s.nDisp, s.sadWind, s.p1,
                                     s.p2, s.disp12MaxDiff, s.preFiltCap, s.uniqueness, s.speckleWind,
                                     s.speckleRange);
    else
        result = m_stereo.exampleOpencvBaseSorvel(names.left, names.right, &disparity, s.nDisp, s.sadWind,
                                                  s.preFiltSize, s.preFiltCap, s.minDisp, s.textureTh,
                                                  s.uniqueness, s.speckleWind, s.speckleRange,
                                                  s.disp12MaxDiff);
    return result == 0 && !disparity.empty();
}

FrameResult FrameWorker::process(const std::string& left, size_t camera, const std::string& calibFile,
                                 int fileCount)
{
    const std::time_t start = std::time(nullptr);
    const FrameNames names = frameNames(left, camera);
    const BatchRun::Settings& s = m_settings;
    FrameResult result;
    result.cloud = names.cloud;

    auto finish = [&](bool stored) {
        result.finished = true;
        result.stored = stored;
        result.seconds = static_cast<long>(std::time(nullptr) - start);
        return result;
    };

    if (calibFile != m_calibration) {
        if (m_stereo.initSorvelStereo(calibFile, "", "", "") != 0) {
            say("Batch: frame %d (%s): the calibration %s cannot be loaded; nothing stored\n", fileCount,
                left.c_str(), calibFile.c_str());
            m_calibration.clear();
            return finish(false);
        }
        m_calibration = calibFile;
    }

    if (!match(names)) {
        // The rig still holds the disparity of an earlier frame: nothing of
        // this frame can be stored.
        say("Batch: frame %d (%s): no disparity; nothing stored for this frame\n", fileCount, left.c_str());
        return finish(false);
    }

    std::error_code ignored;
    fs::remove(names.img25Partial, ignored);
    if (m_stereo.compute3dSorvel(names.cloud, names.img25Partial, true, s.pitch, s.roll, s.yaw, s.transX,
                                 s.transY, s.transZ, s.manual) != 0) {
        say("Batch: frame %d (%s): no cloud; nothing stored for this frame\n", fileCount, left.c_str());
        // The range image may still be on its way to disk.
        m_stereo.waitForSaves();
        fs::remove(names.img25Partial, ignored);
        return finish(false);
    }
    if (m_stereo.groundRefused())
        say("Batch: frame %d (%s): the plane in front is no ground; the camera pose in force is kept\n", fileCount,
            left.c_str());
    // The pose in force for this frame, and the offsets a levelling adds.
    const Stereo::t_CalibParams& pose = m_stereo.getCalibParams();
    const double height = s.manual ? s.transZ : pose.height;
    const double offsetX = s.manual ? s.transX : 0.0, offsetY = s.manual ? s.transY : 0.0;
    constexpr double kDegrees = 180.0 / M_PI;
    result.poseLine = formatted("%s\t%.4f\t%.4f\t%.4f\t%.4f\t%s\t%s\n", s.level ? "levelled" : "camera",
                                pose.pitch * kDegrees, pose.roll * kDegrees, pose.yaw * kDegrees, height,
                                s.manual ? "manual" : m_stereo.groundRefused() ? "kept" : "ground",
                                names.cloud.c_str());
    // The reprojection writes its files in the background.
    bool stored = m_stereo.waitForSaves() == 0;
    if (fs::exists(names.img25Partial, ignored)) {
        fs::rename(names.img25Partial, names.img25, ignored);
        if (ignored) {
            say("Error Writing File: %s\n", names.img25.c_str());
            fs::remove(names.img25Partial, ignored);
            stored = false;
        }
    } else {
        stored = false;
    }
    say("Cloud: %s\n", names.cloud.c_str());

    if (m_store.readCloudFromFile(names.cloud, kSlotFrame) != 0) {
        say("Batch: frame %d: the cloud cannot be read back; no crop stored\n", fileCount);
        return finish(false);
    }
    if (s.level)
        m_store.rotTransCloud(kSlotFrame, kSlotFrame, pose.pitch, pose.roll, pose.yaw, offsetX, offsetY, height);
    m_store.conditionalRemoval(kCropXMin, kCropXMax, kCropYMin, kCropYMax, kCropZMin, kCropZMax, kSlotFrame,
                               pcl::PointIndices(), kSlotCrop);
    if (m_store.writeCloudToFile(names.condCloud, kSlotCrop) != 0) {
        // Normals stored without their crop would not match the crop on disk.
        say("Batch: frame %d: the crop is not stored; no normals computed\n", fileCount);
        return finish(false);
    }

    std::ofstream(m_curvatureLog, std::ios::trunc).close();
    if (m_store.principalCurvatures(kSlotCrop, names.condCloud, "", m_curvatureLog, kCurvatureRadius,
                                    kNormalRadius) != 0) {
        say("Batch: frame %d: its normals and curvatures are not stored\n", fileCount);
        stored = false;
    }
    result.curvatureLines = readWhole(m_curvatureLog);
    return finish(stored);
}

// Writes lines to an open log and flushes them, so that a stopped run leaves
// whole lines.
bool writeLines(std::FILE* log, const std::string& text)
{
    if (text.empty()) return true;
    const bool ok = std::fwrite(text.data(), 1, text.size(), log) == text.size();
    return std::fflush(log) == 0 && ok;
}

// Every line of `lines` behind `key` and a tab.
std::string withKey(const std::string& key, const std::string& lines)
{
    std::string prefixed;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) prefixed += key + "\t" + line + "\n";
    return prefixed;
}

// A frame's identity, the same on every machine that sees the dataset: its
// left image's path below the scan root.
std::string frameKey(const std::string& root, const Walk::Frame& frame) { return frame.left.substr(root.size() + 1); }

// The frames a shard takes: every shardCount-th frame in the order of their
// identities, which does not depend on how a machine lists a directory.
// Returned by place in the walk.
std::vector<int> shareOf(const std::string& root, const Walk& found, int shardIndex, int shardCount)
{
    std::vector<int> byKey(found.frames.size());
    for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = static_cast<int>(i);
    std::sort(byKey.begin(), byKey.end(), [&](int a, int b) {
        return frameKey(root, found.frames[a]) < frameKey(root, found.frames[b]);
    });
    std::vector<int> mine;
    for (size_t k = shardIndex; k < byKey.size(); k += shardCount) mine.push_back(byKey[k]);
    std::sort(mine.begin(), mine.end());
    return mine;
}

}  // namespace

std::string BatchRun::scanRoot(Scope scope, const std::string& datasetRoot, const std::string& category,
                               const std::string& recording, std::string* error)
{
    switch (scope) {
    case Scope::AllScenes:
        return datasetRoot;
    case Scope::CurrentScene:
        if (category.empty()) {
            if (error) *error = "no category is selected";
            return std::string();
        }
        return datasetRoot + "/" + category;
    case Scope::CurrentSequence:
        if (category.empty() || recording.empty()) {
            if (error) *error = "no recording is selected";
            return std::string();
        }
        return datasetRoot + "/" + category + "/" + recording;
    }
    return std::string();
}

std::string BatchRun::shardLogName(const std::string& log, int shardIndex, int shardCount)
{
    return formatted("%s.shard-%d-of-%d", log.c_str(), shardIndex, shardCount);
}

std::string BatchRun::Settings::problem() const
{
    struct Range {
        const char* what;
        const char* option;
        double value;
        double low, high;
        bool odd;
    };
    const bool bm = !sgm;
    const char* const window = bm ? "the block matcher's block size" : "the block size";
    const Range whole[] = {
        {"the number of disparities (in units of 16)", "--num-disparities", double(nDisp), 1, 1000, false},
        {window, "--block-size", double(sadWind), bm ? 5.0 : 1.0, 255, bm},
        {"the pre-filter size", "--prefilter-size", double(preFiltSize), bm ? 5.0 : -1e9, bm ? 255 : 1e9, bm},
        // Semi-global matching keeps its capped gradients in bytes.
        {bm ? "the block matcher's pre-filter cap" : "the pre-filter cap", "--prefilter-cap", double(preFiltCap), 1,
         bm ? 63.0 : 127.0, false},
        {"the minimum disparity", "--min-disparity", double(minDisp), -100000, 100000, false},
        {"the texture threshold", "--texture-threshold", double(textureTh), 0, 1e9, false},
        {"the uniqueness ratio", "--uniqueness", double(uniqueness), 0, 100, false},
        {"the speckle window", "--speckle-window", double(speckleWind), 0, 1e9, false},
        {"the speckle range", "--speckle-range", double(speckleRange), 0, 1e9, false},
        {"the first smoothness penalty", "--p1", double(p1), 0, 1e9, false},
        {"the second smoothness penalty", "--p2", double(p2), 0, 1e9, false},
    };
    const Range real[] = {
        {"the pitch in degrees", "--pitch", pitch, -180, 180, false},
        {"the roll in degrees", "--roll", roll, -180, 180, false},
        {"the yaw in degrees", "--yaw", yaw, -180, 180, false},
        {"the x offset in metres", "--x", transX, -2000, 2000, false},
        {"the y offset in metres", "--y", transY, -2000, 2000, false},
        {"the camera height in metres", "--z", transZ, -2000, 2000, false},
    };
    for (const Range& r : whole) {
        if (r.value >= r.low && r.value <= r.high && (!r.odd || static_cast<long long>(r.value) % 2 != 0)) continue;
        if (r.high >= 1e9)
            return formatted("%s (%s) must be %.0f or more, not %.0f", r.what, r.option, r.low, r.value);
        return formatted("%s (%s) must be %s from %.0f to %.0f, not %.0f", r.what, r.option,
                         r.odd ? "an odd number" : "a whole number", r.low, r.high, r.value);
    }
    for (const Range& r : real)
        if (!(r.value >= r.low && r.value <= r.high))
            return formatted("%s (%s) must lie from %g to %g, not %g", r.what, r.option, r.low, r.high, r.value);
    return std::string();
}

std::string BatchRun::directoryProblem(const std::string& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return "does not exist";
    if (error) return "cannot be read: " + error.message();
    if (status.type() != fs::file_type::directory) return "is not a directory";
    fs::directory_iterator probe(path, error);
    if (error) return "cannot be read: " + error.message();
    return std::string();
}

namespace {

// The checks of BatchRun::check, with the walk they made.
int checkRun(const BatchRun& run, const std::string& root, Walk* found, std::string* problem)
{
    *problem = run.settings.problem();
    if (!problem->empty()) return 2;
    if (run.shardCount < 1 || run.shardIndex < 0 || run.shardIndex >= run.shardCount) {
        *problem = formatted("shard %d of %d does not exist", run.shardIndex, run.shardCount);
        return 2;
    }
    const std::string why = root.empty() ? "is not a directory" : BatchRun::directoryProblem(root);
    if (!why.empty()) {
        *problem = root + " " + why;
        return 2;
    }
    *found = walk(root, run.scope == BatchRun::Scope::CurrentSequence);
    if (found->frames.empty()) {
        *problem = "no frames below " + root + " (frames are image_00/data/NNNNNNNNNN.png of a recording)";
        return 1;
    }
    // Every frame of a recording has its size: a search that cannot fit the
    // first frame fits none.
    const cv::Mat first = cv::imread(found->frames.front().left, cv::IMREAD_GRAYSCALE);
    if (!first.empty()) {
        const std::string search =
            Stereo::disparitySearchProblem(run.settings.minDisp, run.settings.nDisp, first.cols);
        if (!search.empty()) {
            *problem = formatted("%s (--num-disparities %d, --min-disparity %d; frames of %d pixels)",
                                 search.c_str(), run.settings.nDisp, run.settings.minDisp, first.cols);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int BatchRun::check(const std::string& root, std::string* problem) const
{
    Walk found;
    return checkRun(*this, root, &found, problem);
}

int BatchRun::run(const std::string& root)
{
    Walk found;
    std::string problem;
    const int checked = checkRun(*this, root, &found, &problem);
    if (checked != 0) {
        say("Batch: %s; nothing done\n", problem.c_str());
        return checked == 1 ? 1 : -1;
    }
    const bool sharded = shardCount > 1;
    const std::string runLogName = root + "/" + RUN_LOG;
    const std::string curvatureLogName = root + "/" + CURVATURE_LOG;
    const std::string runLogFile = sharded ? shardLogName(runLogName, shardIndex, shardCount) : runLogName;
    const std::string curvatureLogFile =
        sharded ? shardLogName(curvatureLogName, shardIndex, shardCount) : curvatureLogName;

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> runLog(std::fopen(runLogFile.c_str(), "w"), std::fclose);
    if (!runLog) {
        say("Batch: the run log %s cannot be created; nothing done\n", runLogFile.c_str());
        return -1;
    }
    ScratchDir scratch(root, shardIndex, shardCount);
    if (!scratch.ok()) {
        say("Batch: no scratch directory can be made in %s; nothing done\n", root.c_str());
        return -1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> curvatureLog(
        std::fopen(curvatureLogFile.c_str(), sharded ? "w" : "a"), std::fclose);
    if (!curvatureLog) say("Batch: the curvature log %s cannot be opened; its lines are lost\n", curvatureLogFile.c_str());
    const std::string poseLogName = root + "/" + POSE_LOG;
    const std::string poseLogFile = sharded ? shardLogName(poseLogName, shardIndex, shardCount) : poseLogName;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> poseLog(std::fopen(poseLogFile.c_str(), "w"), std::fclose);
    if (!poseLog) say("Batch: the pose log %s cannot be created; its lines are lost\n", poseLogFile.c_str());

    // A recording scope starts inside the recording: it is set up as the
    // walk would set up a recording it meets.
    std::vector<std::string> calibrations;
    for (const std::string& recording : found.recordings) {
        prepareRecording(recording);
        calibrations.push_back(calibrationOf(recording));
    }

    // This shard's frames, with their place in the whole walk (the run log's
    // frame number).
    const std::vector<int> mine = shareOf(root, found, shardIndex, shardCount);

    Progress progress;
    progress.total = static_cast<int>(mine.size());
    if (onProgress) onProgress(progress);

    int threads = jobs > 0 ? jobs : static_cast<int>(std::thread::hardware_concurrency());
    threads = std::max(1, std::min(threads, std::max(1, progress.total)));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FrameResult> results(mine.size());
    size_t next = 0;  // next frame to start, guarded by mutex
    std::string started;
    bool logFailed = false;

    auto worker = [&](int id) {
        FrameWorker frames(settings, scratch, id);
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (m_cancel || next >= mine.size()) return;
                k = next++;
                started = found.frames[mine[k]].left;
            }
            changed.notify_all();
            const Walk::Frame& frame = found.frames[mine[k]];
            const int fileCount = mine[k] + 1;
            FrameResult result;
            if (frame.recording < 0) {
                say("Batch: frame %d (%s) lies in no recording; nothing stored\n", fileCount, frame.left.c_str());
            } else {
                // A frame whose work throws fails alone: the run goes on.
                try {
                    result = frames.process(frame.left, frame.camera, calibrations[frame.recording], fileCount);
                } catch (const std::exception& error) {
                    say("Batch: frame %d (%s) failed: %s\n", fileCount, frame.left.c_str(), error.what());
                    result = FrameResult();
                    frames.reset();
                } catch (...) {
                    say("Batch: frame %d (%s) failed\n", fileCount, frame.left.c_str());
                    result = FrameResult();
                    frames.reset();
                }
            }
            if (!result.finished) {
                result.finished = true;
                result.stored = false;
                result.cloud = frameNames(frame.left, frame.camera).cloud;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                results[k] = std::move(result);
            }
            changed.notify_all();
        }
    };

    const auto startTime = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        try {
            pool.emplace_back(worker, i);
        } catch (const std::system_error& error) {
            say("Batch: %d of %d threads started (%s)\n", i, threads, error.what());
            break;
        }
    }
    // Without a thread of its own the run does its frames here.
    if (pool.empty()) worker(0);

    // Lines are written in walk order as soon as every frame before them has
    // finished.
    size_t written = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait_for(lock, std::chrono::milliseconds(200));
            bool moved = false;
            while (written < results.size() && results[written].finished) {
                const FrameResult& result = results[written];
                // A shard's partial logs name each frame by its identity: the
                // merge numbers the frames in the order of its own walk.
                const std::string number = formatted("%010d", mine[written] + 1);
                const std::string key = sharded ? frameKey(root, found.frames[mine[written]]) : number;
                std::string runLine = formatted("%s\t%04ld\t%s\n", key.c_str(), result.seconds, result.cloud.c_str());
                std::string curvatureLines = sharded ? withKey(key, result.curvatureLines) : result.curvatureLines;
                if (!result.stored) ++progress.failed;
                ++written;
                moved = true;
                lock.unlock();
                if (!writeLines(runLog.get(), runLine)) logFailed = true;
                if (curvatureLog && !writeLines(curvatureLog.get(), curvatureLines)) logFailed = true;
                if (poseLog && !result.poseLine.empty() &&
                    !writeLines(poseLog.get(), key + "\t" + result.poseLine))
                    logFailed = true;
                lock.lock();
            }
            const bool stopped = m_cancel && next == written;
            if (moved || !started.empty()) {
                progress.done = static_cast<int>(written);
                progress.current = started;
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
                progress.secondsLeft =
                    progress.done > 0 ? elapsed / progress.done * (progress.total - progress.done) : -1;
                if (onProgress) {
                    const Progress snapshot = progress;
                    lock.unlock();
                    onProgress(snapshot);
                    lock.lock();
                }
            }
            if (written == results.size() || stopped) break;
        }
    }
    for (std::thread& thread : pool) thread.join();

    if (logFailed) say("Batch: some log lines could not be written to %s\n", root.c_str());
    const int notRun = progress.total - progress.done;
    if (m_cancel && notRun > 0)
        say("Batch: cancelled; %d of %d frames done, %d not started\n", progress.done, progress.total, notRun);
    say("Batch: %d frames, %d stored, %d failed\n", progress.done, progress.done - progress.failed,
        progress.failed);
    return (progress.failed > 0 || notRun > 0 || logFailed) ? 1 : 0;
}

int BatchRun::mergeShardLogs(const std::string& root, int shardCount, std::string* problem)
{
    auto fail = [problem](const std::string& why) {
        if (problem)
            *problem = why;
        else
            say("Batch: %s\n", why.c_str());
        return -1;
    };
    if (shardCount < 1) return fail(formatted("%d shards cannot be merged", shardCount));
    const std::string runLogName = root + "/" + RUN_LOG;
    const std::string curvatureLogName = root + "/" + CURVATURE_LOG;
    const std::string poseLogName = root + "/" + POSE_LOG;
    // Each frame's lines by its identity; the run log's also by shard, to
    // find a frame that more than one shard stored.
    std::map<std::string, std::vector<std::string>> runLines;
    std::map<std::string, std::string> curvatureLines, poseLines;
    std::vector<std::string> parts;
    for (int shard = 0; shard < shardCount; ++shard) {
        for (const std::string* log : {&runLogName, &curvatureLogName, &poseLogName}) {
            const std::string part = shardLogName(*log, shard, shardCount);
            std::ifstream in(part);
            if (!in) return fail("the partial log " + part + " is missing; nothing merged");
            parts.push_back(part);
            std::string line;
            while (std::getline(in, line)) {
                const size_t tab = line.find('\t');
                if (tab == 0 || tab == std::string::npos)
                    return fail(part + " holds a line that is not a frame's; nothing merged");
                const std::string key = line.substr(0, tab), rest = line.substr(tab + 1) + "\n";
                if (log == &runLogName)
                    runLines[key].push_back(rest);
                else if (log == &poseLogName)
                    poseLines[key] += rest;
                else
                    curvatureLines[key] += rest;
            }
        }
    }

    // Every frame of the scope exactly once across the shards, numbered in
    // the order of this machine's walk.
    const Walk found = walk(root, false);
    std::vector<std::string> missing, doubled, strangers;
    std::set<std::string> known;
    for (const Walk::Frame& frame : found.frames) {
        const std::string key = frameKey(root, frame);
        known.insert(key);
        const auto it = runLines.find(key);
        if (it == runLines.end())
            missing.push_back(key);
        else if (it->second.size() > 1)
            doubled.push_back(key);
    }
    for (const auto& entry : runLines)
        if (!known.count(entry.first)) strangers.push_back(entry.first);
    // "3 frames are in no shard's log (a, b, c)", naming the first few.
    auto listed = [](const std::vector<std::string>& keys, const char* what) {
        std::string text = formatted("%zu frame%s %s %s (", keys.size(), keys.size() == 1 ? "" : "s",
                                     keys.size() == 1 ? "is" : "are", what);
        for (size_t i = 0; i < keys.size() && i < 5; ++i) text += (i ? ", " : "") + keys[i];
        if (keys.size() > 5) text += formatted(" and %zu more", keys.size() - 5);
        return text + "); nothing merged";
    };
    if (!missing.empty()) return fail(listed(missing, "in no shard's log"));
    if (!doubled.empty()) return fail(listed(doubled, "in more than one shard's log"));
    if (!strangers.empty()) return fail(listed(strangers, "in the shards' logs but not in the scope"));

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> runLog(std::fopen(runLogName.c_str(), "w"), std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> curvatureLog(std::fopen(curvatureLogName.c_str(), "a"),
                                                                 std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> poseLog(std::fopen(poseLogName.c_str(), "w"), std::fclose);
    if (!runLog || !curvatureLog || !poseLog)
        return fail("the logs of " + root + " cannot be written; the partial logs are kept");
    std::string runText, curvatureText, poseText;
    for (size_t i = 0; i < found.frames.size(); ++i) {
        const std::string key = frameKey(root, found.frames[i]);
        const std::string number = formatted("%010zu\t", i + 1);
        runText += number + runLines[key].front();
        curvatureText += curvatureLines[key];
        if (poseLines.count(key)) poseText += number + poseLines[key];
    }
    const bool ok = writeLines(runLog.get(), runText) && writeLines(curvatureLog.get(), curvatureText) &&
                    writeLines(poseLog.get(), poseText);
    if (!ok) return fail("the logs of " + root + " are incomplete; the partial logs are kept");
    std::error_code ignored;
    for (const std::string& part : parts) fs::remove(part, ignored);
    return 0;
}
