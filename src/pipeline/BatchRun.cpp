#include "pipeline/BatchRun.h"

#include "io/AtomicFile.h"
#include "util/BackgroundWriter.h"

#include <sched.h>
#include <sys/stat.h>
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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/PointIndices.h>

#include "util/NumberText.h"
#include "io/PcdFile.h"
#include "cloud/PclPointCloud.h"
#include "util/ReadableFile.h"
#include "util/RunLock.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace fs = std::filesystem;

const char* const BatchRun::RUN_LOG = "stereoToCloud.log";
const char* const BatchRun::CURVATURE_LOG = "principalCurvatures.log";
const char* const BatchRun::POSE_LOG = "stereoToCloud_poses.log";
const char* const BatchRun::SUMMARY = "stereoToCloud_summary.csv";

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
// its camera directory ("image_00", or "image_02" for the colour pair) in that
// path. The colour pair's files lie in directories of their own, so that a
// colour run never overwrites a grey run's files of the same frame.
struct FrameNames {
    std::string left, right, cloud, img25, img25Partial, condCloud, normals, curvatures;
    // The files a stored frame has, in the order they are written.
    std::vector<std::string> stored() const { return {cloud, img25, condCloud, normals, curvatures}; }
};

// The directories of a recording the frames' files go to.
std::string cloudDir(bool colour) { return colour ? "pcdStereo_colour" : "pcdStereo"; }
std::string rangeDir(bool colour) { return colour ? "img25_colour" : "img25"; }

FrameNames frameNames(const std::string& left, size_t pos, bool compact, bool colour)
{
    FrameNames names;
    names.left = left;
    names.right = left;
    names.right.replace(pos, 8, Stereo::rightCameraDir(colour));
    const std::string dir = left.substr(0, pos);
    std::string file = left.substr(left.find_last_of('/') + 1);
    const std::string stem = file.substr(0, file.size() >= 3 ? file.size() - 3 : 0);
    names.cloud = dir + cloudDir(colour) + "/" + stem + "pcd";
    const char* const range = compact ? "yml.gz" : "yml";
    const std::string ranges = dir + rangeDir(colour) + "/";
    names.img25 = ranges + stem + range;
    // The range image is written under a name of its own and renamed once
    // complete (the image library writes in place); it keeps the extension
    // that chooses the file's format.
    names.img25Partial = ranges + "." + stem + "partial." + range;
    names.condCloud = names.cloud.substr(0, names.cloud.size() - 4) + "_01" +
                      names.cloud.substr(names.cloud.size() - 4);
    const std::string crop = names.condCloud.substr(0, names.condCloud.size() - 4);
    names.normals = PclPointCloud::featuresFile(crop, "normals", kCurvatureRadius);
    names.curvatures = PclPointCloud::featuresFile(crop, "curvatures", kCurvatureRadius);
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
void prepareRecording(const std::string& recording, bool colour)
{
    std::error_code ignored;
    const std::string ranges = recording + "/" + rangeDir(colour);
    fs::create_directory(recording + "/" + cloudDir(colour), ignored);
    fs::create_directory(ranges, ignored);
    std::vector<fs::path> pictures;
    for (fs::directory_iterator it(ranges, ignored), end; !ignored && it != end;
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
        size_t camera;  // where the camera directory begins in `left`
        int recording;  // index into recordings, -1 when none was met before it
    };
    std::vector<Frame> frames;
    std::vector<std::string> loops;  // links back to a directory above them, not followed

    // Says which links were not followed, for a walk whose frames are taken.
    void sayLoops() const
    {
        for (const std::string& loop : loops)
            say("Batch: %s leads back to a directory above it; not followed\n", loop.c_str());
    }
    // Recordings left out for want of the pair's frames (the colour pair
    // only: a grey recording without frames is no recording of the run).
    std::vector<std::string> unpaired;
};

// A frame's file is named by its number: digits, then ".png". Copies and
// backups beside it ("x.png.orig", "Copy of x.png") are not frames.
bool isFrameName(const std::string& name)
{
    const size_t stem = name.size() >= 4 ? name.size() - 4 : 0;
    if (stem == 0 || name.compare(stem, 4, ".png") != 0) return false;
    return std::all_of(name.begin(), name.begin() + stem, [](char c) { return c >= '0' && c <= '9'; });
}

// Where a directory is on disk, the same whatever path or link leads to it.
struct DirectoryId {
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryId& other) const { return device == other.device && inode == other.inode; }
};

bool directoryId(const std::string& path, DirectoryId* id)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    *id = {info.st_dev, info.st_ino};
    return true;
}

