#include "SorvelFormWork.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "util/Say.h"

namespace {

bool s_inlineByDefault = false;

const int POLL_MS = 50;

// What the progress bar reads while an action runs: the work in the user's
// words, not the slot's name (a name not listed shows as it is).
struct Caption {
    const char* action;
    const char* caption;
};
const Caption CAPTIONS[] = {
    {"loadDispImage", "Frame"},
    {"rotateCloud", "Levelling"},
    {"calcMainPlane", "Main plane"},
    {"algorithm_01", "Algorithm 01"},
    {"computeDEM", "Elevation map"},
    {"readDEM", "Reading the map"},
    {"readCRF", "Reading the labelling"},
    {"computeCRF", "Labelling"},
    {"computeNormals", "Normals and curvatures"},
    {"alternate", "Curvature picture"},
    {"pointNormal", "Normals at a point"},
    {"computeAccuracy", "Accuracy"},
};

QString captionOf(const std::string& action)
{
    for (const Caption& c : CAPTIONS)
        if (action == c.action) return QString::fromUtf8(c.caption);
    return QString::fromStdString(action);
}

// How much nicer than the GUI thread the worker runs (the threads it starts
// inherit it): on a busy machine the dialog still gets a core at once.
const int WORKER_NICENESS = 10;

void yieldToTheGuiThread()
{
    const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread), std::min(current + WORKER_NICENESS, 19));
}

// A control wired to an action: one of its signals starts a slot. The
// fields that only hold an action's settings are read when it starts, and
// stay free to change.
bool startsAnAction(const QWidget* w)
{
    // QObject tells whether a signal is connected to its own subclasses only.
    struct Peek : QObject {
        using QObject::isSignalConnected;
    };
    const auto isConnected = &Peek::isSignalConnected;
    // Not the editor inside a box, nor a view's scroll bars: they follow the
    // widget they belong to, and the boxes' own editors are always wired.
    const QWidget* parent = w->parentWidget();
    const bool inner = qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent);
    if (!qobject_cast<const QAbstractButton*>(w) && !qobject_cast<const QAbstractSpinBox*>(w) &&
        !qobject_cast<const QSlider*>(w) && !qobject_cast<const QAbstractItemView*>(w) &&
        !qobject_cast<const QComboBox*>(w) && !(qobject_cast<const QLineEdit*>(w) && !inner))
        return false;
    const QMetaObject* meta = w->metaObject();
    for (int i = QWidget::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && (w->*isConnected)(method)) return true;
    }
    return false;
}

}  // namespace

std::string SorvelFormWork::caught(const std::function<void()>& part)
{
    try {
        part();
    } catch (const std::exception& error) {
        return *error.what() != '\0' ? error.what() : "unknown failure";
    } catch (...) {
        return "unknown failure";
    }
    return std::string();
}

void SorvelFormWork::sayStopped(const std::string& failure) const
{
    say("%s: %s; the action stopped\n", m_name.c_str(), failure.c_str());
}

void SorvelFormWork::setInlineByDefault(bool runInline) { s_inlineByDefault = runInline; }

SorvelFormWork::SorvelFormWork(QDialog* dialog, std::vector<QWidget*> keepEnabled)
    : QObject(dialog),
      m_dialog(dialog),
      m_bar(new QProgressBar(dialog)),
      m_cancel(new QPushButton("Cancel", dialog)),
      m_keepEnabled(std::move(keepEnabled)),
      m_inline(s_inlineByDefault)
{
    m_bar->setObjectName("progressWork");
    m_bar->setRange(0, 1);
    m_bar->setValue(0);
    m_bar->setTextVisible(true);
    m_bar->setFormat("");
    m_cancel->setObjectName("btnCancel");
    m_cancel->setAutoDefault(false);
    m_cancel->setEnabled(false);
    if (auto* layout = dialog->findChild<QBoxLayout*>("layoutWork")) {
        layout->addWidget(m_bar, 1);
        layout->addWidget(m_cancel);
    } else {
        m_bar->setGeometry(10, dialog->height() - 32, 360, 24);
        m_cancel->setGeometry(380, dialog->height() - 34, 90, 28);
    }
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (!m_busy || !m_cancellable || !m_progress) return;
        m_progress->cancel();
        m_cancel->setEnabled(false);
    });
    m_poll.setInterval(POLL_MS);
    connect(&m_poll, &QTimer::timeout, this, [this] { showProgress(); });
}

SorvelFormWork::~SorvelFormWork()
{
    // The dialog goes: a cancellable action stops at its next step, any other
    // finishes its compute; its present is not run.
    if (m_progress) m_progress->cancel();
    if (m_worker.joinable()) m_worker.join();
}

bool SorvelFormWork::refuse(const char* slotName) const
{
    if (!m_busy) return false;
    say("%s: busy with %s; try again once it has finished\n", slotName, m_name.c_str());
    return true;
}

