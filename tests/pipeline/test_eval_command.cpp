// sorvel-eval over a generated recording: its tables, the frames it skips
// (no laser file, a truncated one, a broken laser calibration) with a line
// naming the file and the reason, and the options it refuses.
#include "pipeline/AccuracyRun.h"
#include "pipeline/BatchCommand.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_result.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the command without a plot writer, since the two-argument call hands none over. A test that
// wants plots has to call runCommand itself with a third argument.
CommandResult eval(std::vector<std::string> args) { return runCommand([](int argc, const char* const* argv) { return runSorvelEval(argc, argv); }, "sorvel-eval", std::move(args)); }

// Returns the lines of a table that are neither empty nor start with '#'. The row of column names
// stays, so it is element 0 and data starts at 1. A file that cannot be opened gives an empty
// vector, which is why callers assert the size before they index.
std::vector<std::string> dataLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// Writes its own recording for each test, because gtest builds a new fixture object every time; a
// test may therefore delete or damage files without touching its neighbours. The members are
// public because the lambdas in kSpoiled, which stand outside the class, reach for the paths.
class EvalCommand : public testing::Test {
public:
    // Reads frames at this point, after the constructors have run, so a derived fixture can still
    // change it. A failed assertion here keeps gtest from running the test body, so no test works
    // on half a recording.
    void SetUp() override
    {
        sample::DatasetOptions options;
        options.root = root.str();
        options.frames = frames;  // full-size frames: the elevation map's grid starts at row 225
        options.categories = {{"road", 1}};
        std::string error;
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        // The names come from the same options as the files, so the paths cannot drift from what
        // was written.
        const sample::RecordingName name = sample::recordingNames(options).front();
        recording = root.path() / "road" / name.name;
        calibDir = root.path() / "road" / name.calibDir;
    }

    // Puts extra behind arguments that are valid on their own, so a refusal can be traced to the
    // extra options. The recording is picked by its directory name, not by its path.
    CommandResult run(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {root.str(), "--category", "road", "--recording",
                                         recording.filename().string(), "--auto-pose"};
        args.insert(args.end(), extra.begin(), extra.end());
        return eval(args);
    }

    // Path of a frame's laser file, its number padded to ten digits: scan(1) ends in
    // 0000000001.bin. The longest such name needs 15 of the 32 characters, terminator included.
    fs::path scan(int frame) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "%010d.bin", frame);
        return recording / "velodyne_points" / "data" / name;
    }

    // The cases in kSpoiled touch scans 0 to 2 and count skips out of three, so a smaller default
    // would break them.
    int frames = 3;
    TempDir root{"eval"};
    fs::path recording, calibDir;
};

// A recording of one frame, for what does not need more.
class EvalOneFrame : public EvalCommand {
public:
    // Has to happen in the constructor: by the time a test body runs, SetUp has already written
    // the recording.
    EvalOneFrame() { frames = 1; }
};

