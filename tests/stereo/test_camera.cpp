/*
 * Checks the pinhole camera functions in both directions, using cameras built from explicit
 * intrinsics, angles and position. Forward, a world point goes through the rotation and
 * translation to camera coordinates, then to a rounded pixel. Backward, a pixel or a ray is cut
 * with a world plane of known x, y or z to give the other two coordinates. Expected values come
 * from hand arithmetic, from rotation matrices built independently here, or from a round trip.
 * Each test builds its own cameras, so none depends on another.
 */
#include "stereo/camera.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The constants 0.1 to 0.4 are what the first test expects in k0 to k3, so change both together.
// The projection tests expect plain pinhole results although these are not zero.
t_CameraOstrel makeCamera(double fx, double fy, double cx, double cy,
                          double ax, double ay, double az,
                          double tx, double ty, double tz)
{
    t_CameraOstrel camera{};
    InitializeCamera(fx, fy, cx, cy, 0.1, 0.2, 0.3, 0.4, ax, ay, az, tx, ty, tz, &camera);
    return camera;
}

// Matx33d takes its elements row by row, so the first letter after r is the row and the second the
// column.
cv::Matx33d rotationOf(const t_CameraOstrel& c)
{
    return cv::Matx33d(c.rxx, c.rxy, c.rxz,
                       c.ryx, c.ryy, c.ryz,
                       c.rzx, c.rzy, c.rzz);
}

// Right-handed elementary rotations.
cv::Matx33d rotX(double a) { return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)}; }
// The negative sine sits in the lower left corner here, unlike in rotX and rotZ: a quarter turn
// carries +z to +x.
cv::Matx33d rotY(double a) { return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}; }
cv::Matx33d rotZ(double a) { return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}; }

}  // namespace

// The height goes in as 1.65 and is stored as -1.65, while the other values are kept unchanged, so
// exact comparison is right.
TEST(Camera, InitializeStoresIntrinsicsAnglesAndNegatedHeight)
{
    const t_CameraOstrel c = makeCamera(700, 710, 600, 180, 0.01, -0.02, 0.03, 0.5, 1.65, -0.25);
    EXPECT_EQ(c.fx, 700);
    EXPECT_EQ(c.fy, 710);
    EXPECT_EQ(c.cx, 600);
    EXPECT_EQ(c.cy, 180);
    EXPECT_EQ(c.k0, 0.1);
    EXPECT_EQ(c.k1, 0.2);
    EXPECT_EQ(c.k2, 0.3);
    EXPECT_EQ(c.k3, 0.4);
    EXPECT_EQ(c.ax, 0.01);
    EXPECT_EQ(c.ay, -0.02);
    EXPECT_EQ(c.az, 0.03);
    EXPECT_EQ(c.tx, 0.5);
    EXPECT_EQ(c.ty, -1.65);
    EXPECT_EQ(c.tz, -0.25);
}

TEST(Camera, RotationIsZTimesXTimesY)
{
    struct Angles { double ax, ay, az; };
    const Angles cases[] = {
        {0.0, 0.0, 0.0}, {0.3, 0.0, 0.0}, {0.0, -0.7, 0.0}, {0.0, 0.0, 1.1},
        {0.05, -0.02, 0.01}, {-1.2, 2.5, 0.4}, {kPi / 2, 0.0, 0.0},
    };
    for (const Angles& a : cases) {
        SCOPED_TRACE(cv::format("ax=%g ay=%g az=%g", a.ax, a.ay, a.az));
        const t_CameraOstrel c = makeCamera(700, 700, 600, 180, a.ax, a.ay, a.az, 0, 0, 0);
        // Applied to a column vector, the y turn comes first, then x, then z. Cases with a single
        // angle pin its sign; only those with several angles can reveal a wrong order.
        const cv::Matx33d expected = rotZ(a.az) * rotX(a.ax) * rotY(a.ay);
        const cv::Matx33d actual = rotationOf(c);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(actual.val[i], expected.val[i], 1e-12) << "element " << i;
    }
}

