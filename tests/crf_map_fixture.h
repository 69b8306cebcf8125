// An elevation map of noisy flat ground with a step up, for the labelling tests.
#ifndef SORVEL_TESTS_CRF_MAP_FIXTURE_H
#define SORVEL_TESTS_CRF_MAP_FIXTURE_H

#include <random>

#include <opencv2/core.hpp>

// rows x cols cells of 8 x 8 pixels below image row 225; the ground lies at
// height 0 left of column stepCol and at stepHeight from it on, each cell
// with Gaussian noise of deviation noise (metres).
inline cv::Mat noisyStepMap(int rows, int cols, int stepCol, float stepHeight, float noise, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> deviation(0.0f, noise);
    cv::Mat map(rows, cols, CV_32FC(6), cv::Scalar::all(0));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            float* cell = map.ptr<float>(r, c);
            cell[0] = static_cast<float>(c * 8 + 4);
            cell[1] = static_cast<float>(225 + r * 8 + 4);
            cell[2] = 30.0f - r;
            cell[3] = 0.5f * (cols / 2 - c);
            cell[4] = (c < stepCol ? 0.0f : stepHeight) + deviation(random);
        }
    return map;
}

#endif
