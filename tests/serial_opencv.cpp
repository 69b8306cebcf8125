// Linked into every suite of the ThreadSanitizer build only. OpenCV runs its
// parallel loops on TBB, whose synchronisation ThreadSanitizer cannot see, so
// every hand-over between a loop and its caller would be reported as a race.
// Running OpenCV's loops serially keeps the reports to our own threads.
#include <opencv2/core/utility.hpp>

namespace {
const bool kSerialOpenCv = (cv::setNumThreads(0), true);
}
