// "Start" in the dialog: the batch run over the scope of the radio buttons,
// its progress window and its cancel button, and the plane extraction of
// "Algorithm 01" working from the files the run wrote.
#include "test_gui_support.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>

#include <pcl/io/pcd_io.h>

#include "pipeline/BatchRun.h"
#include "sample_dataset.h"

using namespace guitest;

namespace {

// Frames per recording. SetUp writes two recordings, so a run over the whole scene covers 2 x 3 =
// 6 frames, the number the finished message must name.
const int kFrames = 3;
// Where "Algorithm 01" paints the stored crop, apart from the frame's cloud.
const int SLOT_ANALYSED = 15;

// Reads through the stream buffer, so line ends and blanks are kept. A file that cannot be opened
// gives an empty string and no error; the caller's comparison then fails.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own dataset: the test framework builds a new fixture object per test, and
// with it a new temporary directory, so files stored by one run cannot satisfy another test's
// checks.
class BatchDialogTest : public testing::Test {
protected:
    // Qt needs its application object before the first widget is built.
    static void SetUpTestSuite() { application(); }

    void SetUp() override
    {
        // A value inherited from the shell must not reach the dialog; the tests name the directory
        // through its text field.
        unsetenv("SORVEL_DATASET_DIR");
        sample::DatasetOptions options;
        options.root = root.str();
        options.frames = kFrames;
        options.width = 240;
        options.height = 120;
        options.categories = {{"road", 2}};
        std::string error;
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        // Kept in the generator's order; the tests pick recordings by index, 0 or 1.
        for (const sample::RecordingName& name : sample::recordingNames(options)) recordings.push_back(name.name);
    }

    // The directory is entered before the click on "Road", so that the click already works on the
    // test's dataset. No recording is selected afterwards; tests that need one select it
    // themselves.
    std::unique_ptr<SorvelForm> makeForm()
    {
        auto form = std::make_unique<SorvelForm>();
        SorvelFormProbe::ui(*form).txtDataSetDir->setText(QString::fromStdString(root.str()));
        captured([&] { SorvelFormProbe::ui(*form).radioRoad->click(); });
        return form;
    }

    fs::path recording(int i) const { return root.path() / "road" / recordings.at(i); }

    // The frame number is padded to ten digits: frame 0 with the tail "_01.pcd" gives
    // "0000000000_01.pcd".
    static std::string frameFile(int frame, const char* tail)
    {
        char name[64];
        std::snprintf(name, sizeof name, "%010d%s", frame, tail);
        return name;
    }