bool SorvelFormWork::run(const std::string& name, std::vector<Step> steps, bool cancellable)
{
    if (refuse(name.c_str())) return false;
    m_busy = true;
    m_name = name;
    m_cancellable = cancellable;
    m_progress = std::make_shared<WorkProgress>();

    if (m_inline) {
        // As the slot ran before, on this thread; what a step throws stops
        // the action with a line, as on the worker.
        struct Idle {
            SorvelFormWork* work;
            ~Idle() { work->m_busy = false; }
        } idle{this};
        for (const Step& step : steps) {
            bool completed = false;
            const std::string failure = caught([&] {
                completed = step.compute(*m_progress);
                if (completed && step.present) step.present();
            });
            if (!failure.empty()) {
                sayStopped(failure);
                break;
            }
            if (!completed) {
                say("%s: cancelled; everything is as it was before\n", m_name.c_str());
                break;
            }
        }
        m_busy = false;
        runWaiting();
        return true;
    }

    m_steps = std::move(steps);
    m_step = 0;
    disableControls();
    m_cancel->setEnabled(cancellable);
    m_bar->setFormat(captionOf(m_name) + "  %p%");
    m_bar->setRange(0, 0);
    m_poll.start();
    startStep();
    return true;
}

void SorvelFormWork::startStep()
{
    m_stepCompleted = false;
    m_failure.clear();
    const Compute compute = m_steps[m_step].compute;
    const std::shared_ptr<WorkProgress> progress = m_progress;
    m_worker = std::thread([this, compute, progress] {
        yieldToTheGuiThread();
        m_failure = caught([&] { m_stepCompleted = compute(*progress); });
        QMetaObject::invokeMethod(this, [this] { stepDone(); }, Qt::QueuedConnection);
    });
}

void SorvelFormWork::stepDone()
{
    m_worker.join();  // it has posted this as its last act
    if (!m_failure.empty()) {
        sayStopped(m_failure);
        finish();
        return;
    }
    if (!m_stepCompleted) {
        say("%s: cancelled; everything is as it was before\n", m_name.c_str());
        finish();
        return;
    }
    const Present present = m_steps[m_step].present;
    if (present) {
        const std::string failure = caught(present);
        if (!failure.empty()) {
            sayStopped(failure);
            finish();
            return;
        }
    }
    if (++m_step < m_steps.size() && !m_progress->cancelled()) {
        startStep();
        return;
    }
    finish();
}

void SorvelFormWork::finish()
{
    m_poll.stop();
    m_steps.clear();
    m_busy = false;
    m_cancel->setEnabled(false);
    m_bar->setFormat("");
    m_bar->setRange(0, 1);
    // The style animates a bar that has been busy until it is once drawn
    // full, repainting it many times a second for as long as the dialog
    // is open: it is drawn full once, then empty.
    m_bar->setValue(1);
    if (m_bar->isVisible()) m_bar->repaint();
    m_bar->setValue(0);
    restoreControls();
    runWaiting();
}

void SorvelFormWork::whenIdle(const std::string& kind, std::function<void()> request)
{
    if (!m_busy) {
        request();
        return;
    }
    for (auto& waiting : m_waiting)
        if (waiting.first == kind) {
            waiting.second = std::move(request);
            return;
        }
    m_waiting.emplace_back(kind, std::move(request));
}

void SorvelFormWork::runWaiting()
{
    while (!m_busy && !m_waiting.empty()) {
        const std::function<void()> next = std::move(m_waiting.front().second);
        m_waiting.erase(m_waiting.begin());
        next();
    }
}

void SorvelFormWork::waitIdle()
{
    // Sleeps until an event comes: the poll's timer or the worker's end.
    while (busy()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void SorvelFormWork::showProgress()
{
    const long total = m_progress ? m_progress->total() : 0;
    if (total <= 0) {
        if (m_bar->maximum() != 0) m_bar->setRange(0, 0);  // a busy indicator
        return;
    }
    // The bar counts in thousandths, whatever the count of steps.
    const long done = std::min(m_progress->done(), total);
    m_bar->setRange(0, 1000);
    m_bar->setValue(static_cast<int>(done * 1000 / total));
}

void SorvelFormWork::disableControls()
{
    m_disabled.clear();
    m_focusBefore.clear();
    QWidget* focus = QApplication::focusWidget();
    for (QWidget* w : m_dialog->findChildren<QWidget*>()) {
        if (w == m_cancel || w->window() != m_dialog || !startsAnAction(w)) continue;
        if (std::find(m_keepEnabled.begin(), m_keepEnabled.end(), w) != m_keepEnabled.end()) continue;
        const bool disabledBefore = w->testAttribute(Qt::WA_ForceDisabled);
        m_disabled.emplace_back(w, disabledBefore);
        if (disabledBefore) continue;
        // A control that loses the keyboard as it is turned off hands it to
        // the next field, its text selected for the next key to overwrite:
        // the dialog keeps it meanwhile, and the control gets it back.
        if (focus != nullptr && (focus == w || w->isAncestorOf(focus))) {
            m_focusBefore = focus;
            m_dialog->setFocus(Qt::OtherFocusReason);
        }
        w->setEnabled(false);
    }
}

void SorvelFormWork::restoreControls()
{
    for (const auto& entry : m_disabled)
        if (entry.first && !entry.second) entry.first->setEnabled(true);
    m_disabled.clear();
    if (m_focusBefore && m_focusBefore->isEnabled() && QApplication::focusWidget() == m_dialog)
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    m_focusBefore.clear();
}
