// The dialog's normals and curvature actions on a generated recording:
// "Normals Curvatures" (computeNormals), "Normal / curvature" (alternate) and
// "Normals" (pointNormal), with the crop of slot 1 put in place by the test.
#include "test_gui_support.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <memory>

#include "gui_recordings.h"
#include "verbose_suite.h"

using namespace guitest;

namespace {

const int SLOT_CROP = 1;
const int SLOT_LEVELLED = 4;
const int SLOT_COLOURED = 12;
const int SLOT_REGION = 13;
const int SLOT_PAINTED = 10;

pcl::PointXYZRGB greyPoint(float x, float y, float z) {
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = p.g = p.b = 100;
    return p;
}

// Road ahead of the vehicle with a smooth ridge across it, and one lone
// point far off that has no neighbours and so no curvature.
Cloud ridgeCrop() {
    Cloud cloud;
    for (int i = 0; i < 50; ++i) {
        for (int j = 0; j < 50; ++j) {
            const float x = 5.0f + 0.05f * i;
            const float y = -1.25f + 0.05f * j;
            const float d = x - 6.25f;
            cloud.push_back(greyPoint(x, y, -1.65f + 0.3f * std::exp(-d * d / 0.1f)));
        }
    }
    cloud.push_back(greyPoint(30.0f, 0.0f, -1.65f));
    return cloud;
}

bool isRed(const pcl::PointXYZRGB& p) { return p.r == 255 && p.g == 0 && p.b == 0; }

int redCount(const Cloud& cloud) {
    int red = 0;
    for (const auto& p : cloud) red += isRed(p) ? 1 : 0;
    return red;
}

class NormalsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        s_root = new TempDir;
        s_recording = writeRoadRecordings(*s_root, 1, 1, 1, 320, 100).at(0);
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
    }

    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }

    // A dialog with the recording open at frame 0 and the ridge in slot 1.
    std::unique_ptr<SorvelForm> openForm() {
        auto form = std::make_unique<SorvelForm>();
        openRoadRecording(*form, *s_root, s_recording);
        EXPECT_FALSE(SorvelFormProbe::stereo(*form).getUndistLeft().empty());
        putCloud(*form, SLOT_CROP, ridgeCrop());
        return form;
    }

    // The painted copy of slot 10 after "Normal / curvature" at `threshold`.
    Cloud alternateAt(SorvelForm& form, double threshold) {
        captured([&] {
            ui(form).spinNormalTh->setValue(threshold);
            ui(form).btnAlternate->click();
        });
        return *slotCloud(form, SLOT_PAINTED);
    }

    static TempDir* s_root;
    static std::string s_recording;
};

TempDir* NormalsTest::s_root = nullptr;
std::string NormalsTest::s_recording;

TEST_F(NormalsTest, NormalsCurvaturesColoursACopyOfTheCropFromTheScaleBesideTheProgram) {
    auto form = openForm();
    const std::string out = captured([&] { ui(*form).pushButton->click(); });
    EXPECT_EQ(countLines(out, "1001 elements read in color scale file"), 1) << out;
    EXPECT_EQ(countLines(out, "Curvatures:ptsIn = 2501"), 1) << out;

    const Cloud crop = *slotCloud(*form, SLOT_CROP);
    const Cloud coloured = *slotCloud(*form, SLOT_COLOURED);
    EXPECT_TRUE(sameCloud(crop, ridgeCrop())) << "slot 1 is never changed";
    ASSERT_EQ(coloured.size(), crop.size());
    int recoloured = 0;
    for (size_t i = 0; i < crop.size(); ++i) {
        EXPECT_EQ(coloured[i].x, crop[i].x);
        recoloured += coloured[i].rgba != crop[i].rgba ? 1 : 0;
    }
    EXPECT_EQ(recoloured, static_cast<int>(crop.size()));
}

