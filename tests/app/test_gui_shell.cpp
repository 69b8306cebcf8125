// The dialog's frame around its actions: Return in a field, closing the
// dialog, the message pane and the places of the windows it opens.
#include "gui_recordings.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest/QtTest>

#include <opencv2/highgui.hpp>

#include <thread>

#include "MessagePane.h"
#include "util/Say.h"
#include "WindowPlacer.h"

using namespace guitest;

namespace {

// The image library's windows on the display now.
std::vector<QWidget*> imageWindows() {
    std::vector<QWidget*> windows;
    // Matched by class name, because inherits() needs no header of the library's own window type.
    // Hidden windows are left out, so one that is closed but not yet deleted counts as gone.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->inherits("CvWindow") && window->isVisible()) windows.push_back(window);
    return windows;
}

// Gives null while no visible window bears the title, so callers can poll it both for a window to
// appear and for one to vanish.
QWidget* imageWindow(const QString& title) {
    for (QWidget* window : imageWindows())
        if (window->windowTitle() == title) return window;
    return nullptr;
}

void showImageWindow(const char* name) {
    // cv::Mat takes rows first: the picture is 80 wide and 60 high.
    cv::imshow(name, cv::Mat(60, 80, CV_8UC1, cv::Scalar(128)));
    // The wait runs the event loop, so the window can be mapped before the caller looks for it.
    QTRY_VERIFY(imageWindow(name) != nullptr);
}

class ShellTest : public testing::Test {
protected:
    // Widgets cannot be made before the application object exists, hence once ahead of the suite's
    // tests.
    static void SetUpTestSuite() { application(); }
    // imageWindows() looks at the whole process, so a window left open here would be counted by
    // the next test.
    void TearDown() override { cv::destroyAllWindows(); }
    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }
};

TEST_F(ShellTest, ReturnInAnyFieldLeavesTheRecordingSelectedAndComputesNothing) {
    TempDir root;
    const std::string name = writeRoadRecordings(root, 1, 2, 2, 96, 32).at(0);
    SorvelForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    openRoadRecording(form, root, name);
    ASSERT_EQ(ui(form).listSequences->currentRow(), 0);

    // The spin boxes are collected from the dialog rather than listed, so a newly added one is
    // tested too; the directory field is no spin box and is added by hand.
    std::vector<QWidget*> fields;
    for (QAbstractSpinBox* spin : form.findChildren<QAbstractSpinBox*>()) fields.push_back(spin);
    fields.push_back(ui(form).txtDataSetDir);
    // Without a lower bound, an empty search would leave the loop below almost nothing to check
    // and the test would still pass.
    ASSERT_GT(fields.size(), 40u);
    for (QWidget* field : fields) {
        if (!field->isEnabled()) continue;
        // The main Return key and the keypad's Enter have different key codes, so a handler may
        // catch one and miss the other.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(field->objectName().toStdString() + (key == Qt::Key_Return ? " Return" : " Enter"));
            field->setFocus();
            const Printed printed = capturedBoth([&] {
                QTest::keyClick(field, key);
                // Work that the key press merely queued has to run inside the capture, or its
                // output would be missed.
                QApplication::processEvents();
            });
            // Silence on both streams stands for "nothing computed"; the list checks below show
            // that the selection was neither reloaded nor moved.
            EXPECT_EQ(printed.out, "");
            EXPECT_EQ(printed.err, "");
            EXPECT_EQ(ui(form).listSequences->count(), 1);
            EXPECT_EQ(ui(form).listSequences->currentRow(), 0);
            EXPECT_TRUE(form.isVisible());
        }
    }
}

TEST_F(ShellTest, ClosingWithImageWindowsOpenEndsTheEventLoopAndTheWindows) {
    SorvelForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    showImageWindow("DISPARITY");
    showImageWindow("initialDEM");

    // A zero timer fires once exec() is running. Closing the dialog before that would leave no
    // loop to end.
    QTimer::singleShot(0, &form, [&form] { form.close(); });
    // Should the loop outlive the dialog, this ends it with another code.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    // Qt ends the loop by itself when the last visible main window closes, and two image windows
    // are still open. A result of 0 therefore shows that closing the dialog was enough; 7 would
    // come from the timer above.
    EXPECT_EQ(QApplication::exec(), 0);
    // Closings and deletions still queued when the loop ended are delivered before the windows are
    // counted.
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(imageWindows().empty());
}

