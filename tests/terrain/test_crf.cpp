/*
 * Tests the CRF engine against hand-worked tables, its documented memory size and limits, and an
 * independent computation of the same message passing. Data flows from measurements to data costs,
 * then through repeated rounds of node costs and messages, and at last to beliefs and a result
 * image of label + 90. The helpers prepare and iterate keep that order for the engine, while
 * CrfProbe enters midway by writing costs directly. DirectCrf repeats the rounds by brute force in
 * 64 bits, so equal decisions show that the engine's shortcuts do not alter the outcome.
 */
#include "terrain/CRF.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "heap_in_use.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Reaches the engine's working arrays, so that a node cost can be set and a
// message read without going through the measurements.
class CrfProbe : public CRF
{
public:
    using CRF::CRF;
    using CRF::neighborIndex;

    // Stands in for updateMeasurements and computeLikelihoods when a test needs exact data costs.
    // The vector must hold at least one entry per label, since the index is unchecked.
    void setLike(int r, int c, const std::vector<int>& costs)
    {
        for (int l = 0; l < m_labelCnt; ++l)
            m_like[cost(r, c, l)] = costs[l];
    }
    // Writes the array that twoPassAlgorith transforms in place, so nodeCost reads the envelope
    // back from the same cells.
    void setNodeCost(int r, int c, const std::vector<int>& costs)
    {
        for (int l = 0; l < m_labelCnt; ++l)
            m_m[cost(r, c, l)] = costs[l];
    }
    std::vector<int> nodeCost(int r, int c) const
    {
        // Copying one range relies on a node's labels lying next to each other, beginning at label
        // 0.
        return std::vector<int>(m_m.begin() + cost(r, c, 0), m_m.begin() + cost(r, c, 0) + m_labelCnt);
    }
    int minH(int r, int c) const { return m_minH[node(r, c)]; }
    // The message node (r, c) received in `slot` in the latest iteration.
    std::vector<int> message(int r, int c, int slot) const
    {
        // Collects label by label through msg(), so it does not depend on how labels and slots are
        // interleaved in memory.
        std::vector<int> values;
        for (int l = 0; l < m_labelCnt; ++l)
            values.push_back(m_msg[msg(r, c, l, slot)]);
        return values;
    }
    int neighbors() const { return m_neigPolicy; }
};

// The test tables fill this by position: {8, 6, 6, 20, 20, 10, 1} means 8 neighbours, a 6 x 6
// grid, both truncations 20, 10 labels and slope 1. Reordering the fields would silently change
// those cases.
struct Params {
    int neighbors, rows, cols, priorSat, likeSat, labels, scale;
};

// The same schedule as the engine, with each message minimised directly over
// all label pairs, in 64 bits and without any normalisation.
class DirectCrf
{
public:
    DirectCrf(const Params& p, const cv::Mat& meas)
        : m_p(p), m_like(cells(p.labels)), m_cur(cells(p.labels * p.neighbors), 0),
          m_prev(cells(p.labels * p.neighbors), 0), m_h(cells(p.labels))
    {
        // The data cost is the distance between label and measured value, capped at likeSat. With
        // a cap of 3, a measurement of 95 costs 3 at label 0, 1 at label 4 and 0 at label 5.
        for (int r = 0; r < p.rows; ++r)
            for (int c = 0; c < p.cols; ++c)
                for (int l = 0; l < p.labels; ++l)
                    m_like[cost(r, c, l)] = std::min(std::abs(meas.at<unsigned char>(r, c) - 90 - l), p.likeSat);
    }

