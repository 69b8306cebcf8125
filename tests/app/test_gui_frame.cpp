// The dialog's per-frame actions on generated recordings: disparity and cloud
// of a frame, manual and automatic levelling, the main plane, "Algorithm 01",
// and what happens when a frame's cloud or stored files cannot be had.
// These tests use the program's fixed files /tmp/%010d.pcd and /tmp/img25.png,
// so they all live in this one executable.
#include "test_gui_support.h"

#include <Eigen/Geometry>
#include <QPushButton>
#include <gmock/gmock.h>

#include <opencv2/highgui.hpp>

#include <pcl/io/pcd_io.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>

#include "util/BackgroundWriter.h"
#include "gui_recordings.h"
#include "verbose_suite.h"

using namespace guitest;

namespace {

// One cloud point stands for one pixel, so the tests expect 400 * 120 = 48000 points per frame.
// The preset test also builds its reference rig from these two numbers, so the recordings and that
// rig must share them.
const int WIDTH = 400;
const int HEIGHT = 120;

// Three numbers in degrees as the dialog prints them. For "MainPlane" the third is the lean from
// level, for "Rotated" it is the turn about Z.
struct Angles {
    double x, y, z;
};

// The three numbers of a line "<prefix>: X(a) Y(b) Z(c)", if printed exactly once.
bool parseAngles(const std::string& out, const std::string& prefix, Angles* angles) {
    // Matches a whole line such as "Rotated: X(4.700) Y(0.012) Z(0.000)". Exactly three decimals
    // are required, so a printed "nan" fails the parse. The prefix goes in unescaped and must hold
    // no regex metacharacters.
    const std::regex pattern("^" + prefix + R"(: X\((-?[0-9]+\.[0-9]{3})\) Y\((-?[0-9]+\.[0-9]{3})\) (?:Z|lean)\((-?[0-9]+\.[0-9]{3})\)$)");
    int found = 0;
    for (const std::string& line : splitLines(out)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern)) {
            // Filled on every match, so after a false return the struct may hold the numbers of a
            // repeated line. Read it only when the function returned true.
            angles->x = std::stod(m[1]);
            angles->y = std::stod(m[2]);
            angles->z = std::stod(m[3]);
            ++found;
        }
    }
    // A missing line and a line printed twice both count as failure, which makes the callers'
    // assertions also check that the step ran once.
    return found == 1;
}

// Frames 0 to 10. The tests below step as far as frame 10, so a smaller number would leave them
// without a frame to select.
const int FRAMES = 11;

// The number is padded with zeros to ten digits, so frame 9 gives "/tmp/0000000009.pcd". It must
// stay equal to the name the program builds, or the tests would watch the wrong file.
std::string pcdOfFrame(int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/%010d.pcd", frame);
    return name;
}

// Leaves the program's per-frame file as it found it.
class TmpFrameFile {
public:
    // Clears the path before the test, so a file found there later was written by the test itself.
    // remove_all also takes away a directory, which one test puts in the file's place.
    explicit TmpFrameFile(int frame) : m_path(pcdOfFrame(frame)) { std::filesystem::remove_all(m_path); }
    ~TmpFrameFile() {
        // The overload with an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Recordings are generated once per suite and shared by its tests, while each test opens its own
// dialog. A test that changes files of a recording must therefore put them back or use frames that
// the others do not rely on.
class FrameTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt needs its application object before the first widget is created, so this comes ahead
        // of any dialog.
        application();
        s_root = new TempDir;
        // Frames 8 to 10 are the ones whose files under /tmp these tests use:
        // numbers that other suites, working on the generator's first eight
        // frames, leave alone. They repeat the rendered frames.
        s_recordings = writeRoadRecordings(*s_root, 2, 4, FRAMES, WIDTH, HEIGHT);
    }
    // AlgorithmTest inherits this pair and runs it again for its own suite. It works on newly
    // generated recordings, and the files it stores do not reach the tests of this suite.
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
        s_recordings.clear();
    }

    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }

    // at() throws on an index beyond the recordings written, so a wrong index fails the test
    // instead of reading past the vector.
    fs::path recordingDir(int index) const { return s_root->path() / "road" / s_recordings.at(index); }

    // A dialog with the given recording open at frame 0 (nothing computed yet).
    std::unique_ptr<SorvelForm> openForm(int recording = 0) {
        auto form = std::make_unique<SorvelForm>();
        openRoadRecording(*form, *s_root, s_recordings.at(recording));
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(ui(*form).spinFrame->isEnabled());
        return form;
    }

    // Selects the recording of that name in the list; what the dialog printed.
    static Printed printedOnSelecting(SorvelForm& form, const std::string& name) {
        // Both streams are kept because the dialog reports a recording without calibration on the
        // error stream and the rest on the standard one.
        return capturedBoth([&] { selectRecording(form, name); });
    }

    // A copy of a recording under another name (and so another date's calibration).
    fs::path copyRecording(int index, const std::string& name) const {
        // Only the recording's directory is copied. The calibration lives in a sibling directory
        // named after the date, so the copy has none until the test writes one. The caller removes
        // the copy; copying onto files that already exist would throw.
        const fs::path copy = s_root->path() / "road" / name;
        fs::copy(recordingDir(index), copy, fs::copy_options::recursive);
        return copy;
    }

    // Null except between set-up and tear-down of a suite, which own it. It is a raw pointer so
    // that the directory's lifetime ends in the tear-down and not at program exit.
    static TempDir* s_root;
    static std::vector<std::string> s_recordings;
};

TempDir* FrameTest::s_root = nullptr;
std::vector<std::string> FrameTest::s_recordings;

