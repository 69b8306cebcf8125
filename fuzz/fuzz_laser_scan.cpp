// Any bytes as a laser scan file.
#include "io/LaserScan.h"
#include "fuzz_input.h"

// Writes each input to an in-memory file and passes its path to readLaserScan, discarding the
// points it fills.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzFile file(data, size);
    std::vector<LaserPoint> points;
    readLaserScan(file.path(), &points);
    return 0;
}
