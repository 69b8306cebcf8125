// The dataset's calibration files hold a raw rig (distortion, rotated
// cameras) and the rectified cameras of its recordings: the rig in force
// follows the size of the frames.
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The dataset's own calibration text: the real rig of a recording day.
std::string datasetCalibration() { return sample::calibrationText(sample::makeDatasetRig(0, 0, false)); }

// The text without the lines whose key contains `drop`.
std::string withoutEntries(const std::string& text, const std::string& drop)
{
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.substr(0, line.find(':')).find(drop) == std::string::npos) kept += line + "\n";
    return kept;
}

// Loads the calibration text; what it printed goes to *out and *err.
int load(Stereo& stereo, const TempDir& dir, const std::string& text, std::string* out = nullptr,
         std::string* err = nullptr)
{
    const std::string file = dir.file("calib_cam_to_cam.txt");
    std::ofstream(file) << text;
    CaptureStdout();
    CaptureStderr();
    const int result = stereo.initSorvelStereo(file, "", "", "");
    const std::string printedOut = GetCapturedStdout(), printedErr = GetCapturedStderr();
    if (out) *out = printedOut;
    if (err) *err = printedErr;
    return result;
}

TEST(DatasetRig, RectifiedCameraOfTheRealFileIsInForceForRectifiedFrames)
{
    TempDir dir;
    Stereo stereo;
    std::string out;
    ASSERT_EQ(0, load(stereo, dir, datasetCalibration(), &out));
    EXPECT_EQ("Calibration File Loaded.\n", out);
    ASSERT_EQ(0, stereo.useFrameSize(1242, 375));
    EXPECT_EQ(Stereo::RigFrames::Rectified, stereo.getRigFrames());
    EXPECT_EQ(1242, stereo.getFrameWidth());
    EXPECT_EQ(375, stereo.getFrameHeight());

    const Stereo::t_Camera camera = stereo.getModelCamera();
    EXPECT_NEAR(721.5377, camera.matrix[0], 1e-4);
    EXPECT_NEAR(721.5377, camera.matrix[4], 1e-4);
    EXPECT_NEAR(609.5593, camera.matrix[2], 1e-4);
    EXPECT_NEAR(172.854, camera.matrix[5], 1e-4);
    for (double d : camera.distortion) EXPECT_EQ(0.0, d);
    EXPECT_NEAR(387.5744 / 721.5377, stereo.getBaseline(), 1e-4);

    // A pixel at disparity d lies f * b / d ahead, off the principal point.
    const cv::Mat& q = stereo.getQ();
    const cv::Vec4d p = cv::Matx44d(q) * cv::Vec4d(700.0, 250.0, 20.0, 1.0);
    EXPECT_NEAR(387.5744 / 20.0, p[2] / p[3], 1e-4);
    EXPECT_NEAR((700.0 - 609.5593) * (387.5744 / 721.5377) / 20.0, p[0] / p[3], 1e-4);
}

// The colour pair of the same file: P_rect_02 and P_rect_03 both carry
// translations (t = K^-1 times the last column), so the baseline is the
// difference of the two and the points lie in camera 02's rectified frame;
// raw frames are rectified with cameras 02 and 03 taken relative to each
// other. The grey pair's baseline is 0.5372 m.
TEST(DatasetRig, ColourPairTakesItsBaselineFromBothProjections)
{
    TempDir dir;
    Stereo stereo;
    stereo.setColourPair(true);
    ASSERT_EQ(0, load(stereo, dir, datasetCalibration()));
    ASSERT_EQ(0, stereo.useFrameSize(1242, 375));
    EXPECT_EQ(Stereo::RigFrames::Rectified, stereo.getRigFrames());
    const double f = 721.5377, cx = 609.5593;
    const double t2 = (44.85728 - cx * 2.745884e-3) / f, t3 = (-339.5242 - cx * 2.729905e-3) / f;
    const double baseline = t2 - t3;
    EXPECT_NEAR(baseline, stereo.getBaseline(), 1e-6);
    EXPECT_NEAR(cx, stereo.getModelCamera().matrix[2], 1e-4);
    const cv::Vec4d p = cv::Matx44d(stereo.getQ()) * cv::Vec4d(700.0, 250.0, 20.0, 1.0);
    EXPECT_NEAR(f * baseline / 20.0, p[2] / p[3], 1e-4);
    EXPECT_NEAR((700.0 - cx) * baseline / 20.0, p[0] / p[3], 1e-4);

    // |T_03 - R_03 R_02^T T_02| of the raw entries.
    ASSERT_EQ(0, stereo.useFrameSize(1392, 512));
    EXPECT_EQ(Stereo::RigFrames::Raw, stereo.getRigFrames());
    EXPECT_NEAR(0.53272, stereo.getBaseline(), 2e-4);

    // The grey pair of the same file and object, once loaded again.
    stereo.setColourPair(false);
    ASSERT_EQ(0, load(stereo, dir, datasetCalibration()));
    ASSERT_EQ(0, stereo.useFrameSize(1242, 375));
    EXPECT_NEAR(387.5744 / f, stereo.getBaseline(), 1e-6);
}

