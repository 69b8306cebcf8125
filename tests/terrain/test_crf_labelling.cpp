/*
 * Checks the smoothing of a six-channel elevation map, in which belief propagation picks one of a
 * row of evenly spaced heights for each interior cell and rewrites channel 4. The first half calls
 * the labelling object directly: parameter checks, quantisation, names, stopping, memory
 * estimates, and a slow reference solver that the engine has to match cell for cell. The second
 * half is compiled when SORVEL_LABEL_PROGRAM gives the path of the command; it stores maps in
 * temporary directories, runs the command in a child process and compares exit status, captured
 * output and written files. Synthetic step maps feed both halves, usually ground at 0 beside
 * ground at 0.2, which are labels 50 and 70 with the default range.
 */
#include "terrain/CRFLabelling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/AvailableMemory.h"
#include "stereo/Stereo.h"
#include "crf_map_fixture.h"
#include "heap_in_use.h"
#include "temp_dir.h"

namespace {

// The expectations below depend on these defaults: range -0.5 to 0.5 in steps of 0.01 (100
// labels), 8 neighbours, both truncations 20, slope 2 and 30 iterations. Changing a default
// changes expected labels, file names and messages throughout the file.
CRFLabelling::t_Params defaults()
{
    return CRFLabelling::t_Params();
}

// Reads channel 4, the height, through a raw float pointer. The map must hold six 32-bit floats
// per cell and the indices must lie inside it, as nothing is converted here.
float height(const cv::Mat& map, int r, int c)
{
    return map.ptr<float>(r, c)[4];
}

}  // namespace

TEST(CRFLabelling, CountsLabelsAsTheDialogDoes)
{
    struct Case {
        double min, max, res;
        int labels;
    };
    // The count is the range divided by the resolution without its fraction: 1 / 0.03 = 33.3 gives
    // 33. A reversed range gives a negative count, which problem() has to reject later. A zero
    // resolution, or a quotient such as 1e300 / 1e-300 that overflows a double, gives 0 and not an
    // undefined conversion to int.
    const Case cases[] = {
        {-0.5, 0.5, 0.01, 100},
        {-0.5, 0.5, 0.03, 33},
        {0.5, -0.5, 0.01, -100},
        {-0.5, 0.5, 0.0, 0},
        {0.0, 1e300, 1e-300, 0},
    };
    for (const Case& k : cases) {
        CRFLabelling::t_Params p = defaults();
        p.minHeight = k.min;
        p.maxHeight = k.max;
        p.resolution = k.res;
        EXPECT_EQ(CRFLabelling(p).labelCount(), k.labels) << k.min << " " << k.max << " " << k.res;
    }
}

TEST(CRFLabelling, RefusesParametersThatCannotLabel)
{
    struct Case {
        // Lambdas without captures convert to this plain function pointer, so a row states just
        // its difference from the defaults.
        void (*change)(CRFLabelling::t_Params&);
        const char* problem;
    };
    // An empty text means the parameters can be used. The rows sit on both sides of the limits: a
    // maximum of 1.16 gives 1.66 / 0.01 = 166 labels and passes, 1.17 gives 167 and is refused;
    // 10000 iterations pass as well.
    const Case cases[] = {
        {[](CRFLabelling::t_Params&) {}, ""},
        {[](CRFLabelling::t_Params& p) { p.maxHeight = 1.16; }, ""},
        {[](CRFLabelling::t_Params& p) { p.maxHeight = 1.17; },
         "the range -0.5 to 1.17 with resolution 0.01 gives 167 labels; the 8-bit result holds 1 to 166"},
        {[](CRFLabelling::t_Params& p) { p.maxHeight = -0.5; },
         "the range -0.5 to -0.5 with resolution 0.01 gives 0 labels; the 8-bit result holds 1 to 166"},
        {[](CRFLabelling::t_Params& p) { p.resolution = 0; },
         "the label range -0.5 to 0.5 with resolution 0 cannot be counted"},
        {[](CRFLabelling::t_Params& p) { p.minHeight = std::nan(""); },
         "the label range nan to 0.5 with resolution 0.01 cannot be counted"},
        {[](CRFLabelling::t_Params& p) { p.neighbors = 6; }, "a cell has 4 or 8 neighbours, not 6"},
        {[](CRFLabelling::t_Params& p) { p.likeSatVal = -1; },
         "truncations and slope must not be negative (prior 20, data -1, slope 2)"},
        {[](CRFLabelling::t_Params& p) { p.iterations = 0; }, "at least one iteration is needed, not 0"},
        {[](CRFLabelling::t_Params& p) { p.iterations = 10000; }, ""},
        {[](CRFLabelling::t_Params& p) { p.iterations = 1000000000; },
         "1000000000 iterations is more than any labelling needs (at most 10000)"},
    };
    for (const Case& k : cases) {
        // A fresh copy for every row keeps one change from leaking into the next, which would
        // alter the message expected there.
        CRFLabelling::t_Params p = defaults();
        k.change(p);
        EXPECT_EQ(CRFLabelling(p).problem(), k.problem);
    }
}

