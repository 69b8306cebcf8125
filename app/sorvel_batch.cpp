// sorvel-batch: the batch stereo-to-cloud run from the command line.
#include <clocale>

#include "BatchCommand.h"
#include "Say.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_NUMERIC, "C");
    takeVerboseOption(&argc, argv);
    return runSorvelBatch(argc, argv);
}
