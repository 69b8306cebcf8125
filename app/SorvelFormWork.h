// Runs the dialog's long actions off the GUI thread, one at a time, and shows
// that one runs: a progress bar (stepped, or a busy indicator), a "Cancel"
// button for the actions that can stop safely, and the controls that would
// start another action disabled meanwhile.
#ifndef SORVELFORMWORK_H
#define SORVELFORMWORK_H

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/WorkProgress.h"

class QDialog;
class QProgressBar;
class QPushButton;
class QWidget;

class SorvelFormWork : public QObject {
    Q_OBJECT

public:
    // Runs on the worker thread and touches no widget. Returns false when it
    // stopped on a cancel, having left everything as it was.
    using Compute = std::function<bool(WorkProgress&)>;
    // Runs on the GUI thread once its compute has finished: the windows, the
    // scene and the widgets are drawn here.
    using Present = std::function<void()>;
    struct Step {
        Compute compute;
        Present present;
    };

    // The progress bar and "Cancel" are made here and put into the dialog's
    // layout "layoutWork", or at the foot of the dialog when it has none.
    // `keepEnabled`: the controls that stay usable while an action runs.
    SorvelFormWork(QDialog* dialog, std::vector<QWidget*> keepEnabled);
    ~SorvelFormWork() override;

    // Runs the steps in order, each compute on a worker thread and then its
    // present on the GUI thread, and returns at once. A cancel, or a compute
    // that throws (told in one line), ends the action there. Refused (false,
    // with one line) while another action runs.
    bool run(const std::string& name, std::vector<Step> steps, bool cancellable);
    bool run(const std::string& name, Compute compute, Present present, bool cancellable)
    {
        return run(name, {Step{std::move(compute), std::move(present)}}, cancellable);
    }

    // True while an action runs or one is waiting to follow it. A slot that
    // would touch what the running action uses calls refuse() first: true,
    // with one line, while busy.
    bool busy() const { return m_busy || !m_waiting.empty(); }
    // True while an action runs (whatever waits).
    bool running() const { return m_busy; }
    bool refuse(const char* slotName) const;
    // `request` runs once the action under way has ended; a later request of
    // the same `kind` replaces one still waiting, so that at most one of each
    // kind waits, and the kinds follow in the order they first came. Runs it
    // at once when idle.
    void whenIdle(const std::string& kind, std::function<void()> request);

    // Processes events until no action runs or waits.
    void waitIdle();

    // Inline: each action runs whole on the calling thread before run()
    // returns, as the dialog's tests that check results right after a press
    // want. The default for the runners made from now on.
    void setInline(bool runInline) { m_inline = runInline; }
    static void setInlineByDefault(bool runInline);

    QProgressBar* progressBar() const { return m_bar; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    void startStep();
    void stepDone();
    void finish();
    // Runs a part of a step; an empty string, or what it threw.
    static std::string caught(const std::function<void()>& part);
    void sayStopped(const std::string& failure) const;
    void showProgress();
    void disableControls();
    void restoreControls();

    QDialog* m_dialog;
    QProgressBar* m_bar;
    QPushButton* m_cancel;
    std::vector<QWidget*> m_keepEnabled;
    QTimer m_poll;
    bool m_inline;

    bool m_busy = false;
    std::string m_name;
    bool m_cancellable = false;
    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    std::shared_ptr<WorkProgress> m_progress;
    std::thread m_worker;
    bool m_stepCompleted = false;  // written by the worker before it posts
    std::string m_failure;         // likewise
    // Runs what waits until an action starts or nothing waits.
    void runWaiting();
    std::vector<std::pair<std::string, std::function<void()>>> m_waiting;
    // The controls disabled for the action, each with whether it had been
    // disabled on its own before.
    std::vector<std::pair<QPointer<QWidget>, bool>> m_disabled;
    QPointer<QWidget> m_focusBefore;  // the control that had the keyboard, if it was turned off
};

#endif  // SORVELFORMWORK_H