TEST(Camera, RotationOfNotableAngles)
{
    const t_CameraOstrel identity = makeCamera(1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(rotationOf(identity), cv::Matx33d::eye());

    const t_CameraOstrel pitched = makeCamera(1, 1, 0, 0, kPi / 2, 0, 0, 0, 0, 0);
    // kPi / 2 is not exactly a right angle in double, so its cosine is tiny rather than zero and
    // needs a tolerance.
    EXPECT_NEAR(pitched.ryz, -1.0, 1e-15);
    EXPECT_NEAR(pitched.rzy, 1.0, 1e-15);
    EXPECT_NEAR(pitched.ryy, 0.0, 1e-15);
}

TEST(Camera, GroundPointInFrontOfALevelCamera)
{
    // Level camera 1.65 m above the ground plane yw = 0.
    const t_CameraOstrel c = makeCamera(700, 700, 600, 180, 0, 0, 0, 0, 1.65, 0);

    double xc = 0, yc = 0, zc = 0;
    World2Cam(&c, 0.0, 0.0, 10.0, &xc, &yc, &zc);
    EXPECT_DOUBLE_EQ(xc, 0.0);
    // Camera y points down: ground below the camera has a positive yc.
    EXPECT_DOUBLE_EQ(yc, 1.65);
    EXPECT_DOUBLE_EQ(zc, 10.0);

    int u = -1, v = -1;
    World2Img(&c, 0.0, 0.0, 10.0, &u, &v);
    EXPECT_EQ(u, 600);
    // 700 * 1.65 / 10 + 180 = 295.5, and the half rounds up to 296.
    EXPECT_EQ(v, 296);

    double xw = -1, zw = -1;
    Img2WorldY(&c, 600.0, 296.0, 0.0, &xw, &zw);
    EXPECT_NEAR(xw, 0.0, 1e-12);
    // Row 296 is 116 rows below the principal point, so the ray drops 116 / 700 per metre ahead.
    // The depth is 9.957 and not 10 because the row was rounded from 295.5.
    EXPECT_NEAR(zw, 1.65 * 700.0 / 116.0, 1e-12);
    EXPECT_NEAR(zw, 9.957, 1e-3);
}

TEST(Camera, Cam2ImgRoundsToNearestWithHalvesUp)
{
    // With unit focal lengths, a zero principal point and depth 1, the pixel is just the rounded
    // coordinate. So -2.5 gives floor(-2.0) = -2, where rounding halves away from zero would give
    // -3.
    const t_CameraOstrel c = makeCamera(1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    struct Case { double value; int pixel; };
    const Case cases[] = {
        {10.5, 11}, {-2.5, -2}, {10.4999, 10}, {-2.5001, -3}, {3.0, 3}, {-0.5, 0}, {0.49, 0},
    };
    for (const Case& k : cases) {
        int u = 0, v = 0;
        Cam2Img(&c, k.value, -k.value, 1.0, &u, &v);
        EXPECT_EQ(u, k.pixel) << "x " << k.value;
        // The same rule holds for y; -value rounds to floor(-value + 0.5).
        EXPECT_EQ(v, static_cast<int>(std::floor(-k.value + 0.5))) << "y " << -k.value;
    }

    // Focal length, depth and principal point all enter: 700 * 0.3 / 2 + 600.25 = 705.25.
    const t_CameraOstrel k = makeCamera(700, 350, 600.25, 179.5, 0, 0, 0, 0, 0, 0);
    int u = 0, v = 0;
    Cam2Img(&k, 0.3, 0.3, 2.0, &u, &v);
    EXPECT_EQ(u, 705);
    EXPECT_EQ(v, 232);  // 350 * 0.15 + 179.5 = 232.0
}

TEST(Camera, Cam2ImgOfAPointInTheCameraPlaneStaysDefined)
{
    // Converting an infinity or NaN to int is undefined in C++, so Cam2Img has to settle these
    // results itself: positive infinity gives INT_MAX, negative infinity and NaN give INT_MIN.
    const t_CameraOstrel c = makeCamera(700, 700, 600, 180, 0, 0, 0, 0, 0, 0);
    int u = 0, v = 0;
    Cam2Img(&c, 1.0, -1.0, 0.0, &u, &v);
    EXPECT_EQ(u, INT_MAX);
    EXPECT_EQ(v, INT_MIN);
    Cam2Img(&c, 0.0, 0.0, 0.0, &u, &v);  // 0 / 0
    EXPECT_EQ(u, INT_MIN);
    EXPECT_EQ(v, INT_MIN);
}

TEST(Camera, Img2CamGivesTheRayAtUnitDepth)
{
    const t_CameraOstrel c = makeCamera(700, 350, 600, 180, 0.2, 0.1, -0.3, 1, 2, 3);
    double xc = 0, yc = 0;
    // One focal length right of the principal point and two above it give 1 and -2; the camera's
    // angles and position must not enter.
    Img2Cam(&c, 600.0 + 700.0, 180.0 - 2.0 * 350.0, &xc, &yc);
    EXPECT_DOUBLE_EQ(xc, 1.0);
    EXPECT_DOUBLE_EQ(yc, -2.0);
}

TEST(Camera, BackProjectionOntoEachWorldPlaneRecoversThePoint)
{
    // A tilted, rolled camera away from the origin; the ray of each world
    // point, cut with the plane of one of its coordinates, gives it back.
    const t_CameraOstrel c = makeCamera(700, 690, 610, 175, 0.08, -0.15, 0.05, 0.4, 1.7, -0.3);
    const cv::Vec3d points[] = {{1.5, 0.0, 12.0}, {-3.0, 0.2, 7.5}, {0.7, -0.4, 25.0}};
    for (const cv::Vec3d& p : points) {
        SCOPED_TRACE(cv::format("point (%g, %g, %g)", p[0], p[1], p[2]));
        double xc = 0, yc = 0, zc = 0;
        World2Cam(&c, p[0], p[1], p[2], &xc, &yc, &zc);
        // The division below needs a nonzero depth, and a positive one keeps the point in front of
        // the camera.
        ASSERT_GT(zc, 0.0);
        const double rx = xc / zc, ry = yc / zc;

        // Each call returns the two coordinates its plane leaves free, in x, y, z order, so a and
        // b change meaning from call to call.
        double a = 0, b = 0;
        Cam2WorldY(&c, rx, ry, p[1], &a, &b);
        EXPECT_NEAR(a, p[0], 1e-9);
        EXPECT_NEAR(b, p[2], 1e-9);
        Cam2WorldX(&c, rx, ry, p[0], &a, &b);
        EXPECT_NEAR(a, p[1], 1e-9);
        EXPECT_NEAR(b, p[2], 1e-9);
        Cam2WorldZ(&c, rx, ry, p[2], &a, &b);
        EXPECT_NEAR(a, p[0], 1e-9);
        EXPECT_NEAR(b, p[1], 1e-9);

        // The same through pixel coordinates (not rounded).
        const double u = c.fx * rx + c.cx, v = c.fy * ry + c.cy;
        Img2WorldY(&c, u, v, p[1], &a, &b);
        EXPECT_NEAR(a, p[0], 1e-9);
        EXPECT_NEAR(b, p[2], 1e-9);
        Img2WorldX(&c, u, v, p[0], &a, &b);
        EXPECT_NEAR(a, p[1], 1e-9);
        EXPECT_NEAR(b, p[2], 1e-9);
        Img2WorldZ(&c, u, v, p[2], &a, &b);
        EXPECT_NEAR(a, p[0], 1e-9);
        EXPECT_NEAR(b, p[1], 1e-9);
    }
}

TEST(Camera, RayParallelToTheGroundMeetsItAtInfinity)
{
    // The horizon row of a level camera never reaches the ground plane.
    const t_CameraOstrel c = makeCamera(700, 700, 600, 180, 0, 0, 0, 0, 1.65, 0);
    double xw = 0, zw = 0;
    // Row 180 equals cy, so the ray has no downward part and the 1.65 m drop is divided by zero.
    Img2WorldY(&c, 650.0, 180.0, 0.0, &xw, &zw);
    EXPECT_FALSE(std::isfinite(zw));
}