TEST(CRFLabelling, QuantisesHeightsToTheNearestLabelOfTheRange)
{
    const CRFLabelling labelling(defaults());
    struct Case {
        float height;
        int label;
    };
    // The label is (height + 0.5) / 0.01 rounded to the nearest: 0.004 gives 50.4 and so 50, 0.006
    // gives 50.6 and so 51. The upper end of the range is no label of its own: 0.5 would be 100
    // and is clamped to 99, as 7.0 is, while -3.0 is clamped to 0.
    const Case cases[] = {{-0.5f, 0}, {0.0f, 50}, {0.004f, 50}, {0.006f, 51}, {-0.2f, 30},
                          {0.49f, 99}, {0.5f, 99}, {7.0f, 99}, {-3.0f, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(labelling.heightToLabel(k.height), k.label) << k.height;
    EXPECT_FLOAT_EQ(labelling.labelToHeight(0), -0.5f);
    // The way back is minimum plus label times resolution, here -0.5 + 70 * 0.01. It undoes
    // heightToLabel only up to rounding, and not for clamped heights.
    EXPECT_FLOAT_EQ(labelling.labelToHeight(70), 0.2f);
}

// The result name carries the parameters, so runs with other truncations or iteration counts lie
// side by side, while the log name leaves them out and is shared by the runs on a frame. Numbers
// are padded to a minimum width and grow beyond it: 10 becomes p010, 1234 stays p1234, and 3 and
// 100 iterations become t03 and t100.
TEST(CRFLabelling, NamesResultAndLogOfAFrame)
{
    CRFLabelling::t_Params p = defaults();
    p.priorSatVal = 10;
    p.likeSatVal = 5;
    p.iterations = 3;
    const CRFLabelling labelling(p);
    EXPECT_EQ(labelling.resultName("road", "2012_03_14_drive_0002", 7),
              "road_2012_03_14_drive_0002_0000000007_p010_l005_t03.bin");
    EXPECT_EQ(CRFLabelling::logName("road", "2012_03_14_drive_0002", 7), "road_2012_03_14_drive_0002_0000000007.log");
    // Changing p here must not reach the labelling built from it earlier: its log line below still
    // reports p 10 and 3 iterations.
    p.priorSatVal = 1234;
    p.iterations = 100;
    EXPECT_EQ(CRFLabelling(p).resultName("city", "x", 17), "city_x_0000000017_p1234_l005_t100.bin");
    EXPECT_EQ(labelling.logLine("in.bin", "out.bin", "00:00:1.500000"),
              "map in.bin result out.bin p 10 l 5 slope 2 neighbours 8 range -0.5 0.5 0.01 labels 100 "
              "iterations 3 time 00:00:1.500000");
}

// Labels of the interior cells left and right of the step, and how far the
// heights lie from the ground they were drawn around.
struct Outcome {
    std::multiset<int> left, right;
    double deviation = 0.0;
};

// Gathers the labels on either side of the step and the root mean square distance from the ideal
// ground. It covers the cells at least two cells inside the border, the ones the engine may
// change. A map below 5 x 5 has no such cell, which leaves n at 0 and the deviation not a number.
Outcome outcome(const CRFLabelling& labelling, const cv::Mat& map, int stepCol)
{
    Outcome o;
    int n = 0;
    for (int r = 2; r < map.rows - 2; ++r)
        for (int c = 2; c < map.cols - 2; ++c) {
            const float h = height(map, r, c);
            (c < stepCol ? o.left : o.right).insert(labelling.heightToLabel(h));
            // The ideal heights 0.0 and 0.2 are fixed here, so the deviation means something only
            // for maps drawn with a step of 0.2.
            o.deviation += std::pow(h - (c < stepCol ? 0.0 : 0.2), 2);
            ++n;
        }
    o.deviation = std::sqrt(o.deviation / n);
    return o;
}

TEST(CRFLabelling, FlattensNoisyGroundAndKeepsTheStep)
{
    const cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 3);
    const CRFLabelling labelling(defaults());
    const Outcome before = outcome(labelling, map, 20);
    // These two checks guard the fixture: on a map that is flat already, the expectations after
    // labelling would hold even if the engine did nothing. The second wants fewer than half of the
    // 270 interior cells on the left (15 rows by 18 columns) at label 50 beforehand.
    ASSERT_GT(before.deviation, 0.008) << "the fixture is not noisy";
    ASSERT_LT(before.left.count(50), before.left.size() / 2);

    cv::Mat result;
    std::string why;
    int calls = 0;
    // The progress callback must come once per iteration, in order and counted from 1. The
    // increment inside the expectation checks the sequence, and the count of 30 after the call
    // shows that none was left out.
    ASSERT_EQ(labelling.label(map, &result, &why, [&](int done, int total) {
        EXPECT_EQ(done, ++calls);
        EXPECT_EQ(total, 30);
    }), 0) << why;
    EXPECT_EQ(calls, 30);
    ASSERT_EQ(result.size(), map.size());
    ASSERT_EQ(result.type(), CV_32FC(6));
    const Outcome after = outcome(labelling, result, 20);
    // Count equal to size means that every interior cell of that side has the one label. The
    // raised ground is label 70 because (0.2 + 0.5) / 0.01 = 70.
    EXPECT_EQ(after.left.count(50), after.left.size());
    EXPECT_EQ(after.right.count(70), after.right.size());

    for (int r = 0; r < 19; ++r)
        for (int c = 0; c < 40; ++c) {
            for (int ch : {0, 1, 2, 3, 5})
                EXPECT_EQ(result.ptr<float>(r, c)[ch], map.ptr<float>(r, c)[ch]);
            // The outer two rows and columns are copied and not quantised, hence the exact
            // comparison of floats. For 19 x 40 cells these are rows 0, 1, 17 and 18 and columns
            // 0, 1, 38 and 39.
            if (r < 2 || r >= 17 || c < 2 || c >= 38) {
                EXPECT_EQ(height(result, r, c), height(map, r, c)) << "border cell " << r << ", " << c;
            }
        }
}

// A stopped run returns 1, apart from success (0) and refusal (-1), and must not have touched the
// caller's result.
TEST(CRFLabelling, StoppedBetweenIterationsLeavesTheResultUntouched)
{
    const cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 3);
    const CRFLabelling labelling(defaults());
    // 0 stops before any iteration has run and 29 just before the last, so both ends of the loop
    // are covered.
    for (int stopAfter : {0, 1, 7, 29}) {
        // A result of another size and type with a known value shows any early allocation or
        // write, even one that would store zeros.
        cv::Mat result(1, 1, CV_8UC1, cv::Scalar(42));
        std::string why;
        int done = 0;
        // The two callbacks work together: progress stores the finished count in done and the stop
        // predicate compares it for equality. The predicate has to be asked between any two
        // iterations, or done would pass stopAfter and the run would go on to the end.
        EXPECT_EQ(labelling.label(map, &result, &why, [&](int iterations, int) { done = iterations; },
                                  [&] { return done == stopAfter; }),
                  1)
            << "stop after " << stopAfter;
        EXPECT_EQ(done, stopAfter);
        ASSERT_EQ(result.size(), cv::Size(1, 1));
        EXPECT_EQ(result.at<unsigned char>(0, 0), 42);
    }
    cv::Mat result;
    std::string why;
    // An empty progress function must be accepted beside a stop predicate. A predicate that stays
    // false changes nothing, so the run ends with 0 and a full-size result.
    EXPECT_EQ(labelling.label(map, &result, &why, CRFLabelling::t_Progress(), [] { return false; }), 0) << why;
    EXPECT_EQ(result.size(), map.size());
}

