#ifndef SORVEL_CAMERA_H
#define SORVEL_CAMERA_H

// Ideal pinhole model of the left camera with a pose.
//
// Frames: the camera frame is x right, y down, z along the optical axis; the
// world frame is related to it by camera = R * (world - t), where t is the
// camera centre in world coordinates. Image positions are integer pixels.
// The distortion coefficients are stored but no conversion applies them.
//
// Divisions by zero (a point with zc = 0, a ray parallel to the requested
// plane) are not guarded: the results are infinite or not-a-number.

struct t_CameraOstrel
{
    double fx, fy;                 // focal lengths in pixels
    double cx, cy;                 // principal point in pixels
    double k0, k1, k2, k3;         // distortion coefficients (stored only)
    double ax, ay, az;             // rotation angles in radians, as given
    double rxx, rxy, rxz;          // first row of R
    double ryx, ryy, ryz;          // second row of R
    double rzx, rzy, rzz;          // third row of R
    double tx, ty, tz;             // camera centre in world coordinates
};

// Fills the record. R = Rz(_az) * Rx(_ax) * Ry(_ay); the translation is
// stored as (_tx, -_ty, _tz), so a camera height h is passed as _ty = h.
void InitializeCamera(double _fx, double _fy, double _cx, double _cy,
                      double _k0, double _k1, double _k2, double _k3,
                      double _ax, double _ay, double _az,
                      double _tx, double _ty, double _tz,
                      t_CameraOstrel* camera);

void World2Cam(const t_CameraOstrel* camera, double xw, double yw, double zw,
               double* xc, double* yc, double* zc);

// Nearest pixel, halves rounded up: floor(f * c / zc + centre + 0.5).
// A point with zc = 0 gives INT_MAX or INT_MIN (INT_MIN for 0 / 0).
void Cam2Img(const t_CameraOstrel* camera, double xc, double yc, double zc,
             int* xi, int* yi);

void World2Img(const t_CameraOstrel* camera, double xw, double yw, double zw,
               int* xi, int* yi);

// Point of the viewing ray through the pixel on the plane zc = 1.
void Img2Cam(const t_CameraOstrel* camera, double xi, double yi,
             double* xc, double* yc);

// Back-projection of the ray through (xc, yc, 1) onto the plane of the given
// world coordinate.
void Cam2WorldX(const t_CameraOstrel* camera, double xc, double yc, double xw,
                double* yw, double* zw);
void Cam2WorldY(const t_CameraOstrel* camera, double xc, double yc, double yw,
                double* xw, double* zw);
void Cam2WorldZ(const t_CameraOstrel* camera, double xc, double yc, double zw,
                double* xw, double* yw);

// Img2Cam followed by the matching Cam2World function.
void Img2WorldX(const t_CameraOstrel* camera, double xi, double yi, double xw,
                double* yw, double* zw);
void Img2WorldY(const t_CameraOstrel* camera, double xi, double yi, double yw,
                double* xw, double* zw);
void Img2WorldZ(const t_CameraOstrel* camera, double xi, double yi, double zw,
                double* xw, double* yw);

#endif
