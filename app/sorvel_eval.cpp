// sorvel-eval: the stereo chain measured against the recordings' laser scans.
#include <clocale>

#include "BatchCommand.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_NUMERIC, "C");
    return runSorvelEval(argc, argv);
}