TEST_F(FrameTest, FrameChangeWithoutComputingOnlyShowsTheFrame) {
    auto form = openForm();
    // A marker of five points that no frame could produce: if the frame change rebuilt slot 0, the
    // comparison below would fail.
    const Cloud marker = markerCloud(5, 1.0f, 77);
    putCloud(*form, 0, marker);
    ui(*form).spinAlgRanges->setValue(3);

    const std::string out = captured([&] { ui(*form).spinFrame->setValue(2); });
    // The whole output is compared, so one extra line from a step that should not have run fails
    // the test.
    EXPECT_EQ(splitLines(out), std::vector<std::string>({"loadDispImage"}));
    EXPECT_EQ(ui(*form).sliderFrame->value(), 2);
    EXPECT_TRUE(sameCloud(*slotCloud(*form, 0), marker));

    // "Algorithm 01" is off: the six thresholds are only coloured.
    QDoubleSpinBox* thresholds[] = {ui(*form).spinAlgPlane_1, ui(*form).spinAlgPlane_2, ui(*form).spinAlgPlane_3,
                                    ui(*form).spinAlgPlane_4, ui(*form).spinAlgPlane_5, ui(*form).spinAlgPlane_6};
    const QColor colours[] = {QColor(0, 255, 0),   QColor(255, 255, 0), QColor(255, 0, 0),
                              QColor(0, 255, 255), QColor(138, 43, 226), QColor(160, 82, 45)};
    for (int i = 0; i < 6; ++i) {
        // A widget paints with the group that fits its state. Checking all three groups makes sure
        // that the colour also shows when the box is disabled or its window is not the active one.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(thresholds[i]->palette().color(group, QPalette::Base), colours[i]) << "threshold " << i + 1;
    }
}

TEST_F(FrameTest, ComputeWithManualPoseLevelsTheSavedCloud) {
    // Declared before the dialog and so destroyed after it: the file is removed only once the
    // dialog is gone.
    TmpFrameFile file(9);
    auto form = openForm();
    ui(*form).chkComputeStereo->setChecked(true);
    ui(*form).chkSaveStPcd->setChecked(true);

    // The form opens at frame 0, so this is a real change of value. A Qt spin box emits no change
    // signal when set to the value it already has, and the frame chain would not start.
    const std::string out = captured([&] { ui(*form).spinFrame->setValue(9); });
    // 48000, pixels without a match included: they keep a place in the cloud as NaN points.
    const int points = WIDTH * HEIGHT;
    EXPECT_EQ(countLines(out, "Frame leido (9)"), 1) << out;
    EXPECT_EQ(countLines(out, "cloud read. " + std::to_string(points) + " points"), 1) << out;
    // The file is written in the background; once it is complete it holds the frame's cloud.
    BackgroundWriter::waitUntilWritten(file.path());
    Cloud written;
    ASSERT_EQ(pcl::io::loadPCDFile(file.path(), written), 0);
    EXPECT_TRUE(sameCloud(written, *slotCloud(*form, 0)));

    const Cloud::Ptr frame = slotCloud(*form, 0);
    const Cloud::Ptr levelled = slotCloud(*form, 4);
    ASSERT_EQ(frame->size(), static_cast<size_t>(points));
    ASSERT_EQ(levelled->size(), frame->size());
    // Slot 4 is slot 0 turned by the pitch of 4.7 degrees and raised by 1.65.
    const double pitch = 4.7 * M_PI / 180.0;
    // With this turn a point at (10, 0, 0) goes to x = 10 cos 4.7 = 9.966 and z = -10 sin 4.7 +
    // 1.65 = 0.831. Points ahead of a camera that looks down are thereby lowered in proportion to
    // their distance.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Takes 49 of the 48000 points. As 997 is no multiple of the row length of 400, the samples
    // fall in different columns.
    for (size_t i = 0; i < frame->size(); i += 997) {
        const pcl::PointXYZRGB& p = (*frame)[i];
        // NaN points compare equal to nothing, and far points lose the precision that the
        // tolerance asks for: near 16384 neighbouring floats are already about 0.002 apart.
        if (!std::isfinite(p.x) || std::fabs(p.x) > 1000) continue;
        const Eigen::Vector3d expected = turn * Eigen::Vector3d(p.x, p.y, p.z) + Eigen::Vector3d(0, 0, 1.65);
        const pcl::PointXYZRGB& q = (*levelled)[i];
        EXPECT_NEAR(q.x, expected.x(), 1e-3) << i;
        EXPECT_NEAR(q.y, expected.y(), 1e-3) << i;
        EXPECT_NEAR(q.z, expected.z(), 1e-3) << i;
        EXPECT_EQ(q.rgba, p.rgba);
    }

    // The levelled road is flat: its plane leans by less than a degree.
    const std::string planeOut = captured([&] { ui(*form).btnPlane->click(); });
    Angles plane{};
    ASSERT_TRUE(parseAngles(planeOut, "MainPlane", &plane)) << planeOut;
    EXPECT_LT(std::fabs(plane.x), 1.0);
    EXPECT_LT(std::fabs(plane.y), 1.0);
    EXPECT_LT(plane.z, 1.0);  // its lean from level

    // A manual offset moves the levelled cloud and re-shows it.
    const std::string moveOut = captured([&] { ui(*form).spinX->setValue(1.0); });
    EXPECT_EQ(countLinesStartingWith(moveOut, "showPointCloud."), 1) << moveOut;
    // The comparison needs the earlier pointer to still hold the coordinates from before the
    // offset. If both named one cloud, the difference in x would be 0 and the check would fail.
    const Cloud::Ptr moved = slotCloud(*form, 4);
    ASSERT_EQ(moved->size(), levelled->size());
    for (size_t i = 0; i < moved->size(); i += 1999) {
        if (!std::isfinite((*levelled)[i].x)) continue;
        EXPECT_NEAR((*moved)[i].x, (*levelled)[i].x + 1.0f, 1e-3);
        EXPECT_NEAR((*moved)[i].z, (*levelled)[i].z, 1e-4);
    }
}

