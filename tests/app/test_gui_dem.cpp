// The dialog's DEM and labelling panel: computing, storing and reading back
// the map of a frame, and reading the labelling results of a frame.
#include "test_gui_support.h"

#include <opencv2/highgui.hpp>

#include <pcl/io/pcd_io.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "crf_map_fixture.h"
#include "gui_recordings.h"
#include "verbose_suite.h"

extern char** environ;

using namespace guitest;

namespace {

// A map file of the given size whose every value is `value`.
cv::Mat filledMap(int rows, int cols, float value) {
    cv::Mat map(rows, cols, CV_32FC(6));
    float* data = map.ptr<float>(0);
    for (size_t i = 0; i < map.total() * 6; ++i) data[i] = value;
    return map;
}

// The crop and normals a batch run stores for a frame, as "Algorithm 01"
// reads them: a flat patch of 25 points facing up.
void writeStoredCrop(const fs::path& recording, int frame) {
    pcl::PointCloud<pcl::PointXYZRGBNormal> patch;
    for (int i = 0; i < 25; ++i) {
        pcl::PointXYZRGBNormal p;
        p.x = 2.0f + i % 5;
        p.y = -2.0f + i / 5;
        p.z = 0.0f;
        p.r = p.g = p.b = 90;
        p.normal_x = p.normal_y = 0.0f;
        p.normal_z = 1.0f;
        patch.push_back(p);
    }
    pcl::PointCloud<pcl::PointXYZRGB> xyz;
    pcl::copyPointCloud(patch, xyz);
    const fs::path dir = recording / "pcdStereo";
    fs::create_directories(dir);
    char name[64];
    std::snprintf(name, sizeof name, "%010d_01.pcd", frame);
    ASSERT_EQ(pcl::io::savePCDFileBinary((dir / name).string(), xyz), 0);
    std::snprintf(name, sizeof name, "%010d_01_normals_r10.pcd", frame);
    ASSERT_EQ(pcl::io::savePCDFileBinary((dir / name).string(), patch), 0);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int measuredCells(const cv::Mat& map) {
    if (map.empty()) return 0;
    cv::Mat counts;
    cv::extractChannel(map, counts, Stereo::DEM_COUNT_CHANNEL);
    return cv::countNonZero(counts);
}

class DemPanelTest : public RoadRecordingSuite<320, 250> {
protected:
    std::string prefix(int frame) const {
        char name[128];
        std::snprintf(name, sizeof name, "road_%s_%010d_", s_recording.c_str(), frame);
        return name;
    }
};

TEST_F(DemPanelTest, ButtonsBeforeARecordingIsOpenSayOneLine) {
    SorvelForm form;
    SorvelFormProbe::dem(form) = filledMap(1, 1, 3.0f);
    struct Case {
        const char* slot;
        void (SorvelForm::*action)();
    };
    for (const Case& c : {Case{"computeDEM", &SorvelForm::computeDEM}, Case{"readDEM", &SorvelForm::readDEM},
                          Case{"readCRF", &SorvelForm::readCRF}}) {
        const std::string out = captured([&] { (form.*c.action)(); });
        EXPECT_EQ(out, std::string(c.slot) + ": open a recording and show a frame first\n");
        EXPECT_EQ(SorvelFormProbe::dem(form).rows, 1) << c.slot;
    }
}

TEST_F(DemPanelTest, SavedMapOfTheFrameIsReadBack) {
    auto form = openComputedForm(1);
    ui(*form).chkSaveDEM->setChecked(true);
    const std::string out = captured([&] { form->computeDEM(); });
    EXPECT_NE(out.find("*** DEM computation *** cloud = 80000 pts\n"), std::string::npos) << out;
    EXPECT_TRUE(windowShown("initialDEM"));
    const cv::Mat computed = SorvelFormProbe::dem(*form).clone();
    ASSERT_EQ(computed.rows, (250 - 225) / 8 + 1);
    ASSERT_EQ(computed.cols, 320 / 8 + 1);
    EXPECT_GT(measuredCells(computed), 0);

    const std::string name = dem.file("road_" + s_recording + "_0000000001.bin");
    ASSERT_TRUE(fs::exists(name)) << out;
    EXPECT_EQ(fs::file_size(name), 8u + computed.total() * 24u);

    SorvelFormProbe::dem(*form) = cv::Mat();
    const std::string readOut = captured([&] { form->readDEM(); });
    EXPECT_EQ(countLines(readOut, "readDEM: map of frame 1 read from " + name + " (4 x 41 cells)"), 1) << readOut;
    const cv::Mat back = SorvelFormProbe::dem(*form);
    ASSERT_EQ(back.size(), computed.size());
    EXPECT_EQ(std::memcmp(back.data, computed.data, computed.total() * 24), 0);
    EXPECT_TRUE(windowShown(name));
}

// "Compute", "Compute Algorithm 01" on a frame a batch run stored, a new
// pitch, then the DEM group's "Compute" with "Save": the analysis paints the
// stored crop apart, so the levelling and the map still work on the frame's
// own cloud, and the map saved is one with measured cells.
TEST_F(DemPanelTest, MapOfAFrameAnalysedByAlgorithm01IsBuiltFromTheFramesCloud) {
    writeStoredCrop(s_root->path() / "road" / s_recording, 1);
    auto form = std::make_unique<SorvelForm>();
    ui(*form).chkComputeStereo->setChecked(true);
    ui(*form).chkAlgCompute->setChecked(true);
    ui(*form).chkSaveDEM->setChecked(true);
    openRoadRecording(*form, *s_root, s_recording);
    const std::string analysed = captured([&] { ui(*form).spinFrame->setValue(1); });
    EXPECT_EQ(countLinesStartingWith(analysed, "[0](     green) X("), 1) << analysed;
    EXPECT_EQ(slotCloud(*form, 0)->size(), 320u * 250u);

    captured([&] { ui(*form).spinPitch->setValue(5.0); });
    EXPECT_EQ(slotCloud(*form, 0)->size(), 320u * 250u);
    const std::string out = captured([&] { form->computeDEM(); });
    EXPECT_EQ(out.find("No ground plane"), std::string::npos) << out;
    EXPECT_GT(measuredCells(SorvelFormProbe::dem(*form)), 0) << out;
    const std::string name = dem.file("road_" + s_recording + "_0000000001.bin");
    EXPECT_EQ(countLines(out, "computeDEM: map of frame 1 saved as " + name), 1) << out;
    EXPECT_TRUE(fs::exists(dem.file("road_" + s_recording + "_0000000001_band.pcd")));
    cv::Mat stored;
    ASSERT_EQ(Stereo::readDemFromBinFile(name, &stored), 0);
    EXPECT_GT(measuredCells(stored), 0);
}

// A levelled cloud that gives no map, or no measured cell, leaves the map
// stored for the frame and the dialog's map as they were, and says so.
TEST_F(DemPanelTest, EmptyOrFailedMapNeverReplacesTheStoredOne) {
    auto form = openForm(1);
    ui(*form).chkSaveDEM->setChecked(true);
    const std::string name = dem.file("road_" + s_recording + "_0000000001.bin");
    const cv::Mat before = filledMap(4, 41, 0.25f);
    ASSERT_EQ(Stereo::saveDemToBinFile(before, name), 0);
    const std::string storedBytes = fileBytes(name);
    SorvelFormProbe::dem(*form) = before.clone();

    Cloud offTheGround;  // high above the band the map looks at
    for (int i = 0; i < 40; ++i) {
        pcl::PointXYZRGB p;
        p.x = 5.0f + 0.1f * i;
        p.y = 0.0f;
        p.z = 30.0f;
        offTheGround.push_back(p);
    }
    struct Case {
        const char* what;
        Cloud levelled;
        const char* line;
    };
    const Case cases[] = {
        {"no levelled cloud", Cloud(),
         "computeDEM: frame 1 has no levelled cloud: tick \"Compute\" beside the frame controls and show the "
         "frame; no map built"},
        {"no ground in it", offTheGround,
         "computeDEM: no cell of the map of frame 1 holds a point (no ground found in the levelled cloud); nothing "
         "saved, the stored map is kept"},
    };
    for (const Case& c : cases) {
        putCloud(*form, 4, c.levelled);
        const std::string out = captured([&] { form->computeDEM(); });
        EXPECT_EQ(countLines(out, c.line), 1) << c.what << "\n" << out;
        EXPECT_EQ(countLinesStartingWith(out, "computeDEM: map of frame"), 0) << c.what;
        EXPECT_EQ(fileBytes(name), storedBytes) << c.what;
        EXPECT_EQ(cv::norm(SorvelFormProbe::dem(*form), before, cv::NORM_INF), 0.0) << c.what;
    }
}

// A stored map that is missing or not a map: one line with the reason, no
// window, and the dialog's map emptied.
TEST_F(DemPanelTest, MapThatCannotBeReadSaysWhyAndOpensNoWindow) {
    struct Case {
        const char* what;
        std::string bytes;  // the file's content; none when empty
        const char* why;
    };
    const Case cases[] = {
        {"missing", "", "No such file or directory"},
        {"shorter than its header", "abc", "shorter than the 8-byte header"},
        {"header promising more", std::string("\x02\0\0\0\x03\0\0\0", 8) + "0123", "a header of 2 x 3 cells promises more than its 12 bytes"},
    };
    const std::string name = dem.file("road_" + s_recording + "_0000000000.bin");
    for (const Case& c : cases) {
        fs::remove(name);
        if (!c.bytes.empty()) std::ofstream(name, std::ios::binary) << c.bytes;
        auto form = openForm(0);
        SorvelFormProbe::dem(*form) = filledMap(2, 2, 1.0f);
        const Printed printed = capturedBoth([&] { form->readDEM(); });
        EXPECT_EQ(printed.out, "") << c.what;
        EXPECT_EQ(printed.err, "readDEM: no map of frame 0 can be read from " + name + ": " + c.why +
                                   " (\"Compute\" with \"Save\" ticked stores one); nothing shown\n")
            << c.what;
        EXPECT_TRUE(SorvelFormProbe::dem(*form).empty()) << c.what;
        EXPECT_FALSE(windowShown(name)) << c.what;
    }
}

TEST_F(DemPanelTest, MapThatCannotBeStoredIsStillKept) {
    setenv("SORVEL_DEM_DIR", dem.file("missing").c_str(), 1);
    auto form = openComputedForm(0);
    ui(*form).chkSaveDEM->setChecked(true);
    const std::string out = captured([&] { form->computeDEM(); });
    EXPECT_NE(out.find("Error writing file: " + dem.file("missing") + "/road_"), std::string::npos) << out;
    EXPECT_EQ(countLinesStartingWith(out, "computeDEM: map of frame"), 0) << out;
    EXPECT_FALSE(SorvelFormProbe::dem(*form).empty());
    EXPECT_FALSE(fs::exists(dem.file("missing")));
}

// Which files of the labelling directory belong to the frame: the name holds
// the frame's prefix in any letter case; the log and other frames do not.
TEST_F(DemPanelTest, EveryResultOfTheFrameOpensItsOwnWindow) {
    struct Entry {
        std::string name;
        bool selected;
    };
    std::string upper = prefix(1) + "p001_l002_t03.bin";
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    char log[128], frame17[128], frame10[128];
    std::snprintf(log, sizeof log, "road_%s_%010d.log", s_recording.c_str(), 1);
    std::snprintf(frame17, sizeof frame17, "road_%s_%010d_p010_l005_t03.bin", s_recording.c_str(), 17);
    std::snprintf(frame10, sizeof frame10, "road_%s_%010d_p010_l005_t03.bin", s_recording.c_str(), 10);
    const std::vector<Entry> entries = {
        {prefix(1) + "p010_l005_t03.bin", true},
        {upper, true},
        {"copy_of_" + prefix(1) + "p010.bin", true},  // the prefix may stand anywhere
        {log, false},
        {frame17, false},
        {frame10, false},
        {"city_" + s_recording + "_0000000001_p010_l005_t03.bin", false},
    };
    for (size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(Stereo::saveDemToBinFile(filledMap(2, 3, static_cast<float>(10 * i)), crf.file(entries[i].name)), 0);
    fs::create_directories(crf.file(prefix(1) + "dir"));

    auto form = openForm(1);
    const std::string out = captured([&] { form->readCRF(); });
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(countLines(out, "readCRF: 3 labelling results of frame 1 read from " + crf.str()), 1) << out;
    for (const Entry& e : entries) {
        EXPECT_EQ(windowShown(e.name), e.selected) << e.name;
        EXPECT_EQ(countLines(out, "readCRF: " + e.name + " read (2 x 3 cells)"), e.selected ? 1 : 0) << out;
    }
    // The dialog's map is the last selected file read.
    const float last = SorvelFormProbe::dem(*form).at<cv::Vec6f>(0, 0)[0];
    bool lastIsSelected = false;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].selected && last == static_cast<float>(10 * i)) lastIsSelected = true;
    EXPECT_TRUE(lastIsSelected);
}

// On a frame computed and levelled, a labelling result is drawn where its
// cells' ground positions at their decided heights project, not at the image
// positions of the heights it was given.
TEST_F(DemPanelTest, ResultIsDrawnAtItsDecidedHeights) {
    auto form = std::make_unique<SorvelForm>();
    ui(*form).chkComputeStereo->setChecked(true);
    ui(*form).chkAngles->setChecked(false);
    openRoadRecording(*form, *s_root, s_recording);
    captured([&] { form->computeDEM(); });
    const cv::Mat input = SorvelFormProbe::dem(*form).clone();
    ASSERT_FALSE(input.empty());

    // The "decided" heights: every cell raised by 20 cm.
    cv::Mat decided = input.clone();
    for (int r = 0; r < decided.rows; ++r)
        for (int c = 0; c < decided.cols; ++c) decided.at<cv::Vec6f>(r, c)[4] += 0.2f;
    ASSERT_EQ(Stereo::saveDemToBinFile(decided, crf.file(prefix(0) + "p020_l020_t30.bin")), 0);

    captured([&] { form->readCRF(); });
    const cv::Mat shown = SorvelFormProbe::dem(*form);
    ASSERT_EQ(shown.size(), input.size());
    const t_CameraOstrel& camera = SorvelFormProbe::stereo(*form).getCamOstrel();
    int moved = 0;
    for (int r = 0; r < shown.rows; ++r)
        for (int c = 0; c < shown.cols; ++c) {
            const cv::Vec6f cell = shown.at<cv::Vec6f>(r, c);
            int u = 0, v = 0;  // the levelled cloud's (x, y, z) in the model's axes
            World2Img(&camera, -cell[3], -cell[4], cell[2], &u, &v);
            EXPECT_EQ(cell[0], u) << r << ", " << c;
            EXPECT_EQ(cell[1], v) << r << ", " << c;
            EXPECT_FLOAT_EQ(cell[4], decided.at<cv::Vec6f>(r, c)[4]);
            const cv::Vec6f before = input.at<cv::Vec6f>(r, c);
            moved += cell[0] != before[0] || cell[1] != before[1];
        }
    EXPECT_GT(moved, shown.rows * shown.cols / 2) << "the raised map is drawn where the input was";
}

TEST_F(DemPanelTest, NoLabellingDirectoryKeepsTheMap) {
    struct Case {
        std::string dir;
        std::string line;
    };
    const Case cases[] = {
        {crf.file("absent"),
         "readCRF: the labelling directory " + crf.file("absent") + " is not there (SORVEL_CRF_DIR names it); nothing "
         "read"},
        {crf.str(), "readCRF: no labelling result of frame 0 in " + crf.str() +
                        " (sorvel-label or the CRF group's \"Compute\" writes them); nothing read"},
    };
    for (const Case& c : cases) {
        setenv("SORVEL_CRF_DIR", c.dir.c_str(), 1);
        auto form = openForm(0);
        SorvelFormProbe::dem(*form) = filledMap(2, 2, 4.0f);
        EXPECT_EQ(countLines(captured([&] { form->readCRF(); }), c.line), 1) << c.dir;
        EXPECT_EQ(SorvelFormProbe::dem(*form).rows, 2);
    }
}

// A result that is not a map is named with its reason and opens no window;
// the others of the frame are still read and shown.
TEST_F(DemPanelTest, ResultThatCannotBeReadIsNamedAndNotShown) {
    const std::string good = prefix(1) + "p010_l005_t03.bin";
    const std::string broken = prefix(1) + "p020_l020_t30.bin";
    ASSERT_EQ(Stereo::saveDemToBinFile(filledMap(3, 5, 7.0f), crf.file(good)), 0);
    std::ofstream(crf.file(broken), std::ios::binary) << "abc";

    auto form = openForm(1);
    const Printed printed = capturedBoth([&] { form->readCRF(); });
    EXPECT_EQ(printed.err, "readCRF: " + crf.file(broken) + " cannot be read: shorter than the 8-byte header; not "
                           "shown\n");
    EXPECT_EQ(countLines(printed.out, "readCRF: " + good + " read (3 x 5 cells)"), 1) << printed.out;
    EXPECT_EQ(countLines(printed.out, "readCRF: 1 of 2 labelling results of frame 1 read from " + crf.str()), 1)
        << printed.out;
    EXPECT_TRUE(windowShown(good));
    EXPECT_FALSE(windowShown(broken));
    EXPECT_EQ(SorvelFormProbe::dem(*form).rows, 3);
}

#ifdef SORVEL_LABEL_PROGRAM
// Runs the labelling command with the test's map and labelling directories;
// its exit status, or -1 when it did not run to an end.
int runLabelCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(SORVEL_LABEL_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What the labelling command writes for a frame, the dialog's "Read" of the
// labelling panel opens: the map of frame 1 is labelled from the dialog's map
// directory, and the result comes back into the dialog, the noise of the
// ground flattened and its step kept.
TEST_F(DemPanelTest, LabellingResultOfTheFrameIsReadIntoTheDialog) {
    const cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 5);
    ASSERT_EQ(Stereo::saveDemToBinFile(map, dem.file("road_" + s_recording + "_0000000001.bin")), 0);
    ASSERT_EQ(runLabelCommand({"--category", "road", "--recording", s_recording, "--frame", "1"}), 0);
    const std::string result = prefix(1) + "p020_l020_t30.bin";
    ASSERT_TRUE(fs::exists(crf.file(result)));

    auto form = openForm(1);
    const std::string out = captured([&] { form->readCRF(); });
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_TRUE(windowShown(result));
    const cv::Mat shown = SorvelFormProbe::dem(*form);
    ASSERT_EQ(shown.size(), map.size());
    std::set<float> left, right;  // decided heights; the outer two rings of cells are not decided
    for (int r = 0; r < shown.rows; ++r)
        for (int c = 0; c < shown.cols; ++c) {
            const float* cell = shown.ptr<float>(r, c);
            EXPECT_EQ(cell[0], map.ptr<float>(r, c)[0]);
            EXPECT_EQ(cell[1], map.ptr<float>(r, c)[1]);
            if (r >= 2 && r < shown.rows - 2 && c >= 2 && c < shown.cols - 2) (c < 20 ? left : right).insert(cell[4]);
        }
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_NEAR(*left.begin(), 0.0f, 0.011f);
    EXPECT_NEAR(*right.begin(), 0.2f, 0.011f);
}
#endif

}  // namespace
