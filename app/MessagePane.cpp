#include "MessagePane.h"

#include "util/Say.h"

#include <QBrush>
#include <QColor>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTime>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The pane that listens now: the one made last, as long as it lives.
std::atomic<MessagePane*> s_listening{nullptr};

// Where a line of the kind `line` matches, `field` is rewritten as
// `replacement` (with \1, \2 for its captures).
struct UnitRule {
    const char* line;
    const char* field;
    const char* replacement;
};

const char* const LEVELLING = "^(Rotated: |MainPlane: |inclinationDeg Init )";
const char* const PLANE_FOUND = "^\\[\\d+\\]\\(.{10}\\) X\\(";
const char* const ANGLES = "\\b([XYZ]|lean)\\((-?[0-9.]+)\\)";
const UnitRule UNIT_RULES[] = {
    // The levelling and main-plane angles, and the pose found with a cloud.
    {LEVELLING, ANGLES, "\\1(\\2°)"},
    // A plane of "Algorithm 01": its angles, its points, its centroid, the
    // points left for the next plane.
    {PLANE_FOUND, ANGLES, "\\1(\\2°)"},
    {PLANE_FOUND, "\\b(plane|available)\\((\\d+)\\)", "\\1(\\2 points)"},
    {PLANE_FOUND, "\\b([xyz])\\((-?[0-9.]+)\\)", "\\1(\\2 m)"},
    // The closing line of a batch run.
    {"^Batch: \\d+ frames, ", "\\b(\\d+) (stored|failed|already stored)\\b", "\\1 frames \\2"},
    // The radius of the normals and curvatures.
    {"^(Normals|Curvatures) \\(R ", "\\(R (-?[0-9.]+)\\)", "(R \\1 m)"},
    // The disparity range of a frame.
    {"^(Min|Max) Value Disp = ", "= (-?[0-9.]+)$", "= \\1 px"},
};

struct CompiledRule {
    QRegularExpression line, field;
    QString replacement;
};

const std::vector<CompiledRule>& compiledRules() {
    static const std::vector<CompiledRule> rules = [] {
        std::vector<CompiledRule> compiled;
        for (const UnitRule& rule : UNIT_RULES)
            compiled.push_back({QRegularExpression(QString::fromUtf8(rule.line)),
                                QRegularExpression(QString::fromUtf8(rule.field)),
                                QString::fromUtf8(rule.replacement)});
        return compiled;
    }();
    return rules;
}

}  // namespace

MessagePane::MessagePane(QPlainTextEdit* view) : QObject(view), m_view(view) {
    s_listening = this;
    setSayListener([this](FILE* stream, const std::string& text) {
        // Said on any thread: the pane takes it on its own, in order.
        const bool error = stream == stderr;
        const QString piece = QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
        QMetaObject::invokeMethod(this, [this, error, piece] { take(error, piece); }, Qt::QueuedConnection);
    });
}

MessagePane::~MessagePane() {
    MessagePane* self = this;
    // A pane made since has taken the listener over: it stays.
    if (s_listening.compare_exchange_strong(self, nullptr)) setSayListener(nullptr);
}

QString MessagePane::withUnits(const QString& line) {
    QString shown = line;
    for (const CompiledRule& rule : compiledRules())
        if (rule.line.match(line).hasMatch()) shown.replace(rule.field, rule.replacement);
    return shown;
}

void MessagePane::take(bool error, const QString& text) {
    QString& unfinished = m_unfinished[error ? 1 : 0];
    unfinished += text;
    int end = 0;
    while ((end = unfinished.indexOf('\n')) >= 0) {
        append(error, unfinished.left(end));
        unfinished.remove(0, end + 1);
    }
}

void MessagePane::append(bool error, const QString& line) {
    QScrollBar* scroll = m_view->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();

    QTextCharFormat format;
    if (error) format.setForeground(QBrush(QColor(176, 0, 0)));
    const QString time = QTime::currentTime().toString("HH:mm:ss.zzz");
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_view->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(time + (error ? "  error  " : "         ") + withUnits(line), format);

    if (following) scroll->setValue(scroll->maximum());
}