TEST_F(EvalCommand, MeasuresEveryFrameAgainstLaserAndTruth)
{
    // Two jobs may finish frames in either order, yet the loop below expects row k + 1 to belong
    // to frame k.
    const CommandResult r = run({"--jobs", "2"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Accuracy: 3 frames, 3 measured, 0 skipped; "));
    // Without plots (the library's own run) the closing line names the tables alone.
    EXPECT_THAT(r.out, testing::EndsWith("; tables in " + recording.string() +
                                         ": accuracy_frames.csv, accuracy_by_distance.csv, accuracy_summary.csv\n"));
    EXPECT_THAT(r.err, HasSubstr("sorvel-eval: 3/3 frames done, 0 skipped"));

    const std::vector<std::string> rows = dataLines(recording / AccuracyRun::FRAMES_CSV);
    ASSERT_EQ(4u, rows.size());  // column names and one row per frame, in frame order
    EXPECT_THAT(rows[0], HasSubstr("recording,frame,status,laser_pixels,compared,"));
    for (int k = 0; k < 3; ++k) {
        // Splitting with getline keeps empty fields in the middle of a row but drops one after a
        // final comma. The count of 49 therefore also demands that the last column is filled.
        std::vector<std::string> fields;
        std::istringstream in(rows[k + 1]);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        ASSERT_EQ(49u, fields.size()) << rows[k + 1];
        EXPECT_EQ(recording.filename().string(), fields[0]);
        // Nine zeros and one digit make the ten-digit frame number, for example 0000000002; this
        // holds for k below 10.
        EXPECT_EQ(std::string(9, '0') + std::to_string(k), fields[1]);
        EXPECT_EQ("measured", fields[2]);
        // An empty field would make stoi throw, which gtest reports as a failure, so this also
        // checks that the column is filled.
        EXPECT_GT(std::stoi(fields[4]), 1000) << "compared pixels";
        // The truth's pose, and the laser's ground against it within its noise.
        EXPECT_EQ("4.7000", fields[19]);
        // The differences carry a sign, so their size is compared; without fabs a large negative
        // error would pass.
        for (int column : {25, 26}) EXPECT_LT(std::fabs(std::stod(fields[column])), 0.05) << column;
        // The levelling's pitch and roll against the laser's.
        for (int column : {16, 17}) EXPECT_LT(std::fabs(std::stod(fields[column])), 0.1) << column;
        // The stereo map against the laser's, over cells with enough laser points.
        EXPECT_GT(std::stoi(fields[28]), 50) << "map cells";
        EXPECT_LT(std::stod(fields[29]), 0.05) << "median map error";
        // ... and against the truth's road and pavement.
        EXPECT_GT(std::stoi(fields[31]), 500) << "road cells";
        EXPECT_LT(std::stod(fields[32]), 0.02) << "road median error";
        EXPECT_GT(std::stoi(fields[34]), 10) << "pavement cells";
        EXPECT_LT(std::stod(fields[35]), 0.05) << "pavement median error";
        // Box errors only for boxes in view: none in view reads empty, not 0.
        EXPECT_EQ(fields[37] == "0", fields[39].empty() && fields[40].empty()) << rows[k + 1];
        // Every pixel's depth against the truth's, and the laser's own.
        EXPECT_GT(std::stoi(fields[41]), 200000) << "pixels against the truth";
        EXPECT_LT(std::stod(fields[43]), 0.1) << "outliers against the truth";
        EXPECT_LT(std::stod(fields[45]), 0.05) << "relative error against the truth";
        EXPECT_GT(std::stoi(fields[46]), 5000) << "laser pixels against the truth";
        EXPECT_LT(std::stod(fields[47]), 0.012) << "the laser's mean error: its noise";
        // Compared as text, so it asks for zero in all four printed decimals, where the checks
        // above allow a tolerance.
        EXPECT_EQ("0.0000", fields[48]) << "the laser's outliers";
    }
    // Eight 10-m bands per frame, and a summary of the recording and the run.
    EXPECT_EQ(1u + 3 * kAccuracyBins, dataLines(recording / AccuracyRun::DISTANCE_CSV).size());
    const std::vector<std::string> summary = dataLines(recording / AccuracyRun::SUMMARY_CSV);
    // Column names, one recording and the total. With a single recording both data rows count the
    // same 3 frames, 3 measured.
    ASSERT_EQ(3u, summary.size());
    EXPECT_THAT(summary[1], HasSubstr(recording.filename().string() + ",3,3,"));
    EXPECT_THAT(summary[2], HasSubstr("all,3,3,"));
}

// A frame whose laser files are missing or broken, the line that names the
// file and the reason, and how many frames it costs.
struct Spoiled {
    const char* name;
    // Called after SetUp and before the command. It takes the fixture as an argument because the
    // table is built before any recording exists, so no path can be stored in it.
    std::function<void(EvalCommand&)> spoil;
    // Builds the expected text when the test runs, for the same reason; it is looked up as a part
    // of standard output.
    std::function<std::string(EvalCommand&)> says;
    // A bad scan costs its own frame, while a bad calibration costs all three, since the frames
    // share it.
    int skipped;
};

// The test parameter is an index into this table, so a new entry is run without further changes.
// Each entry must leave the rest of the recording intact, or the count of skipped frames no longer
// matches its one fault.
const Spoiled kSpoiled[] = {
    {"no scan", [](EvalCommand& t) { fs::remove(t.scan(1)); },
     [](EvalCommand& t) {  // frames are named by their files' numbers
         return "frame 1 (" + (t.recording / "image_00" / "data" / "0000000001.png").string() + "): " +
                t.scan(1).string() + ": No such file or directory; skipped";
     },
     1},
    {"truncated scan", [](EvalCommand& t) { fs::resize_file(t.scan(2), fs::file_size(t.scan(2)) - 7); },
     [](EvalCommand& t) { return t.scan(2).string() + ": "; }, 1},
    {"broken laser calibration",
     [](EvalCommand& t) { std::ofstream(t.calibDir / "calib_velo_to_cam.txt") << "R: 1 0 0\n"; },
     [](EvalCommand& t) { return (t.calibDir / "calib_velo_to_cam.txt").string() + ": R: holds 3 numbers, not 9"; },
     3},
    {"a point beyond any laser's reach",
     [](EvalCommand& t) {
         // Opening for both reading and writing keeps the contents; writing alone would empty the
         // file. Only the first four bytes change, so the scan keeps its length and the fault lies
         // in point 0 alone.
         std::fstream scan(t.scan(1), std::ios::in | std::ios::out | std::ios::binary);
         // Finite as a float, but its square, 1e60, is not. The expected 1e+30 m can only be
         // printed if the distance is not formed from float squares.
         const float far = 1e30f;
         scan.write(reinterpret_cast<const char*>(&far), sizeof far);
     },
     [](EvalCommand& t) { return t.scan(1).string() + ": point 0 lies 1e+30 m away, further than any laser sees"; },
     1},
    {"a laser further from the camera than any rig has",
     [](EvalCommand& t) {
         std::string text;
         std::ifstream in(t.calibDir / "calib_velo_to_cam.txt");
         // Replaces the line that begins with T: and copies the others, so the rotation still
         // reads and the translation is what gets refused.
         for (std::string line; std::getline(in, line);) text += (line.rfind("T:", 0) == 0 ? "T: 0 0 3e10" : line) + "\n";
         // Closed before the same file is opened for writing, which empties it.
         in.close();
         std::ofstream(t.calibDir / "calib_velo_to_cam.txt") << text;
     },
     [](EvalCommand& t) {
         return (t.calibDir / "calib_velo_to_cam.txt").string() + ": T: puts the laser 3e+10 m from the camera";
     },
     3},
    {"an empty scan", [](EvalCommand& t) { fs::resize_file(t.scan(0), 0); },
     [](EvalCommand& t) { return t.scan(0).string() + ": no point of the scan falls in the frame"; }, 1},
    {"a scan of zeros", [](EvalCommand& t) { std::ofstream(t.scan(2), std::ios::binary) << std::string(1 << 16, '\0'); },
     [](EvalCommand& t) { return t.scan(2).string() + ": no point of the scan falls in the frame"; }, 1},
};

class EvalSkips : public EvalCommand, public testing::WithParamInterface<int> {};

// Checks the same skip in four places: the exit status, the line with the reason, the closing
// counts and the rows of the frames table.
TEST_P(EvalSkips, NamesTheFileAndTheReasonAndSkipsTheFrame)
{
    const Spoiled& c = kSpoiled[GetParam()];
    c.spoil(*this);
    const CommandResult r = run();
    // One skipped frame is enough for status 1, even though the other frames are measured; refused
    // options give 2.
    EXPECT_EQ(1, r.status) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.says(*this))) << c.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("Accuracy: 3 frames, " + std::to_string(3 - c.skipped) + " measured, " +
                                 std::to_string(c.skipped) + " skipped"))
        << r.out;
    int skippedRows = 0;
    // Skipped frames keep a row in the table. The commas around the word match a whole field, and
    // each match adds 1.
    for (const std::string& row : dataLines(recording / AccuracyRun::FRAMES_CSV))
        skippedRows += row.find(",skipped,") != std::string::npos;
    EXPECT_EQ(c.skipped, skippedRows);
}

