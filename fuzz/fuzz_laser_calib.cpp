// Any bytes as both calibration files the laser's projection reads (the
// laser-to-camera file and the camera file), and a few points through it.
#include "io/LaserScan.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzFile file(data, size);
    LaserProjection projection;
    if (!projection.load(file.path(), file.path()).empty()) return 0;
    double u, v, depth;
    for (const LaserPoint& point : {LaserPoint{10, 0, -1.7f, 0}, LaserPoint{-5, 3, 1, 0}, LaserPoint{0, 0, 0, 0}})
        projection.project(point, &u, &v, &depth);
    return 0;
}
