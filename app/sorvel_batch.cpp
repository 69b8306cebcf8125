// sorvel-batch: the batch stereo-to-cloud run from the command line.
#include <clocale>

#include "BatchCommand.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_NUMERIC, "C");
    return runSorvelBatch(argc, argv);
}