TEST_F(NormalsTest, SecondPressGivesTheSameColouringUnlessTheLimitChanged) {
    auto form = openForm();
    ui(*form).spinNormalTh->setValue(0.5);
    captured([&] { ui(*form).pushButton->click(); });
    const Cloud first = *slotCloud(*form, SLOT_COLOURED);
    captured([&] { ui(*form).pushButton->click(); });
    EXPECT_TRUE(sameCloud(first, *slotCloud(*form, SLOT_COLOURED)));

    captured([&] { ui(*form).spinNormalTh->setValue(0.1); });
    EXPECT_TRUE(sameCloud(first, *slotCloud(*form, SLOT_COLOURED))) << "only a press recolours";
    captured([&] { ui(*form).pushButton->click(); });
    EXPECT_FALSE(sameCloud(first, *slotCloud(*form, SLOT_COLOURED)));
}

TEST_F(NormalsTest, ThresholdDecidesWhichPointsTurnRed) {
    auto form = openForm();
    captured([&] { ui(*form).pushButton->click(); });
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv(new pcl::PointCloud<pcl::PrincipalCurvatures>);
    ASSERT_EQ(SorvelFormProbe::cloud(*form).getCurvaturesCloud(curv), 0);
    ASSERT_EQ(curv->size(), ridgeCrop().size());
    ASSERT_TRUE(std::isnan(curv->back().principal_curvature_z)) << "the lone point has no curvature";

    const Cloud atZero = alternateAt(*form, 0.0);
    const Cloud atHalf = alternateAt(*form, 0.5);
    const Cloud atOne = alternateAt(*form, 1.0);
    ASSERT_EQ(atZero.size(), curv->size());
    EXPECT_EQ(redCount(atZero), static_cast<int>(curv->size()) - 1) << "every point with a curvature";
    EXPECT_FALSE(isRed(atZero.back()));
    EXPECT_GT(redCount(atHalf), 0);
    EXPECT_LT(redCount(atHalf), redCount(atZero));
    EXPECT_LE(redCount(atOne), redCount(atHalf));
    for (size_t i = 0; i < atHalf.size(); ++i) {
        const bool passes = std::fabs((*curv)[i].principal_curvature_z) >= 0.5f;
        EXPECT_EQ(isRed(atHalf[i]), passes) << "point " << i;
    }
    EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_CROP), ridgeCrop()));
}

TEST_F(NormalsTest, NormalCurvatureWithoutAMatchingResultPaintsNothing) {
    auto form = openForm();
    std::string out = captured([&] { ui(*form).btnAlternate->click(); });
    EXPECT_EQ(countLinesStartingWith(out, "alternate: no curvatures yet"), 1) << out;
    EXPECT_EQ(slotCloud(*form, SLOT_PAINTED)->size(), 0u);

    captured([&] { ui(*form).pushButton->click(); });
    putCloud(*form, SLOT_CROP, markerCloud(3, 5.0f, 80));  // a new crop, fewer points
    out = captured([&] { ui(*form).btnAlternate->click(); });
    EXPECT_EQ(countLinesStartingWith(out, "alternate: the curvatures (2501) belong to another cloud"), 1)
        << out;
    EXPECT_EQ(slotCloud(*form, SLOT_PAINTED)->size(), 0u);
}

TEST_F(NormalsTest, NormalsOfTheRegionAroundTheGivenPoint) {
    auto form = openForm();
    Cloud crop = ridgeCrop();
    for (float dx : {-0.08f, -0.04f, 0.0f, 0.04f, 0.08f, 0.2f}) crop.push_back(greyPoint(8.0f + dx, 0.0f, 0.0f));
    putCloud(*form, SLOT_CROP, crop);
    // Defaults: within 0.1 of (8, 0, 0), the road 8 m ahead.
    EXPECT_DOUBLE_EQ(ui(*form).spinRadNormal->value(), 0.1);
    const std::string out = captured([&] { ui(*form).btnNormalPoint->click(); });
    EXPECT_EQ(countLines(out, "5 neighbors found"), 1) << out;
    EXPECT_EQ(countLines(out, "5 normals"), 1) << out;
    EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_REGION), crop));
}