// With half the neighbours less evidence reaches a cell, so single cells may stay off the ground
// label and the limits are looser than in the test with 8.
TEST(CRFLabelling, FourNeighboursSmoothLessButKeepTheStep)
{
    const cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 3);
    CRFLabelling::t_Params p = defaults();
    p.neighbors = 4;
    const CRFLabelling labelling(p);
    cv::Mat result;
    std::string why;
    ASSERT_EQ(labelling.label(map, &result, &why), 0) << why;
    const Outcome before = outcome(labelling, map, 20);
    const Outcome after = outcome(labelling, result, 20);
    EXPECT_LT(after.deviation, before.deviation / 3);
    // Multiplying before dividing keeps the integer limit exact: 270 * 4 / 5 = 216 cells, whereas
    // 4 / 5 taken first would be 0.
    EXPECT_GT(after.left.count(50), after.left.size() * 4 / 5);
    EXPECT_GT(after.right.count(70), after.right.size() * 4 / 5);
    // The multisets are sorted, so rbegin is the highest label on the left and begin the lowest on
    // the right. Label 60 lies midway between 50 and 70; crossing it would mean that smoothing
    // carried ground over the step.
    EXPECT_LE(*after.left.rbegin(), 60) << "the upper ground reached left of the step";
    EXPECT_GE(*after.right.begin(), 60) << "the lower ground reached right of the step";
}

