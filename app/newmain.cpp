#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/Say.h"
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

const char* const USAGE =
    "Usage: sorvel [--verbose] [toolkit options]\n"
    "Opens the dialog over the dataset tree (SORVEL_DATASET_DIR, or the path typed\n"
    "beside \"Open DataSet Directory\"). Every line it says shows in its message pane\n"
    "and on standard output.\n"
    "\n"
    "  --verbose   also print each step's details on standard output (point counts,\n"
    "              stage timings); SORVEL_VERBOSE=1 does the same\n"
    "  --help      this text\n";

}  // namespace

int main(int argc, char* argv[]) {
    // Numbers are read and written with a decimal point whatever the user's
    // locale; this must happen before the toolkit reads the environment.
    setenv("LC_NUMERIC", "C", 1);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
    takeVerboseOption(&argc, argv);

    SorvelApplication app(argc, argv);
    // LC_ALL in the environment would still win over LC_NUMERIC inside the
    // toolkit's own setlocale call: keep the C library's numbers in C anyway.
    std::setlocale(LC_NUMERIC, "C");

    SorvelForm form;
    form.show();
    return app.exec();
}
