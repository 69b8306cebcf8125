// The dialog's long actions off the GUI thread: the dialog keeps handling
// events while they run, shows their progress, disables the controls that
// would start another action, and stops on "Cancel" leaving the store as it
// was; value changes that arrive meanwhile are not lost, and only the latest
// one waits. (The frame step's run: test_gui_framestep.cpp.)
#include "test_gui_support.h"

#include <QDoubleSpinBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <pcl/io/pcd_io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>


using namespace guitest;

namespace {

// The dialog paints into memory here, not through the X server: the test
// measures the dialog's own thread, and on a loaded machine the server, a
// process of its own, takes its turn when the scheduler gives it one. Set
// before the application object exists; the viewer still opens on DISPLAY.
const bool s_paintsInMemory = qputenv("QT_QPA_PLATFORM", "offscreen");

using Clock = std::chrono::steady_clock;
using Curvatures = pcl::PointCloud<pcl::PrincipalCurvatures>;

const int SLOT_CROP = 1;
const int SLOT_COLOURED = 12;

// The levelled crop in front of the vehicle as a real frame gives it: some
// 130 000 points over 10 m x 8 m every 2.5 cm, a road with a gentle ridge.
Cloud realSizeCrop() {
    Cloud cloud;
    for (int i = 0; i < 400; ++i) {
        for (int j = 0; j < 320; ++j) {
            pcl::PointXYZRGB p;
            p.x = 0.025f * i;
            p.y = -4.0f + 0.025f * j;
            const float d = p.x - 6.0f;
            p.z = -1.65f + 0.2f * std::exp(-d * d / 0.2f);
            p.r = p.g = p.b = 90;
            cloud.push_back(p);
        }
    }
    return cloud;
}

Curvatures lastCurvatures(SorvelForm& form) {
    Curvatures::Ptr curvatures(new Curvatures);
    SorvelFormProbe::cloud(form).getCurvaturesCloud(curvatures);
    return *curvatures;
}

bool sameCurvatures(const Curvatures& a, const Curvatures& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameCoordinate(a[i].principal_curvature_z, b[i].principal_curvature_z) ||
            !sameCoordinate(a[i].pc1, b[i].pc1) || !sameCoordinate(a[i].pc2, b[i].pc2))
            return false;
    return true;
}

