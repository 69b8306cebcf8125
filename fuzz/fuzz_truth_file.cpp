// Any bytes as a recording's truth file, read as the accuracy run reads it.
#include "eval/Accuracy.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzFile file(data, size);
    GroundPose pose;
    TruthScene scene;
    readTruthPose(file.path(), 1, &pose);
    readTruthScene(file.path(), 1, &scene);
    return 0;
}
