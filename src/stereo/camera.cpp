/*
 * Converts points between world, camera and pixel coordinates for a pinhole camera with a pose.
 * InitializeCamera must fill the record first; the other functions only read it. Going forward,
 * World2Img chains World2Cam and Cam2Img and ends in whole pixels. Going back, a pixel fixes only
 * a ray, so Img2Cam finds its direction and a Cam2World function cuts that ray with a plane of
 * known x, y or z.
 */
#include "stereo/camera.h"

#include <climits>
#include <cmath>

namespace {

// floor(value + 0.5) as an int. A pixel beyond the int range (a point in the
// camera plane, zc = 0) is clamped to the nearest end; not-a-number gives
// INT_MIN. The plain conversion would be undefined for both.
int nearestPixel(double value)
{
    // Halves go up for either sign: 2.5 gives 3 and -2.5 gives -2.
    const double rounded = std::floor(value + 0.5);
    // Must come before the range tests: comparisons with not-a-number are false, so it would
    // otherwise reach the cast.
    if (std::isnan(rounded))
        return INT_MIN;
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(rounded);
}

}  // namespace

void InitializeCamera(double _fx, double _fy, double _cx, double _cy,
                      double _k0, double _k1, double _k2, double _k3,
                      double _ax, double _ay, double _az,
                      double _tx, double _ty, double _tz,
                      t_CameraOstrel* camera)
{
    // Here cx and cy are cosines of the angles, not the principal point, which is camera->cx and
    // camera->cy.
    const double sx = std::sin(_ax), cx = std::cos(_ax);
    const double sy = std::sin(_ay), cy = std::cos(_ay);
    const double sz = std::sin(_az), cz = std::cos(_az);

    // R = Rz(az) * Rx(ax) * Ry(ay)
    camera->rxx = cy * cz - sx * sy * sz;
    camera->rxy = -cx * sz;
    camera->rxz = sy * cz + sx * cy * sz;
    camera->ryx = cy * sz + sx * sy * cz;
    camera->ryy = cx * cz;
    camera->ryz = sy * sz - sx * cy * cz;
    camera->rzx = -cx * sy;
    camera->rzy = sx;
    camera->rzz = cx * cy;

    camera->fx = _fx;
    camera->fy = _fy;
    camera->cx = _cx;
    camera->cy = _cy;
    camera->k0 = _k0;
    camera->k1 = _k1;
    camera->k2 = _k2;
    camera->k3 = _k3;
    camera->ax = _ax;
    camera->ay = _ay;
    camera->az = _az;

    // The camera y axis points down: a height above the ground plane is a
    // negative world y.
    camera->tx = _tx;
    // A height of 1.5 is stored as -1.5. Code that reads ty gets the world coordinate, not the
    // height that was passed in.
    camera->ty = -_ty;
    camera->tz = _tz;
}

void World2Cam(const t_CameraOstrel* camera, double xw, double yw, double zw,
               double* xc, double* yc, double* zc)
{
    // The camera centre is subtracted before rotating, so the centre itself maps to (0, 0, 0).
    const double dx = xw - camera->tx;
    const double dy = yw - camera->ty;
    const double dz = zw - camera->tz;
    *xc = camera->rxx * dx + camera->rxy * dy + camera->rxz * dz;
    *yc = camera->ryx * dx + camera->ryy * dy + camera->ryz * dz;
    *zc = camera->rzx * dx + camera->rzy * dy + camera->rzz * dz;
}

// With fx = 500 and cx = 320, a point at xc = 1, zc = 2 lands on pixel 250 + 320 = 570.
void Cam2Img(const t_CameraOstrel* camera, double xc, double yc, double zc,
             int* xi, int* yi)
{
    *xi = nearestPixel(camera->fx * xc / zc + camera->cx);
    *yi = nearestPixel(camera->fy * yc / zc + camera->cy);
}

void World2Img(const t_CameraOstrel* camera, double xw, double yw, double zw,
               int* xi, int* yi)
{
    double xc, yc, zc;
    World2Cam(camera, xw, yw, zw, &xc, &yc, &zc);
    Cam2Img(camera, xc, yc, zc, xi, yi);
}

// Undoes the projection up to depth: pixel 570 with fx = 500 and cx = 320 gives 0.5, which is xc /
// zc. No rounding is applied, so positions between pixels are accepted.
void Img2Cam(const t_CameraOstrel* camera, double xi, double yi,
             double* xc, double* yc)
{
    *xc = (xi - camera->cx) / camera->fx;
    *yc = (yi - camera->cy) / camera->fy;
}

// The ray through (xc, yc, 1) in world coordinates is R^T * (xc, yc, 1) * s + t;
// each function solves the scale s from the row of the given coordinate.

void Cam2WorldX(const t_CameraOstrel* camera, double xc, double yc, double xw,
                double* yw, double* zw)
{
    // The inverse of a rotation is its transpose, so the world x of the ray uses the first column
    // of R: rxx, ryx, rzx.
    const double s = (xw - camera->tx) / (camera->rxx * xc + camera->ryx * yc + camera->rzx);
    *yw = (camera->rxy * xc + camera->ryy * yc + camera->rzy) * s + camera->ty;
    *zw = (camera->rxz * xc + camera->ryz * yc + camera->rzz) * s + camera->tz;
}

void Cam2WorldY(const t_CameraOstrel* camera, double xc, double yc, double yw,
                double* xw, double* zw)
{
    // With all angles 0, ty = -1.5 and the ground at yw = 0, a ray with yc = 0.5 gives s = 1.5 /
    // 0.5 = 3, so the point lies 3 units ahead. A negative s means the plane is met behind the
    // camera.
    const double s = (yw - camera->ty) / (camera->rxy * xc + camera->ryy * yc + camera->rzy);
    *xw = (camera->rxx * xc + camera->ryx * yc + camera->rzx) * s + camera->tx;
    *zw = (camera->rxz * xc + camera->ryz * yc + camera->rzz) * s + camera->tz;
}

void Cam2WorldZ(const t_CameraOstrel* camera, double xc, double yc, double zw,
                double* xw, double* yw)
{
    // As the ray has zc = 1, s is also the depth of the found point in the camera frame.
    const double s = (zw - camera->tz) / (camera->rxz * xc + camera->ryz * yc + camera->rzz);
    *xw = (camera->rxx * xc + camera->ryx * yc + camera->rzx) * s + camera->tx;
    *yw = (camera->rxy * xc + camera->ryy * yc + camera->rzy) * s + camera->ty;
}

void Img2WorldX(const t_CameraOstrel* camera, double xi, double yi, double xw,
                double* yw, double* zw)
{
    double xc, yc;
    Img2Cam(camera, xi, yi, &xc, &yc);
    Cam2WorldX(camera, xc, yc, xw, yw, zw);
}

void Img2WorldY(const t_CameraOstrel* camera, double xi, double yi, double yw,
                double* xw, double* zw)
{
    double xc, yc;
    Img2Cam(camera, xi, yi, &xc, &yc);
    Cam2WorldY(camera, xc, yc, yw, xw, zw);
}

// Suits a plane at a known world z; the x and y variants differ only in which coordinate is given.
void Img2WorldZ(const t_CameraOstrel* camera, double xi, double yi, double zw,
                double* xw, double* yw)
{
    double xc, yc;
    Img2Cam(camera, xi, yi, &xc, &yc);
    Cam2WorldZ(camera, xc, yc, zw, xw, yw);
}