struct FrameSizeCase {
    const char* name;
    int width, height;
    int result;
    Stereo::RigFrames rig;
    const char* printed;  // on standard output, for the first pair of that size
    const char* reason;   // on standard error
};

class FrameSizes : public testing::TestWithParam<FrameSizeCase> {};

TEST_P(FrameSizes, ChooseTheRig)
{
    const FrameSizeCase c = GetParam();
    TempDir dir;
    Stereo stereo;
    ASSERT_EQ(0, load(stereo, dir, datasetCalibration()));
    for (int pair = 0; pair < 2; ++pair) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.result, stereo.useFrameSize(c.width, c.height));
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        EXPECT_EQ(pair == 0 ? c.printed : "", out) << "pair " << pair;
        EXPECT_EQ(c.reason, err);
        EXPECT_EQ(c.rig, stereo.getRigFrames());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dataset, FrameSizes,
    testing::Values(
        FrameSizeCase{"rectified", 1242, 375, 0, Stereo::RigFrames::Rectified, "", ""},
        FrameSizeCase{"raw", 1392, 512, 0, Stereo::RigFrames::Raw,
                      "Frames of 1392 x 512 are raw: each pair is rectified before matching\n", ""},
        FrameSizeCase{"neither", 1344, 391, -1, Stereo::RigFrames::Rectified, "",
                      "Frames of 1344 x 391 are neither the calibration's rectified 1242 x 375 nor its "
                      "raw 1392 x 512: no cloud\n"}),
    [](const testing::TestParamInfo<FrameSizeCase>& info) { return std::string(info.param.name); });

// Without usable rectified entries, and for an ideal rig whose rectified
// cameras are its raw ones, the frames are matched as they are and reprojected
// through the rectification of the raw entries, whatever their size.
struct AsCalibratedCase {
    const char* name;
    std::string text;
    const char* reason;
};

class AsCalibrated : public testing::TestWithParam<AsCalibratedCase> {};

TEST_P(AsCalibrated, RigOfTheRawEntries)
{
    const AsCalibratedCase c = GetParam();
    TempDir dir;
    Stereo stereo;
    std::string err;
    ASSERT_EQ(0, load(stereo, dir, c.text, nullptr, &err));
    if (*c.reason == '\0')
        EXPECT_EQ("", err);
    else
        EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
    EXPECT_EQ(Stereo::RigFrames::AsCalibrated, stereo.getRigFrames());
    EXPECT_EQ(0, stereo.useFrameSize(333, 222));
    EXPECT_EQ(Stereo::RigFrames::AsCalibrated, stereo.getRigFrames());

    Stereo::t_CalibParams calib = stereo.getCalibParams();
    cv::Mat r1, r2, p1, p2, q;
    cv::stereoRectify(cv::Mat(3, 3, CV_64F, calib.camera[0].matrix), cv::Mat(1, 5, CV_64F, calib.camera[0].distortion),
                      cv::Mat(3, 3, CV_64F, calib.camera[1].matrix), cv::Mat(1, 5, CV_64F, calib.camera[1].distortion),
                      cv::Size(stereo.getFrameWidth(), stereo.getFrameHeight()),
                      cv::Mat(3, 3, CV_64F, calib.rot_matrix), cv::Mat(3, 1, CV_64F, calib.trans_vector), r1, r2,
                      p1, p2, q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));
    EXPECT_EQ(0.0, cv::norm(q, stereo.getQ(), cv::NORM_INF));
    const Stereo::t_Camera camera = stereo.getModelCamera();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(calib.camera[0].matrix[i], camera.matrix[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(calib.camera[0].distortion[i], camera.distortion[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AsCalibrated,
    testing::Values(
        AsCalibratedCase{"no_rectified_entries", withoutEntries(datasetCalibration(), "_rect_"), ""},
        AsCalibratedCase{"ideal_rig", sample::calibrationText(sample::makeRig(1242, 375, 4.7, 0)), ""},
        AsCalibratedCase{"no_right_projection", withoutEntries(datasetCalibration(), "P_rect_01"),
                         "calib_cam_to_cam.txt: its rectified entries are not used: it has no P_rect_01: entry\n"}),
    [](const testing::TestParamInfo<AsCalibratedCase>& info) { return std::string(info.param.name); });

// A pair that fits neither camera of the file is refused before matching.
TEST(DatasetRig, MatcherRefusesFramesOfAnotherSize)
{
    TempDir dir;
    Stereo stereo;
    ASSERT_EQ(0, load(stereo, dir, datasetCalibration()));
    const cv::Mat image(300, 400, CV_8U, cv::Scalar(90));
    ASSERT_TRUE(cv::imwrite(dir.file("l.png"), image));
    ASSERT_TRUE(cv::imwrite(dir.file("r.png"), image));
    cv::Mat disparity;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(-1, stereo.sgbmSorvel(dir.file("l.png"), dir.file("r.png"), &disparity, 0, 4, 3, 0, 128, 0, 64, 0,
                                    164, 1));
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(disparity.empty());
    EXPECT_NE(std::string::npos, err.find("Frames of 400 x 300 are neither")) << err;
    EXPECT_EQ(-1, stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true));
}

}  // namespace