// A frame is a frame file of the pair's left camera: "image_00" (or
// "image_02") is looked for below the scan root only, so that a root such as
// ".../image_00_backup/ds" does not make every camera's files frames. Links
// are followed (a dataset tree laid out by links, a camera directory linked
// from elsewhere) and named by the path that leads through them; a directory
// that is one of its own ancestors is not entered again. For the colour
// pair, a recording without both colour cameras' directories is left out and
// named in `unpaired`.
Walk walk(const std::string& root, bool rootIsRecording, bool colour)
{
    Walk found;
    if (rootIsRecording) found.recordings.push_back(root);
    const char* const camera = Stereo::leftCameraDir(colour);
    // The directories from the root down to the one being listed.
    std::vector<DirectoryId> ancestors(1);
    if (!directoryId(root, &ancestors[0])) ancestors.clear();
    std::error_code error;
    fs::recursive_directory_iterator it(
        root, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink, error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().string();
        std::error_code typeError;
        if (entry.is_regular_file(typeError)) {
            const size_t at = path.find(camera, root.size());
            if (at != std::string::npos && isFrameName(entry.path().filename().string()))
                found.frames.push_back({path, at, static_cast<int>(found.recordings.size()) - 1});
            continue;
        }
        DirectoryId id;
        if (!entry.is_directory(typeError) || !directoryId(path, &id)) continue;
        ancestors.resize(std::min(ancestors.size(), static_cast<size_t>(it.depth()) + 1));
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
            found.loops.push_back(path);
            it.disable_recursion_pending();
            continue;
        }
        ancestors.push_back(id);
        if (entry.path().filename().string().find("drive") != std::string::npos) found.recordings.push_back(path);
    }
    if (error) say("Batch: the walk of %s stopped early: %s\n", root.c_str(), error.message().c_str());
    // Frames in the order of their names, recording after recording, however
    // the file system lists them: the logs and the summary follow it.
    std::stable_sort(found.frames.begin(), found.frames.end(),
                     [](const Walk::Frame& a, const Walk::Frame& b) { return a.left < b.left; });
    if (!colour) return found;
    std::vector<bool> paired(found.recordings.size());
    for (size_t r = 0; r < found.recordings.size(); ++r) {
        std::error_code ignored;
        paired[r] = fs::is_directory(found.recordings[r] + "/" + Stereo::leftCameraDir(true), ignored) &&
                    fs::is_directory(found.recordings[r] + "/" + Stereo::rightCameraDir(true), ignored);
        if (!paired[r]) found.unpaired.push_back(found.recordings[r]);
    }
    found.frames.erase(std::remove_if(found.frames.begin(), found.frames.end(),
                                      [&](const Walk::Frame& frame) {
                                          return frame.recording >= 0 && !paired[frame.recording];
                                      }),
                       found.frames.end());
    return found;
}

// The number a frame's file is named by ("0000000012.png" is frame 12).
long long frameNumberOf(const std::string& left)
{
    return std::strtoll(fs::path(left).stem().string().c_str(), nullptr, 10);
}

// Names the recordings a colour run leaves out.
void sayUnpaired(const std::vector<std::string>& unpaired)
{
    for (const std::string& recording : unpaired)
        say("Batch: %s has no colour pair (%s and %s); skipped\n", recording.c_str(), Stereo::leftCameraDir(true),
            Stereo::rightCameraDir(true));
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
    bool skipped = false;  // stored by an earlier run (--resume)
    long seconds = 0;
    double wallSeconds = 0;
    long cropPoints = -1;  // unknown while negative
    std::string cloud;
    std::string curvatureLines;
    std::string poseLine;  // without the frame number
};

// Whether every file of a stored frame is on disk and readable to its end
// (the files are written whole and renamed into place, so a present file is
// normally complete; a copy cut short, or one left by other means, is not).
bool storedCompletely(const FrameNames& names)
{
    for (const std::string& file : names.stored()) {
        if (file == names.img25) {
            try {
                cv::FileStorage storage(file, cv::FileStorage::READ);
                cv::Mat range;
                if (storage.isOpened()) storage["img25"] >> range;
                if (range.empty()) return false;
            } catch (const std::exception&) {
                return false;
            }
            continue;
        }
        std::string content, why;
        pcdfile::Parsed parsed;
        if (!pcdfile::readRegularFile(file, std::numeric_limits<std::size_t>::max(), &content, &why) ||
            !pcdfile::parse(content.data(), content.size(), &parsed, &why))
            return false;
    }
    return true;
}

// Bytes of the files a frame has on disk.
std::uintmax_t bytesOf(const FrameNames& names)
{
    std::uintmax_t bytes = 0;
    for (const std::string& file : names.stored()) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        if (!error) bytes += size;
    }
    return bytes;
}

// The rig and store of one thread; it loads a recording's calibration when
// its next frame belongs to another recording than the last one.
class FrameWorker {
public:
    FrameWorker(const BatchRun::Settings& settings, const ScratchDir& scratch, int id, bool compact, bool colour)
        : m_settings(settings), m_curvatureLog(scratch.file("curvatures_" + std::to_string(id) + ".log")),
          m_compact(compact)
    {
        m_stereo.setColourPair(colour);
        m_stereo.setCompressedFiles(compact);
        m_store.setCompressedFiles(compact);
    }

