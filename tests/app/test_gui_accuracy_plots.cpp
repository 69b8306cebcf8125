// The accuracy run's plots: drawn off screen into whole PNG files, the error
// map's colours and scale, and a directory that cannot take them.
#include "AccuracyPlots.h"

#include <QApplication>
#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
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
    // A run with frames measured, and one whose every frame was skipped:
    // no error map then, and the other two drawn empty.
    struct Case {
        const char* name;
        AccuracyPlotData data;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"measured", sample(), {ERROR_BY_DISTANCE_PNG, POSE_SERIES_PNG, ERROR_MAP_PNG}},
        {"nothing measured", AccuracyPlotData(), {ERROR_BY_DISTANCE_PNG, POSE_SERIES_PNG}},
    };
    for (const Case& c : cases) {
        TempDir dir("plots");
        std::string problem;
        std::vector<std::string> written;
        ASSERT_TRUE(writeAccuracyPlots(dir.str(), c.data, &problem, &written)) << c.name << ": " << problem;
        EXPECT_EQ(c.files, written) << c.name;
        for (const std::string& name : c.files) {
            const cv::Mat image = cv::imread(dir.file(name));
            ASSERT_FALSE(image.empty()) << name;
            // Drawn at print resolution: more than a screen's worth of pixels,
            // not one flat colour.
            EXPECT_GT(image.cols, 1200) << name;
            EXPECT_GT(image.rows, 300) << name;
            cv::Scalar mean, spread;
            cv::meanStdDev(image, mean, spread);
            EXPECT_GT(spread[0], 5) << name;
            EXPECT_NEAR(200, QImage(QString::fromStdString(dir.file(name))).dotsPerMeterX() * 0.0254, 1) << name;
        }
        // Nothing but the files named.
        EXPECT_EQ(static_cast<long>(c.files.size()),
                  std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }
}

TEST(AccuracyPlots, ErrorMapColoursCellsByTheirMeanError)
{
    application();
    const AccuracyPlotData data = sample();
    cv::Rect frame, bar;
    const cv::Mat map = errorMapImage(data, &frame, &bar);
    ASSERT_EQ(0, frame.width % data.width);
    const int scale = frame.width / data.width;
    auto at = [&](int u, int v) { return map.at<cv::Vec3b>(frame.y + v * scale, frame.x + u * scale); };
    const cv::Vec3b high = at(20, 12);  // cell (1, 2): 20 %, beyond the scale
    const cv::Vec3b low = at(44, 20);   // cell (2, 5): 1 %
    const cv::Vec3b empty = at(4, 4);   // no point
    const cv::Vec3b barTop = map.at<cv::Vec3b>(bar.y + 1, bar.x + bar.width / 2);  // 10 % and more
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
