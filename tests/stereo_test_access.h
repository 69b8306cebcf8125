// Reaches the private operations and members of Stereo, for the tests and
// the fuzz targets.
#ifndef SORVEL_TESTS_STEREO_TEST_ACCESS_H
#define SORVEL_TESTS_STEREO_TEST_ACCESS_H

#include <string>
#include <vector>

#include "stereo/Stereo.h"

// Hands tests what Stereo keeps to itself by forwarding to an object the caller supplies; it holds
// no state, so consecutive calls communicate through that one Stereo. Access rests on Stereo
// naming this class as a friend, so renaming one means changing the other. The accessors returning
// references let a test plant images, maps or settings before an operation and inspect them
// afterwards, and those references last no longer than the Stereo they came from.
class StereoTestAccess {
public:
    // Calibration readers.
    static int readSorvel(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.readSorvelStereoCalibFiles(file, calib);
    }
    static int readPavin(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.readPavinStereoFile(file, calib);
    }
    static int loadCalib(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.LoadCalibParams(file.c_str(), calib);
    }

    // State.
    static Stereo::t_ImagesStereo& images(Stereo& s) { return s.m_images_stereo; }
    static Stereo::t_Map& maps(Stereo& s) { return s.m_map_matrices; }
    // The copied pointer shares ownership: changing the matcher's settings through it affects
    // Stereo, while assigning another matcher to the copy does not.
    static cv::Ptr<cv::StereoBM> matcher(Stereo& s) { return s.m_bm_state; }
    static int currFrame(const Stereo& s) { return s.m_currFrame; }
    static cv::Mat& vdisp(Stereo& s) { return s.m_images_stereo.vdisp_image; }
    static cv::Mat& videoQ(Stereo& s) { return s.m_map_matrices.mq; }
    static double& unmatched(Stereo& s) { return s.m_unmatchedDisparity; }
    static std::vector<std::string> directories(Stereo& s)
    {
        // Copies in the fixed order left, right, PCD; editing the vector leaves Stereo unchanged.
        return {s.m_sorvelLeft, s.m_sorvelRight, s.m_sorvelPCD};
    }

    // Video-file images.
    static int cleanDisparity(Stereo& s, const cv::Mat& mask)
    {
        // Images, maps and matcher all come from the object itself, so a test fills them through
        // images() and maps() first; the mask is the one outside input.
        return s.exampleOpencv(&s.m_images_stereo, &s.m_map_matrices, s.m_bm_state, mask);
    }
    static void save(Stereo& s, const std::string& dir, int frame)
    {
        s.SaveImagesStereo(dir.c_str(), frame, &s.m_images_stereo);
    }
    static void load(Stereo& s, const std::string& dir, int frame)
    {
        s.LoadImagesStereo(dir.c_str(), frame, &s.m_images_stereo);
    }

    // Geometry.
    static double dist(Stereo& s, pcl::PointXYZRGB p, pcl::ModelCoefficients c)
    {
        return s.distPtPlaneSigned(p, c);
    }
    static void radians(Stereo& s, pcl::ModelCoefficients c, double* x, double* y, double* z)
    {
        s.getPlaneRadiansInclination(c, x, y, z);
    }
    static void degrees(Stereo& s, pcl::ModelCoefficients c, double* x, double* y, double* z)
    {
        s.getPlaneDegreeInclination(c, x, y, z);
    }
    static void toCloud(Stereo& s, float x, float y, float z, float* a, float* b, float* c)
    {
        s.fromCam3D_to_cloud(x, y, z, a, b, c);
    }
    static void toCam(Stereo& s, float x, float y, float z, float* a, float* b, float* c)
    {
        s.fromCloud_to_cam3D(x, y, z, a, b, c);
    }
};

#endif
