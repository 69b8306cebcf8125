/*
 * Assigns one label to each node of a byte grid by passing cost messages between neighbours and
 * taking the label with the smallest total. Data costs go into m_like; init_M_H adds the received
 * messages to them in m_m; computeMessages turns m_m in place into the messages the nodes send and
 * gathers these into m_msg; a belief adds m_like and m_msg. The arrays are flat, with the label
 * count and the neighbourhood size as strides, so both stay fixed while a grid is held. The public
 * stages that fill an array return at once without a grid, while readers such as belief and
 * getPrior leave that check to the caller.
 */
#include "terrain/CRF.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "util/Say.h"

namespace {

// Labels 0 to 165 become the bytes 90 to 255, so the 0 that m_result starts with is no label's
// value and marks a node without a decision.
const int LABEL_OFFSET = 90;

// Row and column offsets of the neighbours, in message-slot order.
const int NEIGHBOR_ROW[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
// Slots 0 to 3 are the sides and 4 to 7 the diagonals, so a neighbourhood of 4 uses the first half
// of the same tables. No offset exceeds 1, and the border margins in computeMessages and
// gatherMessages rely on that.
const int NEIGHBOR_COL[8] = {0, 1, 0, -1, 1, 1, -1, -1};

// Largest data cost a node can have: measurements are bytes, labels < MAX_LABELS.
const long long MAX_DATA_COST = 255;

// Whether the node costs, messages and beliefs of an engine with these
// parameters fit 32-bit sums for any number of iterations. A normalised
// message lies in [0, min(priorSat, scale * (labels - 1))]; a node cost adds
// one data cost and `neighbors` messages; its truncation level adds priorSat
// to it, and a step of the envelope passes adds scale.
bool costsFit(int neighbors, int labels, int priorSat, int likeSat, int scale)
{
    // With 8 neighbours, 100 labels, both truncations 20 and slope 2, a message is at most min(20,
    // 198) = 20, a node cost at most 20 + 8 * 20 = 180, and 200 after the last addition. The
    // products are formed in 64 bits because the values to be refused would overflow an int here.
    const long long message = std::min<long long>(priorSat, static_cast<long long>(scale) * (labels - 1));
    const long long nodeCost = std::min<long long>(likeSat, MAX_DATA_COST) + neighbors * message;
    return nodeCost + std::max(priorSat, scale) <= INT_MAX;
}

// a * b, or the largest size_t when it does not fit.
size_t timesOrMax(size_t a, size_t b)
{
    // A saturated product stays saturated through further factors of 1 or more, so memoryNeeded
    // can chain these calls without a test in between.
    size_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

// The sum counterpart of timesOrMax: whatever is added to a saturated value, it stays the largest
// size_t.
size_t plusOrMax(size_t a, size_t b)
{
    size_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

}  // namespace

CRF::CRF() = default;

CRF::CRF(int neighbor, int gridRows, int gridCols, int priorSatVal, int likeSatValue, std::string /*logFile*/,
         int labelCnt, int scale)
{
    // Every check comes before the first member is set, so a refused object keeps its defaults,
    // above all m_gridHeld false.
    if (labelCnt < 1 || labelCnt > MAX_LABELS) {
        say("CRF: %d labels cannot be written as values label + %d in 8 bits: use 1 to %d labels\n", labelCnt,
            LABEL_OFFSET, MAX_LABELS);
        return;
    }
    if (neighbor != 4 && neighbor != 8) {
        say("CRF: a node has 4 or 8 neighbours, not %d\n", neighbor);
        return;
    }
    if (gridRows < 0 || gridCols < 0) {
        say("CRF: grid size %d x %d is negative\n", gridRows, gridCols);
        return;
    }
    if (priorSatVal < 0 || likeSatValue < 0 || scale < 0) {
        say("CRF: truncations and slope must not be negative (prior %d, data %d, slope %d)\n", priorSatVal,
            likeSatValue, scale);
        return;
    }
    if (!costsFit(neighbor, labelCnt, priorSatVal, likeSatValue, scale)) {
        say("CRF: prior truncation %d, data truncation %d and slope %d give costs beyond 32 bits\n", priorSatVal,
            likeSatValue, scale);
        return;
    }

    m_neigPolicy = neighbor;
    m_rows = gridRows;
    m_cols = gridCols;
    m_priorSatVal = priorSatVal;
    m_likeSatVal = likeSatValue;
    m_labelCnt = labelCnt;
    m_scale = scale;
    m_meas = cv::Mat::zeros(gridRows, gridCols, CV_8UC1);
    m_result = cv::Mat::zeros(gridRows, gridCols, CV_8UC1);

    const size_t nodes = static_cast<size_t>(gridRows) * gridCols;
    const size_t costs = nodes * labelCnt;
    const size_t messages = costs * neighbor;
    m_like.assign(costs, 0);
    m_prior.assign(static_cast<size_t>(labelCnt) * labelCnt, 0);
    // Zero messages favour no label: the first iteration starts from the data costs alone.
    m_msgData1.assign(messages, 0);
    m_msgData2.assign(messages, 0);
    m_m.assign(costs, 0);
    m_h.assign(costs, 0);
    m_minH.assign(nodes, 0);
    // The two pointers change roles while the vectors stay where they are. The vectors must not be
    // resized as long as the pointers are in use.
    m_msg = m_msgData1.data();
    m_msgT_1 = m_msgData2.data();
    m_gridHeld = true;
}

CRF::~CRF()
{
    freeData();
}

void CRF::freeData()
{
    // Swapping with empty vectors gives the memory back.
    std::vector<int>().swap(m_minH);
    std::vector<int>().swap(m_h);
    std::vector<int>().swap(m_m);
    std::vector<int>().swap(m_msgData2);
    std::vector<int>().swap(m_msgData1);
    std::vector<int>().swap(m_prior);
    std::vector<int>().swap(m_like);
    // The storage both pointers referred to is gone by now.
    m_msg = nullptr;
    m_msgT_1 = nullptr;
    m_gridHeld = false;
}

bool CRF::hasGrid() const
{
    return m_gridHeld;
}

int CRF::fromValueToLabel(int value) const
{
    return value - LABEL_OFFSET;
}

int CRF::fromLabelToValue(int label) const
{
    return label + LABEL_OFFSET;
}

void CRF::updateMeasurements(cv::Mat meas)
{
    if (!hasGrid())
        return;
    // The pixels are later read with at<unsigned char>(r, c) over the whole grid, which is valid
    // only for this type and size.
    if (meas.rows != m_rows || meas.cols != m_cols || meas.type() != CV_8UC1) {
        say("CRF: measurements of %d x %d (type %d) do not fit the %d x %d 8-bit grid\n", meas.rows, meas.cols,
            meas.type(), m_rows, m_cols);
        return;
    }
    m_meas = meas;
}

// ---------------------------------------------------------------- costs

int CRF::likelihood(int r, int c, int label, int satValue) const
{
    // Bytes below 90 give a negative measured label, which is still a valid distance. Byte 100 is
    // label 10: against label 15 it costs 5, or 3 if satValue is 3.
    const int measured = fromValueToLabel(m_meas.at<unsigned char>(r, c));
    return std::min(std::abs(measured - label), satValue);
}

int CRF::prior(int p, int q, int d, int s) const
{
    // The product is formed in 64 bits and is back in int range once cut to d. With slope 2 and d
    // = 20, labels 3 and 8 cost 10, while labels 3 and 20 would cost 34 and are cut to 20.
    return static_cast<int>(std::min<long long>(static_cast<long long>(s) * std::abs(p - q), d));
}

void CRF::computeLikelihoods()
{
    if (!hasGrid())
        return;
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c)
            for (int l = 0; l < m_labelCnt; ++l)
                m_like[cost(r, c, l)] = likelihood(r, c, l, m_likeSatVal);
}

void CRF::computePriors()
{
    // This table serves getPrior. The message passes take m_scale and m_priorSatVal directly, so a
    // changed truncation reaches them without a new table.
    if (!hasGrid())
        return;
    for (int p = 0; p < m_labelCnt; ++p)
        for (int q = 0; q < m_labelCnt; ++q)
            m_prior[static_cast<size_t>(p) * m_labelCnt + q] = prior(p, q, m_priorSatVal, m_scale);
}

void CRF::ignoreMeasurement(int r, int c)
{
    if (!hasGrid() || r < 0 || r >= m_rows || c < 0 || c >= m_cols)
        return;
    // The labels of a node lie side by side in m_like, so one fill covers them. Equal costs
    // express no preference, which leaves the decision to the messages.
    std::fill_n(&m_like[cost(r, c, 0)], m_labelCnt, 0);
}

// ---------------------------------------------------------------- neighbours

int CRF::neighborPos(int pr, int pc, int policy, std::vector<int>& neigR, std::vector<int>& neigC) const
{
    neigR.clear();
    neigC.clear();
    // Positions are not checked against the grid: for a border node some lie outside it.
    for (int i = 0; i < policy; ++i) {
        neigR.push_back(pr + NEIGHBOR_ROW[i]);
        neigC.push_back(pc + NEIGHBOR_COL[i]);
    }
    return policy;
}

// Collects the slots of p that do not point at q. For p = (5, 5), q = (5, 6) and policy 4, slot 1
// is left out and {0, 2, 3} remain. If q is no neighbour of p, all slots remain and the returned
// count equals policy.
int CRF::neighborIndex(int pr, int pc, int qr, int qc, int policy, std::vector<int>& neighbors) const
{
    neighbors.clear();
    for (int i = 0; i < policy; ++i)
        if (pr + NEIGHBOR_ROW[i] != qr || pc + NEIGHBOR_COL[i] != qc)
            neighbors.push_back(i);
    return static_cast<int>(neighbors.size());
}

// ---------------------------------------------------------------- message sums

int CRF::msgSumAll_T(int qr, int qc, int label, int policy) const
{
    // Reads the buffer computeMessages wrote last, provided exchangeMessages has not been called
    // since.
    int sum = 0;
    for (int i = 0; i < policy; ++i)
        sum += m_msg[msg(qr, qc, label, i)];
    return sum;
}

int CRF::msgSumAll_T_1(int qr, int qc, int label, int policy) const
{
    // Reads the buffer that nodeCosts takes its messages from.
    int sum = 0;
    for (int i = 0; i < policy; ++i)
        sum += m_msgT_1[msg(qr, qc, label, i)];
    return sum;
}

int CRF::msgSumAllMinusQ_T_1(int pr, int pc, int qr, int qc, int label, int policy) const
{
    std::vector<int> others;
    // A count other than policy - 1 means that q is not a neighbour of p, and there is no slot to
    // leave out.
    if (neighborIndex(pr, pc, qr, qc, policy, others) != policy - 1)
        return 0;
    int sum = 0;
    for (int i : others)
        sum += m_msgT_1[msg(pr, pc, label, i)];
    return sum;
}

// ---------------------------------------------------------------- iterations

int CRF::calcH(int r, int c, int label) const
{
    // Gives the same sum as nodeCosts, for a single label.
    return m_like[cost(r, c, label)] + msgSumAll_T_1(r, c, label, m_neigPolicy);
}

void CRF::exchangeMessages()
{
    // Only the pointers move. computeMessages swaps them again, so after an exchange it writes
    // into the very buffer init_M_H has just read. That loses nothing, because the sums are
    // already in m_m.
    std::swap(m_msg, m_msgT_1);
}

void CRF::init_M_H()
{
    if (!hasGrid())
        return;
    // The slot count becomes a compile-time constant of the inner loop. It has to equal
    // m_neigPolicy, the stride used by msg().
    if (m_neigPolicy == 4)
        nodeCosts<4>();
    else
        nodeCosts<8>();
}

// calcH of every node and label, with the message block of a node read in order.
template <int SLOTS>
void CRF::nodeCosts()
{
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c) {
            const int* like = &m_like[cost(r, c, 0)];
            const int* received = &m_msgT_1[msg(r, c, 0, 0)];
            int* m = &m_m[cost(r, c, 0)];
            int* h = &m_h[cost(r, c, 0)];
            int smallest = INT_MAX;
            for (int l = 0; l < m_labelCnt; ++l) {
                // The sum takes in all slots, including the message from the node that will be
                // addressed later. This is why a node can send one and the same message to all its
                // neighbours.
                int sum = like[l];
                for (int i = 0; i < SLOTS; ++i)
                    sum += received[l * SLOTS + i];
                // m_m is overwritten by the envelope passes and the normalisation; m_h keeps the
                // costs as summed here.
                m[l] = sum;
                h[l] = sum;
                smallest = std::min(smallest, sum);
            }
            // Upper limit of the node's message before normalisation: its cheapest label plus the
            // full smoothness cost. Costs {14, 6, 13, 5} with truncation 2 give 5 + 2 = 7. The
            // truncation is fixed for the iteration here, so a change takes effect at the next
            // init_M_H.
            m_minH[node(r, c)] = smallest + m_priorSatVal;
        }
}

void CRF::twoPassAlgorith(int r, int c)
{
    if (!hasGrid())
        return;
    // Replaces each cost by the minimum over all labels p of m[p] + s * |p - l|. With s = 2, {14,
    // 6, 13, 5} becomes {14, 6, 8, 5} going up and {8, 6, 7, 5} coming down. The second pass must
    // start from the result of the first, or minima on the lower side would be missed.
    int* m = &m_m[cost(r, c, 0)];
    const int s = m_scale;
    for (int l = 1; l < m_labelCnt; ++l)
        m[l] = std::min(m[l], m[l - 1] + s);
    for (int l = m_labelCnt - 2; l >= 0; --l)
        m[l] = std::min(m[l], m[l + 1] + s);
}

// twoPassAlgorith of the nodes (r, c) to (r, c + 3) side by side: four
// independent chains keep the processor busy where one waits on each step.
void CRF::twoPassOfFour(int r, int c)
{
    // Neighbouring columns follow each other in m_m at a distance of m_labelCnt. The caller has to
    // make sure that column c + 3 exists.
    int* m0 = &m_m[cost(r, c, 0)];
    int* m1 = m0 + m_labelCnt;
    int* m2 = m1 + m_labelCnt;
    int* m3 = m2 + m_labelCnt;
    const int s = m_scale;
    for (int l = 1; l < m_labelCnt; ++l) {
        m0[l] = std::min(m0[l], m0[l - 1] + s);
        m1[l] = std::min(m1[l], m1[l - 1] + s);
        m2[l] = std::min(m2[l], m2[l - 1] + s);
        m3[l] = std::min(m3[l], m3[l - 1] + s);
    }
    for (int l = m_labelCnt - 2; l >= 0; --l) {
        m0[l] = std::min(m0[l], m0[l + 1] + s);
        m1[l] = std::min(m1[l], m1[l + 1] + s);
        m2[l] = std::min(m2[l], m2[l + 1] + s);
        m3[l] = std::min(m3[l], m3[l + 1] + s);
    }
}

int CRF::computeMessage(int pr, int pc, int /*qr*/, int /*qc*/, int labelQ) const
{
    // Holds between the envelope pass and the normalisation in computeMessages; after that m_m
    // contains the finished message instead of costs.
    return std::min(m_m[cost(pr, pc, labelQ)], m_minH[node(pr, pc)]);
}

int CRF::computeMessages()
{
    if (!hasGrid())
        return 0;
    // The swap happens even on a grid too small to have a receiving node.
    std::swap(m_msg, m_msgT_1);
    if (m_rows < 5 || m_cols < 5)
        return 0;

    // The message a node sends depends on the addressee only through the
    // label, and a second envelope pass changes nothing: every node that
    // sends takes its pass once, and its working costs become the message
    // (computeMessage of each label) less the message's smallest value.
    for (int r = 1; r < m_rows - 1; ++r) {
        // Nodes 1 to m_cols - 2 send, since receivers start two cells inside the border and look
        // one cell around. With 12 columns the groups are 1 to 4 and 5 to 8, and columns 9 and 10
        // are done singly.
        int c = 1;
        for (; c + 4 <= m_cols - 1; c += 4)
            twoPassOfFour(r, c);
        for (; c < m_cols - 1; ++c)
            twoPassAlgorith(r, c);
        for (c = 1; c < m_cols - 1; ++c) {
            int* m = &m_m[cost(r, c, 0)];
            const int truncation = m_minH[node(r, c)];
            // The smallest value must be taken before the loop below overwrites m. The envelope
            // {8, 6, 7, 5} with limit 7 has floor 5 and becomes the message {2, 1, 2, 0}.
            const int floor = std::min(*std::min_element(m, m + m_labelCnt), truncation);
            for (int l = 0; l < m_labelCnt; ++l)
                m[l] = std::min(m[l], truncation) - floor;
        }
    }

    // Gathering waits until every sender is finished, because m_m holds raw costs for a node
    // before its turn and a message after it.
    if (m_neigPolicy == 4)
        gatherMessages<4>();
    else
        gatherMessages<8>();
    return 0;
}

template <int SLOTS>
void CRF::gatherMessages()
{
    // Each receiver fetches from its neighbours: slot i gets the message of the node at offset i.
    // Nodes nearer to the border are never written, so their messages stay zero.
    for (int qr = 2; qr < m_rows - 2; ++qr)
        for (int qc = 2; qc < m_cols - 2; ++qc) {
            const int* sent[SLOTS];
            for (int i = 0; i < SLOTS; ++i)
                sent[i] = &m_m[cost(qr + NEIGHBOR_ROW[i], qc + NEIGHBOR_COL[i], 0)];
            int* out = &m_msg[msg(qr, qc, 0, 0)];
            for (int lq = 0; lq < m_labelCnt; ++lq)
                for (int i = 0; i < SLOTS; ++i)
                    out[lq * SLOTS + i] = sent[i][lq];
        }
}

// ---------------------------------------------------------------- decision

int CRF::belief(int qr, int qc, int labelQ) const
{
    // Meaningful after computeMessages, when m_msg holds the latest messages.
    return m_like[cost(qr, qc, labelQ)] + msgSumAll_T(qr, qc, labelQ, m_neigPolicy);
}

int CRF::getMinBelief(int qr, int qc) const
{
    int best = INT_MAX;
    int label = -1;
    for (int l = 0; l < m_labelCnt; ++l) {
        const int b = belief(qr, qc, l);
        // The strict comparison gives ties to the lowest label, so a node with equal beliefs
        // everywhere gets label 0. CRFLabelling has to recognise such nodes itself.
        if (b < best) {
            best = b;
            label = l;
        }
    }
    return label;
}

void CRF::computeBeliefs()
{
    if (!hasGrid())
        return;
    for (int r = 2; r < m_rows - 2; ++r)
        for (int c = 2; c < m_cols - 2; ++c) {
            const int label = getMinBelief(r, c);
            if (label == -1) {
                say("Error Belief\n");
                continue;
            }
            m_result.at<unsigned char>(r, c) = static_cast<unsigned char>(fromLabelToValue(label));
        }
}

// ---------------------------------------------------------------- accessors

void CRF::setLikeSatVal(int likeSatVal)
{
    // An accepted value changes m_like only when computeLikelihoods runs again, which also undoes
    // ignoreMeasurement. Without a grid there are no sums to protect and any value is stored.
    if (hasGrid() && (likeSatVal < 0 || !costsFit(m_neigPolicy, m_labelCnt, m_priorSatVal, likeSatVal, m_scale))) {
        say("CRF: data truncation %d refused; it stays %d\n", likeSatVal, m_likeSatVal);
        return;
    }
    m_likeSatVal = likeSatVal;
}

int CRF::getLikeSatVal() const
{
    return m_likeSatVal;
}

void CRF::setPriorSatVal(int priorSatVal)
{
    if (hasGrid() && (priorSatVal < 0 || !costsFit(m_neigPolicy, m_labelCnt, priorSatVal, m_likeSatVal, m_scale))) {
        say("CRF: prior truncation %d refused; it stays %d\n", priorSatVal, m_priorSatVal);
        return;
    }
    m_priorSatVal = priorSatVal;
}

int CRF::getPriorSatVal() const
{
    return m_priorSatVal;
}

void CRF::setLabelCnt(int labelCnt)
{
    // The label count is the stride of cost() and msg(); another value would misplace every access
    // to the arrays already allocated.
    if (hasGrid() && labelCnt != m_labelCnt) {
        say("CRF: the label count is fixed at %d by the constructor; %d refused\n", m_labelCnt, labelCnt);
        return;
    }
    m_labelCnt = labelCnt;
}

int CRF::getLabelCnt() const
{
    return m_labelCnt;
}

int CRF::getPrior(int p, int q) const
{
    return m_prior[static_cast<size_t>(p) * m_labelCnt + q];
}

int CRF::getLikelihood(int r, int c, int label) const
{
    return m_like[cost(r, c, label)];
}

cv::Mat CRF::getMeasurements() const
{
    return m_meas;
}

cv::Mat CRF::getResult() const
{
    // The returned Mat shares its pixels with the engine, so a later computeBeliefs changes it
    // too; clone it to keep a result.
    return m_result;
}

size_t CRF::memoryHeld() const
{
    // Leaves out the two images that memoryNeeded includes. For 10 x 10 nodes, 100 labels and 8
    // neighbours this is 200100 ints, or 800400 bytes with 4-byte ints, against 800600 there.
    const size_t ints = m_like.size() + m_prior.size() + m_msgData1.size() + m_msgData2.size() + m_m.size()
                      + m_h.size() + m_minH.size();
    return ints * sizeof(int);
}

size_t CRF::memoryNeeded(int neighbor, int gridRows, int gridCols, int labelCnt)
{
    if (labelCnt < 1 || labelCnt > MAX_LABELS || (neighbor != 4 && neighbor != 8) || gridRows < 0 || gridCols < 0)
        return 0;
    // The casts to size_t are sound only because negative sizes have been turned away above.
    const size_t nodes = timesOrMax(gridRows, gridCols);
    const size_t costs = timesOrMax(nodes, labelCnt);
    // Two message buffers; data costs, working costs and node costs; the
    // minimum node cost of each node; the label-to-label smoothness costs.
    size_t ints = timesOrMax(timesOrMax(costs, neighbor), 2);
    ints = plusOrMax(ints, timesOrMax(costs, 3));
    ints = plusOrMax(ints, nodes);
    ints = plusOrMax(ints, static_cast<size_t>(labelCnt) * labelCnt);
    // One byte a node for the measurements and one for the result.
    return plusOrMax(timesOrMax(ints, sizeof(int)), timesOrMax(nodes, 2));
}
