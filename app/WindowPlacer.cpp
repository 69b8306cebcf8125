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
// How many answers of the window system that differ from the place asked
// for a window are met by asking again.
const int MAX_RETRIES = 8;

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
    return placeBeside(m_dialog->frameGeometry(), screen->availableGeometry(), size, m_spare(),
                       frameMargins(), keepShape, cascade);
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
    QRect inside;
    if (last != m_lastPlace.constEnd()) {
        inside = *last;
    } else {
        const QRect frame = placeFor(window->size(), true, openImageWindows(window));
        if (frame.isEmpty()) return;
        inside = frame.marginsRemoved(frameMargins());
    }
    askFor(window, inside, MAX_RETRIES);
    window->setProperty(PLACED_SIZE, window->size());
}

void WindowPlacer::askFor(QWidget* window, const QRect& inside, int retries) {
    m_asked.insert(window, {inside, retries});
    m_placing = true;
    window->setGeometry(inside);
    m_placing = false;
}

void WindowPlacer::confirmPlace(QWidget* window) {
    // A window manager answers a window's first requests late, each answer
    // telling of the window as it was before the next request: the window
    // is asked again until its answer is the place asked for (or it refuses
    // a few times), and only then can a move or a resize be the user's.
    const auto asked = m_asked.find(window);
    if (asked == m_asked.end()) return;
    if (window->geometry() == asked->inside || asked->retries <= 0) {
        m_asked.erase(asked);
        return;
    }
    askFor(window, asked->inside, asked->retries - 1);
}

bool WindowPlacer::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == m_dialog && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        // The viewer's window takes half the screen each way where it has
        // the room.
        const QRect frame = placeFor(m_dialog->screen()->availableGeometry().size() / 2, false, 0);
        if (!frame.isEmpty()) m_placeViewer(frame.topLeft(), frame.marginsRemoved(frameMargins()).size());
    } else if (isImageWindow(watched)) {
        auto* window = static_cast<QWidget*>(watched);
        const QVariant placed = window->property(PLACED_SIZE);
        if (event->spontaneous()) {
            if (type == QEvent::Move || type == QEvent::Resize) confirmPlace(window);
        } else if (type == QEvent::Show && !placed.isValid()) {
            placeImageWindow(window);
        } else if (type == QEvent::Resize && placed.isValid() && window->size() != placed.toSize()) {
            // The window took its picture's size: room is sought for that,
            // or it goes back to the size the user had given it.
            placeImageWindow(window);
        } else if (type == QEvent::Hide) {
            m_asked.remove(window);
            m_lastPlace.insert(window->windowTitle(), window->geometry());
        }
    }
    return QObject::eventFilter(watched, event);
}
