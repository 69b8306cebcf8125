// Any bytes as a normals file read into the normal cloud of a slot.
#include "cloud/PclPointCloud.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static PclPointCloud store;
    const FuzzFile file(data, size);
    store.readCloudNormalFromFile(file.path(), 0);
    return 0;
}
