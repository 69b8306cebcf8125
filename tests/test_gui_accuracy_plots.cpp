// The accuracy run's plots: drawn off screen into whole PNG files, the error
// map's colours and scale, and a directory that cannot take them.
#include "AccuracyPlots.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

QApplication& application()
{
    static int argc = 1;
    static char name[] = "plots_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Two frames of 64 x 32 pixels: one cell with 20 % error, one with 1 %.
AccuracyPlotData sample()
{
    AccuracyPlotData data;
    for (int b = 0; b < kAccuracyBins; ++b) {
        AccuracyBin bin;
        bin.fromM = b * kAccuracyBinM;
        bin.toM = bin.fromM + kAccuracyBinM;
        bin.compared = b < 5 ? 100 : 0;
        const double z = bin.fromM + 5;
        bin.meanAbsErrorM = 0.001 * z * z;
        data.byDistance.push_back(bin);
    }
    for (int k = 0; k < 2; ++k)
        data.poses.push_back({"drive", std::to_string(k), {true, 4.7 + 0.01 * k, 0.1, 1.65, 0},
                              {true, 4.71, 0.11, 1.66, 900}, {}});
    data.width = 64;
    data.height = 32;
    const int cell = AccuracyPlotData::kErrorCell;
    data.errorSum = cv::Mat::zeros(32 / cell, 64 / cell, CV_64F);
    data.errorCount = cv::Mat::zeros(data.errorSum.size(), CV_64F);
    data.errorSum.at<double>(1, 2) = 0.4;  // two points of 20 %
    data.errorCount.at<double>(1, 2) = 2;
    data.errorSum.at<double>(2, 5) = 0.01;
    data.errorCount.at<double>(2, 5) = 1;
    return data;
}

TEST(AccuracyPlots, AreWrittenAsWholePngFiles)
{
    application();
    TempDir dir("plots");
    std::string problem;
    ASSERT_TRUE(writeAccuracyPlots(dir.str(), sample(), &problem)) << problem;
    for (const char* name : {ERROR_BY_DISTANCE_PNG, POSE_SERIES_PNG, ERROR_MAP_PNG}) {
        const cv::Mat image = cv::imread(dir.file(name));
        ASSERT_FALSE(image.empty()) << name;
        EXPECT_GT(image.cols, 60) << name;
        EXPECT_GT(image.rows, 30) << name;
    }
    // Nothing but the three files.
    EXPECT_EQ(3, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(AccuracyPlots, ErrorMapColoursCellsByTheirMeanError)
{
    const AccuracyPlotData data = sample();
    const cv::Mat map = errorMapImage(data);
    const int top = 34;  // the title's band
    const cv::Vec3b high = map.at<cv::Vec3b>(top + 12, 20);    // cell (1, 2): 20 %, beyond the scale
    const cv::Vec3b low = map.at<cv::Vec3b>(top + 20, 44);     // cell (2, 5): 1 %
    const cv::Vec3b empty = map.at<cv::Vec3b>(top + 4, 4);     // no point
    const cv::Vec3b barTop = map.at<cv::Vec3b>(top, 64 + 20);  // the bar's top: 10 % and more
    EXPECT_EQ(barTop, high);
    EXPECT_NE(high, low);
    EXPECT_EQ(cv::Vec3b(40, 40, 40), empty);
}

TEST(AccuracyPlots, ADirectoryThatCannotTakeThemIsNamed)
{
    application();
    TempDir dir("plots");
    const std::string missing = dir.file("no/such/dir");
    std::string problem;
    EXPECT_FALSE(writeAccuracyPlots(missing, sample(), &problem));
    EXPECT_THAT(problem, HasSubstr(missing + "/" + ERROR_BY_DISTANCE_PNG));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
