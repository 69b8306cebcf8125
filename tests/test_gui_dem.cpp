// The dialog's DEM and labelling panel: computing, storing and reading back
// the map of a frame, and reading the labelling results of a frame.
#include "test_gui_support.h"

#include <opencv2/highgui.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <set>

#include "crf_map_fixture.h"
#include "gui_recordings.h"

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
    auto form = openForm(1);
    ui(*form).chkSaveDEM->setChecked(true);
    const std::string out = captured([&] { form->computeDEM(); });
    EXPECT_NE(out.find("*** DEM computation *** cloud = 0 pts\n"), std::string::npos) << out;
    EXPECT_TRUE(windowShown("initialDEM"));
    const cv::Mat computed = SorvelFormProbe::dem(*form).clone();
    ASSERT_EQ(computed.rows, (250 - 225) / 8 + 1);
    ASSERT_EQ(computed.cols, 320 / 8 + 1);
    std::vector<cv::Mat> channels;
    cv::split(computed, channels);
    EXPECT_EQ(cv::countNonZero(channels[4]), 0) << "an empty levelled cloud has no heights";

    const std::string name = dem.file("road_" + s_recording + "_0000000001.bin");
    ASSERT_TRUE(fs::exists(name)) << out;
    EXPECT_EQ(fs::file_size(name), 8u + computed.total() * 24u);

    SorvelFormProbe::dem(*form) = cv::Mat();
    captured([&] { form->readDEM(); });
    const cv::Mat back = SorvelFormProbe::dem(*form);
    ASSERT_EQ(back.size(), computed.size());
    EXPECT_EQ(std::memcmp(back.data, computed.data, computed.total() * 24), 0);
    EXPECT_TRUE(windowShown(name));
}

TEST_F(DemPanelTest, MissingMapEmptiesTheDialogsMap) {
    auto form = openForm(0);
    SorvelFormProbe::dem(*form) = filledMap(2, 2, 1.0f);
    const std::string name = dem.file("road_" + s_recording + "_0000000000.bin");
    const std::string out = captured([&] { form->readDEM(); });
    EXPECT_EQ(out, "Error reading file: " + name + "\n");
    EXPECT_TRUE(SorvelFormProbe::dem(*form).empty());
}

TEST_F(DemPanelTest, MapThatCannotBeStoredIsStillKept) {
    setenv("SORVEL_DEM_DIR", dem.file("missing").c_str(), 1);
    auto form = openForm(0);
    ui(*form).chkSaveDEM->setChecked(true);
    const std::string out = captured([&] { form->computeDEM(); });
    EXPECT_NE(out.find("Error writing file: " + dem.file("missing") + "/road_"), std::string::npos) << out;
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
    for (const Entry& e : entries) EXPECT_EQ(windowShown(e.name), e.selected) << e.name;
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
    setenv("SORVEL_CRF_DIR", crf.file("absent").c_str(), 1);
    auto form = openForm(0);
    SorvelFormProbe::dem(*form) = filledMap(2, 2, 4.0f);
    EXPECT_EQ(captured([&] { form->readCRF(); }).find("Error"), std::string::npos);
    EXPECT_EQ(SorvelFormProbe::dem(*form).rows, 2);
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
