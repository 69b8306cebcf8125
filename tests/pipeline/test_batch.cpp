// The batch stereo-to-cloud run over generated recordings: the walk and what
// it skips, the setting up of recordings, the files of every frame, the two
// logs, frames that cannot be stored, cancelling, and parallel and sharded
// runs against a run of one frame at a time; then the command line.
#include "eval/Accuracy.h"
#include "pipeline/BatchCommand.h"
#include "pipeline/BatchRun.h"
#include "stereo/MatcherPreset.h"
#include "io/PcdFile.h"
#include "cloud/PclPointCloud.h"
#include "util/RunLock.h"
#include "stereo/Stereo.h"
#include "util/Say.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_result.h"
#include "temp_dir.h"
#include "verbose_suite.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Number of frames in each recording that BatchTest generates, numbered 0 to 2. With two road
// recordings and one city recording a scene run has 2 * 3 = 6 frames and a run of all scenes 9.
// Tests that spoil frame 1 need a good frame before and after it, and several expected messages
// spell the counts out ("3 frames, 2 stored", "6 frames", "3/3"), so those texts must change along
// with this value.
const int kFrames = 3;

// Gives the exact bytes of a file, opened as binary because clouds are compared byte for byte. A
// file that cannot be opened gives an empty string and no failure, so a missing log reads as a log
// of no lines.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at newlines, and a final newline adds no empty entry: "a\nb\n" gives two lines and empty
// text gives none. That is what lets the tests take size() as the number of log entries.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the action and returns what it printed to standard output. The action's own result has to
// leave through a captured variable, which is why callers set `result` inside the lambda.
// GoogleTest allows one capture of standard output at a time, so calls must not be nested.
template <typename Action>
std::string captured(Action&& action)
{
    // Text still buffered from before would otherwise be flushed into the capture and be taken for
    // the action's output.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    // Pushes out what the action left in the stdio buffer before the capture ends; without it the
    // tail of the output could be missing from the result.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Builds a file name from the frame number padded to ten digits: frame 1 with "_01.pcd" gives
// "0000000001_01.pcd". The same padding serves for the running number at the start of a log line,
// with a tab as the tail. The buffer holds 63 characters, and snprintf cuts longer names short.
std::string frameName(int frame, const char* tail)
{
    char name[64];
    std::snprintf(name, sizeof name, "%010d%s", frame, tail);
    return name;
}

// Every file the runs write below `root`, by path relative to it, with its
// content; the logs are left out (their elapsed seconds differ).
std::map<std::string, std::string> outputs(const fs::path& root)
{
    // Keys are relative paths in sorted order, so the maps of two runs compare equal exactly when
    // they hold the same files with the same bytes, whatever order the directories are listed in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file()) continue;
        // The slashes on both sides make these whole directory names. Files below pcdStereo_colour
        // or img25_colour do not match, which is what lets the colour test show with this function
        // that the grey files stay as they were.
        if (path.find("/pcdStereo/") == std::string::npos && path.find("/img25/") == std::string::npos) continue;
        files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return files;
}

// Log lines without their elapsed seconds: the second field of the run log,
// the fifth of the curvature log.
std::vector<std::string> withoutSeconds(const std::vector<std::string>& logLines, bool runLog)
{
    // Rebuilds each line with the elapsed time replaced by "S", so that logs of separate runs can
    // be compared as text. A run log line "0000000001\t0042\t/x.pcd" becomes
    // "0000000001\tS\t/x.pcd\t"; the separator added at the end appears on both sides of a
    // comparison and does no harm.
    std::vector<std::string> out;
    for (const std::string& line : logLines) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream in(line);
        // The curvature log begins with a file path and is split at spaces, so a space in the path
        // would shift its fields and the wrong one would be masked.
        const char separator = runLog ? '\t' : ' ';
        while (std::getline(in, field, separator)) fields.push_back(field);
        // Zero-based position of the time. A line with too few fields is passed on unchanged, so a
        // malformed line still shows up in the comparison.
        const size_t seconds = runLog ? 1 : 4;
        if (fields.size() > seconds) fields[seconds] = "S";
        std::string joined;
        for (const std::string& f : fields) joined += f + separator;
        out.push_back(joined);
    }
    return out;
}

// Puts recordings back to a state without results, so that a following run cannot pass on files
// left by an earlier one. Directories and logs that do not exist are no error. The summary, the
// pose log and the colour directories stay, so a test that depends on their absence must remove
// them itself. For a run of a single recording the scan root and the recording are the same path.
void removeOutputs(const fs::path& scanRoot, const std::vector<fs::path>& recordings)
{
    for (const fs::path& recording : recordings) {
        fs::remove_all(recording / "pcdStereo");
        fs::remove_all(recording / "img25");
    }
    fs::remove(scanRoot / BatchRun::RUN_LOG);
    fs::remove(scanRoot / BatchRun::CURVATURE_LOG);
}

// Files whose names show an unfinished write.
std::vector<std::string> partialFiles(const fs::path& root)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Looks at the last path component alone, so the name of the temporary directory above
        // cannot cause a match. Directories are checked as well as files.
        const std::string name = entry.path().filename().string();
        // The pattern stands for a PCD name followed by a dot and six letters or digits, such as
        // "0000000001.pcd.a1B2c3"; a finished "0000000001.pcd" does not match.
        if (name.find("partial") != std::string::npos || std::regex_search(name, std::regex("\\.pcd\\.[A-Za-z0-9]{6}$")))
            found.push_back(entry.path().string());
    }
    return found;
}

// sorvel-batch run in this process, with what it printed.
CommandResult command(std::vector<std::string> args) { return runCommand(runSorvelBatch, "sorvel-batch", std::move(args)); }

// Gives each test its own generated dataset: two recordings in "road", which most tests run on,
// and one in "city", which shows whether a run stays inside its scope. The helpers read the logs
// from disk at each call, so they show the state after the latest run.
class BatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        sample::DatasetOptions options;
        options.root = root.str();
        options.frames = kFrames;
        options.width = 240;
        options.height = 120;
        options.categories = {{"road", 2}, {"city", 1}};
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-written dataset.
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        // The recordings are kept in the order the generator names them. The else branch takes
        // whatever is not "road", so a further category would overwrite cityRecording.
        for (const sample::RecordingName& name : sample::recordingNames(options))
            if (name.category == "road") roadRecordings.push_back(root.path() / "road" / name.name);
            else cityRecording = root.path() / "city" / name.name;
    }

    // A run of the category "road" with the given threads and shards.
    int runRoad(int jobs, int shardIndex = 0, int shardCount = 1, std::string* out = nullptr)
    {
        // The defaults, shard 0 of 1, make an unsharded run. The printed text is handed over if
        // `out` is given and is otherwise dropped, while run()'s own answer is returned unchanged
        // for the caller to check.
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentScene;
        run.jobs = jobs;
        run.shardIndex = shardIndex;
        run.shardCount = shardCount;
        int result = 0;
        const std::string printed = captured([&] { result = run.run(road().string()); });
        if (out) *out = printed;
        return result;
    }

    fs::path road() const { return root.path() / "road"; }
    std::vector<std::string> runLog() const { return lines(readFile(road() / BatchRun::RUN_LOG)); }
    std::vector<std::string> curvatureLog() const { return lines(readFile(road() / BatchRun::CURVATURE_LOG)); }

    TempDir root{"sorvel_batch"};
    std::vector<fs::path> roadRecordings;
    fs::path cityRecording;
};

