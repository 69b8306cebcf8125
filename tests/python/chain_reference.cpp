// chain_reference CALIB LEFT RIGHT OUT_DIR[,dataset][,manual]...: the batch's
// chain on one frame of the grey pair (its matcher, the reprojection, the
// pose), once for each OUT_DIR with the dataset preset and a given pose
// (the settings' own) as named after it, written raw for the Python module's
// tests to compare with:
// size.txt ("rows cols"), disparity.f32 (as the matcher gives it),
// points.f32 (x y z of each point), colours.u8 (r g b of each point) and
// pose.txt ("pitch roll yaw height source").
#include <cstdio>
#include <fstream>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "pipeline/BatchRun.h"
#include "stereo/MatcherPreset.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace {

int runChain(const std::string& calibration, const std::string& left, const std::string& right,
             const std::string& out, bool preset, bool manual)
{
    Stereo stereo;
    if (stereo.initSorvelStereo(calibration, "", "", "") != 0) return 1;
    BatchRun::Settings s;
    s.manual = manual;
    if (preset) {
        double focal = 0, baseline = 0;
        const std::string why = rigOfFrame(stereo, calibration, left, &focal, &baseline);
        if (!why.empty()) {
            explain("chain_reference: %s\n", why.c_str());
            return 1;
        }
        applyDatasetPreset(focal, baseline, &s);
    }
    cv::Mat disparity;
    if (!BatchRun::match(stereo, s, left, right, &disparity)) return 1;
    if (stereo.compute3dSorvel("", "", false, s.pitch, s.roll, s.yaw, s.transX, s.transY, s.transZ, s.manual) != 0)
        return 1;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    stereo.getReprojectedCloud(cloud);
    const BatchRun::FramePose pose = BatchRun::framePose(stereo, s);

    std::ofstream(out + "/size.txt") << disparity.rows << " " << disparity.cols << "\n";
    std::ofstream(out + "/disparity.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(disparity.ptr<float>()), disparity.total() * sizeof(float));
    std::ofstream points(out + "/points.f32", std::ios::binary), colours(out + "/colours.u8", std::ios::binary);
    for (const pcl::PointXYZRGB& p : cloud->points) {
        points.write(reinterpret_cast<const char*>(&p.x), 3 * sizeof(float));
        const std::uint8_t rgb[3] = {p.r, p.g, p.b};
        colours.write(reinterpret_cast<const char*>(rgb), 3);
    }
    std::ofstream(out + "/pose.txt") << formatted("%.17g %.17g %.17g %.17g %s\n", pose.pitchDeg, pose.rollDeg,
                                                  pose.yawDeg, pose.heightM, pose.source);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        explain("usage: chain_reference CALIB LEFT RIGHT OUT_DIR[,dataset][,manual]...\n");
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        const std::string run = argv[i];
        const std::string out = run.substr(0, run.find(','));
        const bool preset = run.find(",dataset") != std::string::npos;
        const bool manual = run.find(",manual") != std::string::npos;
        if (runChain(argv[1], argv[2], argv[3], out, preset, manual) != 0) return 1;
    }
    return 0;
}
