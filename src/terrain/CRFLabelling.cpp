/*
 * Turns the heights of an elevation map into labels, runs the CRF engine on them and writes the
 * decided heights into a copy of the map. label checks parameters, map shape and memory in that
 * order, then hands over to labelGrid, which drives the engine stage by stage and can be stopped
 * between iterations. labelCount, heightToLabel and labelToHeight define the scale that the
 * checks, the engine and the log line share. The remaining methods estimate memory and compose
 * file names and log text without touching a map.
 */
#include "terrain/CRFLabelling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "util/AvailableMemory.h"
#include "terrain/CRF.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace {

// Channel of a map element that holds the cell's height.
const int HEIGHT_CHANNEL = 4;
const int MAP_CHANNELS = 6;
// Nodes closer than this to the border get no decision from the engine.
const int UNDECIDED_BORDER = 2;

// Whether any measurement reached the node: an empty cell that no message
// informed has equal beliefs for every label, and no decision.
bool informed(const CRF& crf, int r, int c)
{
    // Comparing with label 0 is enough to find out whether all beliefs are equal. With a single
    // label the loop does not run and the answer is false, so an unmeasured cell then keeps its
    // height.
    for (int l = 1; l < crf.getLabelCnt(); ++l)
        if (crf.belief(r, c, l) != crf.belief(r, c, 0))
            return true;
    return false;
}

}  // namespace

// The parameters are stored unchecked; problem() judges them when label is called.
CRFLabelling::CRFLabelling(const t_Params& params) : m_params(params)
{
}

const CRFLabelling::t_Params& CRFLabelling::params() const
{
    return m_params;
}

int CRFLabelling::labelCount() const
{
    // The defaults give 1.0 / 0.01 = 100 labels, standing for -0.5 to 0.49: the upper end of the
    // range is not a label itself. A zero resolution gives an infinity or NaN, which is caught
    // before the cast, as converting a value outside int is undefined.
    const double count = (m_params.maxHeight - m_params.minHeight) / m_params.resolution;
    if (!std::isfinite(count) || std::fabs(count) > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(count);
}

std::string CRFLabelling::problem() const
{
    const t_Params& p = m_params;
    // Written as !(resolution > 0.0) so that a NaN fails as well. This check comes first because
    // labelCount returns 0 for a range it cannot count, and the text about the label number would
    // then mislead.
    if (!std::isfinite(p.minHeight) || !std::isfinite(p.maxHeight) || !(p.resolution > 0.0)
        || !std::isfinite(p.resolution))
        return formatted("the label range %g to %g with resolution %g cannot be counted", p.minHeight, p.maxHeight,
                      p.resolution);
    const int labels = labelCount();
    if (labels < 1 || labels > CRF::MAX_LABELS)
        return formatted("the range %g to %g with resolution %g gives %d labels; the 8-bit result holds 1 to %d",
                      p.minHeight, p.maxHeight, p.resolution, labels, CRF::MAX_LABELS);
    if (p.neighbors != 4 && p.neighbors != 8)
        return formatted("a cell has 4 or 8 neighbours, not %d", p.neighbors);
    if (p.priorSatVal < 0 || p.likeSatVal < 0 || p.scale < 0)
        return formatted("truncations and slope must not be negative (prior %d, data %d, slope %d)", p.priorSatVal,
                      p.likeSatVal, p.scale);
    if (p.iterations < 1)
        return formatted("at least one iteration is needed, not %d", p.iterations);
    if (p.iterations > MAX_ITERATIONS)
        return formatted("%d iterations is more than any labelling needs (at most %d)", p.iterations,
                         MAX_ITERATIONS);
    return std::string();
}

int CRFLabelling::heightToLabel(float height) const
{
    // With the defaults, height 0.123 is 62.3 steps and becomes label 62, while 0.8 is 130 steps
    // and becomes 99. Clamping comes before the cast so that far-off heights stay within int. It
    // needs at least one label and a height that is not NaN; label and labelGrid see to both.
    const double steps = std::round((height - m_params.minHeight) / m_params.resolution);
    return static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(labelCount() - 1)));
}

