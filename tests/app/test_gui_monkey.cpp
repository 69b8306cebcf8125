// Random clicks, keys and value changes over the whole dialog, open on a
// generated recording: whatever a user does, in whatever order, the dialog
// stays up and keeps answering. Choosers that come up are closed at once.
//
// SORVEL_MONKEY_STEPS gives the number of steps (a short run by default),
// SORVEL_MONKEY_SEED the seed; the seed is printed, so that a failing run can
// be repeated step for step.
#include "gui_recordings.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QtTest/QtTest>

#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <random>

using namespace guitest;

namespace {

const int DEFAULT_STEPS = 200;
// Fixed seeds unless one is given, so that the runs in the test suite repeat
// from machine to machine; other seeds are for runs by hand. Seed 7 once
// painted curvatures over a frame that was gone.
const unsigned long DEFAULT_SEEDS[] = {1, 7, 23};

unsigned long fromEnvironment(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::strtoul(value, nullptr, 10) : fallback;
}

// The controls a user can reach: buttons, fields, the slider, the list and
// the two views; not the editors inside the spin boxes.
std::vector<QWidget*> controlsOf(SorvelForm& form) {
    std::vector<QWidget*> controls;
    for (QWidget* widget : form.findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr) continue;
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
            qobject_cast<QSlider*>(widget) || qobject_cast<QListWidget*>(widget) ||
            qobject_cast<QLineEdit*>(widget) || qobject_cast<QGraphicsView*>(widget) ||
            qobject_cast<QPlainTextEdit*>(widget))
            controls.push_back(widget);
    }
    return controls;
}

class Monkey {
public:
    Monkey(SorvelForm& form, const QString& root, unsigned seed)
        : m_form(form), m_root(root), m_random(seed), m_controls(controlsOf(form)) {}

    std::size_t controlCount() const { return m_controls.size(); }

    // One random thing done to one control that a user could reach now.
    void step() {
        std::vector<QWidget*> reachable;
        for (QWidget* control : m_controls)
            if (control->isVisible() && control->isEnabled()) reachable.push_back(control);
        if (reachable.empty()) return;
        // Now and then the user goes back to the recording, so that the
        // frame actions have a frame to work on.
        if (pick(20) == 0) return reopen();
        QWidget* control = reachable[pick(reachable.size())];
        switch (pick(3)) {
            case 0: click(control); break;
            case 1: press(control); break;
            default: change(control); break;
        }
    }

private:
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    void reopen() {
        Ui::SorvelForm& ui = SorvelFormProbe::ui(m_form);
        ui.txtDataSetDir->setText(m_root);
        ui.radioRoad->click();
        ui.listSequences->setCurrentRow(0);
    }

    void click(QWidget* control) {
        const QPoint at(between(0, std::max(control->width() - 1, 0)), between(0, std::max(control->height() - 1, 0)));
        QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, at);
    }

    void press(QWidget* control) {
        static const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space,
                                       Qt::Key_Tab,    Qt::Key_Up,    Qt::Key_Down,   Qt::Key_PageUp,
                                       Qt::Key_PageDown, Qt::Key_Backspace, Qt::Key_5, Qt::Key_Minus};
        // The dataset root is typed only through change(): keys would take
        // the batch run out of the test's directory.
        if (control == SorvelFormProbe::ui(m_form).txtDataSetDir) return change(control);
        control->setFocus();
        QTest::keyClick(control, keys[pick(std::size(keys))]);
    }

    void change(QWidget* control) {
        if (auto* spin = qobject_cast<QSpinBox*>(control)) {
            spin->setValue(between(spin->minimum(), spin->maximum()));
        } else if (auto* spin = qobject_cast<QDoubleSpinBox*>(control)) {
            spin->setValue(std::uniform_real_distribution<double>(spin->minimum(), spin->maximum())(m_random));
        } else if (auto* slider = qobject_cast<QSlider*>(control)) {
            slider->setValue(between(slider->minimum(), slider->maximum()));
        } else if (auto* list = qobject_cast<QListWidget*>(control)) {
            list->setCurrentRow(between(-1, list->count() - 1));
        } else if (control == SorvelFormProbe::ui(m_form).txtDataSetDir) {
            static_cast<QLineEdit*>(control)->setText(pick(4) == 0 ? m_root + "/missing" : m_root);
        } else {
            click(control);
        }
    }

    SorvelForm& m_form;
    const QString m_root;
    std::mt19937 m_random;
    const std::vector<QWidget*> m_controls;
};

