// The dialog's browsing behaviour: start-up state, the recording list, opening
// a recording, the frame controls, the camera views, the connections of the
// form and the small panel slots. The recordings here are small hand-made
// trees; the stereo and cloud actions are in test_gui_frame.cpp.
#include "test_gui_support.h"

#include <QDirIterator>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QtTest>


#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <set>

#include "sample_dataset.h"
#include "verbose_suite.h"

using namespace guitest;

namespace {

// Frame files of one camera of a recording: `count` small PNG images.
void writeFrames(const fs::path& recording, int cam, int count, const cv::Mat& image) {
    // The camera number is appended to "image_0", so camera 3 lands in image_03/data. This works
    // for one-digit camera numbers, which is what the tests pass.
    const fs::path dir = recording / ("image_0" + std::to_string(cam)) / "data";
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Ten digits with leading zeros, so frame 12 becomes 0000000012.png. Tests that damage or
        // compare one frame spell out the same name, so the width has to stay in step with them.
        std::snprintf(name, sizeof name, "%010d.png", i);
        // A failed ASSERT in a void helper returns from the helper alone. The calling test records
        // the failure but carries on with fewer frames on disk.
        ASSERT_TRUE(cv::imwrite((dir / name).string(), image));
    }
}

// A horizontal ramp with identical rows. For width 64 column 0 holds 40 and column 63 holds 40 +
// 63 * 170 / 64 = 207. The step of about 2.7 per column keeps the 64 levels distinct, which the
// camera view test counts on.
cv::Mat greyRamp(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(40 + (c * 170) / width);
    return image;
}

// The calibration directory stands beside the recordings in the category directory, not inside
// one. The rig is made with the same 64 and 24 that the tests use as frame width and height, so
// keep the two in step.
void writeCalibration(const fs::path& categoryDir, const std::string& calibDir) {
    writeText(categoryDir / calibDir / "calib_cam_to_cam.txt",
              sample::calibrationText(sample::makeRig(64, 24, 4.7, 0.0)));
}


// Names come back in the order the widget shows them and are not sorted here, so a comparison with
// an expected vector also checks the dialog's ordering.
std::vector<std::string> listed(SorvelForm& form) {
    std::vector<std::string> names;
    QListWidget* list = SorvelFormProbe::ui(form).listSequences;
    for (int i = 0; i < list->count(); ++i) names.push_back(list->item(i)->text().toStdString());
    return names;
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own root
// directory and creates under it just the categories it needs. The helpers reach the form's
// private parts through SorvelFormProbe.
class DialogTest : public testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed, so it is requested
    // once, ahead of the tests of this suite.
    static void SetUpTestSuite() { application(); }

    // The form takes these variables into account while it is being constructed. A value from the
    // developer's shell, or one left behind by the environment test below, would otherwise change
    // the default paths that other tests expect.
    void SetUp() override {
        unsetenv("SORVEL_DATASET_DIR");
        unsetenv("SORVEL_DEM_DIR");
        unsetenv("SORVEL_CRF_DIR");
    }

    // A dialog pointed at the temporary dataset root.
    std::unique_ptr<SorvelForm> makeForm() {
        auto form = std::make_unique<SorvelForm>();
        // This replaces the built-in or environment path after construction. The tests then fill
        // the list from the new root by clicking a category button or btnOpenDir, or by pressing
        // Return in the field.
        ui(*form).txtDataSetDir->setText(QString::fromStdString(root.str()));
        return form;
    }

    // Gives the tests the form's own widgets, so they drive the same controls a user does.
    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }

    // A dialog with road/2024_05_17_drive_0001, `frames` grey frames and its
    // calibration, open at frame 0.
    std::unique_ptr<SorvelForm> openRoadRecording(int frames) {
        // Frames and calibration have to be on disk before the form is driven: the click on the
        // category reads the directory, and selecting the row counts the frames and loads the
        // calibration. Row 0 is the recording, because "2024_05_17_calib" does not contain "drive"
        // and is not listed.
        writeFrames(roadRecording(), 0, frames, greyRamp(64, 24));
        writeCalibration(root.path() / "road", "2024_05_17_calib");
        auto form = makeForm();
        open(*form, ui(*form).radioRoad, 0);
        return form;
    }
    fs::path roadRecording() const { return root.path() / "road" / "2024_05_17_drive_0001"; }

    // Checks the category and opens the recording at `row` of the list.
    std::string open(SorvelForm& form, QRadioButton* category, int row) {
        // Both steps run inside one capture, so the returned text holds the refresh of the list
        // followed by the opening. The click must come first: it refills the list and leaves no
        // row selected, so setCurrentRow is a real change and emits currentRowChanged, even for
        // row 0.
        return captured([&] {
            category->click();
            ui(form).listSequences->setCurrentRow(row);
        });
    }

    TempDir root;
};