TEST_F(ShellTest, PaneShowsEachLineWithItsTimeErrorsMarkedAndTheTerminalGetsTheSameBytes) {
    SorvelForm form;
    paneLines(form);  // whatever the dialog said when it was made
    ui(form).txtMessages->clear();
    const Printed printed = capturedBoth([] {
        say("MainPlane: X(%.3lf) Y(%.3lf) lean(%.3lf)\n", 1.5, -0.25, 0.0);
        // The error comes from another thread, while the pane is a widget of the GUI thread.
        // Joining the worker before the next say() fixes the order, so the error must be the
        // second line.
        std::thread worker([] { explain("readDEM: cannot open %s\n", "/nowhere/map.bin"); });
        worker.join();
        // One line said in two pieces: the pane must join them into a single line with a single
        // time.
        say("Frame ");
        say("leido (%d)\n", 3);
    });
    EXPECT_EQ(printed.out, "MainPlane: X(1.500) Y(-0.250) lean(0.000)\nFrame leido (3)\n");
    EXPECT_EQ(printed.err, "readDEM: cannot open /nowhere/map.bin\n");

    // The terminal text above has no degree signs; the pane's patterns below do, so units are
    // added for the pane alone.
    const QStringList lines = paneLines(form);
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    // Hours, minutes, seconds and milliseconds, then a space. The mark after it fills eight
    // columns, either blank or " error  ", so the messages line up.
    const QString time = "^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ";
    const struct {
        QString pattern;
    } expected[] = {
        {time + "        MainPlane: X\\(1\\.500°\\) Y\\(-0\\.250°\\) lean\\(0\\.000°\\)$"},
        {time + " error  readDEM: cannot open /nowhere/map\\.bin$"},
        {time + "        Frame leido \\(3\\)$"},
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(QRegularExpression(expected[i].pattern).match(lines[i]).hasMatch()) << lines[i].toStdString();
}

// The lines a user acts on reach the pane; the library's step details never
// do, and reach the terminal only when verbose.
TEST_F(ShellTest, PaneGetsTheUsersLinesAndNeverTheChatter) {
    SorvelForm form;
    for (bool verboseOn : {false, true}) {
        SCOPED_TRACE(verboseOn ? "verbose" : "quiet");
        // The setting belongs to no dialog, so it outlasts this one and has to be put back below.
        setVerbose(verboseOn);
        paneLines(form);
        ui(form).txtMessages->clear();
        const Printed printed = capturedBoth([] {
            say("saved: %s\n", "/tmp/map.pcd");
            chatter("\nConditional Removal\ninput = %d pts\n", 40);
            explain("PCD file %s refused: %s\n", "/tmp/c.pcd", "no FIELDS line");
            chatter("Frame leido (%d)\n", 3);
        });
        // Restored before the checks, so later tests start quiet whatever the checks find.
        setVerbose(false);
        // Verbose adds the two chatter texts to standard output in the order they were said. The
        // error stream and the pane are expected to be the same in both passes.
        EXPECT_EQ(printed.out, verboseOn ? "saved: /tmp/map.pcd\n\nConditional Removal\ninput = 40 pts\nFrame leido (3)\n"
                                         : "saved: /tmp/map.pcd\n");
        EXPECT_EQ(printed.err, "PCD file /tmp/c.pcd refused: no FIELDS line\n");
        EXPECT_EQ(paneTexts(form),
                  std::vector<std::string>({"saved: /tmp/map.pcd", "PCD file /tmp/c.pcd refused: no FIELDS line"}));
    }
}

TEST_F(ShellTest, PaneStopsListeningWhenTheDialogGoes) {
    {
        // The dialog lives only in this inner block, so its destructor has run before the next
        // line is said.
        SorvelForm form;
    }
    // Nothing is left to take the line: it only reaches the terminal.
    EXPECT_EQ(captured([] { say("after the dialog\n"); }), "after the dialog\n");
    // A delivery still queued for the destroyed pane would run here, inside the test, instead of
    // in a later one.
    QApplication::processEvents();
}

// The label decides the unit, and its case matters: X(000.12) becomes degrees while x(005.25)
// becomes metres. Counts that already name their unit, times and frame numbers must pass
// unchanged.
TEST(MessagePaneUnits, PlanePoseAndRunNumbersCarryTheirUnits) {
    const struct {
        const char* printed;
        const char* shown;
    } cases[] = {
        {"Rotated: X(4.688) Y(-0.003) Z(0.000)", "Rotated: X(4.688°) Y(-0.003°) Z(0.000°)"},
        {"MainPlane: X(-0.027) Y(-0.001) lean(0.027)", "MainPlane: X(-0.027°) Y(-0.001°) lean(0.027°)"},
        {"inclinationDeg Init X(4.70) Y(0.00) Z(0.00)", "inclinationDeg Init X(4.70°) Y(0.00°) Z(0.00°)"},
        {"[0](     green) X(000.12) Y(-01.50) Z(090.00) plane(004321) x(005.25) y(-00.50) z(-01.65) "
         "available(001234)",
         "[0](     green) X(000.12°) Y(-01.50°) Z(090.00°) plane(004321 points) x(005.25 m) y(-00.50 m) "
         "z(-01.65 m) available(001234 points)"},
        {"[1](    yellow) no plane found among 000012 available points; no further plane searched",
         "[1](    yellow) no plane found among 000012 available points; no further plane searched"},
        {"Batch: 8 frames, 8 stored, 0 failed", "Batch: 8 frames, 8 frames stored, 0 frames failed"},
        {"Batch: 9 frames, 7 stored, 1 failed, 1 already stored",
         "Batch: 9 frames, 7 frames stored, 1 frames failed, 1 frames already stored"},
        {"Normals (R 0.100) = 00:00:01.250000", "Normals (R 0.100 m) = 00:00:01.250000"},
        {"Max Value Disp = 84.000", "Max Value Disp = 84.000 px"},
        {"Frame leido (1)", "Frame leido (1)"},
        {"algorithm_01: no recording is selected", "algorithm_01: no recording is selected"},
    };
    // Compared as UTF-8 bytes, because the degree sign takes more than one; a failure names the
    // line as printed.
    for (const auto& c : cases)
        EXPECT_EQ(MessagePane::withUnits(QString::fromUtf8(c.printed)).toStdString(), c.shown) << c.printed;
}

TEST(WindowPlacement, WhereTheWindowShowsLargestBesideTheDialogOrOverTheSparePart) {
    const QRect screen(0, 0, 1920, 1200);
    const QRect spare(10, 450, 1300, 250);  // the camera view of a dialog at the top left
    const QMargins none;
    // Left, top, right, bottom: the frame adds 4 px to the width and 22 px to the height.
    const QMargins decorated(2, 20, 2, 2);
    // Traces: beside a 1320 px dialog 600 px stay free, so a 500 px window fits. Each cascade step
    // adds 32 px both ways, and step 4 is back at 0. Under a 740 px dialog 460 px stay free, so
    // 1250 x 920 is halved to 625 x 460. In the spare part 900 x 600 shrinks to 375 x 250, its
    // left edge at 1310 - 375 = 935. Without a shape to keep, 960 x 600 loses height only: 964 x
    // 460 with its frame.
    const struct {
        const char* what;
        QRect dialog;
        QSize window;
        QMargins frame;
        bool keepShape;
        int cascade;
        QRect place;  // the frame on the screen
    } cases[] = {
        {"right", QRect(0, 0, 1320, 740), QSize(500, 400), none, true, 0, QRect(1320, 0, 500, 400)},
        {"right, second window", QRect(0, 0, 1320, 740), QSize(500, 400), none, true, 1, QRect(1352, 32, 500, 400)},
        {"right, fifth window: back at the first place", QRect(0, 0, 1320, 740), QSize(500, 400), none, true, 4,
         QRect(1320, 0, 500, 400)},
        {"left, against the dialog", QRect(600, 0, 1320, 740), QSize(500, 400), none, true, 0,
         QRect(100, 0, 500, 400)},
        {"under", QRect(0, 0, 1600, 740), QSize(1250, 420), none, true, 0, QRect(0, 740, 1250, 420)},
        {"under, made smaller in its shape", QRect(0, 0, 1600, 740), QSize(1250, 920), none, true, 0,
         QRect(0, 740, 625, 460)},
        {"little room around: over the spare part's right end, smaller", QRect(0, 0, 1600, 1000), QSize(900, 600),
         none, true, 0, QRect(935, 450, 375, 250)},
        {"a frame around the inside, no shape to keep", QRect(0, 0, 1600, 740), QSize(960, 600), decorated, false, 0,
         QRect(0, 740, 964, 460)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placeBeside(c.dialog, screen, c.window, spare, c.frame, c.keepShape, c.cascade), c.place) << c.what;
}

TEST_F(ShellTest, ImageWindowsKeepOffTheControlsAndComeBackWhereTheUserPutThem) {
    SorvelForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    showImageWindow("DISPARITY");
    QWidget* window = imageWindow("DISPARITY");
    // No control of the dialog, wherever the layout puts it, lies under it.
    int controls = 0;
    for (const QWidget* control : form.findChildren<QWidget*>()) {
        // The list goes by base class, so push buttons and check boxes both count as buttons, and
        // both kinds of spin box as one.
        const bool isControl = qobject_cast<const QAbstractButton*>(control) != nullptr ||
                               qobject_cast<const QAbstractSpinBox*>(control) != nullptr ||
                               qobject_cast<const QLineEdit*>(control) != nullptr ||
                               qobject_cast<const QAbstractSlider*>(control) != nullptr ||
                               qobject_cast<const QListWidget*>(control) != nullptr;
        if (!isControl || !control->isVisible()) continue;
        ++controls;
        // A control's position is relative to its parent, whereas frameGeometry() of a top-level
        // window is in screen coordinates, so the control is mapped first.
        const QRect place(control->mapToGlobal(QPoint(0, 0)), control->size());
        EXPECT_FALSE(window->frameGeometry().intersects(place))
            << "window at " << window->x() << "," << window->y() << " over " << control->objectName().toStdString();
    }
    // Proves that the loop really compared controls and did not skip them all as hidden.
    EXPECT_GT(controls, 50);
    // Moved away from the automatic place, so that choosing that place again cannot pass for
    // remembering.
    const QPoint chosen = window->pos() + QPoint(40, 30);
    window->move(chosen);
    // Lets the move reach the window's handlers before the window is destroyed.
    QApplication::processEvents();
    cv::destroyWindow("DISPARITY");
    // The old window must be gone first, or showImageWindow() could find it and return before the
    // new one exists.
    QTRY_VERIFY(imageWindow("DISPARITY") == nullptr);
    showImageWindow("DISPARITY");
    // pos() and move() both include the window frame, so the two points can be compared directly.
    EXPECT_EQ(imageWindow("DISPARITY")->pos(), chosen);
}

}  // namespace
