// The dialog's "Accuracy": the frame shown measured against its laser scan
// and truth file, the laser's points over the camera view and beside the
// frame's cloud, and what it says when it cannot measure.
#include "test_gui_support.h"

#include <QPushButton>

#include <cstdlib>

#include "gui_recordings.h"

using namespace guitest;

namespace {

const int SLOT_FRAME = 0;
const int SLOT_LASER = 14;

// Frames taller than 225 rows: the elevation map's grid starts there.
class AccuracyTest : public RoadRecordingSuite<621, 300> {
protected:
    QPushButton* accuracyButton(SorvelForm& form) { return form.findChild<QPushButton*>("btnAccuracy"); }

    // The dialog at frame 1 with its cloud computed and levelled.
    std::unique_ptr<SorvelForm> computedForm() { return openComputedForm(1); }

    fs::path scan(int frame) const {
        char name[32];
        std::snprintf(name, sizeof name, "%010d.bin", frame);
        return s_root->path() / "road" / s_recording / "velodyne_points" / "data" / name;
    }
};

TEST_F(AccuracyTest, MeasuresTheFrameShownAgainstItsLaserScanAndTruth) {
    auto form = computedForm();
    QPushButton* accuracy = accuracyButton(*form);
    ASSERT_NE(accuracy, nullptr);
    EXPECT_EQ(accuracy->text(), "Accuracy");
    const int items = SorvelFormProbe::scene(*form).items().size();

    const std::string out = captured([&] { accuracy->click(); });
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy: frame 1: depth at "), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy:    0-10 m: "), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy: ground of the levelling: pitch "), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy: ground of the laser: pitch 4.7"), 1) << out;
    EXPECT_EQ(countLines(out, "Accuracy: ground of the truth: pitch 4.700 deg, roll 0.000 deg, height 1.650 m"), 1)
        << out;
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy: elevation map against the laser's: "), 1) << out;
    // The laser's points over the camera view, and beside the frame's cloud.
    EXPECT_EQ(SorvelFormProbe::scene(*form).items().size(), items + 1);
    PclPointCloud& store = SorvelFormProbe::cloud(*form);
    EXPECT_GT(store.getPointCount(SLOT_LASER), store.getPointCount(SLOT_FRAME) + 10000);
}

// The DEM group's map is built from the frame's levelled cloud; the frame's
// own cloud must come out of it as it went in, or the accuracy's map (made
// from that cloud) finds no cells.
TEST_F(AccuracyTest, MeasuresTheMapAfterTheDemGroupsMap) {
    const std::string prefix = "Accuracy: elevation map against the laser's: ";
    int cells[2] = {-1, -1};
    for (int demFirst = 0; demFirst < 2; ++demFirst) {
        auto form = computedForm();
        if (demFirst) captured([&] { form->computeDEM(); });
        const std::string out = captured([&] { accuracyButton(*form)->click(); });
        const size_t at = out.find(prefix);
        ASSERT_NE(at, std::string::npos) << out;
        cells[demFirst] = std::atoi(out.c_str() + at + prefix.size());
        cv::destroyAllWindows();
    }
    EXPECT_GT(cells[0], 100);
    EXPECT_EQ(cells[0], cells[1]);
}

TEST_F(AccuracyTest, SaysWhyWhenItCannotMeasure) {
    // No cloud: nothing to measure yet. (One dialog at a time: two viewers
    // rendering at once upset the software renderer's font cache.)
    // A copy of the recording under another date has no calibration.
    const std::string uncalibrated = "2031_01_01_drive_0009_sync";
    const fs::path copy = s_root->path() / "road" / uncalibrated;
    if (!fs::exists(copy)) fs::copy(s_root->path() / "road" / s_recording, copy, fs::copy_options::recursive);
    struct Case {
        const char* recording;
        bool compute;
        std::string line;
    };
    const Case cases[] = {
        {s_recording.c_str(), false,
         "computeAccuracy: the frame has no cloud yet: tick \"Compute\" beside the frame controls and show the frame"},
        {uncalibrated.c_str(), true,
         "computeAccuracy: the frame has no cloud yet: recording " + uncalibrated +
             " has no usable calibration, so no cloud is built for its frames"},
    };
    std::string out;
    for (const Case& c : cases) {
        SorvelForm plain;
        ui(plain).chkComputeStereo->setChecked(c.compute);
        testing::internal::CaptureStderr();  // the missing calibration's reason
        openRoadRecording(plain, *s_root, c.recording);
        testing::internal::GetCapturedStderr();
        out = captured([&] { accuracyButton(plain)->click(); });
        EXPECT_EQ(countLines(out, c.line), 1) << out;
    }

    // No scan for the frame: its file and the reason, on standard error.
    auto form = computedForm();
    const fs::path moved = scan(1).string() + ".away";
    fs::rename(scan(1), moved);
    const int items = SorvelFormProbe::scene(*form).items().size();
    testing::internal::CaptureStderr();
    out = captured([&] { accuracyButton(*form)->click(); });
    const std::string err = testing::internal::GetCapturedStderr();
    fs::rename(moved, scan(1));
    EXPECT_NE(err.find("computeAccuracy: frame 1: " + scan(1).string() +
                       ": No such file or directory; nothing measured\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(countLinesStartingWith(out, "Accuracy:"), 0) << out;
    EXPECT_EQ(SorvelFormProbe::scene(*form).items().size(), items);
}

}  // namespace
