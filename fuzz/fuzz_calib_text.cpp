// Any bytes as a labelled plain-text calibration file.
#include "fuzz_input.h"
#include "stereo_test_access.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One object serves all inputs, so it is constructed only once per process.
    static Stereo stereo;
    const FuzzFile file(data, size);
    // Value-initialised for each input, so nothing carries over.
    Stereo::t_CalibParams calib{};
    StereoTestAccess::loadCalib(stereo, file.path(), &calib);
    return 0;
}