float CRFLabelling::labelToHeight(int label) const
{
    return static_cast<float>(m_params.minHeight + label * m_params.resolution);
}

int CRFLabelling::label(const cv::Mat& map, cv::Mat* result, std::string* why, const t_Progress& progress,
                        const t_Stop& stop) const
{
    // Must come before the memory check: for parameters the engine refuses, memoryNeeded returns
    // 0, which would pass as fitting.
    const std::string wrong = problem();
    if (!wrong.empty()) {
        *why = wrong;
        return -1;
    }
    if (map.type() != CV_32FC(MAP_CHANNELS) || map.dims != 2) {
        *why = "a map holds six 32-bit floats per cell";
        return -1;
    }
    // At least 5 x 5 cells are needed, which leaves exactly one cell to decide.
    if (map.rows < 2 * UNDECIDED_BORDER + 1 || map.cols < 2 * UNDECIDED_BORDER + 1) {
        *why = formatted("a map of %d x %d cells has no cell two cells inside its border to label", map.rows,
                      map.cols);
        return -1;
    }

    const std::string tooLarge = memoryProblem(map.rows, map.cols, availableMemory());
    if (!tooLarge.empty()) {
        *why = tooLarge;
        return -1;
    }
    // Other processes may take the memory between the estimate and the work.
    const auto outOfMemory = [&]() {
        *why = formatted("ran out of memory labelling %d x %d cells, which needs about %s", map.rows, map.cols,
                         memoryText(memoryNeeded(map.rows, map.cols), Rounding::Up).c_str());
        return -1;
    };
    try {
        return labelGrid(map, result, why, progress, stop);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const cv::Exception& e) {
        // OpenCV reports a failed allocation by its own exception type. Its other errors are not
        // about memory and go on to the caller.
        if (e.code != cv::Error::StsNoMem)
            throw;
        return outOfMemory();
    }
}

int CRFLabelling::labelGrid(const cv::Mat& map, cv::Mat* result, std::string* why, const t_Progress& progress,
                            const t_Stop& stop) const
{
    CRF crf(m_params.neighbors, map.rows, map.cols, m_params.priorSatVal, m_params.likeSatVal, std::string(),
            labelCount(), m_params.scale);
    // After the checks in label, what can still be refused here is a combination of truncations
    // and slope whose sums exceed 32 bits.
    if (!crf.hasGrid()) {
        *why = "the labelling engine refused the parameters";
        return -1;
    }
    cv::Mat meas(map.rows, map.cols, CV_8UC1);
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.cols; ++c) {
            const float height = map.ptr<float>(r, c)[HEIGHT_CHANNEL];
            // Applies to cells without a point too: heightToLabel cannot convert a NaN, and every
            // cell is converted.
            if (!std::isfinite(height)) {
                *why = formatted("cell (%d, %d) has no finite height", r, c);
                return -1;
            }
            // Stored as label + 90, the form the engine expects. The limit on the label count
            // keeps this within a byte.
            meas.at<unsigned char>(r, c) = static_cast<unsigned char>(crf.fromLabelToValue(heightToLabel(height)));
        }

    crf.updateMeasurements(meas);
    crf.computeLikelihoods();
    // A cell that saw no point reads height 0 without having measured it.
    const cv::Mat measured = Stereo::demMeasuredCells(map);
    // Has to follow computeLikelihoods, which would otherwise write the costs of the placeholder
    // heights back.
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.cols; ++c)
            if (!measured.at<unsigned char>(r, c))
                crf.ignoreMeasurement(r, c);
    crf.computePriors();
    for (int i = 1; i <= m_params.iterations; ++i) {
        // Asked before the work of each iteration, so a stop leaves *result unassigned even after
        // earlier iterations have run.
        if (stop && stop())
            return 1;
        // Each iteration's node costs come from the messages of the one before.
        crf.exchangeMessages();
        // In the first round both buffers are still zero, so the node costs equal the data costs.
        crf.init_M_H();
        crf.computeMessages();
        if (progress)
            progress(i, m_params.iterations);
    }
    crf.computeBeliefs();

    const cv::Mat decided = crf.getResult();
    // Working on a clone leaves the caller's map alone and carries over the channels and border
    // cells that are not decided.
    cv::Mat labelled = map.clone();
    // The margin is essential: undecided pixels hold 0, which would convert to label -90 and, with
    // the default range, to height -1.4. An unmeasured cell that no message informed is skipped
    // for a similar reason, as its tie resolves to label 0 and would pull it down to minHeight.
    for (int r = UNDECIDED_BORDER; r < map.rows - UNDECIDED_BORDER; ++r)
        for (int c = UNDECIDED_BORDER; c < map.cols - UNDECIDED_BORDER; ++c)
            if (measured.at<unsigned char>(r, c) || informed(crf, r, c))
                labelled.ptr<float>(r, c)[HEIGHT_CHANNEL] =
                    labelToHeight(crf.fromValueToLabel(decided.at<unsigned char>(r, c)));
    *result = labelled;
    return 0;
}

