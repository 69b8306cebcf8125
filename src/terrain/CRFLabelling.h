#ifndef SORVEL_CRFLABELLING_H
#define SORVEL_CRFLABELLING_H

#include <functional>
#include <string>

#include <opencv2/core.hpp>

// Labelling of a stored elevation map with the CRF engine. Each cell's height
// is quantised to the nearest label of a height range (label l stands for
// minHeight + l * resolution, heights outside the range take the end labels),
// the grid is labelled, and the decided heights replace those of a copy of
// the map. A cell that saw no point (channel 5 is 0) has no data cost: its
// height comes from its neighbours, and it keeps its own when no measurement
// reaches it. Cells within two cells of the border get no decision and keep
// their height; channels 0 and 1 (the image position) and 2, 3 and 5 (the
// point count) are kept as they are.
class CRFLabelling
{
public:
    struct t_Params {
        double minHeight = -0.5;  // label range and resolution, in metres
        double maxHeight = 0.5;
        double resolution = 0.01;
        int priorSatVal = 20;  // truncation of the smoothness cost, in label steps ("p")
        int likeSatVal = 20;   // truncation of the data cost, in label steps ("l")
        int scale = 2;         // smoothness cost per label step
        int neighbors = 8;     // 4 or 8
        int iterations = 30;   // message iterations ("t")
    };
    // Messages settle within a few hundred iterations on any map; a count far
    // beyond is a slip of the keyboard that would run for days.
    static constexpr int MAX_ITERATIONS = 10000;
    // Called after each iteration with the iterations done and their total.
    typedef std::function<void(int, int)> t_Progress;
    // Asked before each iteration whether to stop there.
    typedef std::function<bool()> t_Stop;

    explicit CRFLabelling(const t_Params& params);

    const t_Params& params() const;
    // (maxHeight - minHeight) / resolution, truncated, as the dialog counts
    // the labels of a range; 0 for a range it cannot count.
    int labelCount() const;
    // Empty when the parameters can label a map, otherwise why not.
    std::string problem() const;

    int heightToLabel(float height) const;
    float labelToHeight(int label) const;

    // Bytes a labelling of a rows x cols map holds at most: the engine's
    // arrays and the labelling's own copies of the map.
    size_t memoryNeeded(int rows, int cols) const;
    // Empty when a labelling of a rows x cols map fits in `available` bytes,
    // otherwise what it needs and what there is.
    std::string memoryProblem(int rows, int cols, size_t available) const;

    // Labels map (rows x cols, CV_32FC6). Returns 0 with the labelled copy
    // in *result, or -1 with the reason in *why and *result untouched. A map
    // whose labelling needs more memory than the process can have
    // (availableMemory) is refused before anything is allocated; running out
    // of memory on the way is a refusal too. Stopped on the way (`stop`
    // says so): 1, with *result untouched.
    int label(const cv::Mat& map, cv::Mat* result, std::string* why,
              const t_Progress& progress = t_Progress(), const t_Stop& stop = t_Stop()) const;

    // File names of a frame's result and log, without directory.
    std::string resultName(const std::string& category, const std::string& recording, int frame) const;
    static std::string logName(const std::string& category, const std::string& recording, int frame);
    // One log line (without the newline): parameters, label count, iterations
    // and the time the labelling took.
    std::string logLine(const std::string& mapFile, const std::string& resultFile, const std::string& time) const;

    // ---- labelling a frame's map into the results directory ---------------
    // Called after each iteration with the iterations done and their total;
    // false stops the labelling.
    typedef std::function<bool(int, int)> t_Continue;
    struct t_Stored {
        cv::Mat result;          // the labelled map
        std::string resultFile;  // where it is stored
        std::string summary;     // what was done: two lines, each with its newline
    };
    // Empty when results can be written into crfDir, otherwise why not.
    static std::string resultDirProblem(const std::string& crfDir);
    // Labels map, stores the result in crfDir under resultName and appends
    // the UTC time and logLine to logName there; mapFile names the map in the
    // log and the summary. 0, or -1 with one line in *why (no newline); a
    // labelling refused or stopped writes nothing.
    int labelAndStore(const cv::Mat& map, const std::string& mapFile, const std::string& crfDir,
                      const std::string& category, const std::string& recording, int frame, t_Stored* stored,
                      std::string* why, const t_Continue& carryOn = t_Continue()) const;

private:
    // label() past its checks: the engine's work on a map that fits.
    int labelGrid(const cv::Mat& map, cv::Mat* result, std::string* why, const t_Progress& progress,
                  const t_Stop& stop) const;

    t_Params m_params;
};

#endif
