// Any bytes as an elevation-map file (also the format of labelling results).
#include "stereo/Stereo.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzFile file(data, size);
    cv::Mat map;
    Stereo::readDemFromBinFile(file.path(), &map);
    return 0;
}
