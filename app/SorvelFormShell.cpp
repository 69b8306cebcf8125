// The dialog's frame around its actions: the message pane, the size that
// fits the screen, Return and closing, and the windows it opens.
#include "SorvelForm.h"

#include "MessagePane.h"
#include "WindowPlacer.h"

#include <QAbstractSpinBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QScreen>

#include <opencv2/highgui.hpp>

namespace {

// Room left around the dialog for the window frame and a panel.
const QSize SCREEN_MARGIN(20, 60);
// A larger screen gives the dialog no more room at start: what is left, at
// its right and under it, takes the image windows and the viewer.
const QSize LARGEST_START(1600, 740);
const int MESSAGE_LINES = 6;

// Return or Enter in a spin box takes what was typed there, and no more: the
// box itself would announce its value again even when it has not changed,
// running the action behind it a second time.
class ReturnTakesTheText : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        auto* spin = static_cast<QAbstractSpinBox*>(watched);
        spin->interpretText();
        spin->selectAll();
        return true;
    }
};

}  // namespace

void SorvelForm::setUpShell() {
    new MessagePane(widget.txtMessages);

    // No button of the dialog is its default one: Return in a field is no
    // command (see keyPressEvent).
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    auto* returnFilter = new ReturnTakesTheText(this);
    for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>()) spin->installEventFilter(returnFilter);

    // The camera view takes the room that the controls leave; the pane keeps
    // a few lines and the user may move the border between them.
    widget.splitterView->setStretchFactor(0, 1);
    widget.splitterView->setStretchFactor(1, 0);
    const int paneHeight = QFontMetrics(widget.txtMessages->font()).lineSpacing() * MESSAGE_LINES + 8;
    widget.splitterView->setSizes({LARGEST_START.height(), paneHeight});

    const QRect available = screen()->availableGeometry();
    resize((available.size() - SCREEN_MARGIN).boundedTo(LARGEST_START).expandedTo(minimumSizeHint()));
    move(available.topLeft());

    new WindowPlacer(this, widget.groupBox_4, [this](const QPoint& corner) {
        m_ptCloud.placeViewer(corner.x(), corner.y());
    });
}

void SorvelForm::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    if (!event->isAccepted()) return;
    cv::destroyAllWindows();
    m_ptCloud.stopPclVisualizerThread(std::string());
    QCoreApplication::quit();
}
