#ifndef SORVEL_CRF_H
#define SORVEL_CRF_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Grid conditional random field labelled by min-sum loopy belief propagation.
//
// Every node of a rows x cols grid of 8-bit measurements gets one of
// m_labelCnt labels; label l stands for the value l + 90. The energy is a
// truncated linear data cost min(|measured label - l|, m_likeSatVal) per node
// plus a truncated linear smoothness cost min(m_scale * |p - q|, m_priorSatVal)
// between neighbours (4 or 8 of them). Messages are computed in O(L) per node
// and neighbour with a forward and a backward pass over the labels.
//
// One labelling: construct, updateMeasurements, computeLikelihoods,
// computePriors, then per iteration exchangeMessages, init_M_H and
// computeMessages, and finally computeBeliefs and getResult. Nodes within two
// cells of the border receive no messages and no decision.
//
// computeMessages exchanges the two message buffers before it writes, so an
// iteration of init_M_H and computeMessages alone builds its node costs from
// the messages of the iteration before the last one: iterations 2k - 1 and
// 2k then decide alike. exchangeMessages first makes the latest messages the
// ones init_M_H reads, and every iteration counts.
//
// computeMessages gives every sending node its envelope pass once (a second
// pass changes nothing, and the message depends on the addressee only through
// the label); the node's working costs m_m then hold the message it sends.
//
// Each outgoing message has its own minimum over the labels subtracted. That
// moves every later node cost, message and belief of a node by a constant over
// its labels, so every decision is exactly the one of the unnormalised
// computation, while the values stay bounded (a message lies in
// [0, m_priorSatVal]) for any number of iterations.
//
// A constructor given parameters the engine cannot honour (a label count
// outside 1..MAX_LABELS, a neighbourhood other than 4 or 8, a negative size or
// cost, costs whose sums would not fit 32 bits) prints one line and leaves the
// object without a grid; every stage of such an object does nothing.
class CRF
{
public:
    // Largest label count whose values (label + 90) fit the 8-bit result.
    static const int MAX_LABELS = 166;

    CRF();
    CRF(int neighbor, int gridRows, int gridCols, int priorSatVal, int likeSatValue, std::string logFile,
        int labelCnt, int scale);
    ~CRF();

    // The message buffers are referred to by address: an engine is not copied.
    CRF(const CRF&) = delete;
    CRF& operator=(const CRF&) = delete;

    // Releases every array; the object holds no grid afterwards.
    void freeData();
    // True from a successful construction until freeData.
    bool hasGrid() const;

    int fromValueToLabel(int value) const;
    int fromLabelToValue(int label) const;

    // Shares the pixels of meas (rows x cols, CV_8UC1). Any other size or
    // type is refused with a line and the previous measurements stay.
    void updateMeasurements(cv::Mat meas);

    void computeLikelihoods();
    void computePriors();
    // The node's data cost becomes 0 for every label: a node without a
    // measurement takes its label from its neighbours. computeLikelihoods
    // sets every node's cost again.
    void ignoreMeasurement(int r, int c);
    // The messages of the latest iteration become the ones init_M_H reads.
    void exchangeMessages();
    void init_M_H();
    int computeMessages();
    void computeBeliefs();

    int belief(int qr, int qc, int labelQ) const;
    void twoPassAlgorith(int r, int c);

    // Truncations may change between stages, within the limits the
    // constructor checks; a refused value leaves the old one with a line.
    void setLikeSatVal(int likeSatVal);
    int getLikeSatVal() const;
    void setPriorSatVal(int priorSatVal);
    int getPriorSatVal() const;
    // The label count is fixed by the constructor; a different count is
    // refused with a line.
    void setLabelCnt(int labelCnt);
    int getLabelCnt() const;
    int getPrior(int p, int q) const;
    int getLikelihood(int r, int c, int label) const;
    cv::Mat getMeasurements() const;
    cv::Mat getResult() const;

    // Bytes held by the cost and message arrays.
    size_t memoryHeld() const;
    // Bytes the constructor allocates for a grid: the cost and message
    // arrays and the measurement and result images; 0 for parameters it
    // refuses, the largest size_t for a grid beyond it.
    static size_t memoryNeeded(int neighbor, int gridRows, int gridCols, int labelCnt);

protected:
    int likelihood(int r, int c, int label, int satValue) const;
    int prior(int p, int q, int d, int s) const;
    int neighborIndex(int pr, int pc, int qr, int qc, int policy, std::vector<int>& neighbors) const;
    int neighborPos(int pr, int pc, int policy, std::vector<int>& neigR, std::vector<int>& neigC) const;
    int msgSumAllMinusQ_T_1(int pr, int pc, int qr, int qc, int label, int policy) const;
    int msgSumAll_T_1(int qr, int qc, int label, int policy) const;
    int msgSumAll_T(int qr, int qc, int label, int policy) const;
    int getMinBelief(int qr, int qc) const;
    int calcH(int r, int c, int label) const;
    int computeMessage(int pr, int pc, int qr, int qc, int labelQ) const;
    void twoPassOfFour(int r, int c);
    template <int SLOTS>
    void nodeCosts();
    template <int SLOTS>
    void gatherMessages();

    // Flat positions in the arrays, in the index order [r][c][label][slot].
    size_t node(int r, int c) const { return static_cast<size_t>(r) * m_cols + c; }
    size_t cost(int r, int c, int label) const { return node(r, c) * m_labelCnt + label; }
    size_t msg(int r, int c, int label, int slot) const { return cost(r, c, label) * m_neigPolicy + slot; }

    static const bool OPTIMIZED = true;

    int m_satValueLow = 0;
    int m_satValueHigh = 0;
    int m_resolution = 0;
    int m_labelCnt = -1;
    int m_scale = -1;
    bool m_memReserved = false;
    int m_likeSatVal = -1;
    int m_priorSatVal = -1;
    cv::Mat m_meas;
    cv::Mat m_result;
    int m_neigPolicy = -1;
    int m_rows = -1;
    int m_cols = -1;
    std::vector<int> m_like;
    std::vector<int> m_prior;
    int* m_msg = nullptr;
    int* m_msgT_1 = nullptr;
    std::vector<int> m_msgData1;
    std::vector<int> m_msgData2;
    std::vector<int> m_m;
    std::vector<int> m_h;
    std::vector<int> m_minH;
    bool m_gridHeld = false;
};

#endif
