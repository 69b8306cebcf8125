#include <QApplication>

#include <clocale>
#include <cstdlib>
#include <exception>

#include "Say.h"
#include "SorvelForm.h"

namespace {

// The actions' runner says what a step throws; anything thrown elsewhere in
// a slot (a click, a key) would end the program. It is said in the message
// pane instead, and the dialog goes on.
class SorvelApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            say("%s; the action stopped\n", error.what());
        } catch (...) {
            say("unknown failure; the action stopped\n");
        }
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    // Numbers are read and written with a decimal point whatever the user's
    // locale; this must happen before the toolkit reads the environment.
    setenv("LC_NUMERIC", "C", 1);

    SorvelApplication app(argc, argv);
    // LC_ALL in the environment would still win over LC_NUMERIC inside the
    // toolkit's own setlocale call: keep the C library's numbers in C anyway.
    std::setlocale(LC_NUMERIC, "C");

    SorvelForm form;
    form.show();
    return app.exec();
}
