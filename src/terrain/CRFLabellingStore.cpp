// Labelling a frame's map and storing the result and its log line, for the
// labelling command and the dialog alike.
#include "terrain/CRFLabelling.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "util/CpuTime.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace {

// Thrown from the progress hook to leave the engine when the caller stops.
struct Stopped {};

// Gives the current UTC time as 20 characters of fixed width, so log lines sort by time as plain
// text; the 32-byte buffer leaves room for the terminator.
std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Append mode creates a missing log and keeps the lines already in it.
bool appendLine(const std::string& file, const std::string& line)
{
    FILE* log = std::fopen(file.c_str(), "a");
    if (log == nullptr) return false;
    const bool written = std::fprintf(log, "%s\n", line.c_str()) >= 0;
    // Closing comes first in the condition so the file is closed even after a failed write;
    // buffered text may fail only when flushed here, so both results count.
    return std::fclose(log) == 0 && written;
}

}  // namespace

std::string CRFLabelling::resultDirProblem(const std::string& crfDir)
{
    // Creating a file in a directory takes search permission as well as write permission.
    if (access(crfDir.c_str(), W_OK | X_OK) == 0) return std::string();
    return formatted("cannot write into the labelling directory %s: %s", crfDir.c_str(), std::strerror(errno));
}

// Returns 0 with `stored` filled, or -1 with the reason in `why`; `stored` is assigned only after
// both files are written, so a failure leaves it as it was.
int CRFLabelling::labelAndStore(const cv::Mat& map, const std::string& mapFile, const std::string& crfDir,
                                const std::string& category, const std::string& recording, int frame,
                                t_Stored* stored, std::string* why, const t_Continue& carryOn) const
{
    // Checked before labelling, so an unwritable directory costs no engine run.
    const std::string dirProblem = resultDirProblem(crfDir);
    if (!dirProblem.empty()) {
        *why = dirProblem;
        return -1;
    }

    const auto progress = [&carryOn](int done, int total) {
        // An empty `carryOn` means the run cannot be stopped.
        if (carryOn && !carryOn(done, total)) throw Stopped();
    };
    CpuTime watch;
    watch.start();
    cv::Mat result;
    std::string refused;
    try {
        if (label(map, &result, &refused, progress) != 0) {
            *why = formatted("cannot label %s: %s", mapFile.c_str(), refused.c_str());
            return -1;
        }
    } catch (const Stopped&) {
        *why = formatted("labelling of %s stopped; nothing written", mapFile.c_str());
        return -1;
    }
    // The logged time covers labelling only, not the file writes.
    watch.stop();

    const std::string resultFile = crfDir + "/" + resultName(category, recording, frame);
    // The result is saved before the log line, so the log names no result that failed to save.
    if (Stereo::saveDemToBinFile(result, resultFile) != 0) {
        *why = formatted("cannot write the result %s", resultFile.c_str());
        return -1;
    }
    const std::string logFile = crfDir + "/" + logName(category, recording, frame);
    if (!appendLine(logFile, utcNow() + " " + logLine(mapFile, resultFile, watch.getText()))) {
        *why = formatted("the result %s is written, but the log %s is not", resultFile.c_str(), logFile.c_str());
        // The result file stays on disk here, despite the -1.
        return -1;
    }
    // Shares the pixels with `result`; cv::Mat assignment does not copy them.
    stored->result = result;
    stored->resultFile = resultFile;
    stored->summary = formatted("Labelled %s (%d x %d cells, %d labels, %d iterations) = %s\n%s\n", mapFile.c_str(),
                                map.rows, map.cols, labelCount(), m_params.iterations, watch.getReadableText().c_str(),
                                resultFile.c_str());
    return 0;
}