// Pins the state of a form that has been constructed and nothing more. Later tests measure against
// it, for instance the empty label count, which is filled only once calculateCRFcount has run.
TEST_F(DialogTest, StartsWithEmptyListAndDisabledFrameControls) {
    SorvelForm form;
    Ui::SorvelForm& w = ui(form);
    EXPECT_EQ(form.windowTitle(), "Sorvel: ground and obstacles in stereo recordings");
    EXPECT_EQ(w.listSequences->count(), 0);
    EXPECT_TRUE(w.txtCRFlabel->text().isEmpty());
    EXPECT_FALSE(w.sliderFrame->isEnabled());
    EXPECT_FALSE(w.spinFrame->isEnabled());
    // 99 is the maximum a QSpinBox has by default, so this shows that no recording has set a frame
    // range yet.
    EXPECT_EQ(w.spinFrame->maximum(), 99);
    EXPECT_TRUE(SorvelFormProbe::scene(form).items().isEmpty());
    EXPECT_EQ(w.txtDataSetDir->text(), "/media/BBDD_SORVEL/SORVEL_rawdata");
    EXPECT_EQ(SorvelFormProbe::selectedCam(form), 0);
    EXPECT_EQ(SorvelFormProbe::selectedSceneTxt(form), "campus");
    // These are printf formats, not finished paths: the arguments are two strings and the frame
    // number, and the longer CRF pattern takes three more integers. The environment test fills
    // them in and compares the results.
    EXPECT_EQ(SorvelFormProbe::patternDem(form), "/media/DOVAZ/Videos/DEM/%s_%s_%010d.bin");
    EXPECT_EQ(SorvelFormProbe::patternCrfLog(form), "/media/DOVAZ/Videos/CRF/%s_%s_%010d.log");
    EXPECT_EQ(SorvelFormProbe::patternCrf(form), "/media/DOVAZ/Videos/CRF/%s_%s_%010d_p%03d_l%03d_t%02d.bin");
    EXPECT_EQ(SorvelFormProbe::patternCrfName(form), "%s_%s_%010d_");
}

// Checks the file names that come out of the patterns rather than the patterns themselves, because
// a directory from the environment becomes part of a printf format.
TEST_F(DialogTest, EnvironmentReplacesTheBuiltInDirectories) {
    struct Case {
        const char* dataset;
        const char* dem;
        const char* crf;
        const char* expectedDataset;
        const char* expectedDemFile;  // PATTERN_DEM of ("city", "R", 12)
        const char* expectedCrfDir;
    };
    // An empty variable counts as unset and gives the built-in path. In the last row the percent
    // signs must come through the formatting unchanged, so the pattern has to hold "/maps/%n" as
    // "/maps/%%n", while crfDir and the dataset field keep the plain text. The slash at the end of
    // "/maps/50%d/" must not turn into a double slash.
    const Case cases[] = {
        {"", "", "", "/media/BBDD_SORVEL/SORVEL_rawdata", "/media/DOVAZ/Videos/DEM/city_R_0000000012.bin",
         "/media/DOVAZ/Videos/CRF"},
        {"/data/set", "/maps/dem", "/maps/crf", "/data/set", "/maps/dem/city_R_0000000012.bin", "/maps/crf"},
        {"/data/100%s", "/maps/50%d/", "/maps/%n", "/data/100%s", "/maps/50%d/city_R_0000000012.bin", "/maps/%n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataset);
        // The variables are set before the form of this pass is constructed, since that is when
        // they take effect. The last argument, 1, lets each case overwrite the values of the one
        // before.
        setenv("SORVEL_DATASET_DIR", c.dataset, 1);
        setenv("SORVEL_DEM_DIR", c.dem, 1);
        setenv("SORVEL_CRF_DIR", c.crf, 1);
        SorvelForm form;
        EXPECT_EQ(ui(form).txtDataSetDir->text().toStdString(), c.expectedDataset);
        char demFile[512];
        std::snprintf(demFile, sizeof demFile, SorvelFormProbe::patternDem(form).c_str(), "city", "R", 12);
        EXPECT_EQ(std::string(demFile), c.expectedDemFile);
        char crfLog[512];
        std::snprintf(crfLog, sizeof crfLog, SorvelFormProbe::patternCrfLog(form).c_str(), "city", "R", 12);
        EXPECT_EQ(std::string(crfLog), std::string(c.expectedCrfDir) + "/city_R_0000000012.log");
        char crfFile[512];
        // The last three numbers 1, 2 and 3 fill %03d, %03d and %02d, which gives p001, l002 and
        // t03. Using different values exposes swapped arguments.
        std::snprintf(crfFile, sizeof crfFile, SorvelFormProbe::patternCrf(form).c_str(), "city", "R", 12, 1, 2, 3);
        EXPECT_EQ(std::string(crfFile), std::string(c.expectedCrfDir) + "/city_R_0000000012_p001_l002_t03.bin");
        EXPECT_EQ(SorvelFormProbe::crfDir(form), c.expectedCrfDir);
    }
}

// A directory is listed when its name contains "drive" in lower case, wherever it stands in the
// name. "Drive_upper", "notes" and the calibration directory fail that test, and file_drive.txt is
// left out because it is not a directory.
TEST_F(DialogTest, ListShowsDriveDirectoriesByName) {
    const fs::path city = root.path() / "city";
    const std::vector<std::string> dirs = {"2024_05_17_drive_0009", "notes", "2024_05_17_calib", "2011_01_02_drive_0001",
                                           "x_drive", "Drive_upper", "2024_05_17_drive_0002", "zz_drive_zz"};
    // The names are created out of order on purpose, so the sorted result cannot come from the
    // order of creation.
    for (const std::string& d : dirs) fs::create_directories(city / d);
    writeText(city / "file_drive.txt", "not a recording");

    const std::vector<std::string> expected = {"2011_01_02_drive_0001", "2024_05_17_drive_0002",
                                               "2024_05_17_drive_0009", "x_drive", "zz_drive_zz"};

    auto form = makeForm();
    const std::string out = captured([&] { ui(*form).radioCity->click(); });
    EXPECT_EQ(countLines(out, "updateSequencesList"), 1);
    EXPECT_EQ(listed(*form), expected);
    EXPECT_EQ(SorvelFormProbe::selectedScene(*form), 1);

    // Refilling clears the list: the selected recording is gone and nothing is
    // opened; a missing category directory gives an empty list and no message.
    ui(*form).listSequences->setCurrentRow(0);
    const std::string roadOut = captured([&] { ui(*form).radioRoad->click(); });
    EXPECT_EQ(ui(*form).listSequences->count(), 0);
    EXPECT_EQ(countLines(roadOut, "updateSequencesList"), 1);
    // Row 0 was selected before the refresh, so clearing the list changes the current row and
    // fires openSequence with no current item. It has to notice that and stop, which is why this
    // line appears once and no frame is loaded.
    EXPECT_EQ(countLines(roadOut, "OpenSequence.currentItem == NULL"), 1) << roadOut;
    EXPECT_EQ(countLines(roadOut, "loadDispImage"), 0);
}

// The same button has two paths, chosen by chkOpenDir: refresh straight away, or ask for a
// directory first. Both end in exactly one refresh of the list.
TEST_F(DialogTest, OpenDirRefreshesAndCancelledChooserKeepsTheRoot) {
    fs::create_directories(root.path() / "campus" / "2024_05_17_drive_0001");
    auto form = makeForm();

    // Without the chooser: only a refresh from the text already there.
    std::string out = captured([&] { ui(*form).btnOpenDir->click(); });
    EXPECT_EQ(countLines(out, "updateSequencesList"), 1);
    EXPECT_EQ(listed(*form), std::vector<std::string>({"2024_05_17_drive_0001"}));

    // With the chooser, opened at the root and cancelled: the root stays, the
    // list is refreshed.
    ui(*form).chkOpenDir->setChecked(true);
    bool chooserSeen = false;
    std::string chooserDir;
    // The chooser is modal and holds up click() in its own event loop, so the code that answers it
    // must be scheduled beforehand. The timer fires inside that loop, reads the title and start
    // directory, and reject() then lets click() return.
    QTimer::singleShot(300, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                chooserSeen = dialog->windowTitle() == "Open SORVEL Directory";
                chooserDir = dialog->directory().absolutePath().toStdString();
                dialog->reject();
            }
        }
    });
    out = captured([&] { ui(*form).btnOpenDir->click(); });
    EXPECT_TRUE(chooserSeen);
    // Both sides are made canonical, so a temporary directory reached through a symbolic link
    // still compares equal.
    EXPECT_EQ(fs::weakly_canonical(chooserDir), fs::weakly_canonical(root.path()));
    EXPECT_EQ(ui(*form).txtDataSetDir->text().toStdString(), root.str());
    EXPECT_EQ(countLines(out, "updateSequencesList"), 1);
    EXPECT_EQ(ui(*form).listSequences->count(), 1);
}