size_t CRFLabelling::memoryNeeded(int rows, int cols) const
{
    const size_t engine = CRF::memoryNeeded(m_params.neighbors, rows, cols, labelCount());
    // Both special values pass through unchanged: 0 for refused parameters and the largest size_t
    // for a need beyond counting.
    if (engine == 0 || engine == SIZE_MAX)
        return engine;
    // Beside the engine, per cell: the measurements, the point counts and the
    // measured-cell mask made from them, and the labelled copy of the map.
    const size_t perCell = 1 + sizeof(float) + 1 + MAP_CHANNELS * sizeof(float);
    // This product cannot overflow here. It takes 30 bytes a cell with 4-byte floats, while the
    // engine, whose total did fit, takes at least 50 even with one label and 4 neighbours.
    const size_t copies = static_cast<size_t>(rows) * static_cast<size_t>(cols) * perCell;
    return copies > SIZE_MAX - engine ? SIZE_MAX : engine + copies;
}

std::string CRFLabelling::memoryProblem(int rows, int cols, size_t available) const
{
    const size_t needed = memoryNeeded(rows, cols);
    if (needed <= available)
        return std::string();
    // The need is rounded up and the supply down, so that rounding does not make a refused map
    // look as if it fitted.
    return formatted("labelling %d x %d cells with %d labels needs %s of memory, only %s available", rows, cols,
                     labelCount(), memoryText(needed, Rounding::Up).c_str(),
                     memoryText(available, Rounding::Down).c_str());
}

std::string CRFLabelling::resultName(const std::string& category, const std::string& recording, int frame) const
{
    // Frame 7 with the defaults ends in _0000000007_p020_l020_t30.bin. The widths are minimums:
    // 1000 iterations give t1000. Slope, neighbourhood and height range are not part of the name;
    // logLine records them.
    return formatted("%s_%s_%010d_p%03d_l%03d_t%02d.bin", category.c_str(), recording.c_str(), frame,
                  m_params.priorSatVal, m_params.likeSatVal, m_params.iterations);
}

std::string CRFLabelling::logName(const std::string& category, const std::string& recording, int frame)
{
    // Carries no parameters, so labellings of one frame with different settings share a log name.
    return formatted("%s_%s_%010d.log", category.c_str(), recording.c_str(), frame);
}

std::string CRFLabelling::logLine(const std::string& mapFile, const std::string& resultFile,
                                  const std::string& time) const
{
    const t_Params& p = m_params;
    // The three numbers after "range" are minimum, maximum and resolution. The arguments must stay
    // in the order of the format's fields.
    return formatted("map %s result %s p %d l %d slope %d neighbours %d range %g %g %g labels %d iterations %d "
                  "time %s",
                  mapFile.c_str(), resultFile.c_str(), p.priorSatVal, p.likeSatVal, p.scale, p.neighbors,
                  p.minHeight, p.maxHeight, p.resolution, labelCount(), p.iterations, time.c_str());
}
