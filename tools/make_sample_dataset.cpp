// make_sample_dataset ROOT [options]: writes synthetic stereo recordings with
// ground truth under ROOT (see --help).
#include "sample_dataset.h"

int main(int argc, char** argv) { return sample::runMakeSampleDataset(argc, argv); }
