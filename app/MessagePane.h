// The dialog's message pane: every line the program says, as the terminal
// gets it, with the time it came and errors marked, and the numbers of the
// plane, pose and run lines with their units.
#ifndef MESSAGEPANE_H
#define MESSAGEPANE_H

#include <QObject>
#include <QString>

class QPlainTextEdit;

class MessagePane : public QObject {
    Q_OBJECT

public:
    // Listens to what is said from now on, on any thread, and shows it in
    // `view`; a child of the view, it stops listening when the view goes.
    explicit MessagePane(QPlainTextEdit* view);
    ~MessagePane() override;

    // A printed line as the pane shows it: its numbers with their units where
    // the line is one of those that give planes, poses or a run's outcome.
    static QString withUnits(const QString& line);

private:
    // Takes a text said on `error`'s stream; GUI thread. A line shows once
    // it is complete.
    void take(bool error, const QString& text);
    void append(bool error, const QString& line);

    QPlainTextEdit* m_view;
    QString m_unfinished[2];  // per stream: output, error
};

#endif  // MESSAGEPANE_H
