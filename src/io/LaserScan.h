// The laser scans a recording carries beside its camera frames, and where
// their points fall in the rectified left frame.
//
// A scan is "velodyne_points/data/NNNNNNNNNN.bin": records of four
// little-endian float32 (x, y, z in metres in the laser's frame: x forward,
// y left, z up; then the reflectance, 0 to 1). The day's
// "calib_velo_to_cam.txt" holds "R:" (9 numbers, row-major) and "T:" (3
// numbers, metres) taking a laser point into camera 00's unrectified frame;
// "R_rect_00:" and "P_rect_00:" of "calib_cam_to_cam.txt" take it on into the
// rectified left camera and its pixels.
#ifndef SORVEL_LASERSCAN_H
#define SORVEL_LASERSCAN_H

#include <string>
#include <vector>

struct LaserPoint {
    float x, y, z, reflectance;
};

// How far a laser return may lie (the dataset's laser sees about 120 m) and
// how far from the camera a rig may carry its laser: anything beyond is a
// broken file, not a measurement.
constexpr double kLaserReachM = 500.0;
constexpr double kLaserOffsetM = 10.0;

// The points of a scan file; an empty string, or why the file cannot serve
// (missing, not a regular file, a size that is no whole number of records,
// a coordinate that is not finite, a point beyond kLaserReachM), with
// *points then empty.
std::string readLaserScan(const std::string& path, std::vector<LaserPoint>* points);

// Writes a scan file in the same format, whole or not at all (true), or
// false with the reason in *problem.
bool writeLaserScan(const std::string& path, const std::vector<LaserPoint>& points, std::string* problem);

// The numbers following "key:" at the start of a line of a calibration file
// (the dataset's text layout). An empty string, or why they cannot be read
// (no such file, no such line, fewer numbers than `count`, a number that is
// not finite).
std::string readCalibrationNumbers(const std::string& path, const std::string& key, int count,
                                   std::vector<double>* numbers);

// The translation t of a dataset rectified camera whose projection (12
// numbers, row-major) is P = K [I | t]: t = K^-1 times P's last column, zero
// for camera 00. The camera sits at -t in camera 00's rectified frame.
inline void rectifiedTranslation(const double p[12], double t[3])
{
    t[2] = p[11];
    t[1] = (p[7] - p[6] * t[2]) / p[5];
    t[0] = (p[3] - p[1] * t[1] - p[2] * t[2]) / p[0];
}

// A point of a camera's frame (x right, y down, z ahead) in that camera's
// cloud frame (x ahead, y left, z up).
inline void cameraToCloud(const double camera[3], double cloud[3])
{
    cloud[0] = camera[2];
    cloud[1] = -camera[0];
    cloud[2] = -camera[1];
}

// Laser frame to the rectified left camera and its pixels.
class LaserProjection {
public:
    // Reads "R:" and "T:" of veloToCamFile and "P_rect_00:" (and
    // "R_rect_00:", the identity when absent) of camToCamFile. With colour,
    // the camera is the left colour camera: "P_rect_02:", whose translation
    // (the camera beside camera 00) moves the points into its own rectified
    // frame. An empty string, or a line's worth naming the file and the reason
    // (a rotation that is not one, a translation beyond kLaserOffsetM, focal
    // lengths not positive).
    std::string load(const std::string& veloToCamFile, const std::string& camToCamFile, bool colour = false);

    // The point in the rectified left camera (x right, y down, z ahead, metres).
    void toCamera(const LaserPoint& point, double camera[3]) const;
    // The same point in the camera's cloud frame (x ahead, y left, z up).
    void toCloud(const LaserPoint& point, double cloud[3]) const;
    // The pixel (column u, row v) and the depth (z ahead, metres) of a point;
    // false when it lies behind the camera or closer than minDepth.
    bool project(const LaserPoint& point, double* u, double* v, double* depth, double minDepth = 0.1) const;

    // Composed laser-to-rectified-camera rotation and translation, row-major.
    const double* rotation() const { return m_rotation; }
    const double* translation() const { return m_translation; }

private:
    double m_rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double m_translation[3] = {};
    double m_projection[12] = {};  // P_rect_00, or K of P_rect_02 (last column zero)
};

#endif  // SORVEL_LASERSCAN_H