// Min-sum belief propagation written plainly, for the labelling of a map
// whose heights lie on the labels of `p`. Iteration t builds every message from
// the messages of iteration t - 1 (none before the first). Only nodes two
// cells inside the border receive messages; as in the engine, the cost a node
// sends with includes the message it got from the addressee.
std::vector<int> referenceLabels(const std::vector<int>& measured, int rows, int cols,
                                 const CRFLabelling::t_Params& p, int labels)
{
    // The first four offsets are the straight neighbours and the last four the diagonals, so
    // counting i up to p.neighbors picks the right set for 4 as well as 8. Reordering them would
    // break the case of 4.
    const int dr[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    const int dc[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    // The margin of two also keeps the reads in bounds: a neighbour of an inside cell is still at
    // least one cell away from the edge of the map.
    auto inside = [&](int r, int c) { return r >= 2 && r < rows - 2 && c >= 2 && c < cols - 2; };
    // Truncated linear cost: with likeSatVal 3, a label 2 away from the measured one costs 2 and
    // one 7 away costs 3, so an outlier cannot outweigh its neighbours without limit.
    auto data = [&](int r, int c, int l) { return std::min(std::abs(measured[r * cols + c] - l), p.likeSatVal); };
    // received[((r * cols + c) * 8 + i) * labels + l]: from neighbour i, for label l.
    std::vector<long long> received(size_t(rows) * cols * 8 * labels, 0);
    auto message = [&](const std::vector<long long>& m, int r, int c, int i, int l) {
        return m[((size_t(r) * cols + c) * 8 + i) * labels + l];
    };
    // Sums the messages of all neighbours without leaving out the one the cost is sent to. Cells
    // outside the inner area never receive any, so their cost is their measurement alone, and that
    // is how the border influences the inside.
    auto nodeCost = [&](const std::vector<long long>& m, int r, int c, int l) {
        long long cost = data(r, c, l);
        for (int i = 0; i < p.neighbors; ++i)
            cost += message(m, r, c, i, l);
        return cost;
    };
    for (int t = 1; t <= p.iterations; ++t) {
        // Writing into a second array keeps the update synchronous. Updating in place would let
        // later cells see messages of the same iteration and decide differently from the engine.
        std::vector<long long> next(received.size(), 0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                if (!inside(r, c))
                    continue;
                for (int i = 0; i < p.neighbors; ++i)
                    for (int lq = 0; lq < labels; ++lq) {
                        // Each message entry takes the cheapest sender label lp for the receiver
                        // label lq. The price of a jump is linear up to a limit: with scale 2 and
                        // priorSatVal 6, labels 3 and 7 would cost 8 and are charged 6.
                        long long best = LLONG_MAX;
                        for (int lp = 0; lp < labels; ++lp)
                            best = std::min(best, nodeCost(received, r + dr[i], c + dc[i], lp)
                                                      + std::min(p.scale * std::abs(lp - lq), p.priorSatVal));
                        next[((size_t(r) * cols + c) * 8 + i) * labels + lq] = best;
                    }
            }
        // Messages are not normalised and grow with each iteration, by at most the number of
        // neighbours times the last bound plus likeSatVal. The largest case here, 8 neighbours for
        // 9 iterations with truncation 4, stays below 77 million.
        received.swap(next);
    }
    // Starting from the measured labels leaves the two-cell border undecided, in the same way as
    // the engine passes it through.
    std::vector<int> decided(measured);
    for (int r = 2; r < rows - 2; ++r)
        for (int c = 2; c < cols - 2; ++c) {
            int best = 0;
            // The strict comparison gives a tie to the lowest label. Ties are common with small
            // integer costs, so the match with the engine depends on this rule.
            for (int l = 1; l < labels; ++l)
                if (nodeCost(received, r, c, l) < nodeCost(received, r, c, best))
                    best = l;
            decided[r * cols + c] = best;
        }
    return decided;
}

TEST(CRFLabelling, DecidesAsPlainBeliefPropagationWithEveryIterationCounted)
{
    struct Case {
        int rows, cols, neighbors, iterations, scale, priorSat, likeSat;
    };
    // The sizes run from 5 x 5, which has the single inner cell (2, 2), to 10 x 10, with odd and
    // even iteration counts for both neighbourhoods. The maps stay small because the reference
    // tries 16 x 16 label pairs for each message.
    const Case cases[] = {
        {5, 5, 4, 1, 1, 4, 5},  {6, 9, 4, 2, 1, 4, 5},  {9, 7, 4, 3, 2, 6, 3},  {8, 11, 4, 6, 1, 3, 6},
        {5, 5, 8, 1, 1, 4, 5},  {6, 9, 8, 2, 1, 4, 5},  {9, 7, 8, 3, 2, 6, 3},  {8, 11, 8, 7, 1, 3, 6},
        {10, 10, 4, 10, 1, 5, 4}, {10, 10, 8, 9, 2, 8, 4},
    };
    // One generator with a fixed seed serves all the cases in turn, so failures repeat, but
    // inserting a case changes the maps of those after it.
    std::mt19937 random(23);
    for (const Case& k : cases) {
        CRFLabelling::t_Params p = defaults();
        // Steps of 1/8 are exact in binary, so label l becomes -1 + l / 8 and comes back as l.
        // Rounding therefore cannot pass for a difference between the two solvers.
        p.minHeight = -1.0;  // 16 labels of 1/8 m, counted exactly
        p.maxHeight = 1.0;
        p.resolution = 0.125;
        p.neighbors = k.neighbors;
        p.iterations = k.iterations;
        p.scale = k.scale;
        p.priorSatVal = k.priorSat;
        p.likeSatVal = k.likeSat;
        const CRFLabelling labelling(p);
        ASSERT_EQ(labelling.labelCount(), 16);
        std::uniform_int_distribution<int> label(0, 15);
        std::vector<int> measured(size_t(k.rows) * k.cols);
        // The fixture supplies a map of the right type and its other channels; the heights are
        // overwritten below with random labels, the hardest input for comparing decisions.
        cv::Mat map = noisyStepMap(k.rows, k.cols, 0, 0.0f, 0.0f, 1);
        for (int r = 0; r < k.rows; ++r)
            for (int c = 0; c < k.cols; ++c) {
                measured[r * k.cols + c] = label(random);
                map.ptr<float>(r, c)[4] = labelling.labelToHeight(measured[r * k.cols + c]);
            }

        cv::Mat result;
        std::string why;
        ASSERT_EQ(labelling.label(map, &result, &why), 0) << why;
        const std::vector<int> expected = referenceLabels(measured, k.rows, k.cols, p, 16);
        int differing = 0;
        // Border cells are compared too, since both sides should return them as measured. Counting
        // the differences gives one failure per case and not one per cell.
        for (int r = 0; r < k.rows; ++r)
            for (int c = 0; c < k.cols; ++c)
                differing += labelling.heightToLabel(height(result, r, c)) != expected[r * k.cols + c];
        EXPECT_EQ(differing, 0) << k.rows << " x " << k.cols << ", " << k.neighbors << " neighbours, "
                                << k.iterations << " iterations";
    }
}

// Smoothing reaches one cell further with each iteration, so the decisions of
// a noisy map still change from one iteration to the next.
TEST(CRFLabelling, EachIterationChangesTheDecisionsOfANoisyMap)
{
    const cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.03f, 5);
    for (int neighbors : {4, 8})
        for (int iterations : {2, 3, 4, 6}) {
            CRFLabelling::t_Params p = defaults();
            p.neighbors = neighbors;
            // Two runs that differ by one iteration are compared. An engine that rounds the count
            // or works in pairs would decide alike for one of these counts, two of which follow an
            // even and two an odd number.
            p.iterations = iterations - 1;
            cv::Mat before, after;
            std::string why;
            ASSERT_EQ(CRFLabelling(p).label(map, &before, &why), 0) << why;
            p.iterations = iterations;
            ASSERT_EQ(CRFLabelling(p).label(map, &after, &why), 0) << why;
            // Comparing multi-channel matrices gives a mask with as many channels, which
            // countNonZero does not accept, so the height channel is split off first. The mask is
            // 255 where the heights differ.
            std::vector<cv::Mat> beforeChannels, afterChannels;
            cv::split(before, beforeChannels);
            cv::split(after, afterChannels);
            EXPECT_GT(cv::countNonZero(beforeChannels[4] != afterChannels[4]), 0)
                << neighbors << " neighbours: " << iterations - 1 << " and " << iterations
                << " iterations decide alike";
        }
}

TEST(CRFLabelling, RefusesMapsItCannotLabelAndLeavesTheResultAlone)
{
    cv::Mat nan = noisyStepMap(6, 6, 3, 0.2f, 0.0f, 1);
    // Column 1 belongs to the border, whose cells are never relabelled. It is refused all the
    // same, because its height feeds the costs of the cells further in.
    nan.ptr<float>(4, 1)[4] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        cv::Mat map;
        const char* why;
    };
    // Refusals go from type over size to contents. With 4 rows the first inner row would be 2 and
    // the last 1, so nothing is left to decide, however wide the map is.
    const Case cases[] = {
        {cv::Mat(), "a map holds six 32-bit floats per cell"},
        {cv::Mat(6, 6, CV_32FC3, cv::Scalar::all(0)), "a map holds six 32-bit floats per cell"},
        {noisyStepMap(4, 40, 20, 0.2f, 0.0f, 1), "a map of 4 x 40 cells has no cell two cells inside its border to label"},
        {noisyStepMap(19, 0, 0, 0.2f, 0.0f, 1), "a map of 19 x 0 cells has no cell two cells inside its border to label"},
        {nan, "cell (4, 1) has no finite height"},
    };
    for (const Case& k : cases) {
        // The value 7 stands in for a caller's earlier result, which a refused call (-1) must
        // leave as it is.
        cv::Mat result(1, 1, CV_8UC1, cv::Scalar(7));
        std::string why;
        EXPECT_EQ(CRFLabelling(defaults()).label(k.map, &result, &why), -1);
        EXPECT_EQ(why, k.why);
        EXPECT_EQ(result.at<unsigned char>(0, 0), 7);
    }
}