// Return in the dataset field lists the root typed there; a refreshed list
// has no recording selected, and the camera view no longer shows its frame.
TEST_F(DialogTest, ReturnInTheDatasetFieldRefreshesAndTheOldFrameGoes) {
    // A frame must be on show first, otherwise the later check that the picture has gone would
    // pass without proving anything.
    auto form = openRoadRecording(2);
    ASSERT_FALSE(shownImage(*form).isNull());
    TempDir other;
    for (const char* name : {"2024_05_17_drive_0003", "2024_05_17_drive_0000"})
        fs::create_directories(other.path() / "road" / name);
    QLineEdit* field = ui(*form).txtDataSetDir;
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(other.str()));
    // Only the Return key is captured. The typing before it stays outside, so the single refresh
    // counted here belongs to Return.
    const std::string out = captured([&] { QTest::keyClick(field, Qt::Key_Return); });
    EXPECT_EQ(countLines(out, "updateSequencesList"), 1) << out;
    EXPECT_EQ(listed(*form), std::vector<std::string>({"2024_05_17_drive_0000", "2024_05_17_drive_0003"}));
    EXPECT_EQ(ui(*form).listSequences->currentItem(), nullptr);
    EXPECT_TRUE(shownImage(*form).isNull());
    // The whole output is compared, not just one line of it: without a shown frame computeDEM
    // prints this refusal and nothing else.
    EXPECT_EQ(captured([&] { form->computeDEM(); }), "computeDEM: open a recording and show a frame first\n");
}