// On a frame computed and levelled as the dialog does it, the crop the normal
// actions work on is the levelled one: the road 8 m ahead is at the boxes'
// defaults, and neither action touches the levelled cloud the map reads.
TEST_F(NormalsTest, NormalsFindTheRoadOfTheLevelledFrameAndLeaveTheLevelledCloudAlone) {
    auto form = std::make_unique<SorvelForm>();
    ui(*form).chkComputeStereo->setChecked(true);
    ui(*form).chkAngles->setChecked(false);
    openRoadRecording(*form, *s_root, s_recording);
    const Cloud levelled = *slotCloud(*form, SLOT_LEVELLED);
    ASSERT_GT(levelled.size(), 0u);
    const Cloud crop = *slotCloud(*form, SLOT_CROP);
    ASSERT_GT(crop.size(), 0u);
    for (const auto& p : crop) {
        ASSERT_TRUE(p.x >= 0 && p.x <= 10 && std::abs(p.y) <= 4 && std::abs(p.z) <= 5) << p;
    }

    const std::string out = captured([&] { ui(*form).btnNormalPoint->click(); });
    int neighbours = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d neighbors found", &neighbours), 1) << out;
    EXPECT_GT(neighbours, 0) << out;  // a small frame: few points within 0.1 m
    int nearRoadPoint = 0;  // within the radius of (8, 0, 0)
    for (const auto& p : crop) nearRoadPoint += std::hypot(p.x - 8.0, p.y, p.z) <= 0.1;
    EXPECT_EQ(nearRoadPoint, neighbours);

    captured([&] { ui(*form).pushButton->click(); });
    EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_LEVELLED), levelled)) << "the map's cloud changed";
}

// "Normal / curvature" on a frame computed and levelled by the dialog: the
// marks near the kerb are drawn on the kerb's true image position (the truth
// of the rendered frame), not beside it.
TEST(CurvatureImage, MarksAtTheKerbLieOnTheKerb) {
    application();
    TempDir root;
    const int width = 621, height = 188;
    const std::string recording = writeRoadRecordings(root, 1, 1, 1, width, height).at(0);
    // The recording's first frame again, with its truth: the generator's
    // scene of its first recording at the default seed, pose and step.
    const sample::Rig rig = sample::makeRig(width, height, 4.7, 0.0);
    const sample::Scene scene = sample::makeScene("road", 1000003u, 0.0);
    const sample::Frame truth = sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0), true);
    cv::Mat nearKerb = truth.labels == static_cast<int>(sample::Surface::Kerb);
    ASSERT_GT(cv::countNonZero(nearKerb), 100);
    cv::dilate(nearKerb, nearKerb, cv::Mat(), cv::Point(-1, -1), 3);

    auto form = std::make_unique<SorvelForm>();
    Ui::SorvelForm& w = SorvelFormProbe::ui(*form);
    w.chkComputeStereo->setChecked(true);
    w.chkAngles->setChecked(false);
    openRoadRecording(*form, root, recording);
    captured([&] {
        w.pushButton->click();
        w.btnAlternate->click();
    });
    const t_CameraOstrel& camera = SorvelFormProbe::stereo(*form).getCamOstrel();
    int marked = 0, onKerb = 0;
    const Cloud::Ptr painted = slotCloud(*form, SLOT_PAINTED);  // held: the loop walks its points
    for (const auto& p : *painted) {
        if (!isRed(p) || std::abs(p.y - scene.kerbY) > 0.3 || p.z > 0.3) continue;
        int u = 0, v = 0;  // where "CurvImage" draws it
        World2Img(&camera, -p.y, -p.z, p.x, &u, &v);
        ++marked;
        onKerb += u >= 0 && v >= 0 && u < width && v < height && nearKerb.at<uchar>(v, u) != 0;
    }
    ASSERT_GT(marked, 20) << "no marks along the kerb";
    EXPECT_GT(onKerb, 0.95 * marked) << onKerb << " of " << marked << " marks lie within 3 px of the kerb";
}

}  // namespace
