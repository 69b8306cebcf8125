// The dialog with its 3-D viewer on, on a generated recording: stepping
// frames never holds the GUI thread for the viewer, and a viewer window the
// user closed comes back with the next frame or recording.
#include "test_gui_support.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "sample_dataset.h"
#include "x_windows.h"

using namespace guitest;

namespace {

const int WIDTH = 800;
const int HEIGHT = 240;
const int FRAMES = 11;
const char* const VIEWER = "POINT_CLOUD";

std::string frameName(int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "%010d.png", frame);
    return name;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

class ViewerDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        s_root = new TempDir;
        sample::DatasetOptions options;
        options.root = s_root->str();
        options.frames = 3;
        options.width = WIDTH;
        options.height = HEIGHT;
        options.categories = {{"road", 2}};
        std::string error;
        ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
        for (const sample::RecordingName& name : sample::recordingNames(options)) s_recordings.push_back(name.name);
        // More frames by repeating the rendered ones.
        for (const std::string& recording : s_recordings)
            for (int cam = 0; cam < 4; ++cam) {
                const fs::path dir = s_root->path() / "road" / recording / ("image_0" + std::to_string(cam)) / "data";
                for (int frame = options.frames; frame < FRAMES; ++frame)
                    fs::copy_file(dir / frameName(frame % options.frames), dir / frameName(frame));
            }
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
        ui(*form).txtDataSetDir->setText(QString::fromStdString(s_root->str()));
        captured([&] {
            ui(*form).radioRoad->click();
            selectRecording(*form, recording);
        });
        return form;
    }

    static void selectRecording(SorvelForm& form, int recording) {
        for (int row = 0; row < ui(form).listSequences->count(); ++row) {
            if (ui(form).listSequences->item(row)->text().toStdString() == s_recordings.at(recording))
                ui(form).listSequences->setCurrentRow(row);
        }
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
    // Far less than one drawing of such a cloud by a software display.
    EXPECT_LT(median(on) - median(off), 40.0);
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
    out += captured([&] { selectRecording(*form, 1); });
    EXPECT_TRUE(xwindows::waitForWindowCount(VIEWER, 1));
    out += captured([&] { ui(*form).spinFrame->setValue(2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(xwindows::countWindows(VIEWER), 1);

    form.reset();
    EXPECT_EQ(xwindows::countWindows(VIEWER), 0);
}

}  // namespace
