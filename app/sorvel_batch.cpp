// sorvel-batch: the batch stereo-to-cloud run from the command line.
#include <clocale>

#include "pipeline/BatchCommand.h"
#include "util/Say.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_NUMERIC, "C");
    takeVerboseOption(&argc, argv);
    return runSorvelBatch(argc, argv);
}
