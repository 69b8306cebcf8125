// The dialog's frame around its actions: the message pane, the size that
// fits the screen, Return and closing, and the windows it opens.
#include "SorvelForm.h"

#include "MessagePane.h"
#include "WindowPlacer.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>

#include <algorithm>
#include <functional>

#include <opencv2/highgui.hpp>

namespace {

// Room left around the dialog for the window frame and a panel.
const QSize SCREEN_MARGIN(10, 60);
// The dialog starts as large as the screen allows, up to a size that leaves
// a large screen room beside or under it for the windows it opens.
const QSize LARGEST_START(1600, 740);
// The shape of the dataset's frames (1242 x 375): the camera view is given
// the width that shows one whole at the height it has.
const double FRAME_ASPECT = 1242.0 / 375.0;
// The message pane keeps at least this many characters of a line beside
// the camera view.
const int MESSAGE_COLUMNS = 48;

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

// Calls `resized` whenever the watched widget changes size.
class OnResize : public QObject {
public:
    OnResize(QObject* parent, std::function<void()> resized) : QObject(parent), m_resized(std::move(resized)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) m_resized();
        return false;
    }

private:
    std::function<void()> m_resized;
};

}  // namespace

void SorvelForm::setUpShell() {
    new MessagePane(widget.txtMessages);

    // The units of the boxes whose captions leave them out.
    const struct {
        QDoubleSpinBox* box;
        const char* prefix;
        const char* suffix;
    } units[] = {
        {widget.spinPitch, "", " °"},     {widget.spinRoll, "", " °"},       {widget.spinYaw, "", " °"},
        {widget.spinX, "", " m"},         {widget.spinY, "", " m"},          {widget.spinZ, "", " m"},
        {widget.spinAlgPlane_1, "", " m"}, {widget.spinAlgPlane_2, "", " m"}, {widget.spinAlgPlane_3, "", " m"},
        {widget.spinAlgPlane_4, "", " m"}, {widget.spinAlgPlane_5, "", " m"}, {widget.spinAlgPlane_6, "", " m"},
        {widget.spinAlgMinX, "", " m"},   {widget.spinAlgMinY, "", " m"},    {widget.spinRadNormal, "", " m"},
        {widget.spinBeansSize, "", " m"}, {widget.spinCRFmin, "min ", " m"}, {widget.spinCRFmax, "max ", " m"},
        {widget.spinCRFres, "", " m"},
    };
    for (const auto& unit : units) {
        unit.box->setPrefix(QString::fromUtf8(unit.prefix));
        unit.box->setSuffix(QString::fromUtf8(unit.suffix));
    }
    widget.spinNormalTh->setToolTip(
        "Curvature limit: the surface variation (no unit, 0 for a plane, at most 1/3); curvatures above it are marked");

    // No button of the dialog is its default one: Return in a field is no
    // command (see keyPressEvent).
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Return in the dataset field lists the recordings of a root typed there;
    // with the text as it was, it changes nothing (the recording stays open).
    connect(widget.txtDataSetDir, &QLineEdit::returnPressed, this, [this] {
        if (!widget.txtDataSetDir->isModified()) return;
        widget.txtDataSetDir->setModified(false);
        updateSequencesList();
    });
    auto* returnFilter = new ReturnTakesTheText(this);
    for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>()) spin->installEventFilter(returnFilter);

    // The controls keep the height they need, over the camera view and the
    // message pane, which take what the window has besides; the user may
    // move both borders, and on a small screen the controls scroll.
    widget.layoutColumnDem->addStretch(1);  // the groups keep their height there
    widget.splitterMain->setStretchFactor(0, 0);
    widget.splitterMain->setStretchFactor(1, 1);
    widget.splitterView->setStretchFactor(0, 1);
    widget.splitterView->setStretchFactor(1, 0);
    widget.txtMessages->setMinimumWidth(QFontMetrics(widget.txtMessages->font()).averageCharWidth() * 16);
    widget.imgFrame->viewport()->installEventFilter(new OnResize(this, [this] { fitFrameToView(); }));

    const QRect available = screen()->availableGeometry();
    resize((available.size() - SCREEN_MARGIN).boundedTo(LARGEST_START));
    move(available.topLeft());

    // The camera view and the message pane beside it hold no control.
    const auto spare = [this] {
        const QWidget* view = widget.imgFrame;
        const QWidget* row = widget.splitterView;
        return QRect(view->mapToGlobal(QPoint(0, 0)), row->mapToGlobal(QPoint(row->width(), row->height())));
    };
    new WindowPlacer(this, spare, [this](const QPoint& corner, const QSize& inside) {
        m_ptCloud.placeViewer(corner.x(), corner.y(), inside.width(), inside.height());
    });
}

void SorvelForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_viewFitted) return;
    m_viewFitted = true;
    // The controls as tall as they need, under a bar when the window is
    // narrower than they are, and no taller than leaves the view its least.
    const int mainHeight = widget.splitterMain->height() - widget.splitterMain->handleWidth();
    int controlsHeight = widget.controlsPanel->sizeHint().height();
    if (widget.controlsPanel->minimumSizeHint().width() > widget.scrollControls->width())
        controlsHeight += widget.scrollControls->horizontalScrollBar()->sizeHint().height();
    controlsHeight = std::min(controlsHeight, mainHeight - widget.splitterView->minimumSizeHint().height());
    widget.splitterMain->setSizes({controlsHeight, mainHeight - controlsHeight});

    // The camera view as wide as a whole frame at the height it has, the
    // message pane beside it taking the rest; the pane keeps a readable
    // width, and the view all when a frame at its height would not leave it.
    const int total = widget.splitterView->width() - widget.splitterView->handleWidth();
    const QSize chrome = widget.groupBox_4->size() - widget.imgFrame->viewport()->size();
    const int viewWidth = static_cast<int>(widget.imgFrame->viewport()->height() * FRAME_ASPECT) + chrome.width();
    const int paneMinimum = QFontMetrics(widget.txtMessages->font()).averageCharWidth() * MESSAGE_COLUMNS;
    const int paneWidth = std::max(total - viewWidth, std::min(paneMinimum, total / 2));
    widget.splitterView->setSizes({total - paneWidth, paneWidth});
}

QPushButton* SorvelForm::addGroupButton(QWidget* group, const QString& caption, const char* objectName) {
    auto* button = new QPushButton(caption, group);
    button->setObjectName(objectName);
    button->setAutoDefault(false);
    // A row of its own: beside another control it would widen that one's
    // column, and with it the group.
    if (auto* grid = qobject_cast<QGridLayout*>(group->layout())) {
        grid->addWidget(button, grid->rowCount(), 0, 1, grid->columnCount());
    } else if (group->layout() != nullptr) {
        group->layout()->addWidget(button);
    } else {
        const QRect used = group->childrenRect();
        button->setGeometry(used.left(), used.bottom() + 6, button->sizeHint().width(), button->sizeHint().height());
    }
    return button;
}

void SorvelForm::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    if (!event->isAccepted()) return;
    cv::destroyAllWindows();
    m_ptCloud.stopPclVisualizerThread(std::string());
    QCoreApplication::quit();
}
