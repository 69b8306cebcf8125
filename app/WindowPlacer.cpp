#include "WindowPlacer.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {

const int CASCADE_STEP = 32;
const char* const PLACED = "sorvelPlaced";

// The image library's windows: top-level widgets of its own class.
bool isImageWindow(const QObject* object) {
    const auto* widget = qobject_cast<const QWidget*>(object);
    return widget != nullptr && widget->isWindow() && widget->inherits("CvWindow");
}

}  // namespace

QPoint placeBeside(const QRect& dialog, const QRect& screen, const QSize& size, const QRect& spare, int cascade) {
    const QPoint step(CASCADE_STEP * cascade, CASCADE_STEP * cascade);
    const QPoint candidates[] = {
        QPoint(dialog.right() + 1, dialog.top()),
        QPoint(dialog.left() - size.width(), dialog.top()),
        QPoint(dialog.left(), dialog.bottom() + 1),
    };
    for (const QPoint& corner : candidates) {
        const QRect place(corner + step, size);
        if (screen.contains(place)) return place.topLeft();
    }
    // At the right of the spare part, where the camera view shows least of
    // its frame and the message pane least of its lines; a window taller
    // than the room under the controls runs off the bottom of the screen
    // rather than over them.
    QRect place(QPoint(spare.right() + 1 - size.width(), spare.top()) + step, size);
    if (place.right() > screen.right()) place.moveRight(screen.right());
    if (place.left() < screen.left()) place.moveLeft(screen.left());
    if (place.top() > screen.bottom() - CASCADE_STEP) place.moveTop(spare.top());
    return place.topLeft();
}

WindowPlacer::WindowPlacer(QWidget* dialog, std::function<QRect()> spare,
                           std::function<void(const QPoint&)> placeViewer)
    : QObject(dialog), m_dialog(dialog), m_spare(std::move(spare)), m_placeViewer(std::move(placeViewer)) {
    qApp->installEventFilter(this);
}

QPoint WindowPlacer::placeFor(const QSize& size, int cascade) const {
    const QScreen* screen = m_dialog->screen();
    return placeBeside(m_dialog->frameGeometry(), screen->availableGeometry(), size, m_spare(), cascade);
}

int WindowPlacer::openImageWindows(const QWidget* besides) const {
    int open = 0;
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window != besides && isImageWindow(window) && window->isVisible()) ++open;
    return open;
}

void WindowPlacer::placeImageWindow(QWidget* window) {
    window->setProperty(PLACED, true);
    const auto last = m_lastPlace.constFind(window->windowTitle());
    window->move(last != m_lastPlace.constEnd() ? *last : placeFor(window->size(), openImageWindows(window)));
}

bool WindowPlacer::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == m_dialog && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        // The viewer's window takes half the screen each way.
        m_placeViewer(placeFor(m_dialog->screen()->availableGeometry().size() / 2, 0));
    } else if (isImageWindow(watched)) {
        auto* window = static_cast<QWidget*>(watched);
        if (type == QEvent::Show && !event->spontaneous() && !window->property(PLACED).toBool())
            placeImageWindow(window);
        else if (type == QEvent::Hide && !event->spontaneous())
            m_lastPlace.insert(window->windowTitle(), window->pos());
    }
    return QObject::eventFilter(watched, event);
}