// Opening a recording sets both controls to the range 0 to frames - 1, so five frames give 0 to 4.
// It also finds the calibration directory from the recording's name.
TEST_F(DialogTest, OpeningSetsTheFrameRangeAndTheCalibrationPath) {
    struct Case {
        const char* recording;
        int frames;
        const char* calibDir;  // what the dialog derives from the recording's name
    };
    // The expected names fit a rule that takes the first 11 characters and appends "calib":
    // "2024_05_17_" gives "2024_05_17_calib". "drive_7" has only seven characters, so the whole
    // name is used and the result is "drive_7calib".
    const Case cases[] = {
        {"2024_05_17_drive_0001", 5, "2024_05_17_calib"},
        {"drive_7", 3, "drive_7calib"},  // shorter than the date prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        // Each case gets its own root, so the calibration of one cannot be found by the other.
        TempDir local;
        const fs::path recording = local.path() / "road" / c.recording;
        writeFrames(recording, 0, c.frames, greyRamp(64, 24));
        writeCalibration(local.path() / "road", c.calibDir);

        SorvelForm form;
        ui(form).txtDataSetDir->setText(QString::fromStdString(local.str()));
        ui(form).radioRoad->click();
        // "drive_7calib" is listed too (its name holds "drive").
        const std::vector<std::string> names = listed(form);
        // The row is looked up by name because the list may hold more than the recording. If the
        // name is absent, find returns the end, the row equals the list's size and the assertion
        // below stops the test.
        const int row = static_cast<int>(std::find(names.begin(), names.end(), c.recording) - names.begin());
        ASSERT_LT(row, static_cast<int>(names.size()));
        const std::string out = captured([&] { ui(form).listSequences->setCurrentRow(row); });

        EXPECT_TRUE(ui(form).sliderFrame->isEnabled());
        EXPECT_TRUE(ui(form).spinFrame->isEnabled());
        EXPECT_EQ(ui(form).sliderFrame->minimum(), 0);
        EXPECT_EQ(ui(form).sliderFrame->maximum(), c.frames - 1);
        EXPECT_EQ(ui(form).spinFrame->minimum(), 0);
        EXPECT_EQ(ui(form).spinFrame->maximum(), c.frames - 1);
        EXPECT_EQ(countLines(out, "Calibration File Loaded."), 1) << out;
        EXPECT_EQ(countLinesStartingWith(out, "Calibration File Not Found."), 0) << out;
        EXPECT_EQ(countLines(out, "loadDispImage"), 1);
        EXPECT_EQ(ui(form).txtCRFlabel->text(), "100");  // calculateCRFcount ran after the frame
        EXPECT_FALSE(shownImage(form).isNull());
    }
}

// The data directory exists but is empty. With a count of zero there is no last frame to use as a
// maximum, so opening reports the recording and leaves the controls as they were at start-up.
TEST_F(DialogTest, RecordingWithoutFramesKeepsFrameControlsDisabled) {
    fs::create_directories(root.path() / "person" / "2024_05_17_drive_0004" / "image_00" / "data");
    auto form = makeForm();
    const std::string out = open(*form, ui(*form).radioPerson, 0);
    EXPECT_FALSE(ui(*form).sliderFrame->isEnabled());
    EXPECT_FALSE(ui(*form).spinFrame->isEnabled());
    EXPECT_EQ(countLines(out, "loadDispImage"), 0);
    EXPECT_EQ(countLinesStartingWith(out, "openSequence: recording 2024_05_17_drive_0004 has no frames"), 1) << out;
}

TEST_F(DialogTest, CameraButtonsShowTheFrameOfTheirCamera) {
    const fs::path recording = root.path() / "city" / "2024_05_17_drive_0001";
    const cv::Mat grey = greyRamp(64, 24);
    // Thirteen frames make 12 the last valid index. Cameras 0 and 1 hold the same grey ramp, while
    // 2 and 3 hold different colours, so a view of the wrong colour camera would show up in the
    // pixel checks.
    writeFrames(recording, 0, 13, grey);
    writeFrames(recording, 1, 13, grey);
    writeFrames(recording, 2, 13, cv::Mat(24, 64, CV_8UC3, cv::Scalar(0, 200, 0)));
    // OpenCV stores channels as blue, green, red, so (255, 0, 0) is blue and (0, 0, 255) is red.
    // The left half ends up red and the right half blue.
    cv::Mat colour(24, 64, CV_8UC3, cv::Scalar(255, 0, 0));  // blue ...
    colour(cv::Rect(0, 0, 32, 24)).setTo(cv::Scalar(0, 0, 255));  // ... and red
    writeFrames(recording, 3, 13, colour);
    writeCalibration(root.path() / "city", "2024_05_17_calib");

    auto form = makeForm();
    open(*form, ui(*form).radioCity, 0);
    ui(*form).spinFrame->setValue(12);

    const std::string out = captured([&] { ui(*form).radioRC->click(); });
    // A camera button runs showFrame alone. The frame number has not changed, so loadDispImage
    // must stay out of it.
    EXPECT_EQ(countLines(out, "loadDispImage"), 0);
    EXPECT_EQ(SorvelFormProbe::selectedCam(*form), 3);
    const fs::path file = recording / "image_03" / "data" / "0000000012.png";
    const cv::Mat expectedGrey = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    // The stereo stage receives a single-channel image even when the chosen camera is a colour
    // one. It has to equal OpenCV's own greyscale reading of the file at full size; a maximum norm
    // of 0 means that no pixel differs.
    const cv::Mat handed = SorvelFormProbe::stereo(*form).getUndistLeft();
    ASSERT_EQ(handed.type(), CV_8UC1);
    ASSERT_EQ(handed.size(), expectedGrey.size());
    EXPECT_EQ(cv::norm(handed, expectedGrey, cv::NORM_INF), 0.0);
    QImage shown = shownImage(*form).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    // The picture fills the view's drawing area on one side and fits on the other.
    const QSize area = ui(*form).imgFrame->viewport()->size();
    // Scaling keeps the aspect ratio, so one side matches the viewport exactly and the other is no
    // larger than it. Which side that is depends on the shape of the window, hence the two
    // alternatives.
    EXPECT_TRUE((shown.width() == area.width() && shown.height() <= area.height()) ||
                (shown.height() == area.height() && shown.width() <= area.width()))
        << shown.width() << "x" << shown.height() << " in " << area.width() << "x" << area.height();
    EXPECT_EQ(SorvelFormProbe::scene(*form).sceneRect(), QRectF(0, 0, shown.width(), shown.height()));
    // The samples lie close to the outer edges, away from the middle where smooth scaling blends
    // red into blue. Had the channels not been swapped from OpenCV's order to Qt's, the left
    // sample would be blue.
    EXPECT_EQ(QColor(shown.pixel(2, shown.height() / 2)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(shown.pixel(shown.width() - 3, shown.height() / 2)), QColor(0, 0, 255));

    // Grey cameras show their grey levels, scaled smoothly; the normal
    // threshold re-shows the picture.
    ui(*form).radioLBW->click();
    const std::string again = captured([&] { ui(*form).spinNormalTh->setValue(0.25); });
    EXPECT_EQ(countLines(again, "loadDispImage"), 0);
    shown = shownImage(*form).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    // Collects the distinct grey levels on display. Repeating the nearest source pixel could give
    // no more than the ramp's 64 levels, so a larger count shows that values were interpolated.
    std::set<int> levels;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb pixel = shown.pixel(x, y);
            ASSERT_TRUE(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel)) << x << "," << y;
            levels.insert(qRed(pixel));
        }
    // The ramp's 64 levels from 40 to 207, and the levels smooth scaling puts between them.
    EXPECT_GT(levels.size(), 64u);
    // Two levels of slack at each end, 40 to 42 and 205 to 207, because smooth scaling may mix the
    // outermost columns with their neighbours.
    EXPECT_LE(*levels.begin(), 42);
    EXPECT_GE(*levels.rbegin(), 205);
    // Scaling is for display only: the stereo stage still holds the unscaled ramp.
    EXPECT_EQ(cv::norm(SorvelFormProbe::stereo(*form).getUndistLeft(), grey, cv::NORM_INF), 0.0);
}

