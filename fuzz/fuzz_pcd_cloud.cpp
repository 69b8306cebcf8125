// Any bytes as a cloud file read into a slot.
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
    store.readCloudFromFile(file.path(), 0);
    return 0;
}