INSTANTIATE_TEST_SUITE_P(LaserFiles, EvalSkips, testing::Range(0, static_cast<int>(std::size(kSpoiled))));

// A stand-in for the program's plots: one file written, or a directory that
// cannot take them.
bool g_plotsFail = false;

// Keeps the contract of a plot writer: on failure it fills problem and returns false, on success
// it appends the file names, without the directory, to written. Those names follow the tables in
// the closing line.
bool fakePlots(const std::string& dir, const AccuracyPlotData& data, std::string* problem,
               std::vector<std::string>* written)
{
    if (g_plotsFail) {
        *problem = dir + "/plot.png: No space left on device";
        return false;
    }
    std::ofstream(dir + "/plot.png") << data.poses.size();
    written->push_back("plot.png");
    return true;
}

TEST_F(EvalOneFrame, TheClosingLineSaysWhereTheTablesAndPlotsWent)
{
    const std::string tables = "accuracy_frames.csv, accuracy_by_distance.csv, accuracy_summary.csv";
    struct Case {
        bool plotsFail;
        int status;
        std::string closes, alsoSays;
    };
    // Failed plots turn the status to 1 but do not cost the tables: the closing line still lists
    // them and leaves out plot.png.
    const Case cases[] = {
        {false, 0, "; tables and plots in " + recording.string() + ": " + tables + ", plot.png\n", ""},
        {true, 1, "; tables in " + recording.string() + ": " + tables + "\n",
         "Accuracy: the plots cannot be written: " + recording.string() + "/plot.png: No space left on device"},
    };
    for (const Case& c : cases) {
        g_plotsFail = c.plotsFail;
        // Goes round run(), which has no way to pass fakePlots.
        const CommandResult r = runCommand(
            [](int argc, const char* const* argv) { return runSorvelEval(argc, argv, fakePlots); }, "sorvel-eval",
            {root.str(), "--category", "road", "--recording", recording.filename().string(), "--auto-pose"});
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        // The last line of standard output is the closing line.
        EXPECT_THAT(r.out, testing::EndsWith(c.closes)) << r.out;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.alsoSays));
        EXPECT_TRUE(fs::exists(recording / AccuracyRun::SUMMARY_CSV));
    }
    // The flag outlives this test, so it is put back for any later use of fakePlots.
    g_plotsFail = false;
}