// "Colour pair" beside the camera view opens the recording again with
// cameras 02/03: the frame's cloud carries the left colour image's colours,
// and once unticked the grey pair's grey again.
TEST_F(FrameTest, ColourPairGivesTheCloudTheLeftColourImagesColours) {
    auto form = openForm();
    ui(*form).chkComputeStereo->setChecked(true);
    // imread yields blue, green, red in that order, which is why c[0] is compared with b and c[2]
    // with r below.
    const cv::Mat left = cv::imread((recordingDir(0) / "image_02" / "data" / frameName(0)).string());
    ASSERT_FALSE(left.empty());
    for (const bool colour : {true, false}) {
        // click() toggles the box and emits clicked as well as toggled, as a user's click does.
        // The first pass ticks it and the second unticks it.
        captured([&] { ui(*form).chkColourPair->click(); });
        ASSERT_EQ(colour, ui(*form).chkColourPair->isChecked());
        const Cloud::Ptr cloud = slotCloud(*form, 0);
        ASSERT_EQ(cloud->size(), left.total());
        size_t differing = 0, coloured = 0;
        for (int v = 0; v < left.rows; ++v)
            for (int u = 0; u < left.cols; ++u) {
                // Points lie row by row like the pixels: row 2, column 5 is point 2 * 400 + 5 =
                // 805.
                const pcl::PointXYZRGB& p = (*cloud)[static_cast<size_t>(v) * left.cols + u];
                const cv::Vec3b c = left.at<cv::Vec3b>(v, u);
                differing += p.b != c[0] || p.g != c[1] || p.r != c[2];
                coloured += p.r != p.g || p.g != p.b;
            }
        if (colour) {
            EXPECT_EQ(0u, differing);
            // More than half the points must have real colour. If the left image were itself grey,
            // the equality above could not tell the colour pair from the grey one.
            EXPECT_GT(coloured, left.total() / 2);
        } else {
            EXPECT_EQ(0u, coloured);
        }
    }
}

TEST_F(FrameTest, AutomaticLevellingPrintsTheRotationAndNeedsNoFile) {
    // Also removes a file left by an earlier run, without which the check that no file was written
    // would mean nothing.
    TmpFrameFile file(10);
    auto form = openForm();
    ui(*form).chkComputeStereo->setChecked(true);
    // Unticking the box switches from the pose typed in to the pose found from the cloud. It has
    // to happen before the frame change that levels the frame.
    ui(*form).chkAngles->setChecked(false);

    const std::string out = captured([&] { ui(*form).spinFrame->setValue(10); });
    Angles rotated{};
    ASSERT_TRUE(parseAngles(out, "Rotated", &rotated)) << out;
    EXPECT_NEAR(std::fabs(rotated.x), 4.7, 0.7);  // the rig looks down by 4.7 degrees
    EXPECT_LT(std::fabs(rotated.y), 1.0);
    // A plane fixes pitch and roll but says nothing of a turn about the vertical, so the printed Z
    // must be exactly zero.
    EXPECT_EQ(rotated.z, 0.0);
    // The pose boxes show the pose found, and take none until "Manual " is
    // ticked again.
    EXPECT_FALSE(ui(*form).spinPitch->isEnabled());
    EXPECT_FALSE(ui(*form).spinZ->isEnabled());
    // 0.006 leaves room for a box that rounds to two decimals (up to 0.005 off) and a printed
    // number rounded to three (up to 0.0005 off).
    EXPECT_NEAR(ui(*form).spinPitch->value(), rotated.x, 0.006);
    EXPECT_NEAR(ui(*form).spinRoll->value(), rotated.y, 0.006);
    EXPECT_DOUBLE_EQ(ui(*form).spinZ->value(), 1.65);
    captured([&] { ui(*form).chkAngles->setChecked(true); });
    EXPECT_TRUE(ui(*form).spinPitch->isEnabled());
    EXPECT_FALSE(fs::exists(file.path())) << "no file is written without \"Save PCD\"";
    // All 48000 points are there although no file exists, so the cloud did not pass through the
    // disk.
    EXPECT_EQ(slotCloud(*form, 0)->size(), static_cast<size_t>(WIDTH * HEIGHT));

    const std::string planeOut = captured([&] { ui(*form).btnPlane->click(); });
    Angles plane{};
    ASSERT_TRUE(parseAngles(planeOut, "MainPlane", &plane)) << planeOut;
    EXPECT_LT(std::fabs(plane.x), 1.0);
    EXPECT_LT(std::fabs(plane.y), 1.0);
}

// "Dataset preset" fills the matcher's controls for the rig of the recording
// open (semi-global, from the far field to about 3 m); with no recording
// selected it says so and leaves them alone.
TEST_F(FrameTest, DatasetPresetFillsTheMatcherForTheRigOfTheRecordingOpen) {
    SorvelForm empty;
    const int disparities = ui(empty).spinDisp->value();
    // The button is looked up by its object name. Renaming it in the dialog breaks this line only
    // at run time, when the lookup returns null.
    EXPECT_THAT(captured([&] { empty.findChild<QPushButton*>("btnDatasetPreset")->click(); }),
                testing::HasSubstr("Dataset preset: no recording is selected"));
    EXPECT_EQ(ui(empty).spinDisp->value(), disparities);

    auto form = openForm();
    Ui::SorvelForm& w = ui(*form);
    // Unticked first, so that finding it ticked afterwards proves that the preset set it.
    w.chkSGM->setChecked(false);
    const sample::Rig rig = sample::makeRig(WIDTH, HEIGHT, 4.7, 0.0);
    const std::string out = captured([&] { form->findChild<QPushButton*>("btnDatasetPreset")->click(); });
    EXPECT_THAT(out, testing::HasSubstr(formatted("dataset preset for a rig of %.1f px and %.3f m", rig.focal, rig.baseline)));
    EXPECT_TRUE(w.chkSGM->isChecked());
    EXPECT_EQ(w.spinMinDisp->value(), 0);
    // The box counts in steps of 16 disparities, and a point at depth d has a disparity of focal *
    // baseline / d. Rounding to the nearest step is off by at most 8: a limit of 100 pixels would
    // give 6 steps, 96 pixels, 4 off.
    EXPECT_LE(std::abs(16 * w.spinDisp->value() - rig.focal * rig.baseline / 3.0), 8.0);
    // A 5-pixel window with penalties of 8 and 32 times its area.
    EXPECT_EQ(w.spinSAD->value(), 5);
    EXPECT_EQ(w.spinSGMp1->value(), 8 * 25);
    EXPECT_EQ(w.spinSGMp2->value(), 32 * 25);
}

