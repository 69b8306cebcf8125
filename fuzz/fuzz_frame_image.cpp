// Any bytes as the image files of a frame, read and matched as the frame
// path does (the same file as left and right image).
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
    cv::Mat disparity;
    stereo.exampleOpencvBaseSorvel(file.path(), file.path(), &disparity, 1, 5, 5, 31, 0, 10, 15, 0,
                                   0, -1);
    return 0;
}