// While the engine works (the heap at its fullest but for the labelled copy
// made at the end), the labelling holds about what it estimates beforehand.
TEST(CRFLabelling, MemoryNeededIsWhatALabellingHolds)
{
    struct Case {
        int neighbors;
        double maxHeight;
    };
    // The cases vary both factors of the message storage: 100 labels with 8 neighbours, and 166
    // labels with 4.
    for (const Case k : {Case{8, 0.5}, Case{4, 1.16}}) {
        CRFLabelling::t_Params p = defaults();
        p.neighbors = k.neighbors;
        p.maxHeight = k.maxHeight;
        p.iterations = 1;
        const CRFLabelling labelling(p);
        SCOPED_TRACE(testing::Message() << labelling.labelCount() << " labels, " << k.neighbors << " neighbours");
        // The map is created before the heap is first measured, so its own memory is not counted
        // as part of the labelling.
        const cv::Mat map = noisyStepMap(50, 90, 45, 0.2f, 0.01f, 5);
        const size_t estimate = labelling.memoryNeeded(map.rows, map.cols);
        const size_t before = heapInUse();
        size_t working = 0;
        cv::Mat result;
        std::string why;
        // The callback takes its sample while the engine's buffers are still alive; after the call
        // they would be gone. One iteration is enough, as it gives one sample.
        ASSERT_EQ(labelling.label(map, &result, &why, [&](int, int) { working = heapInUse() - before; }), 0) << why;
        // The estimate may not be too low, or a labelling would be admitted that then runs out of
        // memory. The lower limit of 95 percent keeps it from refusing maps that would fit.
        EXPECT_LE(working, estimate);
        EXPECT_GE(working, 0.95 * estimate);
    }
}