TEST(EvalHelp, NamesTheTablesAndThePlots)
{
    const CommandResult r = eval({"--help"});
    EXPECT_EQ(0, r.status);
    for (const char* name : {"accuracy_frames.csv", "accuracy_by_distance.csv", "accuracy_summary.csv",
                             "accuracy_error_by_distance.png", "accuracy_pose_series.png", "accuracy_error_map.png"})
        EXPECT_THAT(r.out, HasSubstr(name));
}

TEST_F(EvalCommand, ATruthOfAnotherFrameSizeIsLeftOutWithALine)
{
    // Only the width is changed, so the file still parses and the mismatch with the 1242-pixel
    // frame is what shows.
    const fs::path truth = recording / "ground_truth.yml";
    std::string text;
    std::ifstream in(truth);
    for (std::string line; std::getline(in, line);)
        text += (line.rfind("image_width:", 0) == 0 ? "image_width: 100000" : line) + "\n";
    in.close();
    std::ofstream(truth) << text;
    const CommandResult r = run();
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(truth.string() + ": its images are 100000 x 375, the frame is 1242 x 375; the "
                                 "frame is measured without its truth"));
    EXPECT_THAT(r.out, HasSubstr("Accuracy: 3 frames, 3 measured, 0 skipped"));
    // Eight commas at the end mean that the last eight fields, 41 to 48, are empty: the comparison
    // of depths with the truth. The row of column names is passed over by the status filter.
    for (const std::string& row : dataLines(recording / AccuracyRun::FRAMES_CSV))
        if (row.find(",measured,") != std::string::npos) EXPECT_THAT(row, testing::EndsWith(",,,,,,,,")) << row;
}

