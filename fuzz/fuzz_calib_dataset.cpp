// Any bytes as a recording's calibration file, read and rectified as opening
// a recording does.
#include "stereo/Stereo.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Stereo stereo;
    const FuzzFile file(data, size);
    stereo.initSorvelStereo(file.path(), "left", "right", "pcd");
    return 0;
}