TEST(CRFLabelling, RefusesAMapWhoseLabellingNeedsMoreMemoryThanThereIs)
{
    const CRFLabelling labelling(defaults());
    const size_t needed = labelling.memoryNeeded(700, 700);
    struct Case {
        size_t available;
        const char* problem;
    };
    // The available memory is passed in, so the texts do not depend on the machine and nothing is
    // allocated. Exactly the needed amount is enough. The need is rounded up and the supply down,
    // so one byte too few reads 3.8 GB against 3.7 GB and not twice the same figure.
    const Case cases[] = {
        {needed, ""},
        {needed - 1, "labelling 700 x 700 cells with 100 labels needs 3.8 GB of memory, only 3.7 GB available"},
        {2900000000u, "labelling 700 x 700 cells with 100 labels needs 3.8 GB of memory, only 2.9 GB available"},
        {650400000u, "labelling 700 x 700 cells with 100 labels needs 3.8 GB of memory, only 650 MB available"},
        {0, "labelling 700 x 700 cells with 100 labels needs 3.8 GB of memory, only 0 kB available"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(labelling.memoryProblem(700, 700, k.available), k.problem) << k.available;
}

#ifdef SORVEL_LABEL_PROGRAM

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The recording contains underscores itself, so the command has to find category and frame at the
// two ends of a map's file name and cannot simply split it into three.
const char* const RECORDING = "2012_03_14_drive_0002";

// A file that cannot be opened reads as an empty text, so callers notice it through their
// expectations on the contents.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the error code a directory that cannot be opened gives an empty set and no exception. The
// set also makes the comparison independent of the order in which entries are listed.
std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

struct CommandRun {
    // Stays -1 when no process could be started or it ended by a signal, which cannot be mistaken
    // for an exit status of 0 to 255.
    int status = -1;
    std::string out, err;
};

// Runs the command with the map and labelling directories of `maps` and `crf`,
// within `addressSpace` bytes of address space.
CommandRun label(const std::vector<std::string>& args, const std::string& maps, const std::string& crf,
          const TempDir& scratch, rlim_t addressSpace = RLIM_INFINITY)
{
    const std::string outFile = scratch.file("stdout"), errFile = scratch.file("stderr");
    // execv wants pointers to non-const characters but does not write through them. They point
    // into args, which outlives the call, and the list has to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(SORVEL_LABEL_PROGRAM)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered at the fork would be in both processes and could be written twice, so
    // everything is flushed first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit on failure, so it runs no exit handlers of the test
        // program. Status 126 means that the preparation failed, 127 that the command could not be
        // started.
        if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
            _exit(126);
        // Environment and memory limit are set after the fork and survive execv, so they apply to
        // the command but never to the test process.
        setenv("SORVEL_DEM_DIR", maps.c_str(), 1);
        setenv("SORVEL_CRF_DIR", crf.c_str(), 1);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // The soft limit may not exceed the hard one, so the request is capped; the default of
        // RLIM_INFINITY simply raises it as far as allowed.
        limit.rlim_cur = std::min(addressSpace, limit.rlim_max);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    CommandRun run;
    int status = 0;
    // Waiting comes before reading the two files, which are complete only once the command has
    // ended.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = readText(outFile);
    run.err = readText(errFile);
    return run;
}

// Gives each test its own map and labelling directories with the noisy step map stored as frame 7.
// A failed assertion in SetUp skips the test body, so no test runs without its input.
class LabelCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::create_directory(m_root.path() / "DEM"));
        ASSERT_TRUE(fs::create_directory(m_root.path() / "CRF"));
        m_map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 3);
        ASSERT_EQ(Stereo::saveDemToBinFile(m_map, mapFile(7)), 0);
    }

    std::string maps() const { return m_root.file("DEM"); }
    std::string crf() const { return m_root.file("CRF"); }
    std::string mapFile(int frame) const
    {
        char name[64];
        // The frame is padded to ten digits as in the result names. The whole name takes 41
        // characters plus the terminator and so fits the buffer.
        std::snprintf(name, sizeof name, "road_%s_%010d.bin", RECORDING, frame);
        return maps() + "/" + name;
    }
    CommandRun run(const std::vector<std::string>& args, rlim_t addressSpace = RLIM_INFINITY) const
    {
        return label(args, maps(), crf(), m_scratch, addressSpace);
    }

    TempDir m_root{"sorvel_label"};
    TempDir m_scratch{"sorvel_label_run"};
    cv::Mat m_map;
};

}  // namespace