// The slider's change goes to updateSpinValue and the spin box's change to loadDispImage, and the
// slider follows the spin box in turn. The exchange ends because Qt emits no valueChanged when a
// control is set to the value it already has. One move must therefore cost one load and one slider
// signal.
TEST_F(DialogTest, SliderAndSpinBoxSettleAfterOneExchange) {
    auto form = openRoadRecording(6);
    ui(*form).sliderFrame->setValue(3);

    QSignalSpy sliderChanges(ui(*form).sliderFrame, SIGNAL(valueChanged(int)));
    const std::string out = captured([&] { ui(*form).sliderFrame->setValue(4); });
    EXPECT_EQ(ui(*form).spinFrame->value(), 4);
    EXPECT_EQ(countLines(out, "loadDispImage"), 1);
    EXPECT_EQ(sliderChanges.count(), 1);
}

// Opening changes the range and value of two linked controls, and each change could trigger a
// load. The test requires a single load, of frame 0, and only after the new calibration has been
// read; an earlier load would pair the frame with the previous recording's calibration.
TEST_F(DialogTest, OpeningAnotherRecordingAtFrame17ProcessesFrameZeroOnceAfterItsCalibration) {
    // The frame counts differ, so the maxima checked later, 19 or 39, show which recording set the
    // range. Each date also has its own calibration directory.
    writeFrames(root.path() / "road" / "2024_05_17_drive_0001", 0, 20, greyRamp(64, 24));
    writeFrames(root.path() / "road" / "2024_05_18_drive_0002", 0, 40, greyRamp(64, 24));
    writeCalibration(root.path() / "road", "2024_05_17_calib");
    writeCalibration(root.path() / "road", "2024_05_18_calib");
    auto form = makeForm();

    std::string out = open(*form, ui(*form).radioRoad, 0);
    std::vector<std::string> lines = splitLines(out);
    int calibration = findLine(lines, "Calibration File Loaded.");
    ASSERT_GE(calibration, 0) << out;
    EXPECT_EQ(countLines(out, "loadDispImage"), 1);
    EXPECT_GT(findLine(lines, "loadDispImage"), calibration);

    // Frame 17 exists in both recordings, so narrowing or widening the range would not move the
    // controls by itself. The zeros expected below can only come from an explicit reset when the
    // recording is opened.
    ui(*form).spinFrame->setValue(17);
    ASSERT_EQ(ui(*form).sliderFrame->value(), 17);
    // The other recording, whichever of the two the file system lists second.
    const int otherFrames = listed(*form)[1] == "2024_05_18_drive_0002" ? 40 : 20;
    out = captured([&] { ui(*form).listSequences->setCurrentRow(1); });
    lines = splitLines(out);
    calibration = findLine(lines, "Calibration File Loaded.");
    ASSERT_GE(calibration, 0) << out;
    EXPECT_EQ(countLines(out, "loadDispImage"), 1) << out;
    EXPECT_GT(findLine(lines, "loadDispImage"), calibration) << out;
    EXPECT_EQ(ui(*form).spinFrame->value(), 0);
    EXPECT_EQ(ui(*form).sliderFrame->value(), 0);
    EXPECT_EQ(ui(*form).spinFrame->maximum(), otherFrames - 1);
    EXPECT_EQ(ui(*form).sliderFrame->maximum(), otherFrames - 1);

    // The controls still drive each other afterwards.
    const std::string step = captured([&] { ui(*form).sliderFrame->setValue(5); });
    EXPECT_EQ(ui(*form).spinFrame->value(), 5);
    EXPECT_EQ(countLines(step, "loadDispImage"), 1);
}

