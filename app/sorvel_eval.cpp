// sorvel-eval: the stereo chain measured against the recordings' laser scans,
// with its tables and plots.
#include <QApplication>

#include <clocale>
#include <cstdlib>

#include "AccuracyPlots.h"
#include "BatchCommand.h"

int main(int argc, char** argv)
{
    // The plots are drawn off screen: no display is needed, whatever the
    // environment says, unless a platform is asked for explicitly.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_NUMERIC", "C", 1);
    // The toolkit sees the program's name only: every argument is ours.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::setlocale(LC_NUMERIC, "C");
    return runSorvelEval(argc, argv, writeAccuracyPlots);
}