    void iterate()
    {
        // Node costs from the buffer that is the previous one before the exchange.
        for (int r = 0; r < m_p.rows; ++r)
            for (int c = 0; c < m_p.cols; ++c)
                for (int l = 0; l < m_p.labels; ++l) {
                    int64_t h = m_like[cost(r, c, l)];
                    // All slots are added, including the message that came from the node about to
                    // be written to; the receiver is not left out.
                    for (int i = 0; i < m_p.neighbors; ++i)
                        h += m_prev[msg(r, c, l, i)];
                    m_h[cost(r, c, l)] = h;
                }
        // Because the sums above were taken before this exchange, messages act two iterations
        // later: iteration 2 still sums zeros, and iteration 3 sums the messages of iteration 1.
        // Moving the exchange to the top would change the schedule and the decisions.
        std::swap(m_cur, m_prev);
        // Slot i of a node holds the message from the neighbour at this offset: up, right, down,
        // left, then the four diagonals clockwise from upper right. With 4 neighbours the
        // diagonals are not reached.
        static const int dr[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
        static const int dc[8] = {0, 1, 0, -1, 1, 1, -1, -1};
        // Two rows and columns along each edge receive nothing and keep zero messages. The ring
        // next to the interior still sends, but its node costs are data costs alone.
        for (int qr = 2; qr < m_p.rows - 2; ++qr)
            for (int qc = 2; qc < m_p.cols - 2; ++qc)
                for (int i = 0; i < m_p.neighbors; ++i) {
                    const int pr = qr + dr[i], pc = qc + dc[i];
                    for (int lq = 0; lq < m_p.labels; ++lq) {
                        int64_t best = INT64_MAX;
                        for (int lp = 0; lp < m_p.labels; ++lp) {
                            // Widening before the multiplication keeps a large slope times a label
                            // distance from overflowing int before the truncation is applied.
                            const int64_t smooth = std::min<int64_t>(int64_t(m_p.scale) * std::abs(lp - lq), m_p.priorSat);
                            best = std::min(best, m_h[cost(pr, pc, lp)] + smooth);
                        }
                        m_cur[msg(qr, qc, lq, i)] = best;
                    }
                }
    }

    int decision(int r, int c) const
    {
        int best = -1;
        int64_t bestBelief = INT64_MAX;
        for (int l = 0; l < m_p.labels; ++l) {
            int64_t b = m_like[cost(r, c, l)];
            for (int i = 0; i < m_p.neighbors; ++i)
                b += m_cur[msg(r, c, l, i)];
            // The strict comparison keeps the lowest label among equal beliefs, the tie rule the
            // engine is tested for as well; with <= the two would differ on ties.
            if (b < bestBelief) {
                bestBelief = b;
                best = l;
            }
        }
        return best + 90;
    }

    // Shows how far the sums have grown without normalisation, which tells a test whether its run
    // was long enough to matter.
    int64_t largestMessage() const { return *std::max_element(m_cur.begin(), m_cur.end()); }

private:
    size_t cells(int perNode) const { return size_t(m_p.rows) * m_p.cols * perNode; }
    size_t cost(int r, int c, int l) const { return (size_t(r) * m_p.cols + c) * m_p.labels + l; }
    // Slots vary fastest, then labels, columns and rows. Each cost cell therefore owns a run of as
    // many message cells as there are neighbours.
    size_t msg(int r, int c, int l, int i) const { return cost(r, c, l) * m_p.neighbors + i; }

    // Must stay the first member: the vectors below are sized by cells(), which reads the grid
    // from m_p during initialisation.
    Params m_p;
    std::vector<int64_t> m_like, m_cur, m_prev, m_h;
};

// Draws reach five values past either end of the label range: with 10 labels the values run from
// 85 to 104, while the labels stand for 90 to 99.
cv::Mat randomMeasurements(std::mt19937& random, int rows, int cols, int labels)
{
    // Mostly inside the label range, some below and above it.
    std::uniform_int_distribution<int> value(85, 90 + labels + 4);
    cv::Mat meas(rows, cols, CV_8UC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            meas.at<unsigned char>(r, c) = static_cast<unsigned char>(value(random));
    return meas;
}

// The data costs are computed from the stored measurements, so updateMeasurements has to come
// before computeLikelihoods.
void prepare(CRF& crf, const cv::Mat& meas)
{
    crf.updateMeasurements(meas);
    crf.computeLikelihoods();
    crf.computePriors();
}

// init_M_H forms the node costs that computeMessages then minimises, so swapping the two would
// send messages from stale costs.
void iterate(CRF& crf)
{
    crf.init_M_H();
    crf.computeMessages();
}

// Decided values of the interior nodes of both, compared node by node.
void expectSameDecisions(CRF& crf, const DirectCrf& direct, const Params& p, int iteration)
{
    // This runs between iterations, so the comparison also depends on computeBeliefs leaving the
    // messages untouched.
    crf.computeBeliefs();
    const cv::Mat result = crf.getResult();
    // The counter rises just on a mismatch, because && stops before it otherwise. The first three
    // nodes are printed in detail and the final check reports the total.
    int differing = 0;
    for (int r = 2; r < p.rows - 2; ++r)
        for (int c = 2; c < p.cols - 2; ++c)
            if (result.at<unsigned char>(r, c) != direct.decision(r, c) && ++differing <= 3)
                ADD_FAILURE() << "iteration " << iteration << " node (" << r << ", " << c << "): engine "
                              << int(result.at<unsigned char>(r, c)) << ", direct " << direct.decision(r, c);
    EXPECT_EQ(differing, 0) << "iteration " << iteration;
}

// Iterates both and compares their decisions after every iteration.
void iterateAlongside(CRF& crf, DirectCrf& direct, const Params& p, int iterations)
{
    // Comparing after each round names the iteration in which the two computations first part.
    for (int it = 1; it <= iterations; ++it) {
        iterate(crf);
        direct.iterate();
        expectSameDecisions(crf, direct, p, it);
    }
}

std::string constructAndCapture(const Params& p, bool* hasGrid)
{
    // The capture opens before construction, because refusals are printed by the constructor, and
    // closes after the last stage. An exact match of the returned text therefore also proves that
    // the later stages print nothing.
    testing::internal::CaptureStdout();
    CRF crf(p.neighbors, p.rows, p.cols, p.priorSat, p.likeSat, "", p.labels, p.scale);
    *hasGrid = crf.hasGrid();
    // Every stage of a refused engine does nothing.
    if (p.rows > 0 && p.cols > 0)
        crf.updateMeasurements(cv::Mat::zeros(p.rows, p.cols, CV_8UC1));
    crf.computeLikelihoods();
    crf.computePriors();
    crf.init_M_H();
    crf.computeMessages();
    crf.computeBeliefs();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(CRF, DefaultObjectHasNoGrid)
{
    CRF crf;
    EXPECT_FALSE(crf.hasGrid());
    EXPECT_EQ(crf.getLabelCnt(), -1);
    EXPECT_EQ(crf.getPriorSatVal(), -1);
    EXPECT_EQ(crf.getLikeSatVal(), -1);
    EXPECT_TRUE(crf.getMeasurements().empty());
    EXPECT_TRUE(crf.getResult().empty());
    // Releasing an object that holds no arrays must be harmless.
    crf.freeData();
    EXPECT_EQ(crf.memoryHeld(), 0u);
}

// The estimate a caller checks before building an engine is what the
// constructor really takes from the heap.
TEST(CRF, MemoryNeededIsWhatConstructionAllocates)
{
    struct Grid {
        int neighbors, rows, cols, labels;
    };
    const Grid grids[] = {{8, 60, 80, 100}, {4, 19, 156, 166}, {8, 700, 300, 1}, {4, 400, 400, 2}};
    for (const Grid& g : grids) {
        SCOPED_TRACE(testing::Message() << g.rows << " x " << g.cols << ", " << g.labels << " labels, "
                                        << g.neighbors << " neighbours");
        const size_t estimate = CRF::memoryNeeded(g.neighbors, g.rows, g.cols, g.labels);
        // Read after the estimate and directly before construction, so that the difference covers
        // the engine's own blocks.
        const size_t before = heapInUse();
        CRF crf(g.neighbors, g.rows, g.cols, 20, 20, "unused.log", g.labels, 2);
        const size_t allocated = heapInUse() - before;
        ASSERT_TRUE(crf.hasGrid());
        // The held figure counts the integer arrays, as the size test below spells out, while
        // construction also makes byte images; hence the estimate may be larger but not smaller.
        EXPECT_GE(estimate, crf.memoryHeld());
        // The allocator's bookkeeping adds a little to each of the nine blocks.
        EXPECT_NEAR(static_cast<double>(allocated), static_cast<double>(estimate), 0.01 * estimate + 65536);
    }
}

TEST(CRF, MemoryNeededIsZeroForRefusedParametersAndSaturatesBeyondSizeT)
{
    EXPECT_EQ(CRF::memoryNeeded(6, 10, 10, 10), 0u);
    EXPECT_EQ(CRF::memoryNeeded(8, 10, 10, 0), 0u);
    EXPECT_EQ(CRF::memoryNeeded(8, 10, 10, CRF::MAX_LABELS + 1), 0u);
    EXPECT_EQ(CRF::memoryNeeded(4, -1, 10, 10), 0u);
    // INT_MAX squared is about 4.6e18 nodes, and even one label at 8 neighbours needs 1 + 3 + 16 =
    // 20 integers per node, far beyond 64 bits. A wrapped product could look affordable; SIZE_MAX
    // exceeds whatever budget it is compared with.
    EXPECT_EQ(CRF::memoryNeeded(8, INT_MAX, INT_MAX, CRF::MAX_LABELS), SIZE_MAX);
}

TEST(CRF, ValuesAndLabelsAreNinetyApart)
{
    CRF crf;
    EXPECT_EQ(crf.fromValueToLabel(90), 0);
    EXPECT_EQ(crf.fromValueToLabel(95), 5);
    EXPECT_EQ(crf.fromLabelToValue(99), 189);
    // 255 is the largest value a byte holds, which makes 165 the last usable label and 166 the
    // largest label count.
    EXPECT_EQ(crf.fromLabelToValue(165), 255);
}

TEST(CRF, ConstructionHoldsZeroedArraysOfTheDocumentedSize)
{
    CrfProbe crf(4, 19, 156, 20, 20, "unused.log", 100, 1);
    ASSERT_TRUE(crf.hasGrid());
    // L^2 + rows*cols + 3*rows*cols*L + 2*rows*cols*L*N integers.
    const size_t nodes = 19 * 156;
    // With 2964 nodes this is 10000 + 2964 + 889200 + 2371200 = 3273364 integers.
    EXPECT_EQ(crf.memoryHeld(), (100u * 100 + nodes + 3 * nodes * 100 + 2 * nodes * 100 * 4) * sizeof(int));
    EXPECT_EQ(cv::countNonZero(crf.getMeasurements()), 0);
    EXPECT_EQ(cv::countNonZero(crf.getResult()), 0);
    // cv::Size takes width before height, so the 156 columns come first.
    EXPECT_EQ(crf.getResult().size(), cv::Size(156, 19));
    EXPECT_EQ(crf.getResult().type(), CV_8UC1);
    EXPECT_THAT(crf.message(7, 9, 3), ::testing::Each(0));
    crf.freeData();
    EXPECT_FALSE(crf.hasGrid());
    EXPECT_EQ(crf.memoryHeld(), 0u);
}

TEST(CRF, RefusesParametersItCannotHonourWithOneLine)
{
    struct Case {
        Params p;
        bool accepted;
        const char* says;
    };
    // An empty text means accepted in silence. Eight messages of 300000000 sum to 2.4e9, above
    // INT_MAX, whereas 10 labels at slope 1 differ by at most 9. At slope INT_MAX - 400 a node
    // cost of up to 20 + 4 * 20 = 100 plus one step still fits; at INT_MAX adding 1 already
    // overflows.
    const Case cases[] = {
        {{4, 6, 6, 20, 20, 166, 1}, true, ""},
        {{4, 6, 6, 20, 20, 167, 1}, false, "CRF: 167 labels cannot be written as values label + 90 in 8 bits: use 1 to 166 labels\n"},
        {{4, 6, 6, 20, 20, 0, 1}, false, "CRF: 0 labels cannot be written as values label + 90 in 8 bits: use 1 to 166 labels\n"},
        {{6, 6, 6, 20, 20, 10, 1}, false, "CRF: a node has 4 or 8 neighbours, not 6\n"},
        {{8, -1, 6, 20, 20, 10, 1}, false, "CRF: grid size -1 x 6 is negative\n"},
        {{4, 6, 6, -1, 20, 10, 1}, false, "CRF: truncations and slope must not be negative (prior -1, data 20, slope 1)\n"},
        {{4, 6, 6, 20, 20, 10, -2}, false, "CRF: truncations and slope must not be negative (prior 20, data 20, slope -2)\n"},
        // Eight messages of up to 300 000 000 each do not fit 32 bits...
        {{8, 6, 6, 300000000, 20, 10, 1000000000}, false,
         "CRF: prior truncation 300000000, data truncation 20 and slope 1000000000 give costs beyond 32 bits\n"},
        // ...but a slope of 1 bounds a message by 9 whatever the truncation.
        {{8, 6, 6, 300000000, INT_MAX, 10, 1}, true, ""},
        {{4, 0, 0, 20, 20, 10, 1}, true, ""},
        // A slope just small enough for the envelope's sums, and one too large.
        {{4, 6, 6, 20, 20, 10, INT_MAX - 400}, true, ""},
        {{4, 6, 6, 20, 20, 10, INT_MAX}, false,
         "CRF: prior truncation 20, data truncation 20 and slope 2147483647 give costs beyond 32 bits\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        bool hasGrid = false;
        EXPECT_EQ(constructAndCapture(k.p, &hasGrid), k.says);
        EXPECT_EQ(hasGrid, k.accepted);
    }
}

TEST(CRF, SettersKeepTheGridsLimits)
{
    CRF crf(4, 6, 6, 20, 20, "", 10, 1);
    testing::internal::CaptureStdout();
    // Repeating the current count is accepted without a message, so the expected output holds
    // lines for the two refused calls alone.
    crf.setLabelCnt(10);
    crf.setLabelCnt(12);
    crf.setPriorSatVal(-3);
    crf.setLikeSatVal(7);
    // Has to follow the refused -3, whose message quotes the truncation still in force, 20.
    crf.setPriorSatVal(5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CRF: the label count is fixed at 10 by the constructor; 12 refused\n"
              "CRF: prior truncation -3 refused; it stays 20\n");
    EXPECT_EQ(crf.getLabelCnt(), 10);
    EXPECT_EQ(crf.getLikeSatVal(), 7);
    EXPECT_EQ(crf.getPriorSatVal(), 5);
}

TEST(CRF, RefusesMeasurementsOfAnotherShape)
{
    CRF crf(4, 6, 7, 20, 20, "", 10, 1);
    cv::Mat meas(6, 7, CV_8UC1, cv::Scalar(93));
    crf.updateMeasurements(meas);
    testing::internal::CaptureStdout();
    // The transposed grid has the same 42 cells, so comparing totals would not catch it; the next
    // call has the right shape but the wrong element type.
    crf.updateMeasurements(cv::Mat(7, 6, CV_8UC1, cv::Scalar(91)));
    crf.updateMeasurements(cv::Mat(6, 7, CV_32FC1, cv::Scalar(91)));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("CRF: measurements of 7 x 6"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    // The earlier measurements stay, shared with the caller.
    EXPECT_EQ(crf.getMeasurements().data, meas.data);
}

TEST(CRF, DataCostsOfAMeasurementOfNinetyFive)
{
    CRF crf(4, 5, 5, 20, 3, "", 8, 1);
    cv::Mat meas(5, 5, CV_8UC1, cv::Scalar(90));
    meas.at<unsigned char>(3, 1) = 95;
    prepare(crf, meas);
    std::vector<int> costs;
    // 95 corresponds to label 5, so the distances 5, 4, 3, 2, 1, 0, 1, 2 are capped at 3. The
    // unequal coordinates (3, 1) would expose a swap of row and column.
    for (int l = 0; l < 8; ++l)
        costs.push_back(crf.getLikelihood(3, 1, l));
    EXPECT_THAT(costs, ElementsAre(3, 3, 3, 2, 1, 0, 1, 2));
    EXPECT_EQ(crf.getLikelihood(0, 0, 2), 2);
}

TEST(CRF, PriorTableIsTruncatedLinear)
{
    CRF crf(4, 5, 5, 5, 20, "", 8, 2);
    crf.computePriors();
    struct Case {
        int p, q, cost;
    };
    // The cost is twice the label distance, capped at 5: labels 0 and 7 give 14 and so 5, while 7
    // and 5 give 4. The pairs 3, 4 and 4, 3 check symmetry.
    const Case cases[] = {{0, 0, 0}, {3, 4, 2}, {4, 3, 2}, {1, 3, 4}, {0, 7, 5}, {7, 5, 4}};
    for (const Case& k : cases)
        EXPECT_EQ(crf.getPrior(k.p, k.q), k.cost) << k.p << ", " << k.q;
}

TEST(CRF, TwoPassLowerEnvelope)
{
    struct Case {
        std::vector<int> h;
        int scale;
        std::vector<int> envelope;
    };
    // In the third case the forward pass at slope 3 turns 7, 1, 9, 9, 2 into 7, 1, 4, 7, 2, and
    // the backward pass lowers that to 4, 1, 4, 5, 2. Slope 0 spreads the minimum to all labels.
    const Case cases[] = {
        {{0, 9, 9, 9, 9}, 1, {0, 1, 2, 3, 4}},
        {{9, 9, 9, 9, 0}, 1, {4, 3, 2, 1, 0}},
        {{7, 1, 9, 9, 2}, 3, {4, 1, 4, 5, 2}},
        {{6, 2, 5, 0, 8}, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        // The prior truncation is 2, yet envelopes up to 5 are expected: this step leaves the cap
        // to the message computation.
        CrfProbe crf(4, 5, 5, 2, 20, "", 5, k.scale);
        crf.setNodeCost(1, 2, k.h);
        crf.twoPassAlgorith(1, 2);
        EXPECT_THAT(crf.nodeCost(1, 2), ElementsAreArray(k.envelope));
        crf.twoPassAlgorith(1, 2);
        EXPECT_THAT(crf.nodeCost(1, 2), ElementsAreArray(k.envelope)) << "a second pass changed the envelope";
    }
}

TEST(CRF, MessagesAreTheEnvelopeTruncatedAtTheSmoothnessLimit)
{
    CrfProbe crf(4, 5, 5, 2, 20, "", 5, 1);
    // The neighbours send the messages that node (2, 2) receives, so all nodes get the same costs
    // and the four slots must agree.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            crf.setLike(r, c, {0, 9, 9, 9, 9});
    crf.init_M_H();
    // The smallest cost 0 plus the truncation 2 gives the cap, which turns the envelope 0, 1, 2,
    // 3, 4 into the message 0, 1, 2, 2, 2.
    EXPECT_EQ(crf.minH(1, 2), 2);
    crf.computeMessages();
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_THAT(crf.message(2, 2, slot), ElementsAre(0, 1, 2, 2, 2)) << "slot " << slot;
}

TEST(CRF, EqualBeliefsDecideTheLowerLabel)
{
    CrfProbe crf(4, 5, 5, 2, 20, "", 5, 1);
    // No iteration has run, so the beliefs are these costs. Labels 2 and 4 tie at 1, and the lower
    // one gives 2 + 90 = 92.
    crf.setLike(2, 2, {5, 5, 1, 5, 1});
    crf.computeBeliefs();
    EXPECT_EQ(crf.getResult().at<unsigned char>(2, 2), 92);
}

TEST(CRF, FiveByFiveGridHasOneInteriorNode)
{
    for (int neighbors : {4, 8}) {
        CrfProbe crf(neighbors, 5, 5, 4, 6, "", 10, 1);
        std::mt19937 random(5);
        cv::Mat meas = randomMeasurements(random, 5, 5, 10);
        // A value of 90 makes the sender's costs rise from 0 at label 0, so its message has a
        // positive entry. A flat message would normalise to zeros and look as if it had not
        // arrived.
        meas.at<unsigned char>(1, 2) = 90;
        meas.at<unsigned char>(2, 2) = 99;
        prepare(crf, meas);
        for (int i = 0; i < 3; ++i)
            iterate(crf);
        crf.computeBeliefs();
        const cv::Mat result = crf.getResult();
        // A decided node is at least 90, so one nonzero pixel means that the border nodes were
        // left undecided.
        EXPECT_EQ(cv::countNonZero(result), 1);
        EXPECT_GE(result.at<unsigned char>(2, 2), 90);
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                for (int slot = 0; slot < neighbors; ++slot) {
                    const std::vector<int> m = crf.message(r, c, slot);
                    const bool received = *std::max_element(m.begin(), m.end()) > 0;
                    if (r == 2 && c == 2 && slot == 0) {
                        EXPECT_TRUE(received) << "the message from (1, 2) to (2, 2)";
                    } else if (r != 2 || c != 2) {
                        EXPECT_FALSE(received) << "node (" << r << ", " << c << ") slot " << slot;
                    }
                }
    }
}

TEST(CRF, NeighborIndexListsTheOtherSlots)
{
    CrfProbe crf;
    struct Case {
        int qr, qc, policy, count;
        std::vector<int> slots;
    };
    // Seen from (5, 5), the node (4, 5) is slot 0 and is left out. A target that is not a
    // neighbour, such as (0, 0), or the diagonal (6, 6) under 4 neighbours, removes nothing.
    const Case cases[] = {
        {4, 5, 4, 3, {1, 2, 3}},
        {0, 0, 4, 4, {0, 1, 2, 3}},
        {5, 4, 4, 3, {0, 1, 2}},
        {6, 6, 8, 7, {0, 1, 2, 3, 4, 6, 7}},
        {6, 6, 4, 4, {0, 1, 2, 3}},
    };
    for (const Case& k : cases) {
        // The leftover 42 checks that the function replaces the vector's content instead of
        // appending to it.
        std::vector<int> slots{42};
        EXPECT_EQ(crf.neighborIndex(5, 5, k.qr, k.qc, k.policy, slots), k.count);
        EXPECT_THAT(slots, ElementsAreArray(k.slots)) << "towards (" << k.qr << ", " << k.qc << ")";
    }
}

TEST(CRF, DecisionsEqualDirectMinimisationOnRandomGrids)
{
    std::mt19937 random(20261215);
    for (int trial = 0; trial < 24; ++trial) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
        // Braces evaluate their elements left to right, so the draws keep a fixed order under the
        // seed. Sizes start at 5, the smallest with an interior node, and zero truncations or
        // slopes bring many ties into play.
        const Params p{trial % 2 == 0 ? 4 : 8, pick(5, 9), pick(5, 10), pick(0, 12), pick(0, 12), pick(1, 14),
                       pick(0, 4)};
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": N " << p.neighbors << ", " << p.rows << " x "
                                        << p.cols << ", d " << p.priorSat << ", like " << p.likeSat << ", L "
                                        << p.labels << ", s " << p.scale);
        const cv::Mat meas = randomMeasurements(random, p.rows, p.cols, p.labels);
        CRF crf(p.neighbors, p.rows, p.cols, p.priorSat, p.likeSat, "", p.labels, p.scale);
        prepare(crf, meas);
        DirectCrf direct(p, meas);
        iterateAlongside(crf, direct, p, 8);
    }
}

// Unnormalised messages grow by about 3.8 every two iterations and leave 32
// bits after about 28; the engine stays bounded and decides as the unbounded
// computation does.
TEST(CRF, ThousandIterationsStayBoundedAndDecideAsTheUnboundedComputation)
{
    struct Case {
        int neighbors, iterations;
    };
    for (const Case& k : {Case{4, 1000}, Case{8, 200}}) {
        const int neighbors = k.neighbors;
        const Params p{neighbors, 8, 12, 20, 20, 60, 1};
        std::mt19937 random(neighbors);
        cv::Mat meas(p.rows, p.cols, CV_8UC1);
        std::normal_distribution<double> noise(0.0, 4.0);
        // The picture is a step from 110 to 130 at column 6 with noise on top, so the right answer
        // is known without the direct computation.
        for (int r = 0; r < p.rows; ++r)
            for (int c = 0; c < p.cols; ++c)
                meas.at<unsigned char>(r, c) = cv::saturate_cast<unsigned char>((c < 6 ? 110 : 130) + noise(random));
        CrfProbe crf(p.neighbors, p.rows, p.cols, p.priorSat, p.likeSat, "", p.labels, p.scale);
        prepare(crf, meas);
        DirectCrf direct(p, meas);
        iterateAlongside(crf, direct, p, 20);
        // Without this growth the comparison would say nothing about the engine's normalisation.
        EXPECT_GT(direct.largestMessage(), 100000) << "the unbounded messages did not grow";
        // The engine goes on alone, since growth by a factor of 3.8 every two rounds would
        // overflow even 64 bits long before iteration 1000.
        for (int it = 21; it <= k.iterations; ++it)
            iterate(crf);
        for (int r = 0; r < p.rows; ++r)
            for (int c = 0; c < p.cols; ++c)
                for (int slot = 0; slot < neighbors; ++slot)
                    for (int m : crf.message(r, c, slot))
                        ASSERT_TRUE(m >= 0 && m <= p.priorSat) << m << " at (" << r << ", " << c << ")";
        crf.computeBeliefs();
        const cv::Mat result = crf.getResult();
        // A tolerance of 6 is under half the step of 20, so a node decided for the wrong side
        // fails.
        for (int r = 2; r < p.rows - 2; ++r)
            for (int c = 2; c < p.cols - 2; ++c)
                EXPECT_NEAR(result.at<unsigned char>(r, c), c < 6 ? 110 : 130, 6) << r << ", " << c;
    }
}