// A QDialog treats Escape as reject(), which hides it and emits rejected(). As this dialog is the
// main window, a stray key press would end the session.
TEST_F(DialogTest, EscapeLeavesTheMainWindowOpen) {
    auto form = openRoadRecording(3);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

    // Wherever the keyboard focus is, Escape reaches the dialog and changes nothing.
    QSignalSpy rejections(form.get(), SIGNAL(rejected()));
    // Escape starts at the dialog itself or at a child widget. A child that does not use the key
    // passes it on to its parent, so the different starting points cover different routes to the
    // same handler.
    QWidget* const targets[] = {form.get(), ui(*form).listSequences, ui(*form).spinFrame,
                                ui(*form).txtDataSetDir};
    for (QWidget* target : targets) {
        SCOPED_TRACE(target->objectName().toStdString());
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        // Lets queued events run first, so a close that was merely posted would be noticed by the
        // checks below.
        QApplication::processEvents();
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(rejections.count(), 0);
    }
    EXPECT_EQ(ui(*form).listSequences->count(), 1);
    EXPECT_EQ(ui(*form).listSequences->currentRow(), 0);

    // Closing the window on purpose still closes it.
    form->close();
    // QDialog's close event goes through reject() as well, so Escape cannot be disabled simply by
    // making reject() do nothing: the window would then refuse to close.
    EXPECT_FALSE(form->isVisible());
}