TEST_F(FrameTest, OnlyTheSemiGlobalMatcherReadsTheDisparitySpinBoxes) {
    auto form = openForm();
    Ui::SorvelForm& w = ui(*form);
    w.chkComputeStereo->setChecked(true);
    // Goes by way of frame 2 so that setting frame 1 is always a change. Setting 1 while it is
    // already shown would emit no signal, and the old cloud would be compared with itself.
    auto cloudOfFrame1 = [&] {
        w.spinFrame->setValue(2);
        captured([&] { w.spinFrame->setValue(1); });
        return slotCloud(*form, 0);
    };
    // Changes several settings at once; 3 in the first box stands for 48 disparities. The block
    // matcher must give the same cloud before and after.
    auto changeDisparitySettings = [&] {
        w.spinDisp->setValue(3);
        w.spinSAD->setValue(7);
        w.spinMinDisp->setValue(0);
        w.spinSpeckWind->setValue(0);
    };

    // With the box off the dialog uses the block matcher, so both runs that follow differ in
    // nothing but the spin boxes.
    w.chkSGM->setChecked(false);
    const Cloud::Ptr blockDefaults = cloudOfFrame1();
    changeDisparitySettings();
    const Cloud::Ptr blockChanged = cloudOfFrame1();
    ASSERT_EQ(blockDefaults->size(), static_cast<size_t>(WIDTH * HEIGHT));
    EXPECT_TRUE(sameCloud(*blockDefaults, *blockChanged));

    w.chkSGM->setChecked(true);
    const Cloud::Ptr semiGlobalChanged = cloudOfFrame1();
    ASSERT_EQ(semiGlobalChanged->size(), static_cast<size_t>(WIDTH * HEIGHT));
    EXPECT_FALSE(sameCloud(*blockChanged, *semiGlobalChanged));

    // "Show Disparity Image" opens the disparity window.
    w.chkDispImg->setChecked(true);
    w.spinFrame->setValue(2);
    // OpenCV returns a negative value for a window that does not exist, so zero or more shows that
    // the window was opened.
    EXPECT_GE(cv::getWindowProperty("DISPARITY", cv::WND_PROP_AUTOSIZE), 0.0);
    // Windows belong to the process and not to the dialog; one left open would still be there for
    // the tests that follow.
    cv::destroyAllWindows();
}

TEST_F(FrameTest, FailedMatchLeavesNoOtherFramesCloud) {
    const fs::path right = recordingDir(1) / "image_01" / "data" / "0000000001.png";
    const fs::path aside = right.string() + ".aside";
    // Takes the right image of frame 1 away, so the pair cannot be matched. Renaming it, not
    // deleting it, lets the test restore the shared recording.
    fs::rename(right, aside);
    auto form = openForm(1);
    ui(*form).chkComputeStereo->setChecked(true);
    // Slots 0 and 4 are filled to play another frame's clouds. Finding them empty later then
    // proves that the failed frame cleared them, and not merely that they were never filled.
    putCloud(*form, 0, markerCloud(200, 1.0f, 11));
    putCloud(*form, 4, markerCloud(200, 1.0f, 12));

    const std::string out = captured([&] { ui(*form).spinFrame->setValue(1); });
    // Put back before the first check, so that the other tests find the recording whole whatever
    // the outcome here.
    fs::rename(aside, right);
    EXPECT_EQ(countLines(out, "loadDispImage: no disparity for frame 1; nothing shown or computed"), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Rotated:"), 0);
    EXPECT_EQ(countLinesStartingWith(out, "cloud read."), 0);
    EXPECT_EQ(slotCloud(*form, 0)->size(), 0u);
    EXPECT_EQ(slotCloud(*form, 4)->size(), 0u);
}

TEST_F(FrameTest, UnwritableCloudFileIsReportedAndTheFrameIsStillLevelled) {
    TmpFrameFile file(8);
    // A directory in the file's place makes the write fail for every user; withdrawn permissions
    // would not stop a run as root.
    fs::create_directory(file.path());  // the cloud file cannot be written
    auto form = openForm();
    ui(*form).chkComputeStereo->setChecked(true);
    ui(*form).chkSaveStPcd->setChecked(true);
    putCloud(*form, 0, markerCloud(200, 1.0f, 11));

    const std::string out = captured([&] {
        ui(*form).spinFrame->setValue(8);
        // The wait is inside the capture because the write happens in the background. Without it
        // the error line could come after the capture had ended and go uncounted.
        BackgroundWriter::waitUntilWritten(file.path());
    });
    EXPECT_EQ(countLines(out, "Error Writing File: " + file.path()), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "saved: "), 0) << out;
    EXPECT_TRUE(fs::is_directory(file.path())) << "nothing already there is lost";
    // The frame's cloud came from memory and was levelled all the same.
    EXPECT_EQ(slotCloud(*form, 0)->size(), static_cast<size_t>(WIDTH * HEIGHT));
    EXPECT_EQ(slotCloud(*form, 4)->size(), static_cast<size_t>(WIDTH * HEIGHT));
}