// Plants files the walk and the setting up must handle, runs the scene on one thread, then checks
// the run log, the stored files, the untouched files and the curvature log in turn, and last what
// a second run does to both logs.
TEST_F(BatchTest, SceneRunStoresEveryFrameOfEveryRecordingWithOneLogLineEach)
{
    // Things the walk must skip, and old pictures that setting up removes.
    std::ofstream(roadRecordings[0] / "image_00" / "data" / "timestamps.txt") << "0\n";
    // The directory has to exist before the run so that setting up meets an old picture in it. Of
    // the three files put there the plain .png must go, while the hidden picture and the .yml must
    // survive.
    fs::create_directories(roadRecordings[1] / "img25");
    std::ofstream(roadRecordings[1] / "img25" / "old.png") << "x";
    std::ofstream(roadRecordings[1] / "img25" / ".kept.png") << "x";
    std::ofstream(roadRecordings[1] / "img25" / "kept.yml") << "x";

    std::string out;
    ASSERT_EQ(runRoad(1, 0, 1, &out), 0) << out;

    const std::vector<std::string> log = runLog();
    // Two recordings of three frames give six lines. This is an ASSERT because the checks below
    // index the curvature log and the clouds by the same positions.
    ASSERT_EQ(log.size(), 2u * kFrames);
    std::set<std::string> clouds;
    std::vector<std::string> cloudOfLine;
    for (size_t i = 0; i < log.size(); ++i) {
        std::smatch m;
        // A line is a ten-digit running number, a tab, four digits of elapsed time, a tab and the
        // path of the cloud.
        ASSERT_TRUE(std::regex_match(log[i], m, std::regex("(\\d{10})\t(\\d{4})\t(.*)"))) << log[i];
        // Numbers start at 1 and run on across recordings, so the first frame of the second
        // recording has number 4.
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i) + 1);
        clouds.insert(m[3]);
        cloudOfLine.push_back(m[3]);
        EXPECT_THAT(out, HasSubstr("Cloud: " + m[3].str() + "\n"));
    }
    // A set drops duplicates, so six entries from six lines mean that no frame was logged twice.
    EXPECT_EQ(clouds.size(), 2u * kFrames);
    // The frames of one recording follow each other in the log.
    auto recordingOf = [](const std::string& cloud) { return cloud.substr(0, cloud.find("/pcdStereo/")); };
    // Integer division finds the first line of the recording's block: for i = 4, 4 / 3 * 3 = 3.
    // Comparing each line with that one shows that the blocks of three are not interleaved.
    for (size_t i = 0; i < cloudOfLine.size(); ++i)
        EXPECT_EQ(recordingOf(cloudOfLine[i]), recordingOf(cloudOfLine[i / kFrames * kFrames])) << i;
    // ... in the order of their names, however the file system lists them.
    EXPECT_TRUE(std::is_sorted(cloudOfLine.begin(), cloudOfLine.end()));

    for (const fs::path& recording : roadRecordings) {
        for (int frame = 0; frame < kFrames; ++frame) {
            for (const char* tail : {".pcd", "_01.pcd", "_01_normals_r10.pcd", "_01_curvatures_r10.pcd"})
                EXPECT_TRUE(fs::is_regular_file(recording / "pcdStereo" / frameName(frame, tail)))
                    << recording << " " << frameName(frame, tail);
            EXPECT_TRUE(fs::is_regular_file(recording / "img25" / frameName(frame, ".yml")));
            EXPECT_TRUE(clouds.count((recording / "pcdStereo" / frameName(frame, ".pcd")).string()));
        }
        // Camera 2 and the other category are not touched.
        EXPECT_FALSE(fs::exists(recording / "pcdStereo" / "timestamps.pcd"));
    }
    EXPECT_FALSE(fs::exists(cityRecording / "pcdStereo"));
    // The grey pair is image_00 and image_01, so nothing printed may name a camera of the colour
    // pair.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("image_02")));

    EXPECT_FALSE(fs::exists(roadRecordings[1] / "img25" / "old.png"));
    EXPECT_TRUE(fs::exists(roadRecordings[1] / "img25" / ".kept.png"));
    EXPECT_TRUE(fs::exists(roadRecordings[1] / "img25" / "kept.yml"));

    const std::vector<std::string> curvatures = curvatureLog();
    ASSERT_EQ(curvatures.size(), 2u * kFrames);
    // Both logs list the frames in the same order.
    for (size_t i = 0; i < curvatures.size(); ++i) {
        const std::string& cloud = cloudOfLine[i];
        // Cutting the four characters of ".pcd" turns ".../0000000000.pcd" into the stem of the
        // crop's name ".../0000000000_01.pcd". The space at the end makes sure that the first
        // field stops there.
        EXPECT_THAT(curvatures[i], ::testing::StartsWith(cloud.substr(0, cloud.size() - 4) + "_01.pcd "));
    }
    EXPECT_TRUE(partialFiles(root.path()).empty());

    // A second run empties the run log and adds to the curvature log.
    ASSERT_EQ(runRoad(1), 0);
    // The run log again holds six lines, while the curvature log has grown from six to twelve.
    // Tests that compare curvature logs therefore have to remove the old one first.
    EXPECT_EQ(runLog().size(), 2u * kFrames);
    EXPECT_EQ(curvatureLog().size(), 4u * kFrames);
}

// Takes a run on one thread as the reference, then repeats the work with three threads and with
// four shards that are merged. Files, log content and the order of log lines must agree with the
// reference each time.
TEST_F(BatchTest, ParallelAndShardedRunsWriteWhatAOneFrameAtATimeRunWrites)
{
    ASSERT_EQ(runRoad(1), 0);
    const auto single = outputs(road());
    const auto singleRun = withoutSeconds(runLog(), true);
    const auto singleCurvatures = withoutSeconds(curvatureLog(), false);
    // Five files for each of six frames make 30: four clouds and one .yml. The count keeps the
    // comparisons below from succeeding on two empty maps.
    ASSERT_EQ(single.size(), 2u * kFrames * 5);

    // Without this the files of the first run could stand in for ones the next run failed to
    // write, and the curvature log would hold both runs.
    removeOutputs(road(), roadRecordings);
    ASSERT_EQ(runRoad(3), 0);
    // Compared inside EXPECT_TRUE so that a difference does not make GoogleTest print the binary
    // content of the files.
    EXPECT_TRUE(outputs(road()) == single) << "three threads";
    // The order counts here too: threads may finish frames in any order, but the log must list
    // them as the run on one thread did.
    EXPECT_EQ(withoutSeconds(runLog(), true), singleRun);
    EXPECT_EQ(withoutSeconds(curvatureLog(), false), singleCurvatures);

    removeOutputs(road(), roadRecordings);
    // The shards run out of order on purpose. The merged log has to follow the order of the
    // frames, not the order in which the shards were run.
    for (int shard : {2, 0, 3, 1}) ASSERT_EQ(runRoad(1, shard, 4), 0) << "shard " << shard;
    // A shard writes its lines to a partial log of its own, and the common run log does not appear
    // before the merge.
    EXPECT_FALSE(fs::exists(road() / BatchRun::RUN_LOG));
    // A merge that succeeds prints nothing, and the loop below checks that it has removed the
    // partial logs.
    ASSERT_EQ(captured([&] { EXPECT_EQ(BatchRun::mergeShardLogs(road().string(), 4), 0); }), "");
    EXPECT_TRUE(outputs(road()) == single) << "four shards";
    EXPECT_EQ(withoutSeconds(runLog(), true), singleRun);
    EXPECT_EQ(withoutSeconds(curvatureLog(), false), singleCurvatures);
    for (int shard = 0; shard < 4; ++shard)
        EXPECT_FALSE(fs::exists(BatchRun::shardLogName((road() / BatchRun::RUN_LOG).string(), shard, 4)));
}

// A merge checks that every frame of the scope is in exactly one shard's
// log, names those that are not, and then writes and removes nothing.
TEST_F(BatchTest, MergeOfShardsRefusesAMissingPartAndMissingOrDoubledFrames)
{
    // Two real shard runs supply the partial logs; the cases then damage copies of their text, so
    // each case starts from a split known to be complete.
    ASSERT_EQ(runRoad(1, 0, 2), 0);
    ASSERT_EQ(runRoad(1, 1, 2), 0);
    const fs::path part0 = BatchRun::shardLogName((road() / BatchRun::RUN_LOG).string(), 0, 2);
    const fs::path part1 = BatchRun::shardLogName((road() / BatchRun::RUN_LOG).string(), 1, 2);
    const std::string log0 = readFile(part0), log1 = readFile(part1);
    const std::string first1 = lines(log1).front();
    // In a partial log the text before the first tab is the frame's identity, the path of its left
    // image relative to the scan root, and not a running number. The merge's messages name frames
    // by this key.
    const std::string key1 = first1.substr(0, first1.find('\t'));
    ASSERT_THAT(key1, ::testing::MatchesRegex("2024_05_17_drive_000[12]/image_00/data/000000000[0-9].png"));
    // Each case gives the content of both partial logs and the complete message. Skipping
    // first1.size() + 1 characters drops the first line of the second log with its newline, which
    // leaves that frame in neither log; adding the same line to the first log puts it in both.
    struct Case {
        const char* what;
        std::string part0, part1;  // empty: the part is missing
        std::string message;
    } cases[] = {
        {"a part missing", log0, "", "Batch: the partial log " + part1.string() + " is missing; nothing merged"},
        {"a frame missing", log0, log1.substr(first1.size() + 1),
         "Batch: 1 frame is in no shard's log (" + key1 + "); nothing merged"},
        {"a frame doubled", log0 + first1 + "\n", log1,
         "Batch: 1 frame is in more than one shard's log (" + key1 + "); nothing merged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed for each case so that an empty part1 really means a missing file and not the one
        // written by the case before.
        fs::remove(part1);
        std::ofstream(part0, std::ios::trunc) << c.part0;
        if (!c.part1.empty()) std::ofstream(part1) << c.part1;
        const std::string out = captured([&] { EXPECT_EQ(BatchRun::mergeShardLogs(road().string(), 2), -1); });
        EXPECT_EQ(out, c.message + "\n");
        // A refused merge must leave neither a common log nor a changed partial log, so that it
        // can be repeated once the parts are complete.
        EXPECT_FALSE(fs::exists(road() / BatchRun::RUN_LOG));
        EXPECT_EQ(readFile(part0), c.part0);
    }
}

// Two machines that list the dataset's directories in different orders
// still split the frames between them without gap or overlap: a shard takes
// frames by their identity. On a file system that lists a directory in the
// order its entries were made (tmpfs), re-making the recordings reorders the
// walk between the two shards.
TEST(BatchShards, ShardsOfAReorderedTreeStoreExactlyTheFilesOfOneRun)
{
    // Shared memory is preferred because it is a tmpfs, where the listing order can be steered.
    // Without it the test still runs in the ordinary temporary directory, but cannot insist that
    // the order changed.
    const fs::path shm = "/dev/shm";
    TempDir dir("sorvel_shards", fs::is_directory(shm) ? shm : fs::temp_directory_path());
    sample::DatasetOptions options;
    options.root = dir.str();
    options.frames = 2;
    options.width = 240;
    options.height = 120;
    options.categories = {{"road", 3}};
    std::string error;
    ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
    const fs::path road = dir.path() / "road";
    std::vector<fs::path> recordings;
    for (const sample::RecordingName& name : sample::recordingNames(options)) recordings.push_back(road / name.name);
    auto runShard = [&](int index, int count) {
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentScene;
        run.jobs = 1;
        run.shardIndex = index;
        run.shardCount = count;
        int result = 0;
        captured([&] { result = run.run(road.string()); });
        return result;
    };
    // Names in the order the file system lists them, left unsorted because that order is what the
    // test changes and observes.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(road)) names.push_back(entry.path().filename().string());
        return names;
    };
    // Reduces a log to content that does not depend on the order of the walk, so that a run before
    // the reordering can be compared with a merge after it.
    auto sortedLog = [&](const char* log, bool runLog) {
        std::vector<std::string> sorted;
        // For the run log the number before the first tab is cut off as well, because it follows
        // the position in the log: "0000000001\tS\t/x.pcd\t" becomes "\tS\t/x.pcd\t". Curvature
        // lines carry no number and are kept whole.
        for (const std::string& line : withoutSeconds(lines(readFile(road / log)), runLog))
            sorted.push_back(runLog ? line.substr(line.find('\t')) : line);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };

    ASSERT_EQ(runShard(0, 1), 0);
    const auto single = outputs(road);
    const auto singleRun = sortedLog(BatchRun::RUN_LOG, true);
    const auto singleCurvatures = sortedLog(BatchRun::CURVATURE_LOG, false);
    // Three recordings of two frames with five files each make 30.
    ASSERT_EQ(single.size(), 3u * options.frames * 5);
    removeOutputs(road, recordings);

    // Taken before the first shard runs, since the entries are made again from this list
    // afterwards.
    const std::vector<std::string> before = listing();
    ASSERT_EQ(runShard(0, 2), 0);
    // Re-made in the reverse of the order they are listed in.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        // The copy gets a fresh directory entry and is then renamed to the old name. It is
        // recursive, so whatever the first shard has stored in a recording moves along with it and
        // is still there for the comparison at the end.
        const fs::path entry = road / *it, moved = road / (*it + ".moving");
        fs::copy(entry, moved, fs::copy_options::recursive);
        fs::remove_all(entry);
        fs::rename(moved, entry);
    }
    // Checks where the temporary directory really lies. On another file system the listing order
    // may not follow the order of creation, so no demand is made there.
    if (fs::equivalent(dir.path().parent_path(), shm)) {
        EXPECT_NE(listing(), before) << "the walk is reordered";
    }
    ASSERT_EQ(runShard(1, 2), 0);
    ASSERT_EQ(captured([&] { EXPECT_EQ(BatchRun::mergeShardLogs(road.string(), 2), 0); }), "");

    EXPECT_TRUE(outputs(road) == single);
    EXPECT_EQ(sortedLog(BatchRun::RUN_LOG, true), singleRun);
    EXPECT_EQ(sortedLog(BatchRun::CURVATURE_LOG, false), singleCurvatures);
    const std::vector<std::string> merged = lines(readFile(road / BatchRun::RUN_LOG));
    // Ten digits and a tab are eleven characters. The merge must number its lines from 1 without a
    // gap, although the partial logs it reads carry no such numbers.
    for (size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].substr(0, 11), frameName(i + 1, "\t"));
}

