// sorvel-eval: the stereo chain measured against the recordings' laser scans,
// with its tables and plots.
#include <QApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>

#include "AccuracyPlots.h"
#include "pipeline/BatchCommand.h"
#include "util/Say.h"

int main(int argc, char** argv)
{
    // The plots are drawn off screen: no display is needed, whatever the
    // environment says, unless a platform is asked for explicitly.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_NUMERIC", "C", 1);
    // The toolkit wants a private runtime directory and says so on standard
    // error when none is set; give it the one it would fall back to.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        const std::string runtime = "/tmp/runtime-" + std::to_string(getuid());
        struct stat status;
        if ((mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST) && lstat(runtime.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 0077) == 0)
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    // The toolkit sees the program's name only: every argument is ours.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::setlocale(LC_NUMERIC, "C");
    takeVerboseOption(&argc, argv);
    return runSorvelEval(argc, argv, writeAccuracyPlots);
}