TEST_F(EvalCommand, RefusesOptionsOfTheBatchAlone)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--resume"}, "sorvel-eval: --resume does not apply to sorvel-eval (see --help)"},
        {{"--level"}, "sorvel-eval: --level does not apply to sorvel-eval"},
        {{"--shard", "0/2"}, "sorvel-eval: --shard does not apply"},
        {{"--num-disparities", "0"}, "sorvel-eval: "},
        {{"--frobnicate"}, "sorvel-eval: unknown option --frobnicate"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run(c.args);
        EXPECT_EQ(2, r.status) << c.says;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // Refusal has to come before any output. The recording is new and no case here may run
        // through, so a table left by one would also fail those after it.
        EXPECT_FALSE(fs::exists(recording / AccuracyRun::FRAMES_CSV));
    }
    // Uses eval because run() always names the root that exists.
    const CommandResult missing = eval({(root.path() / "nowhere").string(), "--scope", "all"});
    EXPECT_EQ(2, missing.status);
    EXPECT_THAT(missing.err, HasSubstr("does not exist"));
}

// The colour pair of a recording as the dataset ships it: cameras 02 and 03
// of P_rect_02 and P_rect_03, about 6 cm beside the grey pair. Its depth
// against the laser (projected through P_rect_02 into camera 02's frame)
// holds only when the baseline and the projection both take the cameras'
// translations; a grey recording has no colour frames to measure.
TEST(EvalColour, MeasuresTheColourPairThroughItsOwnProjection)
{
    // Sets up its own recording because the fixture does not offer the datasetRig option.
    TempDir root("eval_colour");
    sample::DatasetOptions options;
    options.root = root.str();
    options.frames = 1;
    options.datasetRig = true;
    options.categories = {{"road", 1}};
    std::string error;
    ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
    const fs::path recording = root.path() / "road" / sample::recordingNames(options).front().name;
    const std::vector<std::string> args = {root.str(), "--category", "road", "--recording",
                                           recording.filename().string(), "--auto-pose", "--colour"};
    const CommandResult r = eval(args);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // A colour run writes its frames table under another name and must leave the grey one alone.
    EXPECT_FALSE(fs::exists(recording / AccuracyRun::FRAMES_CSV));
    const std::vector<std::string> rows = dataLines(recording / "accuracy_frames_colour.csv");
    ASSERT_EQ(2u, rows.size());
    for (int k = 0; k < 1; ++k) {
        std::vector<std::string> fields;
        std::istringstream in(rows[k + 1]);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        // Column 17 is the highest one read below, so this guards the indexing without fixing the
        // full width of the table.
        ASSERT_GT(fields.size(), 17u) << rows[k + 1];
        EXPECT_EQ("measured", fields[2]);
        EXPECT_GT(std::stoi(fields[4]), 1000) << "compared pixels";
        EXPECT_LT(std::stod(fields[6]), 0.02) << "outliers";
        EXPECT_LT(std::stod(fields[8]), 0.03) << "relative depth error";
        for (int column : {16, 17}) EXPECT_LT(std::fabs(std::stod(fields[column])), 0.1) << column;
    }

    // Only the colour directories go. The second run uses the same arguments and must report that
    // it has no frames, with status 1 and not the 2 of a refused option.
    for (const char* camera : {"image_02", "image_03"}) fs::remove_all(recording / camera);
    const CommandResult none = eval(args);
    EXPECT_EQ(1, none.status);
    EXPECT_THAT(none.err, HasSubstr("no frames below " + recording.string() + " (frames are image_02/data/"));
}

}  // namespace