    FrameResult process(const FrameNames& names, const std::string& calibFile);
    // Forgets the calibration in force, so that the next frame loads it anew.
    void reset() { m_calibration.clear(); }
    // Threads the frame's normals and curvatures use.
    void setThreads(int threads) { m_store.setThreads(threads); }

private:
    bool match(const FrameNames& names);

    const BatchRun::Settings& m_settings;
    const std::string m_curvatureLog;
    const bool m_compact;
    Stereo m_stereo;
    PclPointCloud m_store;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr m_frameCloud;
    std::string m_calibration;
};

bool FrameWorker::match(const FrameNames& names)
{
    return BatchRun::match(m_stereo, m_settings, names.left, names.right);
}

FrameResult FrameWorker::process(const FrameNames& names, const std::string& calibFile)
{
    const long long number = frameNumberOf(names.left);
    const std::time_t start = std::time(nullptr);
    const BatchRun::Settings& s = m_settings;
    FrameResult result;
    result.cloud = names.cloud;

    const auto startWall = std::chrono::steady_clock::now();
    auto finish = [&](bool stored) {
        result.finished = true;
        result.stored = stored;
        result.seconds = static_cast<long>(std::time(nullptr) - start);
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        return result;
    };

    if (calibFile != m_calibration) {
        if (m_stereo.initSorvelStereo(calibFile, "", "", "") != 0) {
            say("Batch: frame %lld (%s): the calibration %s cannot be loaded; nothing stored\n", number,
                names.left.c_str(), calibFile.c_str());
            m_calibration.clear();
            return finish(false);
        }
        m_calibration = calibFile;
    }

    if (!match(names)) {
        // The rig still holds the disparity of an earlier frame: nothing of
        // this frame can be stored.
        say("Batch: frame %lld (%s): no disparity; nothing stored for this frame\n", number, names.left.c_str());
        return finish(false);
    }

    std::error_code ignored;
    fs::remove(names.img25Partial, ignored);
    if (m_stereo.compute3dSorvel(names.cloud, names.img25Partial, true, s.pitch, s.roll, s.yaw, s.transX,
                                 s.transY, s.transZ, s.manual) != 0) {
        say("Batch: frame %lld (%s): no cloud; nothing stored for this frame\n", number, names.left.c_str());
        // The range image may still be on its way to disk.
        m_stereo.waitForSaves();
        fs::remove(names.img25Partial, ignored);
        return finish(false);
    }
    if (m_stereo.groundRefused())
        say("Batch: frame %lld (%s): the plane in front is no ground; the camera pose in force is kept\n", number,
            names.left.c_str());
    // The pose in force for this frame, and the offsets a levelling adds.
    const Stereo::t_CalibParams& pose = m_stereo.getCalibParams();
    const BatchRun::FramePose used = BatchRun::framePose(m_stereo, s);
    const double height = used.heightM;
    const double offsetX = s.manual ? s.transX : 0.0, offsetY = s.manual ? s.transY : 0.0;
    result.poseLine = formatted("%s\t%.4f\t%.4f\t%.4f\t%.4f\t%s\t%s\n", s.level ? "levelled" : "camera",
                                used.pitchDeg, used.rollDeg, used.yawDeg, height, used.source, names.cloud.c_str());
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

    // The crop is made from the cloud in memory, the one just stored.
    if (!m_stereo.cloudBuilt() || !stored) {
        say("Batch: frame %lld (%s): the cloud is not stored; no crop stored\n", number, names.left.c_str());
        return finish(false);
    }
    if (!m_frameCloud) m_frameCloud.reset(new pcl::PointCloud<pcl::PointXYZRGB>);
    m_stereo.getReprojectedCloud(m_frameCloud);
    m_store.setCloud(m_frameCloud, kSlotFrame);
    if (s.level)
        m_store.rotTransCloud(kSlotFrame, kSlotFrame, pose.pitch, pose.roll, pose.yaw, offsetX, offsetY, height);
    m_store.conditionalRemoval(kCropXMin, kCropXMax, kCropYMin, kCropYMax, kCropZMin, kCropZMax, kSlotFrame,
                               pcl::PointIndices(), kSlotCrop);
    result.cropPoints = static_cast<long>(m_store.getPointCount(kSlotCrop));
    if (m_store.writeCloudToFile(names.condCloud, kSlotCrop) != 0) {
        // Normals stored without their crop would not match the crop on disk.
        say("Batch: frame %lld (%s): the crop is not stored; no normals computed\n", number, names.left.c_str());
        return finish(false);
    }

    std::ofstream(m_curvatureLog, std::ios::trunc).close();
    if (m_store.principalCurvatures(kSlotCrop, names.condCloud, "", m_curvatureLog, kCurvatureRadius,
                                    kNormalRadius) != 0) {
        say("Batch: frame %lld (%s): its normals and curvatures are not stored\n", number, names.left.c_str());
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

// The lines an earlier run of the same scope logged, for the frames a
// resumed run keeps.
struct EarlierLines {
    std::map<std::string, long> seconds;              // by cloud
    std::map<std::string, std::string> poses;         // by cloud, without the frame's key
    std::map<std::string, std::string> curvatures;    // by frame key (partial logs only)
};

EarlierLines readEarlierLines(const std::string& runLog, const std::string& curvatureLog, const std::string& poseLog,
                              bool keyed)
{
    EarlierLines earlier;
    std::string line;
    for (std::ifstream in(runLog); std::getline(in, line);) {
        const size_t first = line.find('\t'), second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        earlier.seconds[line.substr(second + 1)] = std::atol(line.c_str() + first + 1);
    }
    for (std::ifstream in(poseLog); std::getline(in, line);) {
        const size_t first = line.find('\t'), last = line.rfind('\t');
        if (first == std::string::npos || last <= first) continue;
        earlier.poses[line.substr(last + 1)] = line.substr(first + 1) + "\n";
    }
    if (keyed)
        for (std::ifstream in(curvatureLog); std::getline(in, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) earlier.curvatures[line.substr(0, tab)] += line.substr(tab + 1) + "\n";
        }
    return earlier;
}

const char* const kSummaryColumns =
    "recording,frame,status,seconds,crop_points,stored_frame,pitch_deg,roll_deg,yaw_deg,camera_height_m,"
    "pose_source,bytes_written\n";
constexpr size_t kSummaryStatus = 2, kSummarySeconds = 3, kSummaryBytes = 11;

// "# 8 frames: 8 stored, 0 already stored, 0 failed, 0 not started; 41.2 s; 312.5 MB written"
std::string summaryClosing(int stored, int kept, int failed, int notStarted, double seconds, double bytes,
                           const char* secondsWhat = "s")
{
    const int frames = stored + kept + failed + notStarted;
    std::string line = formatted("# %d frames: %d stored, %d already stored, %d failed, %d not started; %.1f %s; "
                                 "%.1f MB written",
                                 frames, stored, kept, failed, notStarted, seconds, secondsWhat, bytes / 1e6);
    if (stored > 0) line += formatted(" (%.1f MB per stored frame)", bytes / 1e6 / stored);
    return line + "\n";
}

// The run summary beside the logs: a line of settings, one row per frame in
// the logs' order, and a closing line.
class RunSummary {
public:
    RunSummary(const std::string& file, const std::string& root, const BatchRun::Settings& s)
        : m_root(root), m_file(std::fopen(file.c_str(), "w"), std::fclose)
    {
        if (!m_file) {
            say("Batch: the run summary %s cannot be created; it is lost\n", file.c_str());
            return;
        }
        const std::string matcher =
            s.sgm ? formatted("semi-global%s, %d x 16 disparities from %d, block %d px, P1 %d, P2 %d, pre-filter cap %d, "
                              "uniqueness %d %%, speckle window %d px, speckle range %d, left-right check %d px",
                              s.threeWay ? " (3-way)" : "", s.nDisp, s.minDisp, s.sadWind, s.p1, s.p2, s.preFiltCap,
                              s.uniqueness, s.speckleWind, s.speckleRange, s.disp12MaxDiff)
                  : formatted("block, %d x 16 disparities from %d, block %d px, pre-filter size %d px, pre-filter "
                              "cap %d, texture threshold %d, uniqueness %d %%, speckle window %d px, speckle range "
                              "%d, left-right check %d px",
                              s.nDisp, s.minDisp, s.sadWind, s.preFiltSize, s.preFiltCap, s.textureTh, s.uniqueness,
                              s.speckleWind, s.speckleRange, s.disp12MaxDiff);
        const std::string pose =
            s.manual ? formatted("manual, pitch %g deg, roll %g deg, yaw %g deg, x %g m, y %g m, camera height %g m",
                                 s.pitch, s.roll, s.yaw, s.transX, s.transY, s.transZ)
                     : std::string("found on the ground of each frame");
        m_ok = writeLines(m_file.get(), "# batch run of " + root + "; matcher: " + matcher + "; pose: " + pose +
                                            "; crop and normals stored " + (s.level ? "levelled" : "in the camera's frame") +
                                            "; seconds are wall-clock seconds per frame\n" + kSummaryColumns);
    }

    // The row of one frame (without its line end's key).
    std::string row(const std::string& recording, const FrameNames& names, const FrameResult& result)
    {
        const std::string recordingName =
            recording == m_root ? fs::path(recording).filename().string() : fs::relative(recording, m_root).string();
        const std::string file = fs::path(names.left).filename().string();
        std::vector<std::string> pose;
        std::istringstream in(result.poseLine);
        for (std::string field; std::getline(in, field, '\t');) pose.push_back(field);
        pose.resize(7);  // stored frame, pitch, roll, yaw, height, source, cloud
        const std::uintmax_t bytes = result.skipped ? 0 : bytesOf(names);
        m_bytes += static_cast<double>(bytes);
        return csvField(recordingName) + "," + csvField(file.substr(0, file.size() - 4)) + "," +
               (result.skipped ? "already stored" : result.stored ? "stored" : "failed") + "," +
               formatted("%.3f", result.wallSeconds) + "," +
               (result.cropPoints >= 0 ? std::to_string(result.cropPoints) : std::string()) + "," + pose[0] + "," +
               pose[1] + "," + pose[2] + "," + pose[3] + "," + pose[4] + "," + pose[5] + "," + std::to_string(bytes) +
               "\n";
    }

    bool write(const std::string& line) { return !m_file || writeLines(m_file.get(), line); }

    bool close(const BatchRun::Progress& p, int notStarted, double seconds)
    {
        if (!m_file) return false;
        const int stored = p.done - p.failed - p.skipped;
        return m_ok && writeLines(m_file.get(), summaryClosing(stored, p.skipped, p.failed, notStarted, seconds, m_bytes));
    }

private:
    const std::string m_root;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file;
    bool m_ok = true;
    double m_bytes = 0;
};

}  // namespace

int BatchRun::coresGiven()
{
    if (const char* slurm = std::getenv("SLURM_CPUS_PER_TASK")) {
        const int cpus = std::atoi(slurm);
        if (cpus >= 1) return cpus;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 1) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// One budget of threads for the run: frames at once times the threads each
// frame uses never exceeds the cores given. The image library's pool is set
// to a frame's share while the run lasts.
struct ThreadBudget {
    ThreadBudget(int jobsAsked, int frames) : cores(BatchRun::coresGiven()), savedImageThreads(cv::getNumThreads())
    {
        jobs = jobsAsked > 0 ? jobsAsked : cores;
        if (jobs > cores) {
            say("Batch: %d frames at once asked for, %d cores given: %d at once\n", jobs, cores, cores);
            jobs = cores;
        }
        jobs = std::max(1, std::min(jobs, std::max(1, frames)));
        threadsPerJob = std::max(1, cores / jobs);
        cv::setNumThreads(threadsPerJob);
    }
    ~ThreadBudget() { cv::setNumThreads(savedImageThreads); }
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    int cores;
    int jobs;
    int threadsPerJob;
    int savedImageThreads;
};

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

BatchRun::StoredFrame BatchRun::storedFrame(const std::string& recording, int frame, bool colour)
{
    const std::string camera = Stereo::leftCameraDir(colour);
    const std::string left = recording + "/" + camera + "/data/" + formatted("%010d.png", frame);
    const FrameNames names = frameNames(left, recording.size() + 1, false, colour);
    return {names.cloud, names.condCloud, names.normals, names.curvatures};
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
    *found = walk(root, run.scope == BatchRun::Scope::CurrentSequence, run.colour);
    if (found->frames.empty()) {
        *problem = formatted("no frames below %s (frames are %s/data/NNNNNNNNNN.png of a recording%s%s)", root.c_str(),
                             Stereo::leftCameraDir(run.colour), run.colour ? ", beside its " : "",
                             run.colour ? Stereo::rightCameraDir(true) : "");
        return 1;
    }
    // A recording without its calibration file is refused once here, not
    // frame by frame during the run.
    std::vector<bool> hasFrames(found->recordings.size(), false);
    for (const Walk::Frame& frame : found->frames)
        if (frame.recording >= 0) hasFrames[static_cast<size_t>(frame.recording)] = true;
    for (size_t i = 0; i < found->recordings.size(); ++i) {
        if (!hasFrames[i]) continue;
        const std::string calibration = calibrationOf(found->recordings[i]);
        const ReadableFile file(calibration);
        if (!file.ok()) {
            *problem = "the recording " + found->recordings[i] + " has no usable calibration file " + calibration +
                       " (" + file.why() + "), so no cloud can be built for its frames";
            return 1;
        }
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

std::vector<BatchRun::FrameRef> BatchRun::frames(const std::string& root, bool sayUnpairedRecordings) const
{
    const Walk found = walk(root, scope == Scope::CurrentSequence, colour);
    found.sayLoops();
    if (sayUnpairedRecordings) sayUnpaired(found.unpaired);
    std::vector<FrameRef> list;
    for (const Walk::Frame& frame : found.frames)
        list.push_back({frame.left, frame.recording < 0 ? std::string() : found.recordings[frame.recording]});
    return list;
}

std::string BatchRun::calibrationFile(const std::string& recording) { return calibrationOf(recording); }

BatchRun::FramePose BatchRun::framePose(const Stereo& stereo, const Settings& s)
{
    const Stereo::t_CalibParams& pose = stereo.getCalibParams();
    constexpr double kDegrees = 180.0 / M_PI;
    FramePose used;
    used.pitchDeg = pose.pitch * kDegrees;
    used.rollDeg = pose.roll * kDegrees;
    used.yawDeg = pose.yaw * kDegrees;
    used.heightM = s.manual ? s.transZ : pose.height;
    used.source = s.manual ? "manual" : stereo.groundRefused() ? "kept" : "ground";
    return used;
}

bool BatchRun::match(Stereo& stereo, const Settings& s, const std::string& left, const std::string& right,
                     cv::Mat* matched)
{
    cv::Mat local;
    cv::Mat& disparity = matched ? *matched : local;
    int result;
    if (s.sgm)
        result = stereo.sgbmSorvel(left, right, &disparity, s.minDisp, s.nDisp, s.sadWind, s.p1, s.p2,
                                   s.disp12MaxDiff, s.preFiltCap, s.uniqueness, s.speckleWind, s.speckleRange,
                                   s.threeWay ? cv::StereoSGBM::MODE_SGBM_3WAY : cv::StereoSGBM::MODE_SGBM);
    else
        result = stereo.exampleOpencvBaseSorvel(left, right, &disparity, s.nDisp, s.sadWind, s.preFiltSize,
                                                s.preFiltCap, s.minDisp, s.textureTh, s.uniqueness, s.speckleWind,
                                                s.speckleRange, s.disp12MaxDiff);
    return result == 0 && !disparity.empty();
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
    // A second run on the same scope would share the scratch directory and
    // the logs with this one: it is refused while this one runs.
    const RunLock lock(root + "/" + shardLogName(".sorvel_batch.lock", shardIndex, shardCount));
    if (!lock.held()) {
        if (lock.problem().empty())
            say("Batch: another run (%s) is working on %s; nothing done\n", lock.holder().c_str(), root.c_str());
        else
            say("Batch: %s; nothing done\n", lock.problem().c_str());
        return -1;
    }
    found.sayLoops();
    sayUnpaired(found.unpaired);
    const bool sharded = shardCount > 1;
    auto logFile = [&](const char* log) {
        const std::string name = root + "/" + logName(log, colour);
        return sharded ? shardLogName(name, shardIndex, shardCount) : name;
    };
    const std::string runLogFile = logFile(RUN_LOG), curvatureLogFile = logFile(CURVATURE_LOG);
    const std::string poseLogFile = logFile(POSE_LOG), summaryFile = logFile(SUMMARY);

    // This shard's frames, with their place in the whole walk (the run log's
    // frame number).
    const std::vector<int> mine = shareOf(root, found, shardIndex, shardCount);
    auto keyOf = [&](size_t k) {
        // A shard's partial logs name each frame by its identity: the merge
        // numbers the frames in the order of its own walk.
        return sharded ? frameKey(root, found.frames[mine[k]]) : formatted("%010d", mine[k] + 1);
    };

    // Frames an earlier run stored completely are kept, with the lines the
    // earlier run logged for them.
    std::vector<FrameResult> results(mine.size());
    std::vector<FrameNames> names;  // of each frame of mine
    names.reserve(mine.size());
    for (int index : mine)
        names.push_back(frameNames(found.frames[index].left, found.frames[index].camera, compact, colour));
    if (resume) {
        const EarlierLines earlier = readEarlierLines(runLogFile, curvatureLogFile, poseLogFile, sharded);
        for (size_t k = 0; k < mine.size(); ++k) {
            const Walk::Frame& frame = found.frames[mine[k]];
            if (frame.recording < 0 || !storedCompletely(names[k])) continue;
            FrameResult& kept = results[k];
            kept.finished = kept.stored = kept.skipped = true;
            kept.cloud = names[k].cloud;
            const auto seconds = earlier.seconds.find(kept.cloud);
            kept.seconds = seconds == earlier.seconds.end() ? 0 : seconds->second;
            const auto pose = earlier.poses.find(kept.cloud);
            if (pose != earlier.poses.end()) kept.poseLine = pose->second;
            const auto curvatures = earlier.curvatures.find(keyOf(k));
            if (curvatures != earlier.curvatures.end()) kept.curvatureLines = curvatures->second;
        }
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> runLog(std::fopen(runLogFile.c_str(), "w"), std::fclose);
    if (!runLog) {
        say("Batch: the run log %s cannot be created; nothing done\n", runLogFile.c_str());
        return -1;
    }
    // A frame's files are flushed to disk together at the end of the run, not
    // one by one: --resume finds any that a crash cut short.
    const DeferredSyncs deferred(root);
    ScratchDir scratch(root, shardIndex, shardCount);
    if (!scratch.ok()) {
        say("Batch: no scratch directory can be made in %s; nothing done\n", root.c_str());
        return -1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> curvatureLog(
        std::fopen(curvatureLogFile.c_str(), sharded ? "w" : "a"), std::fclose);
    if (!curvatureLog) say("Batch: the curvature log %s cannot be opened; its lines are lost\n", curvatureLogFile.c_str());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> poseLog(std::fopen(poseLogFile.c_str(), "w"), std::fclose);
    if (!poseLog) say("Batch: the pose log %s cannot be created; its lines are lost\n", poseLogFile.c_str());
    RunSummary summary(summaryFile, root, settings);

    // A recording scope starts inside the recording: it is set up as the
    // walk would set up a recording it meets.
    std::vector<std::string> calibrations;
    for (const std::string& recording : found.recordings) {
        if (std::find(found.unpaired.begin(), found.unpaired.end(), recording) == found.unpaired.end())
            prepareRecording(recording, colour);
        calibrations.push_back(calibrationOf(recording));
    }

    Progress progress;
    progress.total = static_cast<int>(mine.size());
    if (onProgress) onProgress(progress);

    const ThreadBudget budget(jobs, progress.total);

    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;  // next frame to start, guarded by mutex
    std::string started;
    bool logFailed = false;

    auto worker = [&](int id) {
        FrameWorker frames(settings, scratch, id, compact, colour);
        frames.setThreads(budget.threadsPerJob);
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> lock(mutex);
                while (next < mine.size() && results[next].finished) ++next;
                if (m_cancel || next >= mine.size()) return;
                k = next++;
                started = found.frames[mine[k]].left;
            }
            changed.notify_all();
            const Walk::Frame& frame = found.frames[mine[k]];
            const long long number = frameNumberOf(frame.left);
            FrameResult result;
            if (frame.recording < 0) {
                say("Batch: frame %lld (%s) lies in no recording; nothing stored\n", number, frame.left.c_str());
            } else {
                // A frame whose work throws fails alone: the run goes on.
                try {
                    if (beforeFrame) beforeFrame(frame.left);
                    result = frames.process(names[k], calibrations[frame.recording]);
                } catch (const std::exception& error) {
                    say("Batch: frame %lld (%s) failed: %s\n", number, frame.left.c_str(), error.what());
                    result = FrameResult();
                    frames.reset();
                } catch (...) {
                    say("Batch: frame %lld (%s) failed\n", number, frame.left.c_str());
                    result = FrameResult();
                    frames.reset();
                }
            }
            if (!result.finished) {
                result.finished = true;
                result.stored = false;
                result.cloud = names[k].cloud;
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
    for (int i = 0; i < budget.jobs; ++i) {
        try {
            pool.emplace_back(worker, i);
        } catch (const std::system_error& error) {
            say("Batch: %d of %d threads started (%s)\n", i, budget.jobs, error.what());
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
                const std::string key = keyOf(written);
                const Walk::Frame& frame = found.frames[mine[written]];
                std::string runLine = formatted("%s\t%04ld\t%s\n", key.c_str(), result.seconds, result.cloud.c_str());
                // The curvature log is appended to: a kept frame's lines are
                // there already, unless a shard's partial log holds them.
                std::string curvatureLines = sharded ? withKey(key, result.curvatureLines)
                                             : result.skipped ? std::string()
                                                              : result.curvatureLines;
                if (result.skipped)
                    ++progress.skipped;
                else if (!result.stored)
                    ++progress.failed;
                const std::string row = summary.row(
                    frame.recording >= 0 ? found.recordings[frame.recording] : root, names[written], result);
                ++written;
                moved = true;
                lock.unlock();
                if (!writeLines(runLog.get(), runLine)) logFailed = true;
                if (curvatureLog && !writeLines(curvatureLog.get(), curvatureLines)) logFailed = true;
                if (poseLog && !result.poseLine.empty() &&
                    !writeLines(poseLog.get(), key + "\t" + result.poseLine))
                    logFailed = true;
                if (!summary.write(sharded ? key + "\t" + row : row)) logFailed = true;
                lock.lock();
            }
            const bool stopped = m_cancel && next == written;
            if (moved || !started.empty()) {
                progress.done = static_cast<int>(written);
                progress.current = started;
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
                const int worked = progress.done - progress.skipped;
                progress.secondsLeft = worked > 0 ? elapsed / worked * (progress.total - progress.done) : -1;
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
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    m_closingLine = formatted("Batch: %d frames, %d stored, %d failed", progress.done,
                              progress.done - progress.failed - progress.skipped, progress.failed);
    if (progress.skipped > 0) m_closingLine += formatted(", %d already stored", progress.skipped);
    if (m_cancel && notRun > 0)
        m_closingLine += formatted("; cancelled, %d of %d frames not started", notRun, progress.total);
    say("%s\n", m_closingLine.c_str());
    if (!summary.close(progress, notRun, seconds)) logFailed = true;
    return (progress.failed > 0 || notRun > 0 || logFailed) ? 1 : 0;
}

std::string BatchRun::logName(const std::string& log, bool colour)
{
    if (!colour) return log;
    const size_t dot = log.find('.');
    return dot == std::string::npos ? log + "_colour" : log.substr(0, dot) + "_colour" + log.substr(dot);
}

int BatchRun::mergeShardLogs(const std::string& root, int shardCount, std::string* problem, bool colour)
{
    auto fail = [problem](const std::string& why) {
        if (problem)
            *problem = why;
        else
            say("Batch: %s\n", why.c_str());
        return -1;
    };
    if (shardCount < 1) return fail(formatted("%d shards cannot be merged", shardCount));
    const std::string runLogName = root + "/" + logName(RUN_LOG, colour);
    const std::string curvatureLogName = root + "/" + logName(CURVATURE_LOG, colour);
    const std::string poseLogName = root + "/" + logName(POSE_LOG, colour);
    const std::string summaryName = root + "/" + logName(SUMMARY, colour);
    // Each frame's lines by its identity; the run log's also by shard, to
    // find a frame that more than one shard stored.
    std::map<std::string, std::vector<std::string>> runLines;
    std::map<std::string, std::string> curvatureLines, poseLines, summaryRows;
    std::string summaryHead;
    std::vector<std::string> parts;
    for (int shard = 0; shard < shardCount; ++shard) {
        for (const std::string* log : {&runLogName, &curvatureLogName, &poseLogName, &summaryName}) {
            const std::string part = shardLogName(*log, shard, shardCount);
            std::ifstream in(part);
            if (!in) return fail("the partial log " + part + " is missing; nothing merged");
            parts.push_back(part);
            std::string line;
            for (int number = 0; std::getline(in, line); ++number) {
                // The summary's settings and column names come from the
                // first shard; its closing lines are made anew.
                if (log == &summaryName && (line.empty() || line[0] == '#' || line + "\n" == kSummaryColumns)) {
                    if (shard == 0 && number < 2) summaryHead += line + "\n";
                    continue;
                }
                const size_t tab = line.find('\t');
                if (tab == 0 || tab == std::string::npos)
                    return fail(part + " holds a line that is not a frame's; nothing merged");
                const std::string key = line.substr(0, tab), rest = line.substr(tab + 1) + "\n";
                if (log == &runLogName)
                    runLines[key].push_back(rest);
                else if (log == &summaryName)
                    summaryRows[key] += rest;
                else if (log == &poseLogName)
                    poseLines[key] += rest;
                else
                    curvatureLines[key] += rest;
            }
        }
    }

    // Every frame of the scope exactly once across the shards, numbered in
    // the order of this machine's walk.
    const Walk found = walk(root, false, colour);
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
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> summary(std::fopen(summaryName.c_str(), "w"), std::fclose);
    if (!runLog || !curvatureLog || !poseLog || !summary)
        return fail("the logs of " + root + " cannot be written; the partial logs are kept");
    std::string runText, curvatureText, poseText, summaryText = summaryHead;
    int stored = 0, kept = 0, failed = 0;
    double seconds = 0, bytes = 0;
    for (size_t i = 0; i < found.frames.size(); ++i) {
        const std::string key = frameKey(root, found.frames[i]);
        const std::string number = formatted("%010zu\t", i + 1);
        runText += number + runLines[key].front();
        curvatureText += curvatureLines[key];
        if (poseLines.count(key)) poseText += number + poseLines[key];
        summaryText += summaryRows[key];
        const std::vector<std::string> fields = csvFields(summaryRows[key].substr(0, summaryRows[key].find('\n')));
        if (fields.size() <= kSummaryBytes) continue;
        stored += fields[kSummaryStatus] == "stored";
        kept += fields[kSummaryStatus] == "already stored";
        failed += fields[kSummaryStatus] == "failed";
        seconds += std::atof(fields[kSummarySeconds].c_str());
        bytes += std::atof(fields[kSummaryBytes].c_str());
    }
    summaryText += summaryClosing(stored, kept, failed, 0, seconds, bytes, "s of frame work");
    const bool ok = writeLines(runLog.get(), runText) && writeLines(curvatureLog.get(), curvatureText) &&
                    writeLines(poseLog.get(), poseText) && writeLines(summary.get(), summaryText);
    if (!ok) return fail("the logs of " + root + " are incomplete; the partial logs are kept");
    std::error_code ignored;
    for (const std::string& part : parts) fs::remove(part, ignored);
    return 0;
}
