// Message computation of the labelling engine on the grid of a 1242 x 375
// image with 8 x 8 cells (19 x 156 nodes), 100 labels, 4 neighbours: the
// engine's forward and backward pass over the labels against a direct
// minimisation over every pair of labels (BM_Messages*), and one whole
// iteration of the engine with the memory it holds (BM_Iteration).
#include "terrain/CRF.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

const int ROWS = 19;
const int COLS = 156;
const int LABELS = 100;
const int NEIGHBORS = 4;
const int PRIOR_SAT = 20;
const int LIKE_SAT = 20;
const int SCALE = 1;

// The engine with a second message stage that minimises over label pairs
// through the smoothness table, in the same schedule and normalisation.
class DirectCRF : public CRF
{
public:
    using CRF::CRF;

    void computeMessagesDirect()
    {
        std::swap(m_msg, m_msgT_1);
        std::vector<int> neigR, neigC;
        for (int qr = 2; qr < m_rows - 2; ++qr)
            for (int qc = 2; qc < m_cols - 2; ++qc) {
                neighborPos(qr, qc, m_neigPolicy, neigR, neigC);
                for (int i = 0; i < m_neigPolicy; ++i) {
                    const int* h = &m_h[cost(neigR[i], neigC[i], 0)];
                    int smallest = INT_MAX;
                    for (int lq = 0; lq < m_labelCnt; ++lq) {
                        int best = INT_MAX;
                        const int* prior = &m_prior[static_cast<size_t>(lq) * m_labelCnt];
                        for (int lp = 0; lp < m_labelCnt; ++lp)
                            best = std::min(best, h[lp] + prior[lp]);
                        m_msg[msg(qr, qc, lq, i)] = best;
                        smallest = std::min(smallest, best);
                    }
                    for (int lq = 0; lq < m_labelCnt; ++lq)
                        m_msg[msg(qr, qc, lq, i)] -= smallest;
                }
            }
    }
};

cv::Mat noisyStep()
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    cv::Mat meas(ROWS, COLS, CV_8UC1);
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c)
            meas.at<unsigned char>(r, c) = cv::saturate_cast<unsigned char>((c < COLS / 2 ? 140 : 160) + noise(random));
    return meas;
}

template <class Engine>
void prepare(Engine& crf)
{
    crf.updateMeasurements(noisyStep());
    crf.computeLikelihoods();
    crf.computePriors();
}

// Runs `step` on a prepared engine of type Engine until the timing is done.
template <class Engine, class Step>
void timeSteps(benchmark::State& state, Step step, bool costsOnce)
{
    Engine crf(NEIGHBORS, ROWS, COLS, PRIOR_SAT, LIKE_SAT, "", LABELS, SCALE);
    prepare(crf);
    if (costsOnce)
        crf.init_M_H();
    for (auto _ : state) {
        step(crf);
        benchmark::ClobberMemory();
    }
    state.counters["engine_MB"] = static_cast<double>(crf.memoryHeld()) / (1024.0 * 1024.0);
}

// The message stage alone: node costs are computed once, and every pass
// over them does the same work (the envelope of a node is idempotent).
void BM_MessagesTwoPass(benchmark::State& state)
{
    timeSteps<CRF>(state, [](CRF& crf) { crf.computeMessages(); }, true);
}
BENCHMARK(BM_MessagesTwoPass)->Unit(benchmark::kMillisecond);

void BM_MessagesDirect(benchmark::State& state)
{
    timeSteps<DirectCRF>(state, [](DirectCRF& crf) { crf.computeMessagesDirect(); }, true);
}
BENCHMARK(BM_MessagesDirect)->Unit(benchmark::kMillisecond);

// One whole iteration of the engine, and the memory it holds.
void BM_Iteration(benchmark::State& state)
{
    timeSteps<CRF>(state, [](CRF& crf) {
        crf.exchangeMessages();
        crf.init_M_H();
        crf.computeMessages();
    }, false);
}
BENCHMARK(BM_Iteration)->Unit(benchmark::kMillisecond);

// Both ways decide alike: checked once before the timings count for anything.
void BM_SameDecisions(benchmark::State& state)
{
    CRF fast(NEIGHBORS, ROWS, COLS, PRIOR_SAT, LIKE_SAT, "", LABELS, SCALE);
    DirectCRF direct(NEIGHBORS, ROWS, COLS, PRIOR_SAT, LIKE_SAT, "", LABELS, SCALE);
    prepare(fast);
    prepare(direct);
    for (int i = 0; i < 10; ++i) {
        fast.exchangeMessages();
        fast.init_M_H();
        fast.computeMessages();
        direct.exchangeMessages();
        direct.init_M_H();
        direct.computeMessagesDirect();
    }
    fast.computeBeliefs();
    direct.computeBeliefs();
    const int differing = cv::countNonZero(fast.getResult() != direct.getResult());
    if (differing != 0)
        state.SkipWithError("the two message computations decide differently");
    for (auto _ : state)
        benchmark::DoNotOptimize(differing);
    state.counters["differing_nodes"] = differing;
}
BENCHMARK(BM_SameDecisions)->Iterations(1);

}  // namespace
