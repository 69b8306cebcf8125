#include <QApplication>

#include <clocale>
#include <cstdlib>

#include "SorvelForm.h"

int main(int argc, char* argv[]) {
    // Numbers are read and written with a decimal point whatever the user's
    // locale; this must happen before the toolkit reads the environment.
    setenv("LC_NUMERIC", "C", 1);

    QApplication app(argc, argv);
    // LC_ALL in the environment would still win over LC_NUMERIC inside the
    // toolkit's own setlocale call: keep the C library's numbers in C anyway.
    std::setlocale(LC_NUMERIC, "C");

    SorvelForm form;
    form.show();
    return app.exec();
}
