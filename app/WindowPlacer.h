// Places the windows that the dialog's actions open (the image windows and
// the 3-D viewer) beside the dialog rather than over its controls, and brings
// each image window back where the user last had it in this session.
#ifndef WINDOWPLACER_H
#define WINDOWPLACER_H

#include <QHash>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

// Where a window of `size` goes: right of the dialog, else left of it, else
// under it, whichever lies whole on the screen; with no room beside the
// dialog, over the right of `spare` (a part of the dialog that holds no
// control), kept on the screen sideways. `cascade` steps it down and right,
// one step per window of the kind already open.
QPoint placeBeside(const QRect& dialog, const QRect& screen, const QSize& size, const QRect& spare, int cascade);

class WindowPlacer : public QObject {
public:
    // Watches the application's windows for the lifetime of `dialog` (its
    // parent). `spare` gives the part of the dialog that holds no control
    // (on the screen); `placeViewer` is told where the viewer's window should
    // open whenever the dialog moves.
    WindowPlacer(QWidget* dialog, std::function<QRect()> spare, std::function<void(const QPoint&)> placeViewer);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPoint placeFor(const QSize& size, int cascade) const;
    void placeImageWindow(QWidget* window);
    int openImageWindows(const QWidget* besides) const;

    QWidget* m_dialog;
    std::function<QRect()> m_spare;
    std::function<void(const QPoint&)> m_placeViewer;
    QHash<QString, QPoint> m_lastPlace;  // by window title
};

#endif  // WINDOWPLACER_H