    TempDir root{"sorvel_gui_batch"};
    std::vector<std::string> recordings;
};

TEST_F(BatchDialogTest, StartStoresEveryFrameOfTheSceneAndAlgorithm01ReadsThem)
{
    auto form = makeForm();
    Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
    // "Compute" and "Save PCD" stay unchecked: the run does not read them.
    ASSERT_FALSE(ui.chkComputeStereo->isChecked());
    ASSERT_FALSE(ui.chkSaveStPcd->isChecked());
    ui.radioStCurrScene->setChecked(true);
    // A small cloud put in slot 0 before the run; comparing it afterwards shows whether the run
    // touched the dialog's own cloud.
    const Cloud marker = markerCloud(4, 2.0f, 99);
    putCloud(*form, 0, marker);

    // The click on "Start" returns only when the run is over, so the progress window has to be
    // looked for from a timer that fires while the run handles events.
    bool windowSeen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QProgressDialog*>(w) && w->isVisible()) windowSeen = true;
    });
    watch.start(20);
    const std::string out = captured([&] { ui.btnStart->click(); });
    watch.stop();

    EXPECT_TRUE(windowSeen);
    // Found by its object name among the form's children. It is still visible after the click has
    // returned, so the message must not block the caller.
    const auto* done = form->findChild<QMessageBox*>("batchRunDone");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->isVisible());
    EXPECT_EQ(done->text().toStdString(), "Batch: 6 frames, 6 stored, 0 failed");
    EXPECT_EQ(countLinesStartingWith(out, "Cloud: "), 2 * kFrames);
    // The run over a scene logs in the category's directory, one line per frame for both
    // recordings together.
    EXPECT_EQ(splitLines(readFile(root.path() / "road" / BatchRun::RUN_LOG)).size(), 2u * kFrames);
    for (int r = 0; r < 2; ++r)
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(fs::exists(recording(r) / "pcdStereo" / frameFile(frame, "_01_normals_r10.pcd")));
    // The dialog's own clouds are left as they were.
    EXPECT_TRUE(sameCloud(*slotCloud(*form, 0), marker));

    // Opening a recording and asking for the plane extraction reads the crop
    // and normals the run stored.
    captured([&] {
        // The row is found by its text, so the test does not depend on the order of the list.
        for (int row = 0; row < ui.listSequences->count(); ++row)
            if (ui.listSequences->item(row)->text().toStdString() == recordings[0]) ui.listSequences->setCurrentRow(row);
    });
    ASSERT_EQ(ui.spinFrame->value(), 0);
    ui.chkAlgCompute->setChecked(true);
    // A spin box signals only a real change of value, so 2 must differ from the value it holds
    // before. The box "Compute" is ticked first, so that this change starts the analysis.
    const std::string analysed = captured([&] { ui.spinAlgRanges->setValue(2); });
    EXPECT_EQ(countLinesStartingWith(analysed, "[0](     green) X("), 1) << analysed;
    EXPECT_EQ(countLinesStartingWith(analysed, "[1](    yellow) X("), 1) << analysed;
    EXPECT_EQ(countLinesStartingWith(analysed, "algorithm_01:"), 0) << analysed;
    const std::string crop = (recording(0) / "pcdStereo" / frameFile(0, "_01.pcd")).string();
    Cloud stored;
    ASSERT_EQ(pcl::io::loadPCDFile(crop, stored), 0);
    const Cloud::Ptr painted = slotCloud(*form, SLOT_ANALYSED);
    EXPECT_EQ(painted->size(), stored.size());
    int green = 0;
    // Counts points of pure green (0, 255, 0), the colour printed for plane 0; each comparison
    // adds 0 or 1.
    for (const auto& p : *painted) green += p.r == 0 && p.g == 255 && p.b == 0;
    EXPECT_GT(green, 0);
}

// With "Levelled" beside "Start" (and the dialog's angles, the sample rig's
// pose) the stored crop is level: the first plane "Algorithm 01" finds in it
// is the road, level within half a degree.
TEST_F(BatchDialogTest, LevelledRunLetsAlgorithm01FindTheRoadLevel)
{
    auto form = makeForm();
    Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
    ui.radioStCurrScene->setChecked(true);
    ui.chkStLevel->setChecked(true);
    ASSERT_TRUE(ui.chkAngles->isChecked());
    captured([&] { ui.btnStart->click(); });
    EXPECT_THAT(readFile(root.path() / "road" / BatchRun::POSE_LOG), testing::HasSubstr("\tlevelled\t4.7000\t"));

    captured([&] {
        for (int row = 0; row < ui.listSequences->count(); ++row)
            if (ui.listSequences->item(row)->text().toStdString() == recordings[0]) ui.listSequences->setCurrentRow(row);
    });
    ui.chkAlgCompute->setChecked(true);
    const std::string analysed = captured([&] { ui.spinAlgRanges->setValue(2); });
    // Starting values far outside the half degree allowed, so they cannot pass for a measured
    // angle.
    double x = 99, y = 99;
    bool found = false;
    for (const std::string& line : splitLines(analysed))
        if (std::sscanf(line.c_str(), "[0](     green) X(%lf) Y(%lf)", &x, &y) == 2) found = true;
    ASSERT_TRUE(found) << analysed;
    EXPECT_LT(std::abs(x), 0.5) << analysed;
    EXPECT_LT(std::abs(y), 0.5) << analysed;
}

