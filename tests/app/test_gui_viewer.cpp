// The dialog with its 3-D viewer on, on a generated recording: stepping
// frames never holds the GUI thread for the viewer, and a viewer window the
// user closed comes back with the next frame or recording.
#include "test_gui_support.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "gui_recordings.h"
#include "x_windows.h"
#include "verbose_suite.h"

using namespace guitest;

namespace {

const int WIDTH = 800;
const int HEIGHT = 240;
const int FRAMES = 11;
const char* const VIEWER = "POINT_CLOUD";

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

class ViewerDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        s_root = new TempDir;
        s_recordings = writeRoadRecordings(*s_root, 2, 3, FRAMES, WIDTH, HEIGHT);
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
        s_recordings.clear();
    }

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0') << "run under xvfb-run";
    }

    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }

    // A dialog with a recording open at frame 0, its viewer started or, when
    // it is to stay off, stopped before it ever ran (one viewer per process).
    static std::unique_ptr<SorvelForm> openForm(int recording = 0, bool viewer = true) {
        auto form = std::make_unique<SorvelForm>();
        if (!viewer) SorvelFormProbe::cloud(*form).stopPclVisualizerThread(VIEWER);
        openRoadRecording(*form, *s_root, s_recordings.at(recording));
        return form;
    }

    static TempDir* s_root;
    static std::vector<std::string> s_recordings;
};

TempDir* ViewerDialogTest::s_root = nullptr;
std::vector<std::string> ViewerDialogTest::s_recordings;

// Two dialogs step through the same ten frames, one with its viewer drawing
// every levelled cloud and one whose viewer is off; the frames alternate
// between them so that both meet the same load of the machine.  A viewer
// call that waited for the viewer's turn (its drawing of the previous
// cloud) would add that wait to every frame of the first.
TEST_F(ViewerDialogTest, SteppingFramesNeverWaitsForTheViewer) {
    auto withViewer = openForm();
    auto withoutViewer = openForm(0, false);
    for (SorvelForm* form : {withViewer.get(), withoutViewer.get()}) {
        ui(*form).chkComputeStereo->setChecked(true);
        ui(*form).chkAngles->setChecked(false);
    }
    ASSERT_TRUE(xwindows::waitForWindowCount(VIEWER, 1));

    std::vector<double> on, off;
    std::string out;
    for (int frame = 1; frame <= 10; ++frame) {
        for (SorvelForm* form : {withViewer.get(), withoutViewer.get()}) {
            const auto start = std::chrono::steady_clock::now();
            out += captured([&] { ui(*form).spinFrame->setValue(frame); });
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            (form == withViewer.get() ? on : off).push_back(took.count());
        }
    }
    // Every frame was levelled and handed to a viewer.
    EXPECT_EQ(countLinesStartingWith(out, "Rotated: "), 20) << out;
    EXPECT_EQ(countLines(out, "showPointCloud." + std::to_string(WIDTH * HEIGHT) + " points"), 20) << out;
    EXPECT_EQ(xwindows::countWindows(VIEWER), 1);
    std::printf("frame with the viewer on: median %.1f ms, off: %.1f ms\n", median(on), median(off));
    // A call that waited for the viewer's turn lost about 120 ms per frame
    // to a software display. What remains allowed is the viewer's drawing
    // competing for the cores that the frame chain also uses.
    EXPECT_LT(median(on) - median(off), 80.0);
}

TEST_F(ViewerDialogTest, ViewerClosedByTheUserComesBack) {
    auto form = openForm();
    ASSERT_TRUE(xwindows::waitForWindowCount(VIEWER, 1));

    // The next frame brings it back, with nothing computed.
    ASSERT_TRUE(xwindows::closeWindowLikeTheUser(VIEWER));
    ASSERT_TRUE(xwindows::waitForWindowCount(VIEWER, 0));
    std::string out = captured([&] { ui(*form).spinFrame->setValue(1); });
    EXPECT_TRUE(xwindows::waitForWindowCount(VIEWER, 1));

    // So does selecting another recording; still one window.
    ASSERT_TRUE(xwindows::closeWindowLikeTheUser(VIEWER));
    ASSERT_TRUE(xwindows::waitForWindowCount(VIEWER, 0));
    out += captured([&] { selectRecording(*form, s_recordings.at(1)); });
    EXPECT_TRUE(xwindows::waitForWindowCount(VIEWER, 1));
    out += captured([&] { ui(*form).spinFrame->setValue(2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(xwindows::countWindows(VIEWER), 1);

    form.reset();
    EXPECT_EQ(xwindows::countWindows(VIEWER), 0);
}

}  // namespace
