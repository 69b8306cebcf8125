#include "WindowPlacer.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {

const int CASCADE_STEP = 32;
// Windows of a kind open together step down and right this many times at
// most, then start again at the first place: each step takes room from all.
const int CASCADE_STEPS = 4;
// The size given to a window when it was placed: a resize to another size
// that the program asks for is the window taking its picture's size.
const char* const PLACED_SIZE = "sorvelPlacedSize";

// The image library's windows: top-level widgets of its own class.
bool isImageWindow(const QObject* object) {
    const auto* widget = qobject_cast<const QWidget*>(object);
    return widget != nullptr && widget->isWindow() && widget->inherits("CvWindow");
}

// The inside of a window in `room` with `frame` around it, `cascade` steps
// in: `size` where it fits, else smaller.
QSize fitted(const QSize& size, const QRect& room, const QMargins& frame, bool keepShape, int cascade) {
    const QSize inside = room.marginsRemoved(frame).size() - QSize(cascade, cascade) * CASCADE_STEP;
    if (inside.width() < 1 || inside.height() < 1 || size.isEmpty()) return QSize();
    if (!keepShape) return size.boundedTo(inside);
    const double scale = std::min({1.0, double(inside.width()) / size.width(), double(inside.height()) / size.height()});
    return QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
}

}  // namespace

QRect placeBeside(const QRect& dialog, const QRect& screen, const QSize& size, const QRect& spare,
                  const QMargins& frame, bool keepShape, int cascade) {
    cascade %= CASCADE_STEPS;
    const QRect rooms[] = {
        QRect(QPoint(dialog.right() + 1, screen.top()), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(dialog.left() - 1, screen.bottom())),
        QRect(QPoint(screen.left(), dialog.bottom() + 1), screen.bottomRight()),
        spare & screen,
    };
    // The room that shows the window largest; over the spare part of the
    // dialog, its right, where the camera view shows least of its frame and
    // the message pane least of its lines.
    QRect best;
    long long bestArea = 0;
    for (const QRect& room : rooms) {
        const QSize inside = fitted(size, room, frame, keepShape, cascade);
        const long long area = static_cast<long long>(inside.width()) * inside.height();
        if (area <= bestArea) continue;
        bestArea = area;
        const QSize outside = inside.grownBy(frame);
        // Against the dialog left of it and over it, else from the room's left.
        const bool fromRight = &room == &rooms[1] || &room == &rooms[3];
        const int left = fromRight ? room.right() + 1 - outside.width() - cascade * CASCADE_STEP
                                   : room.left() + cascade * CASCADE_STEP;
        best = QRect(QPoint(left, room.top() + cascade * CASCADE_STEP), outside);
    }
    return best;
}

WindowPlacer::WindowPlacer(QWidget* dialog, std::function<QRect()> spare,
                           std::function<void(const QPoint&, const QSize&)> placeViewer)
    : QObject(dialog), m_dialog(dialog), m_spare(std::move(spare)), m_placeViewer(std::move(placeViewer)) {
    qApp->installEventFilter(this);
}

QMargins WindowPlacer::frameMargins() const {
    // A window's decoration is not known before it is on the screen: the
    // dialog's is the best guess.
    const QRect outside = m_dialog->frameGeometry(), inside = m_dialog->geometry();
    return QMargins(inside.left() - outside.left(), inside.top() - outside.top(), outside.right() - inside.right(),
                    outside.bottom() - inside.bottom());
}

QRect WindowPlacer::placeFor(const QSize& size, bool keepShape, int cascade) const {
    const QScreen* screen = m_dialog->screen();
    return placeBeside(m_dialog->frameGeometry(), screen->availableGeometry(), size, m_spare(), frameMargins(),
                       keepShape, cascade);
}

int WindowPlacer::openImageWindows(const QWidget* besides) const {
    int open = 0;
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window != besides && isImageWindow(window) && window->isVisible()) ++open;
    return open;
}

void WindowPlacer::placeImageWindow(QWidget* window) {
    if (m_placing) return;  // the resize below reports back
    const auto last = m_lastPlace.constFind(window->windowTitle());
    QRect place;
    if (last != m_lastPlace.constEnd()) {
        place = *last;
    } else {
        const QRect frame = placeFor(window->size(), true, openImageWindows(window));
        if (frame.isEmpty()) return;
        place = QRect(frame.topLeft(), frame.marginsRemoved(frameMargins()).size());
    }
    m_placing = true;
    window->resize(place.size());
    window->move(place.topLeft());
    m_placing = false;
    window->setProperty(PLACED_SIZE, window->size());
}

bool WindowPlacer::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == m_dialog && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        // The viewer's window takes half the screen each way where it has
        // the room.
        const QRect frame = placeFor(m_dialog->screen()->availableGeometry().size() / 2, false, 0);
        if (!frame.isEmpty()) m_placeViewer(frame.topLeft(), frame.marginsRemoved(frameMargins()).size());
    } else if (isImageWindow(watched) && !event->spontaneous()) {
        auto* window = static_cast<QWidget*>(watched);
        const QVariant placed = window->property(PLACED_SIZE);
        if (type == QEvent::Show && !placed.isValid()) {
            placeImageWindow(window);
        } else if (type == QEvent::Resize && placed.isValid() && window->size() != placed.toSize()) {
            // The window took its picture's size: room is sought for that,
            // or it goes back to the size the user had given it.
            placeImageWindow(window);
        } else if (type == QEvent::Hide) {
            m_lastPlace.insert(window->windowTitle(), QRect(window->pos(), window->size()));
        }
    }
    return QObject::eventFilter(watched, event);
}