TEST_F(FrameTest, RecordingWithoutUsableCalibrationBuildsNoCloud) {
    // The calibration directory is the first eleven characters of the recording's name plus
    // "calib": "2030_01_01_drive_0090" leads to "2030_01_01_calib".
    const std::string goodCalibration =
        (s_root->path() / "road" / (s_recordings[0].substr(0, 11) + "calib") / "calib_cam_to_cam.txt").string();
    std::string noT01;
    {
        std::ifstream in(goodCalibration);
        // Copies the good calibration line by line without the one that starts with "T_01:". rfind
        // from position 0 finds the text only at the start of a line.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("T_01:", 0) != 0) noT01 += line + "\n";
    }
    struct Case {
        const char* what;
        const char* recording;
        const char* calibration;  // null: no calibration file at all
        const char* status;
    };
    // Each case has a date of its own and so its own calibration directory, which keeps one case's
    // file out of the next. noT01 must not change after this, as its case holds a pointer into it.
    const Case cases[] = {
        {"missing file", "2030_01_01_drive_0090", nullptr, "Calibration File Not Found. "},
        {"one junk line", "2030_01_02_drive_0091", "nothing to see here\n", "Calibration File Not Loaded. "},
        {"empty file", "2030_01_03_drive_0092", "", "Calibration File Not Loaded. "},
        {"no T_01 line", "2030_01_04_drive_0093", noT01.c_str(), "Calibration File Not Loaded. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = copyRecording(0, c.recording);
        const fs::path calibFile =
            s_root->path() / "road" / (std::string(c.recording).substr(0, 11) + "calib") / "calib_cam_to_cam.txt";
        // A null pointer writes nothing, an empty string writes an empty file. The two must stay
        // apart, since the dialog reports the first as not found and the second as not loaded.
        if (c.calibration != nullptr) writeText(calibFile, c.calibration);

        // Starts on a recording with good calibration and builds clouds there. The slots are then
        // known to be full before the switch, which gives the checks for empty slots their
        // meaning.
        auto form = openForm(0);
        ui(*form).chkComputeStereo->setChecked(true);
        const std::string first = captured([&] { ui(*form).spinFrame->setValue(1); });
        ASSERT_EQ(countLinesStartingWith(first, "Stereo Point Cloud Created"), 1) << first;
        ASSERT_GT(slotCloud(*form, 4)->size(), 0u);

        // Opening the recording without calibration: said once, no cloud, the frame shows.
        Printed opened = printedOnSelecting(*form, c.recording);
        EXPECT_EQ(countLines(opened.out, c.status + calibFile.string()), 1) << opened.out;
        EXPECT_EQ(countLines(opened.out, "Calibration File Loaded."), 0) << opened.out;
        EXPECT_EQ(countLines(opened.out, "loadDispImage"), 1) << opened.out;
        EXPECT_EQ(countLinesStartingWith(opened.out, "Stereo Point Cloud Created"), 0) << opened.out;
        const std::string noCalibration = "openSequence: recording " + std::string(c.recording) +
                                          " has no usable calibration (" + calibFile.string() +
                                          "); its frames are shown but no cloud is built for them";
        EXPECT_EQ(countLines(opened.err, noCalibration), 1) << opened.err;
        EXPECT_EQ(slotCloud(*form, 0)->size(), 0u);
        EXPECT_EQ(slotCloud(*form, 4)->size(), 0u);
        EXPECT_FALSE(shownImage(*form).isNull());

        // Stepping on must neither build a cloud from the calibration of the recording open before
        // nor repeat the message.
        for (int frame : {2, 3}) {
            const Printed stepped = capturedBoth([&] { ui(*form).spinFrame->setValue(frame); });
            EXPECT_EQ(countLines(stepped.out, "loadDispImage"), 1);
            EXPECT_EQ(countLinesStartingWith(stepped.out, "Stereo Point Cloud Created"), 0) << stepped.out;
            EXPECT_EQ(countLinesStartingWith(stepped.err, "openSequence:"), 0) << "said once only";
            EXPECT_EQ(slotCloud(*form, 0)->size(), 0u);
            EXPECT_EQ(slotCloud(*form, 4)->size(), 0u);
        }

        // Back on a recording with its calibration, clouds are built again.
        ui(*form).spinFrame->setValue(0);
        opened = printedOnSelecting(*form, s_recordings[0]);
        EXPECT_EQ(countLines(opened.out, "Calibration File Loaded."), 1) << opened.out;
        EXPECT_EQ(countLinesStartingWith(opened.out, "Stereo Point Cloud Created"), 1) << opened.out;
        EXPECT_EQ(slotCloud(*form, 0)->size(), static_cast<size_t>(WIDTH * HEIGHT));

        // The dialog goes first, then the directories it had open. Both must be gone before the
        // next case, which should find only the generated recordings.
        form.reset();
        fs::remove_all(copy);
        fs::remove_all(calibFile.parent_path());
    }
}

TEST_F(FrameTest, OpeningARecordingAtFrame3RunsTheFrameChainOnce) {
    auto form = openForm(0);
    ui(*form).chkComputeStereo->setChecked(true);
    // Leaving the form at frame 3 means that opening the next recording has to move the spin box
    // and slider back to 0. Those moves can emit change signals, and the counts below check that
    // they start no second run of the chain.
    ui(*form).spinFrame->setValue(3);
    ASSERT_EQ(ui(*form).sliderFrame->value(), 3);

    const std::string out = printedOnSelecting(*form, s_recordings[1]).out;
    const std::vector<std::string> lines = splitLines(out);
    EXPECT_EQ(countLines(out, "loadDispImage"), 1) << out;
    EXPECT_EQ(countLines(out, "Frame leido (0)"), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Frame leido"), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Stereo Point Cloud Created"), 1) << out;
    // An index into the printed lines, negative when the line is missing. It is asserted first,
    // because a missing line would otherwise pass the order check below.
    const int calibration = findLine(lines, "Calibration File Loaded.");
    ASSERT_GE(calibration, 0) << out;
    EXPECT_GT(findLine(lines, "loadDispImage"), calibration) << "the frame is processed with its own calibration";
    EXPECT_EQ(ui(*form).spinFrame->value(), 0);
    EXPECT_EQ(ui(*form).sliderFrame->value(), 0);
}

