#include "PclPointCloud.h"