// Posts an event to the GUI thread every few milliseconds from a thread of
// its own, and records how long each waited before the GUI thread ran it.
class EventProbe {
public:
    explicit EventProbe(QObject* context) : m_context(context) {
        m_poster = std::thread([this] {
            while (!m_stop) {
                const Clock::time_point posted = Clock::now();
                QMetaObject::invokeMethod(
                    m_context,
                    [this, posted] {
                        const double waited =
                            std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_longest = std::max(m_longest, waited);
                        ++m_handled;
                    },
                    Qt::QueuedConnection);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~EventProbe() { stop(); }

    // Stops posting and runs what is still posted.
    void stop() {
        m_stop = true;
        if (m_poster.joinable()) m_poster.join();
        QCoreApplication::processEvents();
    }
    double longestWaitMs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_longest;
    }
    int handled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }

private:
    QObject* m_context;
    std::thread m_poster;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    double m_longest = 0;
    int m_handled = 0;
};

// Processes events until `done` holds or `seconds` pass; whether it held.
template <typename Condition>
bool processEventsUntil(Condition done, double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(LongAction, NormalsOfARealSizeCropLeaveTheDialogResponsiveAndCancelLeavesTheStoreAsItWas) {
    application();
    SorvelForm form;
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    SorvelFormWork& work = SorvelFormProbe::work(form);
    form.show();
    QProgressBar* bar = form.findChild<QProgressBar*>("progressWork");
    QPushButton* cancel = form.findChild<QPushButton*>("btnCancel");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_FALSE(cancel->isEnabled()) << "nothing to cancel yet";

    // A first result in place: a small crop's curvatures and its colouring.
    putCloud(form, SLOT_CROP, markerCloud(40, 5.0f, 60));
    captured([&] { ui.pushButton->click(); });
    const Curvatures curvaturesBefore = lastCurvatures(form);
    const Cloud colouredBefore = *slotCloud(form, SLOT_COLOURED);
    ASSERT_EQ(curvaturesBefore.size(), 40u);
    const Cloud crop = realSizeCrop();
    putCloud(form, SLOT_CROP, crop);
    ui.btnAlternate->setEnabled(false);  // disabled before the action: stays so after it

    // The probe measures the action, not the window's first painting.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QCoreApplication::processEvents();

    work.setInline(false);
    EventProbe probe(&form);
    // What the dialog shows while the normals run, checked once the output
    // is no longer captured.
    bool busyAfterPress = false, pressEnabled = true, demEnabled = true, cancelEnabled = false, progressShown = false, progressAdvanced = false;
    int firstValue = 0, laterValue = 0, maximum = 0;
    QString barText;
    const std::string out = captured([&] {
        ui.pushButton->click();
        busyAfterPress = work.busy();
        pressEnabled = ui.pushButton->isEnabled();
        demEnabled = ui.btnComputeDEM->isEnabled();
        cancelEnabled = cancel->isEnabled();
        form.computeNormals();  // refused

        progressShown = processEventsUntil([&] { return bar->maximum() > 0 && bar->value() > 0; }, 120.0);
        firstValue = bar->value();
        barText = bar->text();
        progressAdvanced = processEventsUntil([&] { return bar->value() > firstValue; }, 120.0);
        laterValue = bar->value();
        maximum = bar->maximum();
        cancel->click();
        form.waitIdle();
    });
    probe.stop();

    EXPECT_TRUE(busyAfterPress) << "the press returns while the normals run";
    EXPECT_FALSE(pressEnabled);
    EXPECT_FALSE(demEnabled);
    EXPECT_TRUE(cancelEnabled);
    EXPECT_TRUE(progressShown);
    EXPECT_TRUE(progressAdvanced);
    EXPECT_LT(probe.longestWaitMs(), 100.0) << "an event waited that long while the normals ran";
    EXPECT_GT(probe.handled(), 5);
    EXPECT_GT(laterValue, firstValue);
    EXPECT_LT(laterValue, maximum) << "cancelled before the end";
    EXPECT_TRUE(barText.startsWith("Normals and curvatures  ") && barText.endsWith("%")) << barText.toStdString();
    EXPECT_EQ(countLines(out, "computeNormals: busy with computeNormals; try again once it has finished"), 1) << out;
    EXPECT_EQ(countLines(out, "computeNormals: cancelled; everything is as it was before"), 1) << out;
    EXPECT_EQ(countLinesStartingWith(out, "Curvatures:ptsIn"), 0) << out;

    EXPECT_TRUE(sameCurvatures(lastCurvatures(form), curvaturesBefore));
    EXPECT_TRUE(sameCloud(*slotCloud(form, SLOT_COLOURED), colouredBefore));
    EXPECT_TRUE(sameCloud(*slotCloud(form, SLOT_CROP), crop));
    EXPECT_FALSE(work.busy());
    EXPECT_TRUE(ui.pushButton->isEnabled());
    EXPECT_TRUE(ui.btnComputeDEM->isEnabled());
    EXPECT_FALSE(ui.btnAlternate->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
}

// A recording with no frames but the stored crop of frame 0 and its normals,
// as "Algorithm 01" reads them: the road of realSizeCrop, every normal up.
std::string writeStoredCrop(const TempDir& root) {
    const std::string recording = "2011_09_26_drive_0001_sync";
    const fs::path dir = root.path() / "road" / recording / "pcdStereo";
    fs::create_directories(dir);
    const Cloud crop = realSizeCrop();
    pcl::PointCloud<pcl::PointXYZRGBNormal> normals;
    for (const pcl::PointXYZRGB& p : crop) {
        pcl::PointXYZRGBNormal n;
        n.x = p.x;
        n.y = p.y;
        n.z = p.z;
        n.rgba = p.rgba;
        n.normal_x = n.normal_y = 0.0f;
        n.normal_z = 1.0f;
        normals.push_back(n);
    }
    EXPECT_EQ(pcl::io::savePCDFileBinary((dir / "0000000000_01.pcd").string(), crop), 0);
    EXPECT_EQ(pcl::io::savePCDFileBinary((dir / "0000000000_01_normals_r10.pcd").string(), normals), 0);
    return recording;
}

TEST(ValueChanges, FollowTheRunningActionWithTheLatestValuesOnly) {
    application();
    using Box = QDoubleSpinBox* Ui::SorvelForm::*;
    struct Change {
        Box box;
        double value;
    };
    const struct {
        const char* what;
        bool manualPose;      // "Manual " checked
        bool algorithm;       // "Compute Algorithm 01" on a stored crop
        int resultSlot;
        void (SorvelForm::*direct)();
        const char* lineOfARun;  // a line each run prints, or none
        std::vector<Change> changes;
    } cases[] = {
        {"manual pose", true, false, 4, &SorvelForm::rotateCloud, nullptr,
         {{&Ui::SorvelForm::spinPitch, 2.0}, {&Ui::SorvelForm::spinX, 0.5}, {&Ui::SorvelForm::spinRoll, -1.5},
          {&Ui::SorvelForm::spinPitch, 3.25}, {&Ui::SorvelForm::spinZ, 1.2}, {&Ui::SorvelForm::spinYaw, 0.75}}},
        {"automatic levelling", false, false, 4, &SorvelForm::rotateCloud, "Rotated: ",
         {{&Ui::SorvelForm::spinPitch, 1.0}, {&Ui::SorvelForm::spinY, 0.25}, {&Ui::SorvelForm::spinPitch, 6.0},
          {&Ui::SorvelForm::spinZ, 1.0}}},
        {"Algorithm 01 thresholds", true, true, 15, &SorvelForm::algorithm_01, "[0](     green)",
         {{&Ui::SorvelForm::spinAlgPlane_1, 0.05}, {&Ui::SorvelForm::spinAlgMinX, 0.6},
          {&Ui::SorvelForm::spinAlgPlane_1, 0.02}, {&Ui::SorvelForm::spinAlgMinY, 0.3},
          {&Ui::SorvelForm::spinAlgPlane_1, 0.04}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        SorvelForm form;
        Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
        SorvelFormWork& work = SorvelFormProbe::work(form);
        ui.chkAngles->setChecked(c.manualPose);
        if (c.algorithm) {
            const std::string recording = writeStoredCrop(root);
            ui.txtDataSetDir->setText(QString::fromStdString(root.str()));
            captured([&] {
                ui.radioRoad->click();
                ui.listSequences->setCurrentRow(0);
                ui.chkAlgCompute->setChecked(true);
            });
            ASSERT_EQ(ui.listSequences->currentItem()->text().toStdString(), recording);
        } else {
            putCloud(form, 0, realSizeCrop());
        }

        work.setInline(false);
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(5);
        bool runningAfterFirst = false, boxesEnabled = true, buttonEnabled = true;
        const std::string out = captured([&] {
            for (const Change& change : c.changes) {
                (ui.*change.box)->setValue(change.value);
                runningAfterFirst = runningAfterFirst || work.running();
                boxesEnabled = boxesEnabled && (ui.*change.box)->isEnabled();
            }
            buttonEnabled = ui.btnPlane->isEnabled();
            form.waitIdle();
        });
        ticker.stop();
        EXPECT_TRUE(runningAfterFirst) << "the first change starts the action and returns";
        // Without "Manual " the pose boxes show the pose found and take no
        // value; the changes still follow the running levelling.
        EXPECT_EQ(boxesEnabled, c.manualPose) << "the boxes stay free while their action runs";
        EXPECT_FALSE(buttonEnabled) << "a conflicting action waits";
        EXPECT_GT(ticks, 0) << "the GUI thread handled its timer meanwhile";
        EXPECT_FALSE(work.busy());
        EXPECT_TRUE(ui.btnPlane->isEnabled());
        const Cloud::Ptr followed = slotCloud(form, c.resultSlot);
        ASSERT_GT(followed->size(), 0u);

        // The same action run directly with the final values.
        putCloud(form, c.resultSlot, Cloud());
        work.setInline(true);
        const std::string direct = captured([&] { (form.*c.direct)(); });
        EXPECT_TRUE(sameCloud(*followed, *slotCloud(form, c.resultSlot)));
        if (c.lineOfARun != nullptr) {
            // The first change and the latest one ran, nothing in between;
            // the latest printed what the direct run prints.
            EXPECT_EQ(countLinesStartingWith(out, c.lineOfARun), 2) << out;
            EXPECT_EQ(countLinesStartingWith(direct, c.lineOfARun), 1) << direct;
            ASSERT_GE(out.size(), direct.size());
            EXPECT_EQ(out.substr(out.size() - direct.size()), direct);
        }
    }
}

}  // namespace

namespace {

// Whatever a step throws, on the worker or inline, in its compute or in its
// present, stops the action with a line in the pane; the dialog stays up and
// the next action runs.
TEST(ActionFailures, AThrowingStepStopsTheActionWithALineAndTheNextOneRuns) {
    application();
    SorvelForm form;
    SorvelFormWork& work = SorvelFormProbe::work(form);
    const auto throwing = [](WorkProgress&) -> bool { throw std::runtime_error("the frame is gone"); };
    const auto fine = [](WorkProgress&) { return true; };
    const auto throwingPresent = [] { throw std::runtime_error("the frame is gone"); };
    const struct {
        const char* what;
        bool inlined;
        SorvelFormWork::Compute compute;
        SorvelFormWork::Present present;
    } cases[] = {
        {"compute inline", true, throwing, nullptr},
        {"present inline", true, fine, throwingPresent},
        {"compute on the worker", false, throwing, nullptr},
        {"present on the worker", false, fine, throwingPresent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        work.setInline(c.inlined);
        const std::string out = captured([&] {
            work.run("alternate", c.compute, c.present, false);
            work.waitIdle();
        });
        EXPECT_THAT(out, testing::HasSubstr("alternate: the frame is gone; the action stopped\n"));
        EXPECT_FALSE(work.busy());
        bool ran = false;
        captured([&] {
            work.run("next", [&ran](WorkProgress&) { return ran = true; }, nullptr, false);
            work.waitIdle();
        });
        EXPECT_TRUE(ran);
    }
}

}  // namespace

// A button that turns itself off while its action runs keeps the keyboard
// out of the number fields: the focus comes back to it, and no field's text
// is left selected for the next key to overwrite.
TEST(ActionFocus, AButtonThatTurnsItselfOffGetsTheKeyboardBack) {
    application();
    SorvelForm form;
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    SorvelFormProbe::work(form).setInline(false);  // the controls are turned off only around a worker's run
    QPushButton* button = SorvelFormProbe::ui(form).btnPlane;
    button->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), button);
    captured([&] { QTest::keyClick(button, Qt::Key_Space); });  // "Plane Detection", pressed from the keyboard
    form.waitIdle();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), button)
        << "the keyboard went to " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
}

namespace {

// Counts the paints of one widget.
struct PaintCount : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

// Once an action has ended, the progress bar stays still: the busy
// indicator's animation does not go on repainting it at rest.
TEST(ActionRest, TheProgressBarIsNotRedrawnOnceAnActionHasEnded) {
    application();
    SorvelForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    SorvelFormWork& work = SorvelFormProbe::work(form);
    work.setInline(false);
    QProgressBar* bar = form.findChild<QProgressBar*>("progressWork");
    ASSERT_NE(bar, nullptr);
    PaintCount count;
    bar->installEventFilter(&count);
    captured([&] {
        work.run("alternate", [](WorkProgress&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return true;
        }, nullptr, false);
        work.waitIdle();
    });
    EXPECT_GT(count.paints, 0) << "the bar showed the running action";
    QTest::qWait(50);  // what the end of the action asked for
    count.paints = 0;
    QTest::qWait(400);
    EXPECT_EQ(count.paints, 0);
}