TEST_F(FrameTest, UnmatchedPixelsHaveNoPointAndLeaveTheLevellingAlone) {
    TmpFrameFile file(9);
    auto form = openForm();
    Ui::SorvelForm& w = ui(*form);
    w.chkComputeStereo->setChecked(true);
    w.chkSaveStPcd->setChecked(true);
    w.chkAngles->setChecked(false);
    // The reference disparity below comes from the semi-global matcher, so the dialog must be
    // using the same one for the pixels to correspond.
    ASSERT_TRUE(w.chkSGM->isChecked());
    const std::string out = captured([&] { w.spinFrame->setValue(9); });
    Angles rotated{};
    ASSERT_TRUE(parseAngles(out, "Rotated", &rotated)) << out;

    // The disparity of the same pair with the dialog's settings says which
    // pixels the matcher could not match.
    Stereo matcher;
    cv::Mat disparity;
    const fs::path dir = recordingDir(0);
    // Captured only to keep the matcher's output off the console. The settings are read from the
    // dialog, so the reference follows its defaults if they change.
    captured([&] {
        matcher.sgbmSorvel((dir / "image_00" / "data" / frameName(9)).string(),
                           (dir / "image_01" / "data" / frameName(9)).string(), &disparity, w.spinMinDisp->value(),
                           w.spinDisp->value(), w.spinSAD->value(), w.spinSGMp1->value(), w.spinSGMp2->value(),
                           w.spinDisp12MaxDiff->value(), w.spinPreFiltCap->value(), w.spinUnique->value(),
                           w.spinSpeckWind->value(), w.spinSpeckRange->value());
    });
    ASSERT_EQ(disparity.size(), cv::Size(WIDTH, HEIGHT));
    // The matcher marks a pixel without a match with one less than the smallest disparity, so -1
    // when the minimum is 0. Such a small whole number is exact in a float, which allows the
    // comparison with == below.
    const float unmatchedValue = static_cast<float>(w.spinMinDisp->value() - 1);
    const int unmatched = cv::countNonZero(disparity == unmatchedValue);
    // More than 2400 of the 48000 pixels must be unmatched; with next to none the checks on NaN
    // points would prove little.
    ASSERT_GT(unmatched, WIDTH * HEIGHT / 20) << "the frame must have unmatched pixels";

    // Slot 0 holds the cloud read back from its file: one point per pixel,
    // NaN for the unmatched ones, nothing far away.
    const Cloud::Ptr frame = slotCloud(*form, 0);
    ASSERT_EQ(frame->size(), static_cast<size_t>(WIDTH * HEIGHT));
    // is_dense is false when a cloud may hold NaN points. PCL's filters and searches go by this
    // flag, so it must be right for a cloud with gaps.
    EXPECT_FALSE(frame->is_dense);
    for (int v = 0; v < HEIGHT; ++v)
        for (int u = 0; u < WIDTH; ++u) {
            const pcl::PointXYZRGB& p = (*frame)[v * WIDTH + u];
            if (disparity.at<float>(v, u) == unmatchedValue) {
                ASSERT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z)) << u << "," << v;
            } else {
                ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << u << "," << v;
                ASSERT_LT(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1000.0f) << u << "," << v;
            }
        }
    // The crop holds none of them; the levelled cloud keeps every pixel.
    const Cloud::Ptr crop = slotCloud(*form, 1);
    for (const pcl::PointXYZRGB& p : *crop) ASSERT_TRUE(std::isfinite(p.x));
    const Cloud::Ptr levelled = slotCloud(*form, 4);
    ASSERT_EQ(levelled->size(), frame->size());
    int nanPoints = 0;
    for (const pcl::PointXYZRGB& p : *levelled) nanPoints += std::isnan(p.x) ? 1 : 0;
    // Equality in both directions: levelling has neither turned a matched point into NaN nor given
    // an unmatched one a position.
    EXPECT_EQ(nanPoints, unmatched);

    // The levelling is the one of the matched points alone.
    Cloud matched;
    for (const pcl::PointXYZRGB& p : *frame)
        if (std::isfinite(p.x)) matched.push_back(p);
    // A second dialog levels the finite points alone. If the NaN points had any pull on the plane
    // found, the two poses would differ by more than the 0.01 degrees allowed.
    SorvelForm alone;
    putCloud(alone, 0, matched);
    ui(alone).chkAngles->setChecked(false);
    const std::string aloneOut = captured([&] { alone.rotateCloud(); });
    Angles reference{};
    ASSERT_TRUE(parseAngles(aloneOut, "Rotated", &reference)) << aloneOut;
    EXPECT_NEAR(rotated.x, reference.x, 0.01);
    EXPECT_NEAR(rotated.y, reference.y, 0.01);
}

// Levelling of clouds put straight into the dialog's slots: no recording needed.
class LevellingTest : public testing::Test {
protected:
    static void SetUpTestSuite() { application(); }
    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }
};

