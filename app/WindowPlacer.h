// Places the windows that the dialog's actions open (the image windows and
// the 3-D viewer) beside the dialog rather than over its controls, sized so
// that each lies whole on the screen, and brings each image window back where
// the user last had it in this session.
#ifndef WINDOWPLACER_H
#define WINDOWPLACER_H

#include <QHash>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

// Where a window whose inside is `size` goes, as the frame on the screen
// (`frame` gives the decoration around the inside): in the room right of the
// dialog, left of it, under it or over `spare` (the part of the dialog that
// holds no control: the camera view and the message pane), whichever shows
// it largest, the first of them on a tie. It keeps its size where it fits and
// is made smaller where it does not: keeping its shape when `keepShape`, else
// taking what the room gives. `cascade` steps it down and right, one step per
// window of the kind already open there, a few steps at most.
QRect placeBeside(const QRect& dialog, const QRect& screen, const QSize& size, const QRect& spare,
                  const QMargins& frame, bool keepShape, int cascade);

class WindowPlacer : public QObject {
public:
    // Watches the application's windows for the lifetime of `dialog` (its
    // parent). `spare` gives the part of the dialog that holds no control
    // (on the screen); `placeViewer` is told where the viewer's window
    // should open (its frame) and the size of its inside whenever the dialog
    // moves or changes size.
    WindowPlacer(QWidget* dialog, std::function<QRect()> spare,
                 std::function<void(const QPoint& corner, const QSize& inside)> placeViewer);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Where a window's inside goes, asked of the window system.
    struct Asked {
        QRect inside;
        int retries;
    };

    QRect placeFor(const QSize& size, bool keepShape, int cascade) const;
    QMargins frameMargins() const;
    void placeImageWindow(QWidget* window);
    void askFor(QWidget* window, const QRect& inside, int retries);
    void confirmPlace(QWidget* window);
    int openImageWindows(const QWidget* besides) const;

    QWidget* m_dialog;
    std::function<QRect()> m_spare;
    std::function<void(const QPoint&, const QSize&)> m_placeViewer;
    QHash<QString, QRect> m_lastPlace;  // by window title: its inside
    QHash<const QWidget*, Asked> m_asked;  // until the window system agrees
    bool m_placing = false;
};

#endif  // WINDOWPLACER_H