TEST_F(LabelCommand, FrameMapComesBackFlattenedWithTheStepKeptAndIsLogged)
{
    const CommandRun first = run({"--category", "road", "--recording", RECORDING, "--frame", "7"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string result = crf() + "/road_2012_03_14_drive_0002_0000000007_p020_l020_t30.bin";
    EXPECT_THAT(first.out, HasSubstr(result));
    EXPECT_EQ(first.err, "");

    cv::Mat labelled;
    // Reading the result back with the ordinary map reader shows that the output is a map file
    // itself, and the labels can be held to the same standard as in the direct test.
    ASSERT_EQ(Stereo::readDemFromBinFile(result, &labelled), 0);
    const CRFLabelling labelling{CRFLabelling::t_Params()};
    const Outcome after = outcome(labelling, labelled, 20);
    EXPECT_EQ(after.left.count(50), after.left.size());
    EXPECT_EQ(after.right.count(70), after.right.size());
    for (int r = 0; r < labelled.rows; ++r)
        for (int c = 0; c < labelled.cols; ++c)
            for (int ch : {0, 1})
                ASSERT_EQ(labelled.ptr<float>(r, c)[ch], m_map.ptr<float>(r, c)[ch]);

    // A second run on the file itself, with other parameters, adds a result and a log line.
    const CommandRun second = run({mapFile(7), "--prior", "10", "--iterations", "5", "--neighbors", "4"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    // The two runs leave two results but one log, since the log name has no parameters. The
    // neighbourhood is missing from the result name too: p010 and t05 tell these results apart,
    // not the 4.
    EXPECT_EQ(namesIn(crf()), (std::set<std::string>{"road_2012_03_14_drive_0002_0000000007.log",
                                                     "road_2012_03_14_drive_0002_0000000007_p010_l020_t05.bin",
                                                     "road_2012_03_14_drive_0002_0000000007_p020_l020_t30.bin"}));
    std::istringstream log(readText(crf() + "/road_2012_03_14_drive_0002_0000000007.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    // Two lines show that the second run appended to the log. Their order follows the runs: the
    // default parameters come first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(" p 20 l 20 slope 2 neighbours 8 range -0.5 0.5 0.01 labels 100 iterations 30 time "));
    EXPECT_THAT(lines[1], HasSubstr(" p 10 l 20 slope 2 neighbours 4 range -0.5 0.5 0.01 labels 100 iterations 5 time "));
    EXPECT_THAT(lines[1], HasSubstr("map " + mapFile(7) + " result "));
}

// Cells that saw no point read height 0, as flat ground does; their point
// count (channel 5) of 0 tells them apart. A block of them on the raised
// ground is left out of the drawing and labelled from its neighbours, not as
// ground at 0.
TEST_F(LabelCommand, EmptyCellsAreDrawnAsEmptyAndLabelledFromTheirNeighbours)
{
    cv::Mat map = noisyStepMap(19, 40, 20, 0.2f, 0.01f, 3);
    // A block of 36 cells, rows 6 to 11 and columns 26 to 31, well inside the raised side that
    // begins at column 20. Neighbours should pull it to label 70, while its stored height 0 would
    // be label 50.
    auto isEmpty = [](int r, int c) { return r >= 6 && r < 12 && c >= 26 && c < 32; };
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.cols; ++c) {
            float* cell = map.ptr<float>(r, c);
            cell[4] = isEmpty(r, c) ? 0.0f : cell[4];
            cell[5] = isEmpty(r, c) ? 0.0f : 12.0f;
        }
    ASSERT_EQ(Stereo::saveDemToBinFile(map, mapFile(12)), 0);
    cv::Mat stored;
    ASSERT_EQ(Stereo::readDemFromBinFile(mapFile(12), &stored), 0);

    // Drawn: no line reaches an empty cell. A map without counts (written
    // before they were kept) is drawn whole.
    struct Drawing {
        cv::Mat map;
        bool countsKept;
    };
    for (const Drawing& d : {Drawing{stored, true}, Drawing{m_map, false}}) {
        const cv::Mat drawn = Stereo::drawDEM(d.map, cv::Mat::zeros(375, 1242, CV_8UC1));
        for (int r = 0; r < d.map.rows; ++r)
            for (int c = 0; c < d.map.cols; ++c) {
                const float* cell = d.map.ptr<float>(r, c);
                // Channels 0 and 1 hold the image column and row of the cell, whereas at() takes
                // the row first. The pixel there has the line colour when the cell was drawn.
                const bool lined = drawn.at<cv::Vec3b>(int(cell[1]), int(cell[0])) == cv::Vec3b(255, 0, 0);
                EXPECT_EQ(lined, !(d.countsKept && isEmpty(r, c))) << "cell " << r << ", " << c;
            }
    }

    // Labelled: the empty cells take the raised ground's height and keep
    // their count of 0; after one iteration those no measurement reached yet
    // keep their own height. Four neighbours, or one iteration, leave some
    // noise (a label or two).
    struct Run {
        std::vector<std::string> args;
        const char* result;
        int tolerance;
    };
    // The neighbourhood is not part of the result name, so the second run overwrites the file of
    // the first. Each result therefore has to be read before the next run starts.
    const Run runs[] = {
        {{mapFile(12)}, "road_2012_03_14_drive_0002_0000000012_p020_l020_t30.bin", 0},
        {{mapFile(12), "--neighbors", "4"}, "road_2012_03_14_drive_0002_0000000012_p020_l020_t30.bin", 2},
        {{mapFile(12), "--iterations", "1"}, "road_2012_03_14_drive_0002_0000000012_p020_l020_t01.bin", 2}};
    const CRFLabelling labelling{CRFLabelling::t_Params()};
    for (const Run& k : runs) {
        SCOPED_TRACE(k.args.back());
        const CommandRun labelled = run(k.args);
        ASSERT_EQ(labelled.status, 0) << labelled.err;
        cv::Mat result;
        ASSERT_EQ(Stereo::readDemFromBinFile(crf() + "/" + k.result, &result), 0);
        const bool oneIteration = k.args.back() == "1";
        for (int r = 2; r < result.rows - 2; ++r)
            for (int c = 2; c < result.cols - 2; ++c) {
                EXPECT_EQ(result.ptr<float>(r, c)[5], stored.ptr<float>(r, c)[5]);
                // One iteration carries a measurement one cell far. Cell (7, 27) has eight empty
                // neighbours and learns nothing, while (6, 26) on the rim hears from (5, 25). That
                // leaves rows 7 to 10 and columns 27 to 30 at their own height 0, label 50.
                const bool unreached = oneIteration && r >= 7 && r < 11 && c >= 27 && c < 31;
                const int expected = unreached ? 50 : c < 20 ? 50 : 70;
                // After a single iteration the measured cells may still be noisy, so that run is
                // checked on the block alone.
                if (!oneIteration || isEmpty(r, c)) {
                    EXPECT_NEAR(labelling.heightToLabel(height(result, r, c)), expected, k.tolerance)
                        << "cell " << r << ", " << c;
                }
            }
    }
}

TEST_F(LabelCommand, BadArgumentsOrMapsSayWhyAndWriteNothing)
{
    cv::Mat tooSmall = noisyStepMap(4, 40, 20, 0.2f, 0.0f, 1);
    ASSERT_EQ(Stereo::saveDemToBinFile(tooSmall, mapFile(8)), 0);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the command reads it.
    std::ofstream(mapFile(9), std::ios::binary) << "not a map";
    // The contents are a valid map, so the refusal expected for this file can only come from its
    // name.
    ASSERT_EQ(Stereo::saveDemToBinFile(m_map, maps() + "/elsewhere.bin"), 0);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The rows cover arguments, parameters, names, map contents and the output directory in turn.
    // Frame 6 was never stored, frame 8 is a map without inner cells and frame 9 is not a map at
    // all.
    const Case cases[] = {
        {{}, "give a map file, or --category, --recording and --frame"},
        {{"--category", "road", "--recording", RECORDING}, "give a map file, or --category"},
        {{mapFile(7), "--neighbors", "6"}, "a cell has 4 or 8 neighbours, not 6"},
        {{mapFile(7), "--max", "1.17"}, "gives 167 labels; the 8-bit result holds 1 to 166"},
        {{mapFile(7), "--res", "0"}, "cannot be counted"},
        {{mapFile(7), "--iterations", "many"}, "--iterations takes a number, not 'many'"},
        {{mapFile(7), "--prior"}, "--prior needs a value"},
        {{mapFile(7), "--colour", "red"}, "unknown option --colour"},
        {{mapFile(7), mapFile(8)}, "one map at a time"},
        {{maps() + "/elsewhere.bin"}, "elsewhere.bin is not named category_recording_frame.bin"},
        {{"--category", "../road", "--recording", RECORDING, "--frame", "7"}, "must be plain names without '/'"},
        {{"--category", "road", "--recording", RECORDING, "--frame", "6"}, "cannot read the map"},
        {{mapFile(8)}, "has no cell two cells inside its border to label"},
        {{mapFile(9)}, "cannot read the map " + mapFile(9) + " (a header of "},
        {{mapFile(7), "--iterations", "1000000000"}, "more than any labelling needs (at most 10000)"},
        {{mapFile(7), "--crf-dir", m_root.file("missing")}, "cannot write into the labelling directory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        const CommandRun r = run(k.args);
        EXPECT_NE(r.status, 0);
        EXPECT_THAT(r.err, HasSubstr(k.says));
        EXPECT_EQ(r.out, "");
        // Exactly one line on standard error and none on standard output lets a calling script
        // show the reason as it is. The empty directory below means that not even a log was
        // started.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(namesIn(crf()), std::set<std::string>{});
    }
    // An output directory that does not exist is reported and not created.
    EXPECT_FALSE(fs::exists(m_root.file("missing")));
}

// Under an address-space limit of 1.5 GB, a map whose labelling needs 2 GB is
// refused with one line before anything is allocated; a small one is labelled.
TEST_F(LabelCommand, ALabellingBeyondTheMemoryLimitIsRefusedWithOneLine)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
    const rlim_t limit = 1500u * 1000 * 1000;
    ASSERT_EQ(Stereo::saveDemToBinFile(noisyStepMap(400, 400, 200, 0.2f, 0.01f, 6), mapFile(20)), 0);
    const std::vector<std::string> labels166{"--max", "1.16", "--iterations", "1"};
    // p keeps the default iteration count while the command is given 1, so the figure expected in
    // its message relies on the estimate being the same for both.
    CRFLabelling::t_Params p = defaults();
    p.maxHeight = 1.16;
    const size_t needed = CRFLabelling(p).memoryNeeded(400, 400);
    // Without this the large map might fit under the limit, and the refusal would no longer be
    // what is tested.
    ASSERT_GT(needed, limit);

    struct Case {
        int frame;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {20, 1,
         "sorvel-label: cannot label " + mapFile(20) + ": labelling 400 x 400 cells with 166 labels needs "
             + memoryText(needed, Rounding::Up) + " of memory, only "},
        {7, 0, ""},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{mapFile(k.frame)};
        args.insert(args.end(), labels166.begin(), labels166.end());
        const CommandRun r = run(args, limit);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.status != 0) {
            EXPECT_THAT(r.err, testing::StartsWith(k.says));
            EXPECT_THAT(r.err, testing::EndsWith(" available\n"));
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    // The files of frame 7 alone are there: the refused run on frame 20 left neither a result nor
    // a log line.
    EXPECT_EQ(namesIn(crf()), (std::set<std::string>{"road_2012_03_14_drive_0002_0000000007.log",
                                                     "road_2012_03_14_drive_0002_0000000007_p020_l020_t01.bin"}));
}

TEST_F(LabelCommand, ALongRunShowsItsProgressOnStandardError)
{
    // A short run has to stay silent, since other tests and callers take an empty standard error
    // as a sign of success.
    const CommandRun quick = run({mapFile(7), "--iterations", "2"});
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(quick.err, "");

    // A larger map and 400 iterations make the run long enough to report. The final message must
    // name the last iteration and end its line, so that whatever is printed next starts on a new
    // one.
    cv::Mat large = noisyStepMap(60, 160, 80, 0.2f, 0.01f, 4);
    ASSERT_EQ(Stereo::saveDemToBinFile(large, mapFile(11)), 0);
    const CommandRun slow = run({mapFile(11), "--iterations", "400"});
    ASSERT_EQ(slow.status, 0) << slow.err;
    EXPECT_THAT(slow.err, HasSubstr("sorvel-label: iteration "));
    EXPECT_THAT(slow.err, HasSubstr("sorvel-label: iteration 400 of 400\n"));
}

#endif
