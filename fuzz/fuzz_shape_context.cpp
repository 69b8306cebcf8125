// Any bytes as a shape-context file.
#include "cloud/PclPointCloud.h"
#include "fuzz_input.h"

// Passes each input as an in-memory file to readCloudFromFile, with one store kept across runs and
// a new shape-context cloud per run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static PclPointCloud store;
    const FuzzFile file(data, size);
    pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud(new pcl::PointCloud<pcl::ShapeContext1980>);
    store.readCloudFromFile(file.path(), cloud);
    return 0;
}
