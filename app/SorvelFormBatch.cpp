// The dialog's batch run: gathers the controls, runs the batch on a thread of
// its own and shows its progress until it ends or is cancelled.
#include "SorvelForm.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pipeline/BatchRun.h"
#include "util/Say.h"

namespace {

// A negative time means there is no estimate yet. Rounding comes before the unit is chosen, so
// 59.6 reads "1 min 00 s" and not "60 s"; 3725 reads "1 h 02 min".
QString timeLeftText(double seconds)
{
    if (seconds < 0) return QStringLiteral("estimating");
    const long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600) return QString::asprintf("%ld h %02ld min", s / 3600, (s / 60) % 60);
    if (s >= 60) return QString::asprintf("%ld min %02ld s", s / 60, s % 60);
    return QString::asprintf("%ld s", s);
}

}  // namespace

// Returns only when the worker has been joined, so the worker and the callbacks may hold
// references to the locals here. Meanwhile a local event loop keeps the dialog alive.
void SorvelForm::computeStereoToPointCloud()
{
    BatchRun run;
    BatchRun::Settings& s = run.settings;
    // All controls are read here, on the GUI thread, so the worker has no need to touch a widget.
    s.sgm = widget.chkSGM->isChecked();
    s.nDisp = widget.spinDisp->value();
    s.sadWind = widget.spinSAD->value();
    s.preFiltSize = widget.spinPreFiltSize->value();
    s.preFiltCap = widget.spinPreFiltCap->value();
    s.minDisp = widget.spinMinDisp->value();
    s.textureTh = widget.spinTextureTh->value();
    s.uniqueness = widget.spinUnique->value();
    s.speckleWind = widget.spinSpeckWind->value();
    s.speckleRange = widget.spinSpeckRange->value();
    s.disp12MaxDiff = widget.spinDisp12MaxDiff->value();
    s.p1 = widget.spinSGMp1->value();
    s.p2 = widget.spinSGMp2->value();
    // Not read from a control of its own: fillDatasetPreset switches this member on.
    s.threeWay = m_threeWay;
    s.pitch = widget.spinPitch->value();
    s.roll = widget.spinRoll->value();
    s.yaw = widget.spinYaw->value();
    s.transX = widget.spinX->value();
    s.transY = widget.spinY->value();
    s.transZ = widget.spinZ->value();
    s.manual = widget.chkAngles->isChecked();
    s.level = widget.chkStLevel->isChecked();
    run.colour = widget.chkColourPair->isChecked();

    if (widget.radioStCurrScene->isChecked())
        run.scope = BatchRun::Scope::CurrentScene;
    else if (widget.radioStCurrFrame->isChecked())
        run.scope = BatchRun::Scope::CurrentSequence;
    else
        run.scope = BatchRun::Scope::AllScenes;

    const QListWidgetItem* item = widget.listSequences->currentItem();
    const std::string recording = item ? item->text().toStdString() : std::string();
    std::string error;
    std::string root = BatchRun::scanRoot(run.scope, widget.txtDataSetDir->text().toStdString(),
                                                getSelectedSceneTxt().toStdString(), recording, &error);
    // Values the matchers cannot take, and a scope without frames, are told
    // before the run starts.
    if (!root.empty() && run.check(root, &error) != 0) root.clear();
    // An empty root stands for both failures, no usable root and settings turned down by the
    // check; error holds the reason.
    if (root.empty()) {
        say("computeStereoToPointCloud: %s; nothing done\n", error.c_str());
        return;
    }

    std::mutex mutex;
    BatchRun::Progress latest;  // guarded by mutex
    // Only copies under the lock and leaves the widgets alone; the timer below does the drawing on
    // the GUI thread.
    run.onProgress = [&](const BatchRun::Progress& progress) {
        std::lock_guard<std::mutex> lock(mutex);
        latest = progress;
    };

    QProgressDialog window(this);
    window.setWindowTitle("Batch run");
    window.setWindowModality(Qt::WindowModal);
    window.setMinimumWidth(560);
    window.setMinimumDuration(0);
    // Otherwise the window would reset and hide itself once the value reaches the maximum, while
    // the run may still be finishing.
    window.setAutoClose(false);
    window.setAutoReset(false);
    // An empty range shows a busy bar until the number of frames is known.
    window.setRange(0, 0);
    window.setLabelText(QString("Looking for frames in %1").arg(QString::fromStdString(root)));
    // The progress dialog hides itself on "Cancel"; it stays up, modal,
    // until the frames under way are finished.
    connect(&window, &QProgressDialog::canceled, &window, [&run, &window] {
        // This only asks the run to stop; the loop below still waits for the worker's end.
        run.cancel();
        window.setLabelText("Cancelling: finishing the frames under way");
        window.show();
    });
    window.show();

    QEventLoop loop;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        run.run(root);
        // Set before quit is posted, so a worker that ends early is noticed by the check before
        // loop.exec().
        finished = true;
        // Posted by name: the GUI thread then reads nothing this thread wrote
        // but the flag.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });

    QTimer refresh;
    connect(&refresh, &QTimer::timeout, &window, [&] {
        BatchRun::Progress progress;
        {
            // The lock is held for the copy alone, so the worker does not wait while text is built
            // and drawn.
            std::lock_guard<std::mutex> lock(mutex);
            progress = latest;
        }
        // After a cancel the "Cancelling" text must stay; with no total yet, the busy bar does.
        if (run.cancelled() || progress.total == 0) return;
        window.setRange(0, progress.total);
        window.setValue(progress.done);
        QString text = QString("%1 of %2 frames done, %3 to do").arg(progress.done).arg(progress.total)
                           .arg(progress.total - progress.done);
        if (progress.failed > 0) text += QString(" (%1 failed)").arg(progress.failed);
        // Both values are put in by one call, so a "%2" inside the current name is not taken for a
        // placeholder.
        text += QString("\n%1\nTime left: %2")
                    .arg(QString::fromStdString(progress.current), timeLeftText(progress.secondsLeft));
        window.setLabelText(text);
    });
    refresh.start(100);

    // If the worker ended already, the loop is skipped, as its quit could come too early to end
    // it. If it ends after this check, the queued quit is delivered inside the loop.
    if (!finished) loop.exec();
    // Must come before the locals the worker refers to are destroyed; destroying a thread not yet
    // joined would also end the program.
    worker.join();
    refresh.stop();
    window.close();

    // The run's closing line stays in view, without holding up the dialog.
    if (run.closingLine().empty()) return;
    // On the heap because the box outlives this method; it deletes itself when closed.
    auto* done = new QMessageBox(QMessageBox::Information, "Batch run",
                                 QString::fromStdString(run.closingLine()), QMessageBox::Ok, this);
    done->setInformativeText(QString("Summary: %1/%2").arg(QString::fromStdString(root), BatchRun::SUMMARY));
    done->setObjectName("batchRunDone");
    done->setAttribute(Qt::WA_DeleteOnClose);
    done->setModal(false);
    done->show();
}
