// The dialog's long actions off the GUI thread: the dialog keeps handling
// events while they run, shows their progress, disables the controls that
// would start another action, and stops on "Cancel" leaving the store as it
// was. (The frame step's run: test_gui_framestep.cpp.)
#include "test_gui_support.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
    const std::string out = captured([&] {
        ui.pushButton->click();
        busyAfterPress = work.busy();
        pressEnabled = ui.pushButton->isEnabled();
        demEnabled = ui.btnComputeDEM->isEnabled();
        cancelEnabled = cancel->isEnabled();
        form.computeNormals();  // refused

        progressShown = processEventsUntil([&] { return bar->maximum() > 0 && bar->value() > 0; }, 120.0);
        firstValue = bar->value();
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

}  // namespace