TEST_F(LevellingTest, AutomaticLevellingFlattensATiltedGround) {
    struct Case {
        double pitchDeg, rollDeg;
    };
    // A camera looking down, one looking up, a pure roll and both together, so a wrong sign or a
    // mixed-up axis shows in at least one case.
    const Case cases[] = {{4.7, 0.0}, {-3.0, 0.0}, {0.0, 2.0}, {2.5, -1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitchDeg << " roll " << c.rollDeg);
        // A ground 1.65 below the camera, seen by a camera turned by the case's angles.
        const Eigen::Matrix3d tilt =
            (Eigen::AngleAxisd(-c.rollDeg * M_PI / 180, Eigen::Vector3d::UnitX()) *
             Eigen::AngleAxisd(c.pitchDeg * M_PI / 180, Eigen::Vector3d::UnitY()))
                .toRotationMatrix()
                .transpose();
        Cloud ground;
        // 600 points, 0.25 apart: x runs from 1.0 to 8.25 and y from -2.5 to 2.25, a patch in
        // front of the vehicle.
        for (int ix = 0; ix < 30; ++ix) {
            for (int iy = 0; iy < 20; ++iy) {
                const Eigen::Vector3d p = tilt * Eigen::Vector3d(1.0 + 0.25 * ix, -2.5 + 0.25 * iy, -1.65);
                pcl::PointXYZRGB q;
                q.x = static_cast<float>(p.x());
                q.y = static_cast<float>(p.y());
                q.z = static_cast<float>(p.z());
                q.r = q.g = q.b = 128;
                ground.push_back(q);
            }
        }
        SorvelForm form;
        putCloud(form, 0, ground);
        ui(form).chkAngles->setChecked(false);
        const std::string out = captured([&] { form.rotateCloud(); });
        Angles rotated{};
        ASSERT_TRUE(parseAngles(out, "Rotated", &rotated)) << out;
        const Cloud::Ptr levelled = slotCloud(form, 4);
        ASSERT_EQ(levelled->size(), ground.size());
        // The height of every point is checked, not the printed angles, so pitch, roll and lift
        // must all be right together.
        for (const pcl::PointXYZRGB& p : *levelled) EXPECT_NEAR(p.z, 0.0, 0.02) << p;
    }
}

TEST_F(LevellingTest, NoPlaneLeavesTheLevelledCloudAlone) {
    SorvelForm form;
    const Cloud levelled = markerCloud(50, 0.0f, 40);
    // Two points cannot fix a plane, which takes three, so the search has to fail.
    putCloud(form, 0, markerCloud(2, 1.0f, 30));
    putCloud(form, 4, levelled);
    ui(form).chkAngles->setChecked(false);

    const std::string out = captured([&] { form.rotateCloud(); });
    EXPECT_EQ(countLines(out, "rotateCloud: no plane found in front of the vehicle; the cloud is not levelled"), 1)
        << out;
    EXPECT_EQ(countLinesStartingWith(out, "Rotated:"), 0);
    // After a failed search slot 4 must keep what it held and not receive a copy of slot 0 that
    // was never levelled.
    EXPECT_TRUE(sameCloud(*slotCloud(form, 4), levelled));

    // Now slot 4 is empty, the other way to have no plane: the search must report it and print no
    // angles.
    putCloud(form, 4, Cloud());
    const std::string planeOut = captured([&] { form.calcMainPlane(); });
    EXPECT_EQ(countLines(planeOut, "calcMainPlane: no plane found in the levelled cloud"), 1) << planeOut;
    EXPECT_EQ(countLinesStartingWith(planeOut, "MainPlane:"), 0);
}

// Stored crop and normals of "Algorithm 01": a flat road patch of 25 points
// facing up, and a wall of 12 points facing forward.
class AlgorithmTest : public FrameTest {
protected:
    // Where the analysis paints the stored crop, apart from the frame's cloud.
    static constexpr int SLOT_ANALYSED = 15;
    // Unlike the grey 90 of the road and unlike the green of the painting, so a wall point that
    // was painted by mistake is recognised.
    static constexpr std::uint8_t WALL_R = 200, WALL_G = 100, WALL_B = 50;

    // Writes the crop and the first so many normals as two files that belong together by index.
    // Passing false or 0 leaves that file out, and fewer than 37 normals gives a pair that does
    // not fit. It returns void because ASSERT needs that; a failure ends only this helper, not the
    // test that called it.
    static void writeStored(const fs::path& recording, int frame, bool crop, int normals) {
        pcl::PointCloud<pcl::PointXYZRGBNormal> cloud;
        // The road comes first and takes indices 0 to 24, which the painting test relies on. x
        // runs from 2 to 6 and y from -2 to 2, so the centre is (4, 0, 0), the position expected
        // in the report.
        for (int ix = 0; ix < 5; ++ix) {
            for (int iy = 0; iy < 5; ++iy) {
                pcl::PointXYZRGBNormal p;
                p.x = 2.0f + ix;
                p.y = -2.0f + iy;
                p.z = 0.0f;
                p.r = p.g = p.b = 90;
                p.normal_x = 0.0f;
                p.normal_y = 0.0f;
                p.normal_z = 1.0f;
                cloud.push_back(p);
            }
        }
        // The wall takes indices 25 to 36, upright at x = 8 with heights from 0.5 to 2.5. Its
        // normals point back towards the origin.
        for (int iy = 0; iy < 4; ++iy) {
            for (int iz = 0; iz < 3; ++iz) {
                pcl::PointXYZRGBNormal p;
                p.x = 8.0f;
                p.y = -1.5f + iy;
                p.z = 0.5f + iz;
                p.r = WALL_R;
                p.g = WALL_G;
                p.b = WALL_B;
                p.normal_x = -1.0f;
                p.normal_y = 0.0f;
                p.normal_z = 0.0f;
                cloud.push_back(p);
            }
        }
        const fs::path dir = recording / "pcdStereo";
        fs::create_directories(dir);
        char name[64];
        if (crop) {
            pcl::PointCloud<pcl::PointXYZRGB> xyz;
            // Copies the fields both point types share, so position and colour stay and the normal
            // is dropped. The order is kept, and point i still belongs to normal i.
            pcl::copyPointCloud(cloud, xyz);
            std::snprintf(name, sizeof name, "%010d_01.pcd", frame);
            ASSERT_EQ(pcl::io::savePCDFileBinary((dir / name).string(), xyz), 0);
        }
        if (normals > 0) {
            pcl::PointCloud<pcl::PointXYZRGBNormal> part;
            for (int i = 0; i < normals; ++i) part.push_back(cloud[i]);
            std::snprintf(name, sizeof name, "%010d_01_normals_r10.pcd", frame);
            ASSERT_EQ(pcl::io::savePCDFileBinary((dir / name).string(), part), 0);
        }
    }
    // 5 * 5 road points and 4 * 3 wall points. It must follow the loops in writeStored.
    static constexpr int ALL = 37;
};

