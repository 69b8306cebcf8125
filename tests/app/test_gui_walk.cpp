// The README's first steps walked on a small screen: every window the dialog
// opens on the way (the 3-D viewer, the image windows, the batch window)
// lies whole on the screen, and none of them covers one of the dialog's
// controls. The suite runs on displays of its own, one per screen size (see
// tests/CMakeLists.txt); SORVEL_WALK_SCREEN says which size it was given.
#include "gui_recordings.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QtTest/QtTest>

#include <algorithm>
#include <memory>

// X's headers define names that Qt's use: they come last.
#include "x_windows.h"

using namespace guitest;

namespace {

const int WIDTH = 1242;
const int HEIGHT = 375;
const char* const VIEWER = "POINT_CLOUD";

// A window as the screen shows it: its title and its frame on the screen.
struct ShownWindow {
    std::string title;
    QRect frame;
};

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

// The viewer's windows on the X display that are shown, in root
// coordinates.
void findViewerFrames(Display* display, Window window, std::vector<QRect>& frames) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        const bool match = std::string(VIEWER) == name;
        XFree(name);
        XWindowAttributes attributes;
        if (match && XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            frames.emplace_back(x, y, attributes.width, attributes.height);
        }
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) findViewerFrames(display, children[i], frames);
    if (children != nullptr) XFree(children);
}

// The viewer's window, when exactly one is shown.
QRect viewerFrame() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return QRect();
    std::vector<QRect> frames;
    findViewerFrames(display, DefaultRootWindow(display), frames);
    XCloseDisplay(display);
    return frames.size() == 1 ? frames.front() : QRect();
}

// Waits until the viewer's window is shown and has stopped moving (it takes
// its size at its first drawing), or gives up.
QRect waitForViewer() {
    const auto end = xwindows::Clock::now() + xwindows::kPatience;
    QRect last;
    while (xwindows::Clock::now() < end) {
        QApplication::processEvents();
        const QRect frame = viewerFrame();
        if (frame.isValid() && frame == last) return frame;
        last = frame;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return QRect();
}

// The controls a user works with: every button, box and list of the dialog
// outside the camera view and the message pane, on the screen.
std::vector<std::pair<std::string, QRect>> controlsOnScreen(SorvelForm& form) {
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    std::vector<std::pair<std::string, QRect>> controls;
    for (QWidget* widget : form.findChildren<QWidget*>()) {
        if (!widget->isVisible() || ui.splitterView->isAncestorOf(widget)) continue;
        if (qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr) continue;
        if (!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QAbstractSpinBox*>(widget)) continue;
        // Only the part the scroll area lets the user see.
        QRect shown(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        const QWidget* viewport = ui.scrollControls->viewport();
        if (viewport->isAncestorOf(widget)) shown &= QRect(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        if (!shown.isEmpty()) controls.emplace_back(widget->objectName().toStdString(), shown);
    }
    return controls;
}

class WalkTest : public RoadRecordingSuite<WIDTH, HEIGHT> {
protected:
    // Every window open now besides the dialog, with its frame, once the
    // window manager has stopped moving them.
    std::vector<ShownWindow> openWindows(SorvelForm& form) {
        const auto end = xwindows::Clock::now() + xwindows::kPatience;
        std::vector<ShownWindow> last;
        while (true) {
            std::vector<ShownWindow> windows;
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window != &form && window->isVisible())
                    windows.push_back({window->windowTitle().toStdString(), window->frameGeometry()});
            windows.push_back({VIEWER, waitForViewer()});
            const bool settled = std::equal(windows.begin(), windows.end(), last.begin(), last.end(),
                                            [](const ShownWindow& a, const ShownWindow& b) {
                                                return a.title == b.title && a.frame == b.frame;
                                            });
            if (settled || xwindows::Clock::now() > end) return windows;
            last = std::move(windows);
        }
    }

    // Checks that every window lies on the screen and over no control.
    void expectClearOfControls(SorvelForm& form, const std::string& step) {
        QApplication::processEvents();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect dialog = form.frameGeometry();
        EXPECT_TRUE(screen.contains(dialog)) << step << ": the dialog at " << describe(dialog);
        const auto controls = controlsOnScreen(form);
        for (const ShownWindow& window : openWindows(form)) {
            EXPECT_TRUE(screen.contains(window.frame))
                << step << ": \"" << window.title << "\" at " << describe(window.frame) << " on a screen of "
                << describe(screen);
            for (const auto& control : controls)
                EXPECT_FALSE(window.frame.intersects(control.second))
                    << step << ": \"" << window.title << "\" at " << describe(window.frame) << " covers "
                    << control.first << " at " << describe(control.second);
        }
    }

};

TEST_F(WalkTest, EveryWindowOpensOnTheScreenBesideTheControls) {
    const char* expected = std::getenv("SORVEL_WALK_SCREEN");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    if (expected != nullptr)
        ASSERT_EQ(std::to_string(screen.width()) + "x" + std::to_string(screen.height()), expected);

    SorvelForm form;
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // On a large screen the dialog leaves room beside it.
    EXPECT_LE(form.width(), 1600);
    EXPECT_LE(form.height(), 740);

    // 1-2: a category, a recording: the viewer opens.
    openRoadRecording(form, *s_root, s_recording);
    ASSERT_TRUE(waitForViewer().isValid());
    expectClearOfControls(form, "recording open");

    // 3: the frame computed, with its disparity shown.
    captured([&] {
        ui.chkComputeStereo->setChecked(true);
        ui.chkDispImg->setChecked(true);
        ui.spinFrame->setValue(1);
    });
    expectClearOfControls(form, "disparity shown");

    // 6-7: the elevation map, then its labelling.
    captured([&] { ui.btnComputeDEM->click(); });
    expectClearOfControls(form, "map shown");
    captured([&] { ui.btnComputeCRF->click(); });
    expectClearOfControls(form, "labelling shown");

    // Normals and curvatures.
    captured([&] { ui.pushButton->click(); });
    expectClearOfControls(form, "curvatures shown");

    // A closed viewer comes back where it was.
    const QRect before = waitForViewer();
    ASSERT_TRUE(xwindows::closeWindowLikeTheUser(VIEWER));
    ASSERT_TRUE(xwindows::waitForWindowCount(VIEWER, 0));
    captured([&] { ui.spinFrame->setValue(0); });
    EXPECT_EQ(describe(waitForViewer()), describe(before));
    expectClearOfControls(form, "viewer back");
}

}  // namespace