TEST_F(BatchTest, AFrameWithoutDisparityStoresNothingAndTheRunGoesOn)
{
    // Frame 1 cannot be matched: its right image is missing. The rig still
    // holds frame 0's disparity, which must not be stored as frame 1.
    const fs::path recording = roadRecordings[0];
    // Only the right image goes, so the walk, which goes by the left images, still finds three
    // frames and the failure comes up during matching.
    fs::remove(recording / "image_01" / "data" / frameName(1, ".png"));

    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    run.jobs = 1;
    int result = 0;
    const std::string out = captured([&] { result = run.run(recording.string()); });
    // The answers run() gives in these tests are 0 when no frame failed, 1 when a frame failed or
    // the run was cancelled, and -1 when the run was refused before any work.
    EXPECT_EQ(result, 1);
    EXPECT_THAT(out, HasSubstr("Exception in function sgbmSorvel"));
    EXPECT_THAT(out, HasSubstr("no disparity; nothing stored for this frame"));
    for (int frame : {0, 2}) EXPECT_TRUE(fs::exists(recording / "pcdStereo" / frameName(frame, "_01_normals_r10.pcd")));
    for (const char* tail : {".pcd", "_01.pcd", "_01_normals_r10.pcd", "_01_curvatures_r10.pcd"})
        EXPECT_FALSE(fs::exists(recording / "pcdStereo" / frameName(1, tail))) << tail;
    EXPECT_FALSE(fs::exists(recording / "img25" / frameName(1, ".yml")));
    // A frame that failed still gets its line in the run log, but none in the curvature log, since
    // it has no curvatures: three lines against two.
    EXPECT_EQ(lines(readFile(recording / BatchRun::RUN_LOG)).size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(lines(readFile(recording / BatchRun::CURVATURE_LOG)).size(), static_cast<size_t>(kFrames - 1));
}

// The settings structure and the command have different defaults. Switching the structure to block
// matching keeps window 3, which is refused, while the command's --bm without further options must
// bring values the matcher accepts.
TEST_F(BatchTest, BlockMatcherValuesItCannotTakeAreRefusedAndItsCommandDefaultsWork)
{
    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    run.settings.sgm = false;  // the form's window 3 and pre-filter cap 64
    int result = 0;
    const std::string out = captured([&] { result = run.run(roadRecordings[0].string()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Batch: the block matcher's block size (--block-size) must be an odd number from 5 to 255, "
                   "not 3; nothing done\n");
    // The refusal has to come before the recording is set up, so neither the output directory nor
    // a log may exist.
    EXPECT_FALSE(fs::exists(roadRecordings[0] / "pcdStereo"));
    EXPECT_FALSE(fs::exists(roadRecordings[0] / BatchRun::RUN_LOG));

    const CommandResult bm = command({root.str(), "--bm", "--category", "road", "--recording",
                                      roadRecordings[0].filename().string()});
    EXPECT_EQ(bm.status, 0) << bm.err;
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(fs::exists(roadRecordings[0] / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd")));
}

// A frame whose work throws (a library's exception, a failed allocation) is
// reported and fails alone; the frames around it are stored.
TEST_F(BatchTest, AFrameThatThrowsFailsAlone)
{
    const fs::path recording = roadRecordings[0];
    // With one and with two threads, because an exception has to be caught wherever the frame is
    // worked on; one that escapes a std::thread ends the whole process.
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        // Clears the files of the previous round, so that the checks for stored and absent files
        // speak about this round alone.
        removeOutputs(recording, {recording});
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.jobs = jobs;
        // The hook gets the path of the left image. Throwing from it for frame 1 stands in for a
        // failure inside the frame's work without having to exhaust memory.
        run.beforeFrame = [](const std::string& left) {
            if (left.find(frameName(1, ".png")) != std::string::npos) throw std::bad_alloc();
        };
        int result = 0;
        const std::string out = captured([&] { result = run.run(recording.string()); });
        EXPECT_EQ(result, 1);
        // Named by the number of its file.
        EXPECT_THAT(out, HasSubstr("Batch: frame 1 (" + (recording / "image_00" / "data" / frameName(1, ".png")).string() +
                                   ") failed: std::bad_alloc\n"));
        EXPECT_EQ(run.closingLine(), "Batch: 3 frames, 2 stored, 1 failed");
        for (int frame : {0, 2})
            EXPECT_TRUE(fs::exists(recording / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd")));
        EXPECT_FALSE(fs::exists(recording / "pcdStereo" / frameName(1, ".pcd")));
        EXPECT_EQ(lines(readFile(recording / BatchRun::RUN_LOG)).size(), static_cast<size_t>(kFrames));
    }
}

// A file of frame 1 that cannot be written (a directory stands in its place)
// fails that frame alone, with the file named, and leaves no partial file.
TEST_F(BatchTest, AFileThatCannotBeWrittenFailsItsFrameAlone)
{
    const fs::path recording = roadRecordings[0];
    // One round for each of the five files of a frame, so a failure is tried at every stage of
    // storing it.
    for (const char* file : {"pcdStereo/0000000001.pcd", "img25/0000000001.yml", "pcdStereo/0000000001_01.pcd",
                             "pcdStereo/0000000001_01_normals_r10.pcd", "pcdStereo/0000000001_01_curvatures_r10.pcd"}) {
        SCOPED_TRACE(file);
        removeOutputs(recording, {recording});
        // Has to follow removeOutputs, which would delete the obstacle. The inner directory makes
        // the obstacle non-empty, so neither a rename over it nor a plain remove can clear the
        // way.
        fs::create_directories(recording / file / "in_the_way");
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.jobs = 2;
        int result = 0;
        const std::string out = captured([&] { result = run.run(recording.string()); });
        EXPECT_EQ(result, 1);
        EXPECT_THAT(out, HasSubstr("Error Writing File: " + (recording / file).string()));
        EXPECT_THAT(out, HasSubstr("Batch: 3 frames, 2 stored, 1 failed"));
        for (int frame : {0, 2})
            EXPECT_TRUE(fs::exists(recording / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd")));
        // Covers files left by the failed frame as well as by the two that were stored.
        EXPECT_TRUE(partialFiles(recording).empty());
    }
}

// A run killed (SIGKILL) in the middle, then resumed: the files are those of
// a run never interrupted; the frames the killed run stored completely are
// kept, one whose file was cut short afterwards is computed again, and the
// scratch space the killed run left is gone.
TEST_F(BatchTest, AResumedRunAfterAKillStoresWhatAnUninterruptedRunStores)
{
    // The uninterrupted run comes first and its files are kept in memory, since the same
    // directories are then emptied for the run that is killed.
    ASSERT_EQ(runRoad(1), 0);
    const auto clean = outputs(road());
    removeOutputs(road(), roadRecordings);
    // removeOutputs leaves the summary alone, so it is removed here to make sure that the one read
    // at the end comes from the resumed run.
    fs::remove(road() / BatchRun::SUMMARY);

    // Counts a frame as stored once its curvatures exist, but returns the path of its normals, the
    // file that is cut short later. The list follows the order of recordings and frames, so back()
    // is the last frame stored in that order.
    auto storedFrames = [&] {
        std::vector<fs::path> normals;
        for (const fs::path& recording : roadRecordings)
            for (int frame = 0; frame < kFrames; ++frame)
                if (fs::exists(recording / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd")))
                    normals.push_back(recording / "pcdStereo" / frameName(frame, "_01_normals_r10.pcd"));
        return normals;
    };
    // The run to be killed needs a process of its own, because SIGKILL cannot be caught and would
    // end the test program as well.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(SORVEL_BATCH_PROGRAM, SORVEL_BATCH_PROGRAM, root.str().c_str(), "--scope", "scene", "--category",
              "road", "--jobs", "1", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit leaves without flushing the
        // stdio buffers copied from the parent or running its exit handlers.
        _exit(127);
    }
    // Looks every 10 ms, for about a minute at most, until three of the six frames are stored. If
    // the time runs out, the ASSERT below reports it.
    for (int wait = 0; wait < 6000 && storedFrames().size() < 3; ++wait) usleep(10000);
    kill(child, SIGKILL);
    int status = 0;
    // Waits for the child to be gone, so that nothing more is written and the list taken next is
    // final.
    waitpid(child, &status, 0);
    const std::vector<fs::path> before = storedFrames();
    ASSERT_GE(before.size(), 3u) << "the killed run stored three frames";
    // A run that had already finished would leave nothing to resume, and the test would prove
    // nothing about an interruption.
    ASSERT_LT(before.size(), 2u * kFrames) << "the run was killed before its end";
    EXPECT_TRUE(fs::exists(road() / BatchRun::shardLogName(".sorvel_batch_scratch", 0, 1)));
    // Half a file still exists under its proper name, so a resume that only looked for the name
    // would keep it. This frame has to be computed again.
    fs::resize_file(before.back(), fs::file_size(before.back()) / 2);

    BatchRun run;
    run.scope = BatchRun::Scope::CurrentScene;
    run.jobs = 2;
    run.resume = true;
    int result = 0;
    const std::string out = captured([&] { result = run.run(road().string()); });
    EXPECT_EQ(result, 0) << out;
    // The frame cut short moves from one count to the other. With three frames found after the
    // kill, 6 - 3 + 1 = 4 are stored now and 3 - 1 = 2 were already stored.
    EXPECT_EQ(run.closingLine(), formatted("Batch: 6 frames, %zu stored, 0 failed, %zu already stored",
                                           2 * kFrames - before.size() + 1, before.size() - 1));
    EXPECT_TRUE(outputs(road()) == clean);
    EXPECT_FALSE(fs::exists(road() / BatchRun::shardLogName(".sorvel_batch_scratch", 0, 1)));
    EXPECT_EQ(lines(readFile(road() / BatchRun::RUN_LOG)).size(), 2u * kFrames);
    const std::vector<std::string> summary = lines(readFile(road() / BatchRun::SUMMARY));
    // One row for each of the six frames and three further lines, the last of which is the line of
    // totals checked below.
    ASSERT_EQ(summary.size(), 2u * kFrames + 3);
    EXPECT_EQ(std::count_if(summary.begin(), summary.end(),
                            [](const std::string& row) { return row.find(",already stored,") != std::string::npos; }),
              static_cast<long>(before.size() - 1));
    EXPECT_THAT(summary.back(), HasSubstr(formatted("# 6 frames: %zu stored, %zu already stored, 0 failed",
                                                    2 * kFrames - before.size() + 1, before.size() - 1)));
}

// Whether two typed clouds hold the same points, bit for bit in every named
// field.
template <typename PointT>
bool sameBits(const pcl::PointCloud<PointT>& a, const pcl::PointCloud<PointT>& b)
{
    // Width and height are compared besides the number of points, since 6 x 1 and 3 x 2 clouds
    // hold equally many points but are laid out differently.
    if (a.size() != b.size() || a.width != b.width || a.height != b.height) return false;
    for (const pcl::PCLPointField& field : pcl::getFields<PointT>()) {
        // Fields named "_" are padding, whose bytes carry no data and may differ between two
        // readers.
        if (field.name == "_") continue;
        const size_t bytes = field.count * pcl::getFieldSize(field.datatype);
        // Bytes are compared instead of numbers because a NaN is not equal to itself: points
        // without a depth would count as different although both files hold the same value. It
        // also tells 0 from -0.
        for (size_t i = 0; i < a.size(); ++i)
            if (std::memcmp(reinterpret_cast<const char*>(&a[i]) + field.offset,
                            reinterpret_cast<const char*>(&b[i]) + field.offset, bytes) != 0)
                return false;
    }
    return true;
}

// A PCD file read by our reader and by the cloud library's, as points of
// type PointT; false when either refuses it or they differ.
template <typename PointT>
bool readBoth(const fs::path& file, pcl::PointCloud<PointT>* points)
{
    const std::string content = readFile(file);
    pcdfile::Parsed parsed;
    std::string why;
    // Our reader works on the bytes in memory and gives the generic cloud, which is converted to
    // PointT before the comparison.
    if (!pcdfile::parse(content.data(), content.size(), &parsed, &why)) return false;
    pcl::fromPCLPointCloud2(parsed.cloud, *points);
    pcl::PointCloud<PointT> library;
    // loadPCDFile returns 0 on success. `points` holds our reader's result and should be used only
    // if the answer is true.
    return pcl::io::loadPCDFile(file.string(), library) == 0 && sameBits(*points, library);
}

// --compact stores the same points, bit for bit, in the compressed forms:
// the cloud library's compressed PCD and compressed YAML.
TEST_F(BatchTest, CompactFilesHoldThePointsOfThePlainOnes)
{
    const fs::path recording = roadRecordings[0];
    auto runRecording = [&](bool compact) {
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.compact = compact;
        int result = 0;
        captured([&] { result = run.run(recording.string()); });
        return result;
    };
    ASSERT_EQ(runRecording(false), 0);
    const fs::path plain = root.path() / "plain";
    fs::create_directory(plain);
    // The plain files are moved aside because the compact run uses the same directory names. The
    // clouds even keep their file names, so without the move they would be overwritten before they
    // could be compared.
    for (const char* dir : {"pcdStereo", "img25"}) fs::rename(recording / dir, plain / dir);
    ASSERT_EQ(runRecording(true), 0);

    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(frame);
        struct Pair {
            fs::path plain, compact;
        };
        auto pcd = [&](const char* tail) {
            return Pair{plain / "pcdStereo" / frameName(frame, tail), recording / "pcdStereo" / frameName(frame, tail)};
        };
        // The header is text in every form of PCD, so the storage form can be read from its DATA
        // line. Without this check the test would also pass if --compact changed nothing.
        for (const Pair& p : {pcd(".pcd"), pcd("_01.pcd"), pcd("_01_normals_r10.pcd"), pcd("_01_curvatures_r10.pcd")})
            EXPECT_THAT(readFile(p.compact), HasSubstr("\nDATA binary_compressed\n")) << p.compact;
        for (const Pair& p : {pcd(".pcd"), pcd("_01.pcd")}) {
            pcl::PointCloud<pcl::PointXYZRGB> a, b;
            ASSERT_TRUE(readBoth(p.plain, &a) && readBoth(p.compact, &b)) << p.compact;
            EXPECT_TRUE(sameBits(a, b)) << p.compact;
            // The store's own reader, as the dialog's actions read them.
            PclPointCloud store;
            pcl::PointCloud<pcl::PointXYZRGB>::Ptr read(new pcl::PointCloud<pcl::PointXYZRGB>);
            captured([&] { EXPECT_EQ(store.readCloudFromFile(p.compact.string(), 0), 0); });
            // Slot 0 is where the call above has put the cloud. It must equal the cloud from the
            // plain file, so the store has to undo the compression by itself.
            store.getCloud(read, 0);
            EXPECT_TRUE(sameBits(a, *read)) << p.compact;
        }
        {
            pcl::PointCloud<pcl::PointXYZRGBNormal> a, b;
            const Pair p = pcd("_01_normals_r10.pcd");
            ASSERT_TRUE(readBoth(p.plain, &a) && readBoth(p.compact, &b));
            EXPECT_TRUE(sameBits(a, b));
        }
        {
            pcl::PointCloud<pcl::PrincipalCurvatures> a, b;
            const Pair p = pcd("_01_curvatures_r10.pcd");
            ASSERT_TRUE(readBoth(p.plain, &a) && readBoth(p.compact, &b));
            EXPECT_TRUE(sameBits(a, b));
        }
        cv::Mat a, b;
        cv::FileStorage(plain.string() + "/img25/" + frameName(frame, ".yml"), cv::FileStorage::READ)["img25"] >> a;
        // The compact picture has the ending .yml.gz, and OpenCV's FileStorage unpacks such files
        // itself when reading.
        cv::FileStorage((recording / "img25" / frameName(frame, ".yml.gz")).string(), cv::FileStorage::READ)["img25"] >> b;
        // A file or node that cannot be read leaves the matrix empty. Two empty matrices would
        // agree in size and type, so this has to be checked first.
        ASSERT_FALSE(a.empty());
        ASSERT_TRUE(a.size() == b.size() && a.type() == b.type());
        // Matrices read from a file are stored without gaps between rows, so one comparison over
        // total() * elemSize() bytes covers the whole picture.
        EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0);
        // The compressed file has to be smaller than half of the plain one.
        EXPECT_LT(fs::file_size(recording / "img25" / frameName(frame, ".yml.gz")) * 2,
                  fs::file_size(plain / "img25" / frameName(frame, ".yml")));
    }
}

// A disk that fills while a frame's normals are written (files may not grow
// past a size between the frame's other files and its normals): the frame
// is failed and the command exits 1.
TEST_F(BatchTest, ADiskThatFillsDuringTheNormalsFailsTheFrame)
{
    const fs::path recording = roadRecordings[0];
    const std::vector<std::string> args = {root.str(), "--category", "road", "--recording",
                                           recording.filename().string(), "--jobs", "1"};
    // An unlimited run comes first, because the size limit has to be chosen from the real sizes of
    // the files.
    ASSERT_EQ(command(args).status, 0);
    const fs::path normals = recording / "pcdStereo" / frameName(0, "_01_normals_r10.pcd");
    uintmax_t others = 0;
    for (const fs::path& file : {recording / "pcdStereo" / frameName(0, ".pcd"), recording / "pcdStereo" / frameName(0, "_01.pcd"),
                                 recording / "pcdStereo" / frameName(0, "_01_curvatures_r10.pcd"), recording / "img25" / frameName(0, ".yml")})
        others = std::max(others, fs::file_size(file));
    // The limit is set 512 bytes above the largest other file, so it must fall clearly below the
    // size of the normals; otherwise nothing would fail, or the wrong file.
    ASSERT_GT(fs::file_size(normals), others + 1024) << "the fixture needs the normals to be the largest file";
    removeOutputs(recording, {recording});

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered, and never above the hard one. Keeping the hard limit is what
    // allows an ordinary user to raise the soft one again afterwards.
    const rlimit limited{std::min<rlim_t>(others + 512, saved.rlim_max), saved.rlim_max};
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error, much as it does on a full disk.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const CommandResult full = command(args);
    // The command runs inside the test process, so the limit also applies to the test itself. It
    // is lifted before the checks, which may write output of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(full.status, 1);
    EXPECT_THAT(full.out, HasSubstr("Error Writing File: " + normals.string()));
    // The limit holds for the whole run, so the normals of all three frames fail, and not just
    // those of frame 0 whose sizes were measured.
    EXPECT_THAT(full.out, HasSubstr("Batch: 3 frames, 0 stored, 3 failed"));
    EXPECT_FALSE(fs::exists(normals));
}

// Frames are told apart below the scan root only, and by their names: a
// dataset kept under a directory named image_00_backup, and copies beside
// the frames, change nothing.
TEST(BatchWalk, ARootUnderImage00AndStrayFilesRunLikeACleanDataset)
{
    TempDir dir{"sorvel_batch"};
    sample::DatasetOptions options;
    options.root = (dir.path() / "image_00_backup" / "ds").string();
    options.frames = 2;
    options.width = 240;
    options.height = 120;
    options.categories = {{"road", 1}};
    std::string error;
    ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
    const fs::path recording = fs::path(options.root) / "road" / sample::recordingNames(options).front().name;
    for (const char* camera : {"image_00", "image_01"}) {
        const fs::path data = recording / camera / "data";
        // The two strays contain a full frame name, one with text after it and one with text
        // before it, so a search for the name inside the file name would take both for frames.
        fs::copy_file(data / frameName(0, ".png"), data / (frameName(0, ".png") + ".orig"));
        fs::copy_file(data / frameName(0, ".png"), data / ("Copy of " + frameName(0, ".png")));
    }
    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    int result = 0;
    const std::string out = captured([&] { result = run.run(recording.string()); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_THAT(out, HasSubstr("Batch: 2 frames, 2 stored, 0 failed"));
    EXPECT_EQ(lines(readFile(recording / BatchRun::RUN_LOG)).size(), 2u);
    // Two frames with four clouds each make eight entries; a copy taken for a frame would show up
    // as more. A default-constructed directory_iterator is the end of the range.
    EXPECT_EQ(std::distance(fs::directory_iterator(recording / "pcdStereo"), fs::directory_iterator()), 2 * 4);
}

TEST_F(BatchTest, SequenceRunSetsUpARecordingNoRunHasSeen)
{
    // The point of the test: the output directories do not exist yet, and a run of one recording
    // has to create them itself before it stores the first frame.
    ASSERT_FALSE(fs::exists(roadRecordings[1] / "pcdStereo"));
    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    int result = 0;
    const std::string out = captured([&] { result = run.run(roadRecordings[1].string()); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_THAT(out, HasSubstr("Calibration File Loaded."));
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(fs::exists(roadRecordings[1] / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Error Writing File")));
}

TEST_F(BatchTest, CancelStopsAfterTheFramesUnderWay)
{
    BatchRun run;
    run.scope = BatchRun::Scope::CurrentScene;
    run.jobs = 1;
    // cancel() is called from the run's own progress report, while run() is still at work. The
    // condition stays true in later reports, so cancelling more than once must do no harm.
    run.onProgress = [&](const BatchRun::Progress& progress) {
        if (progress.done >= 2) run.cancel();
    };
    int result = 0;
    const std::string out = captured([&] { result = run.run(road().string()); });
    EXPECT_EQ(result, 1);
    EXPECT_THAT(out, HasSubstr("Batch: cancelled;"));
    // Frames not started are those without a log line: with two lines logged it is 6 - 2 = 4 of 6.
    EXPECT_THAT(run.closingLine(), testing::EndsWith(formatted("; cancelled, %d of %d frames not started",
                                                               2 * kFrames - static_cast<int>(runLog().size()),
                                                               2 * kFrames)));
    const std::vector<std::string> log = runLog();
    ASSERT_GE(log.size(), 2u);
    // The upper bound shows that frames were really left out, and the lower one that the two
    // finished before the cancel were kept.
    ASSERT_LT(log.size(), 2u * kFrames);
    EXPECT_EQ(curvatureLog().size(), log.size());
    // Exactly the logged frames are stored.
    size_t stored = 0;
    for (const fs::path& recording : roadRecordings)
        for (int frame = 0; frame < kFrames; ++frame)
            stored += fs::exists(recording / "pcdStereo" / frameName(frame, "_01_curvatures_r10.pcd"));
    EXPECT_EQ(stored, log.size());
    EXPECT_TRUE(partialFiles(root.path()).empty());
}

TEST_F(BatchTest, ARunLogThatCannotBeCreatedStopsTheRunBeforeAnyFileIsWritten)
{
    // A file cannot be created where a directory stands, so opening the log fails even for the
    // superuser, whom permissions would not stop.
    fs::create_directory(road() / BatchRun::RUN_LOG);  // a directory in the log's place
    std::string out;
    EXPECT_EQ(runRoad(1, 0, 1, &out), -1);
    EXPECT_THAT(out, HasSubstr("cannot be created; nothing done"));
    for (const fs::path& recording : roadRecordings) EXPECT_FALSE(fs::exists(recording / "pcdStereo"));

    // The second case is a scan root that does not exist. It is refused as well, and must not be
    // created by setting up the log.
    out = captured([&] { EXPECT_EQ(BatchRun().run((root.path() / "nowhere").string()), -1); });
    EXPECT_THAT(out, HasSubstr("nowhere does not exist; nothing done"));
    EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
}

// A second run on a scope that a run works on is refused at once, naming
// the running one; once that one is gone, even by kill -9, runs go ahead.
TEST_F(BatchTest, ASecondRunOnTheSameScopeIsRefusedWhileTheFirstRuns)
{
    const std::string lockFile = (road() / BatchRun::shardLogName(".sorvel_batch.lock", 0, 1)).string();
    // The pipe tells the parent when the child has the lock. Without it the run below might start
    // first and would not be refused.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {  // the first run, as far as the lock goes
        // The lock belongs to the child for as long as the child lives, and the endless pause()
        // keeps it from going out of scope. The child never returns into the test framework.
        const RunLock lock(lockFile);
        const char held = lock.held() ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's copy of the writing end closed, read() returns 0 if the child dies before
    // it reports; otherwise it would wait for ever.
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held, 'y');

    std::string out;
    EXPECT_EQ(runRoad(1, 0, 1, &out), -1);
    EXPECT_THAT(out, HasSubstr("Batch: another run (process " + std::to_string(first) + ", started "));
    EXPECT_THAT(out, HasSubstr(") is working on " + road().string() + "; nothing done"));
    // The refused run must not touch the log or the recordings, since the run that holds the lock
    // may be writing them.
    EXPECT_FALSE(fs::exists(road() / BatchRun::RUN_LOG));
    for (const fs::path& recording : roadRecordings) EXPECT_FALSE(fs::exists(recording / "pcdStereo"));

    // SIGKILL runs no destructors, so the child cannot give up the lock in an orderly way; the
    // next run has to recognise that its holder is gone.
    kill(first, SIGKILL);
    // Collects the child, which would otherwise remain as a zombie whose process number still
    // looks alive.
    waitpid(first, nullptr, 0);
    EXPECT_EQ(runRoad(1, 0, 1, &out), 0) << out;
    EXPECT_EQ(runLog().size(), static_cast<size_t>(2 * kFrames));
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(BatchTest, AllScenesCoversEveryCategoryAndWritesOnlyBelowTheRoot)
{
    BatchRun run;
    run.scope = BatchRun::Scope::AllScenes;
    std::string error;
    // For all scenes the scan root is the dataset root itself, and neither a category nor a
    // recording is needed.
    const std::string scan = BatchRun::scanRoot(run.scope, root.str(), "", "", &error);
    ASSERT_EQ(scan, root.str());
    int result = 0;
    captured([&] { result = run.run(scan); });
    EXPECT_EQ(result, 0);
    // Three recordings of three frames make nine lines, gathered in a single log at the root and
    // not split by category.
    EXPECT_EQ(lines(readFile(root.path() / BatchRun::RUN_LOG)).size(), 3u * kFrames);
    EXPECT_TRUE(fs::exists(cityRecording / "pcdStereo" / frameName(kFrames - 1, "_01_normals_r10.pcd")));
}

TEST(BatchScope, ScanRootOfEachScope)
{
    // A scene needs a category and ignores the recording, while a sequence needs both. When a name
    // is missing the root comes back empty and `error` says which one.
    struct Case {
        BatchRun::Scope scope;
        const char* category;
        const char* recording;
        const char* root;
        const char* error;
    } cases[] = {
        {BatchRun::Scope::CurrentScene, "road", "R", "/d/road", ""},
        {BatchRun::Scope::CurrentSequence, "road", "R", "/d/road/R", ""},
        {BatchRun::Scope::AllScenes, "", "", "/d", ""},
        {BatchRun::Scope::CurrentScene, "", "R", "", "no category is selected"},
        {BatchRun::Scope::CurrentSequence, "road", "", "", "no recording is selected"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(BatchRun::scanRoot(c.scope, "/d", c.category, c.recording, &error), c.root) << c.root;
        EXPECT_EQ(error, c.error);
    }
}

// ---------------------------------------------------------------- the command

TEST(BatchCommand, BadArgumentsExitWithOneClearLine)
{
    // `message` has to appear somewhere in the error line, so it can leave out the program's name.
    // The root "/d" serves as a mere word, since these arguments are refused before any directory
    // is read.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no dataset root given"},
        {{"/d", "/e"}, "one dataset root only"},
        {{"--frobnicate", "/d"}, "unknown option --frobnicate"},
        {{"/d", "--jobs"}, "option --jobs needs a value"},
        {{"/d", "--jobs", "two"}, "option --jobs needs a whole number, not 'two'"},
        {{"/d", "--jobs", "-1"}, "--jobs needs 1 or more"},
        {{"/d", "--pitch", "4,7"}, "option --pitch needs a number, not '4,7'"},
        {{"/d", "--shard", "4/4"}, "--shard needs I/N with 0 <= I < N, not '4/4'"},
        {{"/d", "--shard", "1"}, "--shard needs I/N"},
        {{"/d", "--scope", "galaxy"}, "--scope is sequence, scene or all, not 'galaxy'"},
        {{"/d", "--scope", "scene"}, "--scope scene needs --category"},
        {{"/d", "--category", "road"}, "--scope sequence needs --category and --recording"},
        {{"/d", "--scope", "scene", "--category", "../etc"}, "'../etc' is not a directory name"},
        // Values the matcher or the pose cannot take, refused before the root is looked at.
        {{"/d", "--num-disparities", "0"}, "the number of disparities (in units of 16) (--num-disparities) must be a whole number from 1 to 1000, not 0"},
        {{"/d", "--num-disparities", "-3"}, "(--num-disparities) must be a whole number from 1 to 1000, not -3"},
        {{"/d", "--block-size", "100001"}, "the block size (--block-size) must be a whole number from 1 to 255, not 100001"},
        {{"/d", "--prefilter-cap", "200"}, "the pre-filter cap (--prefilter-cap) must be a whole number from 1 to 127, not 200"},
        {{"/d", "--bm", "--prefilter-cap", "64"}, "the block matcher's pre-filter cap (--prefilter-cap) must be a whole number from 1 to 63, not 64"},
        {{"/d", "--bm", "--block-size", "4"}, "the block matcher's block size (--block-size) must be an odd number from 5 to 255, not 4"},
        {{"/d", "--bm", "--prefilter-size", "300"}, "the pre-filter size (--prefilter-size) must be an odd number from 5 to 255, not 300"},
        {{"/d", "--uniqueness", "-1"}, "the uniqueness ratio (--uniqueness) must be a whole number from 0 to 100, not -1"},
        {{"/d", "--speckle-window", "-2"}, "the speckle window (--speckle-window) must be 0 or more, not -2"},
        {{"/d", "--pitch", "inf"}, "the pitch in degrees (--pitch) must lie from -180 to 180, not inf"},
        {{"/d", "--z", "1e300"}, "the camera height in metres (--z) must lie from -2000 to 2000, not 1e+300"},
        {{"/d", "--scope", "all", "--merge-shards", "0"}, "--merge-shards needs 1 or more"},
        {{"/d", "--preset", "fast"}, "--preset is dataset, not 'fast'"},
        {{"/d", "--preset", "dataset", "--bm"}, "--preset dataset is for semi-global matching, not --bm"},
    };
    for (const Case& c : cases) {
        const CommandResult result = command(c.args);
        // Status 2 marks a command that cannot be carried out as it was given, and differs from 1,
        // which is used when frames fail.
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        // Exactly one newline means one line, so neither a usage text nor a second complaint may
        // follow.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
    }
    const CommandResult help = command({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--shard I/N"));
}

// Every regular file below `root` with its size: what a refused command must
// leave unchanged.
std::map<std::string, uintmax_t> tree(const fs::path& root)
{
    std::map<std::string, uintmax_t> files;
    // Directories and special files are entered with size 0, so a directory that was added or
    // removed shows up as well. Names and sizes are compared, not the content of files.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return files;
}

TEST_F(BatchTest, RootsAndScopesTheRunCannotTakeAreRefusedBeforeAnythingIsWritten)
{
    const std::string r = root.str();
    const std::string recording = roadRecordings[0].filename().string();
    std::ofstream(root.path() / "file") << "x";
    // A named pipe is a case of its own: opening one to read waits until somebody writes, so the
    // command has to recognise it by its type.
    ASSERT_EQ(mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    // The recording exists here but has no image directory, which gives the message about missing
    // frames and not the one about a missing recording.
    fs::create_directories(root.path() / "empty" / "road" / recording);
    // A recording of another date: there is no calibration for it.
    const std::string uncalibrated = r + "/nocalib/road/2031_01_01_drive_0001";
    fs::create_directories(uncalibrated);
    // The frames are copied in so that the lack of a calibration is the one thing wrong with this
    // recording.
    fs::copy(roadRecordings[0] / "image_00", uncalibrated + "/image_00", fs::copy_options::recursive);
    // The status is 2 when the arguments name something that does not exist or cannot be used, and
    // 1 when they are sound but the data lack frames, calibration or a partial log. The disparity
    // case asks for 17 units of 16, 272 in all, on frames 240 pixels wide.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the first line of standard error
    } cases[] = {
        {{r + "/nowhere", "--scope", "all"}, 2, "sorvel-batch: the dataset root " + r + "/nowhere does not exist"},
        {{r + "/file", "--scope", "all"}, 2, "sorvel-batch: the dataset root " + r + "/file is not a directory"},
        {{r + "/fifo", "--scope", "all"}, 2, "sorvel-batch: the dataset root " + r + "/fifo is not a directory"},
        {{r, "--scope", "scene", "--category", "forest"}, 2, "sorvel-batch: the category " + r + "/forest does not exist"},
        {{r, "--category", "road", "--recording", "2000_01_01_drive_0009"}, 2,
         "sorvel-batch: the recording " + r + "/road/2000_01_01_drive_0009 does not exist"},
        {{r + "/empty", "--category", "road", "--recording", recording}, 1,
         "sorvel-batch: no frames below " + r + "/empty/road/" + recording +
             " (frames are image_00/data/NNNNNNNNNN.png of a recording)"},
        {{r + "/nocalib", "--category", "road", "--recording", "2031_01_01_drive_0001"}, 1,
         "sorvel-batch: the recording " + uncalibrated + " has no usable calibration file " + r +
             "/nocalib/road/2031_01_01_calib/calib_cam_to_cam.txt (No such file or directory), so no cloud can be "
             "built for its frames"},
        {{r, "--scope", "scene", "--category", "road", "--num-disparities", "17"}, 2,
         "sorvel-batch: more disparities than the image is wide (--num-disparities 17, --min-disparity 5; frames of 240 pixels)"},
        {{r, "--scope", "scene", "--category", "road", "--merge-shards", "2"}, 1,
         "sorvel-batch: the partial log " + r + "/road/" + BatchRun::shardLogName(BatchRun::RUN_LOG, 0, 2) +
             " is missing; nothing merged"},
    };
    // Taken after the last fixture is in place. One comparison after the loop is enough, because
    // none of the cases may write anything.
    const auto before = tree(root.path());
    for (const Case& c : cases) {
        const CommandResult result = command(c.args);
        EXPECT_EQ(result.status, c.status) << c.message;
        // Only the first line is compared, so further lines may follow it. The test for an empty
        // list keeps front() from being called when nothing was printed.
        EXPECT_EQ(lines(result.err).empty() ? "" : lines(result.err).front(), c.message);
        EXPECT_EQ(result.out, "") << c.message;
    }
    EXPECT_EQ(tree(root.path()), before) << "a refused command writes nothing";

    // An unreadable root; the superuser reads any directory.
    if (geteuid() != 0) {
        fs::permissions(root.path() / "empty", fs::perms::none);
        const CommandResult result = command({r + "/empty", "--scope", "all"});
        // The permissions are given back before the checks, so that the directory can be read and
        // removed again even if one of them fails.
        fs::permissions(root.path() / "empty", fs::perms::owner_all);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("the dataset root " + r + "/empty cannot be read: Permission denied"));
    }
}

TEST_F(BatchTest, CommandRunsARecordingWithProgressLinesOnStandardError)
{
    const fs::path recording = roadRecordings[0];
    // The root is given with a slash at its end. The paths printed below must still be plain ones,
    // without a doubled slash.
    const CommandResult result = command({root.str() + "/", "--category", "road", "--recording",
                                          recording.filename().string(), "--jobs", "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("sorvel-batch: 3/3 frames done, 0 failed"));
    EXPECT_THAT(result.out, HasSubstr("Cloud: " + (recording / "pcdStereo" / frameName(0, ".pcd")).string()));
    EXPECT_EQ(lines(readFile(recording / BatchRun::RUN_LOG)).size(), static_cast<size_t>(kFrames));
}


// Recordings as the dataset ships them: its calibration file with a real raw
// rig and the rectified cameras that belong to it.
class DatasetLayoutBatch : public testing::Test {
protected:
    // Writes the dataset in the layout a test asks for. An ASSERT that fails in here leaves this
    // helper only, so callers have to look at HasFatalFailure() before they go on. The options
    // stay in the fixture, because the truth test builds its rig and scene from them again.
    void write(bool rawFrames, bool colourPair = false, int frames = 2)
    {
        options.root = root.str();
        options.frames = frames;
        options.datasetRig = true;
        options.rawFrames = rawFrames;
        options.colourPair = colourPair;
        options.categories = {{"road", 1}};
        std::string error;
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        recording = root.path() / "road" / sample::recordingNames(options).front().name;
    }

    int runRecording(int jobs, std::string* out)
    {
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.jobs = jobs;
        int result = 0;
        *out = captured([&] { result = run.run(recording.string()); });
        return result;
    }

    TempDir root{"sorvel_batch"};
    sample::DatasetOptions options;
    fs::path recording;
};

TEST_F(DatasetLayoutBatch, RawFramesStoreTheSameFilesOnOneOrTwoThreads)
{
    write(true);
    if (HasFatalFailure()) return;
    std::string out;
    ASSERT_EQ(runRecording(1, &out), 0) << out;
    // The run has to say that it rectifies; otherwise the test could pass on frames that were
    // taken as rectified already.
    EXPECT_THAT(out, HasSubstr("Frames of 1392 x 512 are raw: each pair is rectified before matching\n"));
    const auto single = outputs(recording);
    ASSERT_EQ(single.size(), 2u * 5);

    // The second run starts without files, so that equal content can only come from the work of
    // the two threads.
    removeOutputs(recording, {recording});
    ASSERT_EQ(runRecording(2, &out), 0) << out;
    EXPECT_TRUE(outputs(recording) == single);
}

TEST_F(DatasetLayoutBatch, AFrameOfAnotherSizeIsReportedAndTheRunGoesOn)
{
    write(false);
    if (HasFatalFailure()) return;
    // Both images of the pair get the new size, so they fit each other and differ only from what
    // the calibration describes.
    const cv::Mat other(480, 640, CV_8U, cv::Scalar(100));
    for (const char* camera : {"image_00", "image_01"})
        ASSERT_TRUE(cv::imwrite((recording / camera / "data" / frameName(1, ".png")).string(), other));
    std::string out;
    EXPECT_EQ(runRecording(1, &out), 1);
    EXPECT_THAT(out, HasSubstr("no disparity; nothing stored for this frame"));
    EXPECT_TRUE(fs::exists(recording / "pcdStereo" / frameName(0, "_01_normals_r10.pcd")));
    EXPECT_FALSE(fs::exists(recording / "pcdStereo" / frameName(1, ".pcd")));
    EXPECT_FALSE(fs::exists(recording / "img25" / frameName(1, ".yml")));
}

// The dataset preset takes its disparity range from the rig of the pair in
// force: the grey pair's, or the colour pair's (P_rect_02 and P_rect_03,
// whose baseline is the difference of their translations).
TEST_F(DatasetLayoutBatch, ThePresetTakesItsRangeFromTheRigOfThePairInForce)
{
    write(false, true);
    if (HasFatalFailure()) return;
    // The rig is built directly from the generator, independently of the calibration file that
    // rigOfFrame reads, so the two can be held against each other.
    const sample::Rig rig = sample::makeDatasetRig(4.7, 0.0, false);
    const double colourBaseline = rig.colourCentres[1][0] - rig.colourCentres[0][0];
    // With equal baselines a mix-up of the pairs would go unnoticed by the checks below.
    ASSERT_GT(std::abs(colourBaseline - rig.baseline), 1e-3) << "the two pairs' baselines must differ here";
    const struct {
        bool colour;
        double baseline;
    } cases[] = {{false, rig.baseline}, {true, colourBaseline}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour ? "colour pair" : "grey pair");
        const std::string left = (recording / Stereo::leftCameraDir(c.colour) / "data" / frameName(0, ".png")).string();
        double focal = 0, baseline = 0;
        // An empty answer means success, and any other text is the reason why the rig could not be
        // found.
        ASSERT_EQ(rigOfFrame(recording.string(), left, c.colour, &focal, &baseline), "");
        EXPECT_NEAR(focal, rig.focal, 1e-6);
        EXPECT_NEAR(baseline, c.baseline, 1e-6);
        BatchRun::Settings s;
        applyDatasetPreset(focal, baseline, &s);
        // From the far field (disparity 0) to about 3 m: the multiple of 16
        // nearest the disparity at 3 m.
        EXPECT_EQ(s.minDisp, 0);
        // The nearest multiple of 16 is at most 8 away. If focal * baseline / 3 were 130, nDisp
        // would be 8 and the range 128, a distance of 2.
        EXPECT_LE(std::abs(16 * s.nDisp - focal * baseline / 3.0), 8.0);
        EXPECT_TRUE(s.sgm && s.threeWay);
        // problem() is empty when the settings can be used, so the preset must not give values
        // that a run would refuse.
        EXPECT_EQ(s.problem(), "");
    }
    double focal = 0, baseline = 0;
    EXPECT_THAT(rigOfFrame(recording.string(), (recording / "no_such.png").string(), false, &focal, &baseline),
                HasSubstr("not an image"));
}

// The colour pair (cameras 02/03 of P_rect_02 and P_rect_03): its files and
// logs beside the grey run's, never over them; its cloud in the colours of
// the left colour image; resume and the shards' merge as for grey; a
// recording without the pair named and skipped.
TEST_F(DatasetLayoutBatch, TheColourPairIsStoredBesideTheGreyRunInTheLeftImagesColours)
{
    write(false, true);
    if (HasFatalFailure()) return;
    // A grey run's files of both frames and its logs, as stand-ins.
    const std::string greyLog = "the grey run's log\n", greySummary = "the grey run's summary\n";
    for (int frame = 0; frame < 2; ++frame) {
        const BatchRun::StoredFrame files = BatchRun::storedFrame(recording.string(), frame);
        fs::create_directories(recording / "pcdStereo");
        fs::create_directories(recording / "img25");
        for (const std::string& file : {files.cloud, files.crop, files.normals, files.curvatures,
                                        (recording / "img25" / frameName(frame, ".yml")).string()})
            std::ofstream(file) << "the grey run's " << file << "\n";
    }
    std::ofstream(recording / BatchRun::RUN_LOG) << greyLog;
    std::ofstream(recording / BatchRun::SUMMARY) << greySummary;
    const auto grey = outputs(recording);
    ASSERT_EQ(10u, grey.size());
    std::string out;

    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    run.jobs = 1;
    run.colour = true;
    ASSERT_EQ(0, run.run(recording.string()));
    EXPECT_TRUE(outputs(recording) == grey);
    EXPECT_EQ(greyLog, readFile(recording / BatchRun::RUN_LOG));
    EXPECT_EQ(greySummary, readFile(recording / BatchRun::SUMMARY));
    // The flag turns the name of the log into the colour run's own, which holds one line for each
    // of the two frames.
    EXPECT_EQ(2u, lines(readFile(recording / BatchRun::logName(BatchRun::RUN_LOG, true))).size());
    EXPECT_TRUE(fs::exists(recording / "stereoToCloud_summary_colour.csv"));
    const BatchRun::StoredFrame stored = BatchRun::storedFrame(recording.string(), 1, true);
    for (const std::string& file : {stored.cloud, stored.crop, stored.normals, stored.curvatures}) {
        EXPECT_NE(std::string::npos, file.find("/pcdStereo_colour/")) << file;
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(fs::exists(recording / "img25_colour" / frameName(1, ".yml")));

    // One point per pixel, in the colours of image_02 (not its grey).
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    ASSERT_EQ(0, pcl::io::loadPCDFile(stored.cloud, cloud));
    const cv::Mat left = cv::imread((recording / "image_02" / "data" / frameName(1, ".png")).string());
    // The cloud keeps the order of the pixels, so the point of row v and column u is number v *
    // cols + u: with 100 columns, row 2 and column 5 give 205.
    ASSERT_EQ(static_cast<size_t>(left.total()), cloud.size());
    size_t differing = 0, coloured = 0;
    for (int v = 0; v < left.rows; ++v)
        for (int u = 0; u < left.cols; ++u) {
            const pcl::PointXYZRGB& p = cloud[static_cast<size_t>(v) * left.cols + u];
            // OpenCV reads colour images as blue, green, red, which is why channel 0 is compared
            // with b and channel 2 with r.
            const cv::Vec3b c = left.at<cv::Vec3b>(v, u);
            differing += p.b != c[0] || p.g != c[1] || p.r != c[2];
            coloured += p.r != p.g || p.g != p.b;
        }
    EXPECT_EQ(0u, differing);
    // More than half of the points must be truly coloured. On a grey picture the comparison above
    // would also pass for a cloud that had lost its colours.
    EXPECT_GT(coloured, left.total() / 2);

    // Resumed, every frame is kept; the shards' logs merge under the colour names.
    run.resume = true;
    out = captured([&] { EXPECT_EQ(0, run.run(recording.string())); });
    EXPECT_THAT(out, HasSubstr("2 already stored"));
    run.shardCount = 2;
    // The run's own shardIndex serves as the loop variable, so each pass works on the next shard.
    // The runs still resume, and so they also show that frames already stored are listed in the
    // partial logs, without which the merge would refuse.
    for (run.shardIndex = 0; run.shardIndex < 2; ++run.shardIndex) ASSERT_EQ(0, run.run(recording.string()));
    std::string problem;
    ASSERT_EQ(0, BatchRun::mergeShardLogs(recording.string(), 2, &problem, true)) << problem;
    EXPECT_EQ(2u, lines(readFile(recording / BatchRun::logName(BatchRun::RUN_LOG, true))).size());
    EXPECT_EQ(greyLog, readFile(recording / BatchRun::RUN_LOG));

    // A recording of the grey pair alone beside it is named and skipped.
    std::string greyOnlyName = recording.filename().string();
    // Replaces the last four characters, the drive number, and keeps the date, so the copy falls
    // under the same calibration as the original.
    greyOnlyName.replace(greyOnlyName.size() - 4, 4, "0099");
    const fs::path greyOnly = recording.parent_path() / greyOnlyName;
    fs::create_directories(greyOnly);
    for (const char* camera : {"image_00", "image_01"})
        fs::copy(recording / camera, greyOnly / camera, fs::copy_options::recursive);
    BatchRun scene;
    scene.scope = BatchRun::Scope::CurrentScene;
    scene.jobs = 1;
    scene.colour = true;
    scene.resume = true;
    // Skipping a recording without the pair is not a failure, so the run of the category still
    // answers 0.
    out = captured([&] { EXPECT_EQ(0, scene.run(recording.parent_path().string())); });
    EXPECT_THAT(out, HasSubstr(greyOnly.string() + " has no colour pair (image_02 and image_03); skipped\n"));
    EXPECT_FALSE(fs::exists(greyOnly / "pcdStereo_colour"));
}

// The colour pair's cloud against the generator's truth, with rectified
// frames (cameras 02 and 03 of P_rect_02 and P_rect_03) and with raw ones
// (of K_02 ... T_03, rectified before matching): every point lies where
// camera 02's rectified camera sees it, within the colour pair's bounds
// against the laser. The pixels compared are those whose true disparity
// the dialog's range searches, seen by the rectified left image (raw frames
// leave its corners black).
class ColourPairTruth : public DatasetLayoutBatch, public testing::WithParamInterface<bool> {};

TEST_P(ColourPairTruth, TheCloudLiesOnTheTruthInTheLeftColourCamerasRectifiedFrame)
{
    const bool raw = GetParam();
    write(raw, true, 1);
    if (HasFatalFailure()) return;
    BatchRun run;
    run.scope = BatchRun::Scope::CurrentSequence;
    run.jobs = 1;
    run.colour = true;
    int result = -1;
    const std::string out = captured([&] { result = run.run(recording.string()); });
    ASSERT_EQ(0, result) << out;
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    ASSERT_EQ(0, pcl::io::loadPCDFile(BatchRun::storedFrame(recording.string(), 0, true).cloud, cloud));

    // The rig and scene are built again from the options and the seed the frames were written
    // with, so the truth belongs to exactly these pictures.
    sample::Rig rig = sample::makeDatasetRig(options.pitchDeg, options.rollDeg, raw);
    rig.colourPair = true;
    const sample::Scene scene = sample::makeScene("road", sample::recordingSeed(options, 0), 0.0);
    const cv::Mat truth = sample::colourPairTruth(scene, rig, sample::framePosition(rig, 0, options.step));
    ASSERT_EQ(static_cast<size_t>(truth.total()), cloud.size());

    // Default settings, the same ones the run above used, so the limits below match the range that
    // was really searched.
    const BatchRun::Settings searched;
    const double baseline = cv::norm(rig.colourCentres[1] - rig.colourCentres[0]);
    // Disparity is focal length times baseline divided by depth, so this product turns the true
    // depth of a pixel into the disparity the matcher should find.
    const double focalBaseline = rig.colourLeft.focal * baseline;
    std::vector<LaserPixel> truthPixels;
    cv::Mat points3d(truth.size(), CV_32FC3);
    for (int v = 0; v < truth.rows; ++v)
        for (int u = 0; u < truth.cols; ++u) {
            const pcl::PointXYZRGB& p = cloud[static_cast<size_t>(v) * truth.cols + u];
            points3d.at<cv::Vec3f>(v, u) = cv::Vec3f(-p.y, -p.z, p.x);  // x right, y down, z ahead
            const float depth = truth.at<cv::Vec3f>(v, u)[0];
            const double disparity = focalBaseline / depth;
            // A black pixel marks a place the rectified left image does not cover. Such pixels say
            // nothing about the accuracy and are left out.
            const bool seen = p.r != 0 || p.g != 0 || p.b != 0;
            // Keeps two pixels away from both ends of the range, where a small error would already
            // fall outside the search. A depth of 0 gives an infinite disparity and drops out at
            // the upper bound.
            if (seen && disparity > searched.minDisp + 2 && disparity < searched.minDisp + 16 * searched.nDisp - 2)
                truthPixels.push_back({u, v, depth});
        }
    const DepthAccuracy accuracy = compareDepth(truthPixels, points3d, rig.colourLeft.focal, baseline);
    // The number of pixels is checked first, because good shares and means over a handful of
    // pixels would prove little.
    EXPECT_GT(accuracy.laserPixels, 100000);
    EXPECT_GT(accuracy.density, 0.8);
    EXPECT_LT(accuracy.outlierShare, 0.02);
    EXPECT_LT(accuracy.meanRelError, 0.03);

    // The depth errors spread the points on both sides of the truth; a cloud
    // in another camera's frame (the grey camera's, 6 cm aside) or turned
    // from it sits aside and above or below it.
    std::vector<double> aside, above;
    for (const DepthError& e : accuracy.errors) {
        const cv::Vec3f t = truth.at<cv::Vec3f>(e.v, e.u);
        const pcl::PointXYZRGB& p = cloud[static_cast<size_t>(e.v) * truth.cols + e.u];
        aside.push_back(p.y - t[1]);
        above.push_back(p.z - t[2]);
    }
    // The median below reads an element of the list, which must not be done on an empty one.
    ASSERT_FALSE(aside.empty());
    for (std::vector<double>* offsets : {&aside, &above}) {
        // nth_element puts the middle value in its sorted place without sorting the rest. The
        // median is used because a few badly matched points hardly move it, while a shift of the
        // whole cloud moves it fully. The limit of 0.005 is far below the 6 cm of a wrong camera.
        std::nth_element(offsets->begin(), offsets->begin() + offsets->size() / 2, offsets->end());
        EXPECT_LT(std::abs((*offsets)[offsets->size() / 2]), 0.005) << (offsets == &aside ? "aside" : "above");
    }
}

// Runs the test for rectified and for raw frames; the two share one truth check, and the suffix
// tells them apart in the test's name.
INSTANTIATE_TEST_SUITE_P(Frames, ColourPairTruth, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "raw" : "rectified"; });

}  // namespace

namespace {

// Levelled storage: the crop, its normals and curvatures in the levelled
// frame (road at z = 0), with the manual pose at the rig's true pitch or with
// the pose found on the ground; without it the files do not depend on the pose.
class LevelledBatch : public testing::Test {
protected:
    void SetUp() override
    {
        // One frame, wide enough for the road ahead to give a plane that can be measured; the
        // tests look at the geometry of the crop and not at the course of the run.
        sample::DatasetOptions options;
        options.root = root.str();
        options.frames = 1;
        options.width = 621;
        options.height = 188;
        options.categories = {{"road", 1}};
        std::string error;
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        recording = root.path() / "road" / sample::recordingNames(options).front().name;
    }

    int runWith(const BatchRun::Settings& settings)
    {
        // Each call starts without files, so a comparison between two settings never meets results
        // of the earlier one. The pose log is not removed here.
        removeOutputs(recording, {recording});
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.settings = settings;
        int result = 0;
        captured([&] { result = run.run(recording.string()); });
        return result;
    }

    TempDir root{"sorvel_batch"};
    fs::path recording;
};

TEST_F(LevelledBatch, CropIsStoredLevelledWithTheManualOrTheFoundPose)
{
    struct Case {
        const char* what;
        bool manual;
        const char* source;
    };
    for (const Case c : {Case{"manual pose at the rig's pitch", true, "manual"}, Case{"found pose", false, "ground"}}) {
        SCOPED_TRACE(c.what);
        // The defaults already equal the true pose, so the manual case needs no values of its own.
        // In the other case the pose found on the ground has to lead to the same level road.
        BatchRun::Settings settings;  // pitch 4.7, height 1.65: the sample rig's pose
        settings.manual = c.manual;
        settings.level = true;
        ASSERT_EQ(runWith(settings), 0);

        PclPointCloud store;
        // An ASSERT inside a lambda leaves only the lambda. If reading failed, the test would go
        // on, and the check for four plane values further down is there to stop it.
        captured([&] { ASSERT_EQ(store.readCloudFromFile((recording / "pcdStereo" / frameName(0, "_01.pcd")).string(), 0), 0); });
        // The road ahead: the plane the dialog's "Plane Detection" would find.
        store.conditionalRemoval(2, 15, -3, 3, -1, 1, 0, pcl::PointIndices(), 1);
        pcl::PointIndices inliers;
        pcl::ModelCoefficients plane;
        captured([&] { store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &plane); });
        ASSERT_EQ(plane.values.size(), 4u);
        // A plane and its negative describe the same surface, so the search may return a normal
        // that points down. Turning it upwards first keeps a level road near 0 degrees and not
        // near 180.
        orientPlaneUp(&plane);
        double x = 0, y = 0, z = 0;
        store.getPlaneDegreeInclination(plane, &x, &y, &z);
        EXPECT_NEAR(x, 0.0, 0.2);
        EXPECT_NEAR(y, 0.0, 0.2);
        // On ax + by + cz + d = 0 the height at x = y = 0 is -d / c. Only its distance from zero
        // matters, so the sign is dropped: c = 1 and d = -0.02 mean a road 2 cm up, which passes.
        EXPECT_NEAR(plane.values[3] / plane.values[2], 0.0, 0.03) << "the road's height";

        const std::vector<std::string> poses = lines(readFile(recording / BatchRun::POSE_LOG));
        // One line for the single frame. It still holds in the second round, although runWith
        // leaves the old pose log in place, so a run has to start that log anew.
        ASSERT_EQ(poses.size(), 1u);
        EXPECT_THAT(poses[0], testing::StartsWith("0000000001\tlevelled\t"));
        EXPECT_THAT(poses[0], HasSubstr(std::string("\t") + c.source + "\t"));
    }
}

TEST_F(LevelledBatch, WithoutLevellingThePoseChangesNoStoredFile)
{
    BatchRun::Settings settings;
    ASSERT_EQ(runWith(settings), 0);
    const auto asDefault = outputs(recording);
    ASSERT_EQ(asDefault.size(), 5u);
    // The log records the pose even where it is not applied: the word "camera" in place of
    // "levelled" marks files kept in the camera's frame, followed by pitch 4.7 and height 1.65
    // from the settings. at(0) throws on an empty log, which fails the test cleanly.
    EXPECT_THAT(lines(readFile(recording / BatchRun::POSE_LOG)).at(0),
                testing::StartsWith("0000000001\tcamera\t4.7000\t0.0000\t0.0000\t1.6500\tmanual\t"));

    // The pose is changed to one that would turn and shift the points clearly if it were applied,
    // so equal files show that it was not.
    settings.pitch = 0;
    settings.transZ = 0;
    ASSERT_EQ(runWith(settings), 0);
    EXPECT_TRUE(outputs(recording) == asDefault) << "--pitch 0 --z 0";

    // The last variant looks for the pose on the ground, which must not touch the stored files
    // either as long as levelling is off.
    settings.manual = false;
    ASSERT_EQ(runWith(settings), 0);
    EXPECT_TRUE(outputs(recording) == asDefault) << "--auto-pose";
}

}  // namespace