TEST_F(BatchDialogTest, CancelInTheProgressWindowStopsAfterTheFrameUnderWay)
{
    // Enough frames that a quick machine is still at work when "Cancel" comes.
    const int frames = 40;
    sample::DatasetOptions options;
    options.root = root.str();
    options.frames = frames;
    options.width = 240;
    options.height = 120;
    options.categories = {{"road", 2}};
    // SetUp has already written a dataset of three frames to this directory; this one replaces it.
    options.force = true;
    std::string error;
    ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
    auto form = makeForm();
    Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
    ui.radioStCurrScene->setChecked(true);

    QString label;
    bool stillShown = false;
    QTimer cancelButton;
    QObject::connect(&cancelButton, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<QProgressDialog*>(w);
            // Waits for the first step of progress, so that at least one frame is logged before
            // the cancel. Until then the timer simply fires again.
            if (window == nullptr || !window->isVisible() || window->value() < 1) continue;
            // Read before the click, which may change the text.
            label = window->labelText();
            for (QPushButton* button : window->findChildren<QPushButton*>()) button->click();
            // Taken straight after the click, while the run has not yet returned.
            stillShown = window->isVisible();
            cancelButton.stop();
        }
    });
    cancelButton.start(10);
    const std::string out = captured([&] { ui.btnStart->click(); });
    // Needed when the window was never caught and the timer is still running.
    cancelButton.stop();

    EXPECT_THAT(label.toStdString(), ::testing::HasSubstr("frames done"));
    EXPECT_THAT(label.toStdString(), ::testing::HasSubstr("Time left: "));
    EXPECT_TRUE(stillShown);  // while the frames under way finish
    EXPECT_EQ(countLinesStartingWith(out, "Batch: cancelled;"), 1) << out;
    const auto* done = form->findChild<QMessageBox*>("batchRunDone");
    ASSERT_NE(done, nullptr);
    EXPECT_THAT(done->text().toStdString(), ::testing::HasSubstr("; cancelled, "));
    // Two recordings of 40 frames make 80, so a cancelled run must log between 1 and 79. The
    // "Cloud: " lines must equal that number: a frame begun before the cancel is finished and
    // logged, not dropped halfway.
    const size_t logged = splitLines(readFile(root.path() / "road" / BatchRun::RUN_LOG)).size();
    EXPECT_GE(logged, 1u);
    EXPECT_LT(logged, 2u * frames);
    EXPECT_EQ(countLinesStartingWith(out, "Cloud: "), static_cast<int>(logged));
}

// "Start" refused before the run: one line, on the terminal and in the pane,
// and nothing written.
TEST_F(BatchDialogTest, StartRefusedBeforeTheRunSaysWhyInThePane)
{
    struct Case {
        const char* what;
        bool selectRecording;
        bool blockMatcher;
        const char* line;
    };
    const Case cases[] = {
        {"no recording selected", false, false, "computeStereoToPointCloud: no recording is selected; nothing done"},
        {"block matcher with the form's defaults", true, true,
         "computeStereoToPointCloud: the block matcher's block size (--block-size) must be an odd number from 5 to "
         "255, not 3; nothing done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = makeForm();
        Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
        ASSERT_TRUE(ui.radioStCurrFrame->isChecked());
        // The second case needs a recording selected, or the first refusal would hide the one
        // about the block size.
        if (c.selectRecording)
            captured([&] {
                for (int row = 0; row < ui.listSequences->count(); ++row)
                    if (ui.listSequences->item(row)->text().toStdString() == recordings[0])
                        ui.listSequences->setCurrentRow(row);
            });
        else
            ASSERT_EQ(ui.listSequences->currentItem(), nullptr);
        ui.chkSGM->setChecked(!c.blockMatcher);
        paneLines(*form);
        // Emptied so that the pane holds only what this click writes.
        ui.txtMessages->clear();
        const std::string out = captured([&] { ui.btnStart->click(); });
        // The whole output is compared, so a second line fails the test as much as a missing one.
        EXPECT_EQ(splitLines(out), std::vector<std::string>({c.line}));
        EXPECT_EQ(paneTexts(*form), std::vector<std::string>({c.line}));
        EXPECT_FALSE(fs::exists(recording(0) / "pcdStereo"));
        EXPECT_FALSE(fs::exists(recording(0) / BatchRun::RUN_LOG));
    }
}

}  // namespace
