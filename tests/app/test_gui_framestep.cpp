// The frame step run off the GUI thread: it prints and stores what the same
// step run inline does, and the frames asked for while it runs are skipped
// but the last, which follows it.
#include "test_gui_support.h"

#include <memory>
#include <vector>

#include "gui_recordings.h"
#include "verbose_suite.h"

using namespace guitest;

namespace {

const int SLOT_FRAME = 0;
const int SLOT_CROP = 1;
const int SLOT_LEVELLED = 4;

// Output without the lines the viewer's own thread prints when its window
// comes up or goes, whose place among an action's lines is the scheduler's.
std::string withoutViewerLines(const std::string& out) {
    std::string kept;
    for (const std::string& line : splitLines(out))
        if (line.rfind("simpleVis = ", 0) != 0 && line != "3D Viewer Closed") kept += line + "\n";
    return kept;
}

class FrameStep : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        s_root = new TempDir;
        s_recording = writeRoadRecordings(*s_root, 1, 1, 4, 320, 100).at(0);
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
    }

    // A dialog computing and levelling the cloud of each frame, open at
    // frame 0 of the recording.
    static std::unique_ptr<SorvelForm> openForm(bool runInline) {
        auto form = std::make_unique<SorvelForm>();
        SorvelFormProbe::work(*form).setInline(runInline);
        Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
        ui.chkComputeStereo->setChecked(true);
        ui.chkAngles->setChecked(false);
        openRoadRecording(*form, *s_root, s_recording);
        captured([&] { form->waitIdle(); });
        return form;
    }

    static TempDir* s_root;
    static std::string s_recording;
};

TempDir* FrameStep::s_root = nullptr;
std::string FrameStep::s_recording;

TEST_F(FrameStep, OffTheGuiThreadPrintsAndStoresWhatTheInlineStepDoes) {
    // One dialog, and so one viewer, at a time: first the step run inline.
    std::string expected;
    std::vector<Cloud> expectedSlots;
    {
        auto inlineForm = openForm(true);
        expected = captured([&] { SorvelFormProbe::ui(*inlineForm).spinFrame->setValue(1); });
        for (int slot : {SLOT_FRAME, SLOT_CROP, SLOT_LEVELLED}) expectedSlots.push_back(*slotCloud(*inlineForm, slot));
    }
    auto form = openForm(false);
    bool busyAfterStep = false;
    const std::string out = captured([&] {
        SorvelFormProbe::ui(*form).spinFrame->setValue(1);
        busyAfterStep = SorvelFormProbe::work(*form).busy();
        form->waitIdle();
    });
    EXPECT_TRUE(busyAfterStep) << "the step returns while it runs";
    ASSERT_EQ(countLines(expected, "Frame leido (1)"), 1) << expected;
    EXPECT_EQ(withoutViewerLines(out), withoutViewerLines(expected));
    const int compared[] = {SLOT_FRAME, SLOT_CROP, SLOT_LEVELLED};
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(expectedSlots[k].size(), 0u) << "slot " << compared[k];
        EXPECT_TRUE(sameCloud(*slotCloud(*form, compared[k]), expectedSlots[k])) << "slot " << compared[k];
    }
    EXPECT_EQ(SorvelFormProbe::ui(*form).sliderFrame->value(), 1);
}

TEST_F(FrameStep, FramesAskedForDuringAStepAreSkippedButTheLastWhichFollows) {
    auto form = openForm(false);
    Ui::SorvelForm& ui = SorvelFormProbe::ui(*form);
    bool sliderEnabled = false;
    const std::string out = captured([&] {
        ui.sliderFrame->setValue(2);  // starts the step of frame 2
        sliderEnabled = ui.sliderFrame->isEnabled();
        ui.sliderFrame->setValue(3);  // waits
        ui.sliderFrame->setValue(1);  // replaces frame 3
        form->waitIdle();
    });
    EXPECT_TRUE(sliderEnabled) << "the frame can still be chosen during a step";
    EXPECT_EQ(countLinesStartingWith(out, "Frame leido ("), 2) << out;
    const std::vector<std::string> lines = splitLines(out);
    const int second = findLine(lines, "Frame leido (2)");
    EXPECT_GE(second, 0) << out;
    EXPECT_GT(findLine(lines, "Frame leido (1)", second), second) << out;
    EXPECT_EQ(ui.spinFrame->value(), 1);
    EXPECT_EQ(ui.sliderFrame->value(), 1);
}

}  // namespace