// The slot's name goes to standard output at each refresh, while the reason for an empty list goes
// to standard error. The cases tell apart a missing setting, a bad path, a missing category, a
// category without recordings and a downloaded tree in the wrong layout.
TEST_F(DialogTest, EmptyRecordingListSaysWhy) {
    // One tree serves several cases: city holds a recording, road holds only a calibration
    // directory, person does not exist, and download has the day folder layout.
    fs::create_directories(root.path() / "city" / "2024_05_17_drive_0001");
    fs::create_directories(root.path() / "road" / "2024_05_17_calib");
    writeText(root.path() / "plain_file", "x");
    fs::create_directories(root.path() / "download" / "2011_09_26" / "2011_09_26_drive_0001_sync");
    const std::string download = root.file("download");
    struct Case {
        const char* what;
        std::string dataset;
        std::function<void(Ui::SorvelForm&)> choose;
        std::string why;  // empty: the list is filled and nothing is said
    };
    // The suggested import command depends on the input: --category follows the button that was
    // clicked, and the source is the download's top directory. For the day folder case the message
    // repeats the path as typed, with its final slash, but the command names the parent directory.
    const std::vector<Case> cases = {
        {"unset", "", [](Ui::SorvelForm& w) { w.radioCity->click(); },
         "updateSequencesList: no dataset directory is set: type it beside \"Open DataSet Directory\", choose "
         "it there with \"Show Dir Dialog\" checked, or start the program with SORVEL_DATASET_DIR set"},
        {"missing", root.file("gone"), [](Ui::SorvelForm& w) { w.radioCity->click(); },
         "updateSequencesList: the dataset directory " + root.file("gone") + " does not exist"},
        {"a file", root.file("plain_file"), [](Ui::SorvelForm& w) { w.radioCity->click(); },
         "updateSequencesList: the dataset directory " + root.file("plain_file") + " is not a directory"},
        {"no such category", root.str(), [](Ui::SorvelForm& w) { w.radioPerson->click(); },
         "updateSequencesList: the dataset directory " + root.str() + " has no category directory " +
             root.file("person")},
        {"no recording in the category", root.str(), [](Ui::SorvelForm& w) { w.radioRoad->click(); },
         "updateSequencesList: " + root.file("road") + " holds no recording (a directory whose name contains "
                                                       "\"drive\")"},
        {"a download", download, [](Ui::SorvelForm& w) { w.radioRoad->click(); },
         "updateSequencesList: " + download + " is a download of the dataset (day folders of _sync drives), not a "
         "dataset tree; lay it out as one with: sorvel-import " + download + " ROOT --category road, then open ROOT"},
        {"a day folder of a download", download + "/2011_09_26/", [](Ui::SorvelForm& w) { w.radioCity->click(); },
         "updateSequencesList: " + download + "/2011_09_26/ is a day folder of a download of the dataset (day "
         "folders of _sync drives), not a dataset tree; lay it out as one with: sorvel-import " + download +
             " ROOT --category city, then open ROOT"},
        {"one recording", root.str(), [](Ui::SorvelForm& w) { w.radioCity->click(); }, ""},
        {"through the chooser's button", "", [](Ui::SorvelForm& w) { w.btnOpenDir->click(); },
         "updateSequencesList: no dataset directory is set: type it beside \"Open DataSet Directory\", choose "
         "it there with \"Show Dir Dialog\" checked, or start the program with SORVEL_DATASET_DIR set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SorvelForm form;
        ui(form).txtDataSetDir->setText(QString::fromStdString(c.dataset));
        const Printed printed = capturedBoth([&] { c.choose(ui(form)); });
        EXPECT_EQ(countLines(printed.out, "updateSequencesList"), 1) << printed.out;
        if (c.why.empty()) {
            EXPECT_EQ(ui(form).listSequences->count(), 1);
            EXPECT_TRUE(printed.err.empty()) << printed.err;
        } else {
            EXPECT_EQ(ui(form).listSequences->count(), 0);
            // The comparison covers everything written to standard error, so a second message or a
            // changed word fails the case.
            EXPECT_EQ(printed.err, c.why + "\n");
        }
    }
}

// The files are damaged after the recording has been opened. The range was set from three frames,
// so 1 and 2 can still be selected and the failure surfaces while reading, not while counting.
TEST_F(DialogTest, UnreadableFrameSaysWhichFileAndWhy) {
    auto form = openRoadRecording(3);
    const fs::path recording = roadRecording();
    const fs::path frame1 = recording / "image_00" / "data" / "0000000001.png";
    writeText(frame1, "");
    const fs::path frame2 = recording / "image_00" / "data" / "0000000002.png";
    fs::remove(frame2);

    struct Case {
        int frame;
        std::string why;
    };
    // An existing file of zero length gets its own wording, whereas for a removed file the
    // system's error text is passed on.
    const Case cases[] = {
        {1, "showFrame: cannot read frame " + frame1.string() + ": it is empty"},
        {2, "showFrame: cannot read frame " + frame2.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        // Each case selects a frame other than the current one, going from 0 to 1 and then to 2,
        // so valueChanged fires each time. loadDispImage runs as usual and the reason comes from
        // showFrame on standard error.
        const Printed printed = capturedBoth([&] { ui(*form).spinFrame->setValue(c.frame); });
        EXPECT_EQ(countLines(printed.out, "loadDispImage"), 1);
        EXPECT_EQ(countLines(printed.err, c.why), 1) << printed.err;
    }
}

// The signals and slots are given as text, so a misspelt or renamed one is not caught by the
// compiler. Renaming a widget or a slot therefore means changing its row here too.
TEST_F(DialogTest, EveryConnectionOfTheFormReachesItsSlot) {
    struct Connection {
        const char* sender;
        const char* signal;
        const char* slot;
    };
    const Connection connections[] = {
        {"btnOpenDir", "clicked()", "openDir()"},
        {"radioRoad", "clicked()", "updateSequencesList()"},
        {"radioResidential", "clicked()", "updateSequencesList()"},
        {"radioPerson", "clicked()", "updateSequencesList()"},
        {"radioCity", "clicked()", "updateSequencesList()"},
        {"radioCampus", "clicked()", "updateSequencesList()"},
        {"spinFrame", "valueChanged(int)", "loadDispImage()"},
        {"sliderFrame", "valueChanged(int)", "updateSpinValue()"},
        {"listSequences", "currentRowChanged(int)", "openSequence()"},
        {"radioRC", "clicked()", "showFrame()"},
        {"radioLC", "clicked()", "showFrame()"},
        {"radioRBW", "clicked()", "showFrame()"},
        {"radioLBW", "clicked()", "showFrame()"},
        {"btnStart", "clicked()", "computeStereoToPointCloud()"},
        {"btnPlane", "clicked()", "calcMainPlane()"},
        {"spinZ", "valueChanged(double)", "rotateCloud()"},
        {"spinY", "valueChanged(double)", "rotateCloud()"},
        {"spinX", "valueChanged(double)", "rotateCloud()"},
        {"spinYaw", "valueChanged(double)", "rotateCloud()"},
        {"spinRoll", "valueChanged(double)", "rotateCloud()"},
        {"spinPitch", "valueChanged(double)", "rotateCloud()"},
        {"btnGrid", "clicked()", "calcGrid()"},
        {"spinAlgRanges", "valueChanged(int)", "algorithm_01()"},
        {"chkAlgObst", "stateChanged(int)", "algorithm_01()"},
        {"spinAlgMinX", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgMinY", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_1", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_2", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_3", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_4", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_5", "valueChanged(double)", "algorithm_01()"},
        {"spinAlgPlane_6", "valueChanged(double)", "algorithm_01()"},
        {"chkAlgCloser", "stateChanged(int)", "algorithm_01()"},
        {"btnComputeDEM", "clicked()", "computeDEM()"},
        {"spinCRFmin", "valueChanged(double)", "calculateCRFcount()"},
        {"spinCRFmax", "valueChanged(double)", "calculateCRFcount()"},
        {"spinCRFres", "valueChanged(double)", "calculateCRFcount()"},
        {"btnComputeCRF", "clicked()", "computeCRF()"},
        {"btnReadDEM", "clicked()", "readDEM()"},
        {"btnReadCRF", "clicked()", "readCRF()"},
        {"pushButton", "clicked()", "computeNormals()"},
        {"btnAlternate", "clicked()", "alternate()"},
        {"spinNormalTh", "valueChanged(double)", "showFrame()"},
        {"btnNormalPoint", "clicked()", "pointNormal()"},
    };
    // Guards against rows being lost from the table. When a connection is added to the form, add
    // its row and raise this number.
    ASSERT_EQ(std::size(connections), 44u);

    // Each connection exists exactly once: it can be taken away once, not twice.
    SorvelForm form;
    for (const Connection& c : connections) {
        SCOPED_TRACE(std::string(c.sender) + " " + c.signal + " -> " + c.slot);
        // The lookup uses the object name, which has to match the first column. A null result
        // stops the test before the sender is used.
        QObject* sender = form.findChild<QObject*>(c.sender);
        ASSERT_NE(sender, nullptr);
        const std::string signal = std::string("2") + c.signal;  // what SIGNAL() makes
        const std::string slot = std::string("1") + c.slot;      // what SLOT() makes
        // disconnect returns true only if it found a matching connection, so this call is the
        // proof that the sender was wired to the slot. It also takes the wiring away, so this form
        // is of no use for anything but this loop.
        EXPECT_TRUE(QObject::disconnect(sender, signal.c_str(), &form, slot.c_str()));
        EXPECT_FALSE(QObject::disconnect(sender, signal.c_str(), &form, slot.c_str()));
    }
}

TEST_F(DialogTest, ControlsRunTheirSlots) {
    // What each control makes the dialog say when no recording is open.
    struct Case {
        const char* control;
        std::function<void(Ui::SorvelForm&)> act;
        const char* line;
    };
    // Each action should reach its slot and produce a refusal that names the reason. sliderFrame
    // shows a chain: its change sets the spin box, whose own change runs loadDispImage, so the
    // message is the same as for spinFrame. Both are disabled at this point, but that blocks the
    // user, not setValue.
    const std::vector<Case> cases = {
        {"btnStart", [](Ui::SorvelForm& w) { w.btnStart->click(); },
         "computeStereoToPointCloud: no recording is selected; nothing done"},
        {"btnComputeDEM", [](Ui::SorvelForm& w) { w.btnComputeDEM->click(); }, "computeDEM: open a recording and show a frame first"},
        {"btnReadDEM", [](Ui::SorvelForm& w) { w.btnReadDEM->click(); }, "readDEM: open a recording and show a frame first"},
        {"btnReadCRF", [](Ui::SorvelForm& w) { w.btnReadCRF->click(); }, "readCRF: open a recording and show a frame first"},
        {"pushButton", [](Ui::SorvelForm& w) { w.pushButton->click(); },
         "computeNormals: there is no levelled cloud in front of the vehicle to work on: no recording is selected; "
         "nothing done"},
        {"btnAlternate", [](Ui::SorvelForm& w) { w.btnAlternate->click(); },
         "alternate: there is no levelled cloud in front of the vehicle to work on: no recording is selected; "
         "nothing done"},
        {"btnNormalPoint", [](Ui::SorvelForm& w) { w.btnNormalPoint->click(); },
         "pointNormal: there is no levelled cloud in front of the vehicle to work on: no recording is selected; "
         "nothing done"},
        {"radioRC", [](Ui::SorvelForm& w) { w.radioRC->click(); }, "showFrame: no recording is selected"},
        {"spinNormalTh", [](Ui::SorvelForm& w) { w.spinNormalTh->setValue(0.7); }, "showFrame: no recording is selected"},
        {"spinFrame", [](Ui::SorvelForm& w) { w.spinFrame->setValue(3); }, "loadDispImage: no recording is selected"},
        {"sliderFrame", [](Ui::SorvelForm& w) { w.sliderFrame->setValue(2); }, "loadDispImage: no recording is selected"},
        {"spinX", [](Ui::SorvelForm& w) { w.spinX->setValue(1.0); }, "rotateCloud: there is no cloud of the current frame"},
        {"spinPitch", [](Ui::SorvelForm& w) { w.spinPitch->setValue(2.0); },
         "rotateCloud: there is no cloud of the current frame"},
        {"btnPlane", [](Ui::SorvelForm& w) { w.btnPlane->click(); }, "calcMainPlane: no plane found in the levelled cloud"},
        {"btnComputeCRF", [](Ui::SorvelForm& w) { w.btnComputeCRF->click(); },
         "computeCRF: open a recording and show a frame first"},
        {"btnGrid", [](Ui::SorvelForm& w) { w.btnGrid->click(); }, "calcGrid: show a frame first; no grid drawn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // A new form for each case keeps the controls at their initial values. A spin box already
        // holding the value from an earlier case would emit nothing.
        SorvelForm form;
        const std::string out = captured([&] { c.act(ui(form)); });
        EXPECT_EQ(countLines(out, c.line), 1) << out;
        EXPECT_EQ(ui(form).listSequences->count(), 0);
    }

    // The label count follows its three spin boxes; a zero resolution gives no count.
    SorvelForm form;
    Ui::SorvelForm& w = ui(form);
    struct Count {
        double min, max, res;
        const char* shown;
    };
    // The count is (max - min) / res without its fraction: 1 / 0.01 gives 100 and 1 / 0.03 = 33.3
    // gives 33. Reversed limits give a negative count rather than an error. The 0.001 row also
    // needs the resolution box to keep three decimals, since a QDoubleSpinBox rounds to its own
    // precision.
    const Count counts[] = {{-0.5, 0.5, 0.01, "100"}, {-0.5, 0.5, 0.03, "33"}, {0.5, -0.5, 0.01, "-100"},
                            {-5, 5, 0.001, "10000"}, {-0.5, 0.5, 0.0, "-"}};
    for (const Count& c : counts) {
        w.spinCRFres->setValue(1.0);  // the last change below then recomputes
        w.spinCRFmin->setValue(c.min);
        w.spinCRFmax->setValue(c.max);
        w.spinCRFres->setValue(c.res);
        EXPECT_EQ(w.txtCRFlabel->text().toStdString(), c.shown) << c.min << " " << c.max << " " << c.res;
    }

    // Algorithm 01's controls recolour the six thresholds, even with nothing to analyse.
    QPalette plain = w.spinAlgPlane_3->palette();
    // The background is forced to white first, so the red found afterwards must have been set by
    // the slot and cannot be left over from construction.
    plain.setColor(QPalette::Base, Qt::white);
    w.spinAlgPlane_3->setPalette(plain);
    const std::string out = captured([&] { w.chkAlgCloser->setChecked(true); });
    EXPECT_EQ(w.spinAlgPlane_3->palette().color(QPalette::Base), QColor(255, 0, 0));
    EXPECT_TRUE(out.empty()) << out;

}

}  // namespace
