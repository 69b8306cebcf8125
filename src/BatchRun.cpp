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
#include <sstream>
#include <system_error>
#include <thread>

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

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// File names of one frame, all derived from its left image.
struct FrameNames {
    std::string left, right, cloud, img25, img25Partial, condCloud;
};

FrameNames frameNames(const std::string& left)
{
    FrameNames names;
    names.left = left;
    const size_t pos = left.find("image_00");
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
        int recording;  // index into recordings, -1 when none was met before it
    };
    std::vector<Frame> frames;
};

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
            if (contains(path, "image_00") && contains(path, ".png"))
                found.frames.push_back({path, static_cast<int>(found.recordings.size()) - 1});
        } else if (!link && entry.is_directory(typeError)) {
            if (contains(entry.path().filename().string(), "drive")) found.recordings.push_back(path);
        }
    }
    if (error) say("Batch: the walk of %s stopped early: %s\n", root.c_str(), error.message().c_str());
    return found;
}

// A private directory for the curvature lines of the frames under way.
class ScratchDir {
public:
    ScratchDir()
    {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "sorvel_batch_XXXXXX").string();
        if (!error && mkdtemp(&pattern[0]) != nullptr) m_path = pattern;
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

    FrameResult process(const std::string& left, const std::string& calibFile, int fileCount);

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

FrameResult FrameWorker::process(const std::string& left, const std::string& calibFile, int fileCount)
{
    const std::time_t start = std::time(nullptr);
    const FrameNames names = frameNames(left);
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
    m_store.principalCurvatures(kSlotCrop, names.condCloud, "", m_curvatureLog, kCurvatureRadius,
                                kNormalRadius);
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

std::string withCount(int fileCount, const std::string& lines)
{
    std::string prefixed;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) prefixed += formatted("%010d\t", fileCount) + line + "\n";
    return prefixed;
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

int BatchRun::run(const std::string& root)
{
    std::error_code error;
    if (root.empty() || !fs::is_directory(root, error)) {
        say("Batch: %s is not a directory; nothing done\n", root.c_str());
        return -1;
    }
    if (shardCount < 1 || shardIndex < 0 || shardIndex >= shardCount) {
        say("Batch: shard %d of %d does not exist; nothing done\n", shardIndex, shardCount);
        return -1;
    }
    const bool sharded = shardCount > 1;
    const std::string runLogName = root + "/" + RUN_LOG;
    const std::string curvatureLogName = root + "/" + CURVATURE_LOG;
    const std::string runLogFile = sharded ? shardLogName(runLogName, shardIndex, shardCount) : runLogName;
    const std::string curvatureLogFile =
        sharded ? shardLogName(curvatureLogName, shardIndex, shardCount) : curvatureLogName;

    ScratchDir scratch;
    if (!scratch.ok()) {
        say("Batch: no temporary directory can be made; nothing done\n");
        return -1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> runLog(std::fopen(runLogFile.c_str(), "w"), std::fclose);
    if (!runLog) {
        say("Batch: the run log %s cannot be created; nothing done\n", runLogFile.c_str());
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
    const Walk found = walk(root, scope == Scope::CurrentSequence);

    std::vector<std::string> calibrations;
    for (const std::string& recording : found.recordings) {
        prepareRecording(recording);
        calibrations.push_back(calibrationOf(recording));
    }

    // This shard's frames, with their place in the whole walk (the run log's
    // frame number).
    std::vector<int> mine;
    for (int i = 0; i < static_cast<int>(found.frames.size()); ++i)
        if (i % shardCount == shardIndex) mine.push_back(i);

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
                result.finished = true;
                result.cloud = frameNames(frame.left).cloud;
            } else {
                result = frames.process(frame.left, calibrations[frame.recording], fileCount);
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
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker, i);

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
                const int fileCount = mine[written] + 1;
                std::string runLine = formatted("%010d\t%04ld\t%s\n", fileCount, result.seconds, result.cloud.c_str());
                std::string curvatureLines = sharded ? withCount(fileCount, result.curvatureLines) : result.curvatureLines;
                if (!result.stored) ++progress.failed;
                ++written;
                moved = true;
                lock.unlock();
                if (!writeLines(runLog.get(), runLine)) logFailed = true;
                if (curvatureLog && !writeLines(curvatureLog.get(), curvatureLines)) logFailed = true;
                if (poseLog && !result.poseLine.empty() &&
                    !writeLines(poseLog.get(), formatted("%010d\t", fileCount) + result.poseLine))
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

int BatchRun::mergeShardLogs(const std::string& root, int shardCount)
{
    if (shardCount < 1) {
        say("Batch: %d shards cannot be merged\n", shardCount);
        return -1;
    }
    const std::string runLogName = root + "/" + RUN_LOG;
    const std::string curvatureLogName = root + "/" + CURVATURE_LOG;
    const std::string poseLogName = root + "/" + POSE_LOG;
    std::multimap<long, std::string> runLines, curvatureLines, poseLines;
    std::vector<std::string> parts;
    for (int shard = 0; shard < shardCount; ++shard) {
        for (const std::string* log : {&runLogName, &curvatureLogName, &poseLogName}) {
            const std::string part = shardLogName(*log, shard, shardCount);
            std::ifstream in(part);
            if (!in) {
                say("Batch: the partial log %s is missing; nothing merged\n", part.c_str());
                return -1;
            }
            parts.push_back(part);
            std::string line;
            while (std::getline(in, line)) {
                char* end = nullptr;
                const long fileCount = std::strtol(line.c_str(), &end, 10);
                if (end == line.c_str() || *end != '\t') {
                    say("Batch: %s holds a line that is not a frame's; nothing merged\n", part.c_str());
                    return -1;
                }
                if (log == &runLogName)
                    runLines.emplace(fileCount, line + "\n");
                else if (log == &poseLogName)
                    poseLines.emplace(fileCount, line + "\n");
                else
                    curvatureLines.emplace(fileCount, line.substr(end + 1 - line.c_str()) + "\n");
            }
        }
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> runLog(std::fopen(runLogName.c_str(), "w"), std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> curvatureLog(std::fopen(curvatureLogName.c_str(), "a"),
                                                                 std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> poseLog(std::fopen(poseLogName.c_str(), "w"), std::fclose);
    if (!runLog || !curvatureLog || !poseLog) {
        say("Batch: the logs of %s cannot be written; the partial logs are kept\n", root.c_str());
        return -1;
    }
    bool ok = true;
    for (const auto& entry : runLines) ok = writeLines(runLog.get(), entry.second) && ok;
    for (const auto& entry : curvatureLines) ok = writeLines(curvatureLog.get(), entry.second) && ok;
    for (const auto& entry : poseLines) ok = writeLines(poseLog.get(), entry.second) && ok;
    if (!ok) {
        say("Batch: the logs of %s are incomplete; the partial logs are kept\n", root.c_str());
        return -1;
    }
    std::error_code ignored;
    for (const std::string& part : parts) fs::remove(part, ignored);
    return 0;
}
