// Any bytes as the persistence file of an elevation map (XML, YAML or JSON).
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
    cv::Mat mat;
    Stereo::readMatFromXmlFile(file.path(), &mat);
    return 0;
}