TEST_F(AlgorithmTest, OnePlaneIsPaintedGreenAndReported) {
    writeStored(recordingDir(0), 1, true, ALL);
    auto form = openForm();
    ui(*form).chkAlgCompute->setChecked(true);

    const std::string out = captured([&] { ui(*form).spinFrame->setValue(1); });
    // Zero may print as 000.00 or -00.00 and Z with either sign, because the direction found can
    // fall on either side. The 25 points and the centre at x = 4 are those of the road patch.
    const std::regex report(
        R"(^\[0\]\(     green\) X\((000|-00)\.00\) Y\((000|-00)\.00\) Z\((045|-45)\.00\) plane\(000025\) x\(004\.00\) y\(000\.00\) z\(000\.00\) available\(000000\)$)");
    int reports = 0;
    for (const std::string& line : splitLines(out)) reports += std::regex_match(line, report) ? 1 : 0;
    EXPECT_EQ(reports, 1) << out;
    // Only one line may start with a bracket: the wall must not be reported as a second plane.
    EXPECT_EQ(countLinesStartingWith(out, "["), 1) << out;

    const Cloud::Ptr painted = slotCloud(*form, SLOT_ANALYSED);
    ASSERT_EQ(painted->size(), static_cast<size_t>(ALL));
    for (size_t i = 0; i < painted->size(); ++i) {
        const pcl::PointXYZRGB& p = (*painted)[i];
        if (i < 25)
            EXPECT_TRUE(p.r == 0 && p.g == 255 && p.b == 0) << "road point " << i;
        else
            EXPECT_TRUE(p.r == WALL_R && p.g == WALL_G && p.b == WALL_B) << "wall point " << i;
    }
    // The wall is the obstacle set: slot 6 holds the other points.
    EXPECT_EQ(slotCloud(*form, 6)->size(), 25u);
}

// Ticking "Compute Algorithm 01" analyses the frame shown at once; the
// obstacle box says in what colour it paints.
TEST_F(AlgorithmTest, TickingComputeAnalysesTheFrameShown) {
    // Stored for frame 0, which the form shows on opening, so ticking the box is enough and no
    // frame change is needed.
    writeStored(recordingDir(0), 0, true, ALL);
    auto form = openForm();
    const std::string out = captured([&] { ui(*form).chkAlgCompute->setChecked(true); });
    EXPECT_EQ(countLinesStartingWith(out, "[0](     green) X("), 1) << out;
    EXPECT_FALSE(ui(*form).chkAlgObst->icon().isNull());
}

TEST_F(AlgorithmTest, MissingOrShortStoredFilesStopTheAnalysis) {
    struct Case {
        int frame;
        bool crop;
        int normals;
        bool brokenCrop;
        const char* line;  // %s: the recording's directory
    };
    const Case cases[] = {
        {0, false, ALL, false,
         "algorithm_01: frame 0 has no stored crop and normals yet (%s/pcdStereo/0000000000_01.pcd): \"Start\" with "
         "\"Levelled\" ticked stores them for the recording; nothing analysed"},
        {2, true, 0, false,
         "algorithm_01: frame 2 has no stored crop and normals yet (%s/pcdStereo/0000000002_01.pcd): \"Start\" with "
         "\"Levelled\" ticked stores them for the recording; nothing analysed"},
        {3, true, 30, false,  // fewer normals than points
         "algorithm_01: %s/pcdStereo/0000000003_01_normals_r10.pcd holds 30 normals for 37 points; nothing analysed"},
        {4, true, ALL, true, "algorithm_01: the stored crop of frame 4 cannot be read; nothing analysed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        // The first case needs frame 0 without a stored crop, and another test of this suite
        // stores one for it in recording 0. Recording 1 keeps the two apart.
        writeStored(recordingDir(1), c.frame, c.crop, c.normals);
        // Overwrites the crop just written while its normals stay valid, so the failure comes from
        // reading the crop and not from a missing file.
        if (c.brokenCrop) writeText(recordingDir(1) / "pcdStereo" / "0000000004_01.pcd", "not a cloud\n");
        auto form = openForm(1);
        ui(*form).chkAlgCompute->setChecked(true);
        const Cloud other = markerCloud(300, 1.0f, 66);  // another frame's cloud
        putCloud(*form, 0, other);
        // With signals blocked the frame number changes but the frame chain does not run, so slot
        // 0 keeps the marker cloud. The analysis then starts only from the tick below, inside the
        // capture.
        ui(*form).spinFrame->blockSignals(true);
        ui(*form).spinFrame->setValue(c.frame);
        ui(*form).spinFrame->blockSignals(false);
        const std::string out = captured([&] { ui(*form).chkAlgObst->setChecked(true); });

        char expected[512];
        // The last case has no %s in its line; printf ignores a surplus argument, so one call
        // serves all the cases.
        std::snprintf(expected, sizeof expected, c.line, recordingDir(1).c_str());
        EXPECT_EQ(countLines(out, expected), 1) << out;
        EXPECT_EQ(countLinesStartingWith(out, "["), 0) << out;
        EXPECT_EQ(countLinesStartingWith(out, "showPointCloud."), 0) << out;
        const auto analysed = slotCloud(*form, SLOT_ANALYSED);  // kept alive over the loop
        for (const pcl::PointXYZRGB& p : *analysed) EXPECT_FALSE(p.r == 0 && p.g == 255 && p.b == 0);
        // The frame's own cloud is never the stored crop's.
        EXPECT_TRUE(sameCloud(*slotCloud(*form, 0), other));
    }
}

}  // namespace