class MonkeyTest : public testing::Test {
protected:
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        // Every file the dialog writes goes under the test's directory.
        setenv("SORVEL_DATASET_DIR", root.str().c_str(), 1);
        setenv("SORVEL_DEM_DIR", root.file("dem").c_str(), 1);
        setenv("SORVEL_CRF_DIR", root.file("crf").c_str(), 1);
        fs::create_directories(root.path() / "dem");
        fs::create_directories(root.path() / "crf");
    }

    void TearDown() override {
        unsetenv("SORVEL_DATASET_DIR");
        unsetenv("SORVEL_DEM_DIR");
        unsetenv("SORVEL_CRF_DIR");
        cv::destroyAllWindows();
    }

    void runMonkey(bool onWorkers, unsigned long defaultSeed);

    TempDir root;
};

// Runs the monkey over a dialog whose actions run inline (`onWorkers`
// false) or on the runner's worker thread, as in the program.
void MonkeyTest::runMonkey(bool onWorkers, unsigned long defaultSeed) {
    const unsigned long steps = fromEnvironment("SORVEL_MONKEY_STEPS", DEFAULT_STEPS);
    const unsigned seed = static_cast<unsigned>(fromEnvironment("SORVEL_MONKEY_SEED", defaultSeed));
    std::printf("monkey: seed %u, %lu steps (repeat with SORVEL_MONKEY_SEED=%u SORVEL_MONKEY_STEPS=%lu)\n", seed,
                steps, seed, steps);
    RecordProperty("seed", static_cast<int>(seed));

    const std::string name = writeRoadRecordings(root, 1, 2, 3, 96, 40).at(0);
    SorvelForm form;
    SorvelFormWork& work = SorvelFormProbe::work(form);
    work.setInline(!onWorkers);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    openRoadRecording(form, root, name);

    // A chooser or a message box that comes up is closed as a user would.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    closer.start(20);

    Monkey monkey(form, QString::fromStdString(root.str()), seed);
    ASSERT_GT(monkey.controlCount(), 70u);
    for (unsigned long i = 0; i < steps; ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " of seed " + std::to_string(seed));
        monkey.step();
        QApplication::processEvents();
        ASSERT_TRUE(form.isVisible());
    }
    // What the steps started ends, and what they left waiting follows it.
    form.waitIdle();
    closer.stop();
    EXPECT_FALSE(work.busy());

    // Still up, and answering: an event posted now is handled promptly, and
    // the browsing slots still work.
    bool handled = false;
    QTimer::singleShot(0, &form, [&handled] { handled = true; });
    QElapsedTimer waited;
    waited.start();
    while (!handled && waited.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(handled);
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    ui.txtDataSetDir->setText(QString::fromStdString(root.str()));
    captured([&] { ui.radioRoad->click(); });
    QTRY_COMPARE_WITH_TIMEOUT(ui.listSequences->count(), 1, 30000);
    EXPECT_EQ(ui.listSequences->item(0)->text().toStdString(), name);
}

class SeededMonkeyTest : public MonkeyTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(SeededMonkeyTest, RandomUseLeavesTheDialogAliveAndAnswering) { runMonkey(false, GetParam()); }

TEST_P(SeededMonkeyTest, RandomUseWithActionsOnTheWorkerLeavesTheDialogAliveAnsweringAndIdle) {
    runMonkey(true, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededMonkeyTest, ::testing::ValuesIn(DEFAULT_SEEDS));

}  // namespace
