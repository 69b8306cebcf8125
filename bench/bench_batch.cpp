// Frames per minute of the batch run over a generated recording of full-size
// frames (1242 x 375), against the same per-frame work written plainly with
// the libraries and done one frame at a time: semi-global matching,
// reprojection, the cloud and range image saved, the cloud read back and
// cropped, the crop saved, its normals and principal curvatures (radius 0.1)
// computed and saved, one log line. Both use the dialog's default settings.
// The ratio is reported as the counter "speedup" of the batch run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/filters/conditional_removal.h>
#include <pcl/io/pcd_io.h>
#include <pcl/search/kdtree.h>

#include "BatchRun.h"
#include "Stereo.h"
#include "bench_support.h"
#include "sample_dataset.h"

namespace fs = std::filesystem;

namespace {

const int kFrames = 6;

struct Dataset {
    std::string root;
    std::string recording;
    std::vector<std::string> lefts;

    Dataset()
    {
        root = (fs::temp_directory_path() / ("sorvel_bench_batch_" + std::to_string(getpid()))).string();
        sample::DatasetOptions options;
        options.root = root;
        options.frames = kFrames;
        options.categories = {{"road", 1}};
        std::string error;
        if (sample::writeDataset(options, &error) != 0) throw std::runtime_error(error);
        recording = root + "/road/" + sample::recordingNames(options)[0].name;
        for (int i = 0; i < kFrames; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%010d.png", i);
            lefts.push_back(recording + "/image_00/data/" + name);
        }
    }
    ~Dataset()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Dataset& dataset()
{
    static Dataset data;
    return data;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The per-frame work as the libraries offer it, one frame after the other.
void plainFrame(const std::string& left, const cv::Mat& q, const BatchRun::Settings& s)
{
    using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
    const std::string right = replaced(left, "image_00", "image_01");
    const std::string dir = left.substr(0, left.find("image_00"));
    const std::string stem = fs::path(left).stem().string();
    const std::string cloudName = dir + "pcdStereo/" + stem + ".pcd";
    const std::string cropName = dir + "pcdStereo/" + stem + "_01.pcd";

    const cv::Mat l = cv::imread(left, cv::IMREAD_GRAYSCALE), r = cv::imread(right, cv::IMREAD_GRAYSCALE);
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(s.minDisp, 16 * s.nDisp, s.sadWind, s.p1, s.p2, s.disp12MaxDiff, s.preFiltCap,
                               s.uniqueness, s.speckleWind, s.speckleRange, cv::StereoSGBM::MODE_SGBM);
    cv::Mat fixedPoint, disparity, xyz;
    sgbm->compute(l, r, fixedPoint);
    fixedPoint.convertTo(disparity, CV_32F, 1.0 / 16.0);
    cv::reprojectImageTo3D(disparity, xyz, q, true);

    Cloud::Ptr cloud(new Cloud);
    cv::Mat range(xyz.size(), CV_32F);
    for (int i = 0; i < xyz.rows; ++i)
        for (int j = 0; j < xyz.cols; ++j) {
            const cv::Vec3f p = xyz.at<cv::Vec3f>(i, j);
            pcl::PointXYZRGB point;
            point.x = p[2];
            point.y = -p[0];
            point.z = -p[1];
            point.r = point.g = point.b = l.at<uchar>(i, j);
            range.at<float>(i, j) = std::sqrt(p.dot(p));
            cloud->push_back(point);
        }
    cv::FileStorage storage(dir + "img25/" + stem + ".yml", cv::FileStorage::WRITE);
    storage << "img25" << range;
    storage.release();
    pcl::io::savePCDFileBinary(cloudName, *cloud);

    Cloud::Ptr frame(new Cloud), crop(new Cloud);
    pcl::io::loadPCDFile(cloudName, *frame);
    pcl::ConditionAnd<pcl::PointXYZRGB>::Ptr box(new pcl::ConditionAnd<pcl::PointXYZRGB>);
    using Compare = pcl::FieldComparison<pcl::PointXYZRGB>;
    box->addComparison(Compare::ConstPtr(new Compare("z", pcl::ComparisonOps::GT, -10)));
    box->addComparison(Compare::ConstPtr(new Compare("z", pcl::ComparisonOps::LT, 10)));
    box->addComparison(Compare::ConstPtr(new Compare("x", pcl::ComparisonOps::GT, 0)));
    box->addComparison(Compare::ConstPtr(new Compare("x", pcl::ComparisonOps::LT, 50)));
    box->addComparison(Compare::ConstPtr(new Compare("y", pcl::ComparisonOps::GT, -50)));
    box->addComparison(Compare::ConstPtr(new Compare("y", pcl::ComparisonOps::LT, 50)));
    pcl::ConditionalRemoval<pcl::PointXYZRGB> removal;
    removal.setCondition(box);
    removal.setInputCloud(frame);
    removal.filter(*crop);
    pcl::io::savePCDFileBinary(cropName, *crop);

    const auto start = std::time(nullptr);
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr normals(new pcl::PointCloud<pcl::PointXYZRGBNormal>);
    pcl::copyPointCloud(*crop, *normals);
    pcl::search::KdTree<pcl::PointXYZRGB>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZRGB>(true));
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal> estimation;
    estimation.setInputCloud(crop);
    estimation.setSearchMethod(tree);
    estimation.setRadiusSearch(0.1);
    estimation.compute(*normals);
    pcl::PointCloud<pcl::PrincipalCurvatures> curvatures;
    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal, pcl::PrincipalCurvatures> pc;
    pc.setInputCloud(crop);
    pc.setInputNormals(normals);
    pc.setRadiusSearch(0.1);
    pc.compute(curvatures);
    const std::string base = cropName.substr(0, cropName.size() - 4);
    pcl::io::savePCDFileBinary(base + "_normals_r10.pcd", *normals);
    pcl::io::savePCDFileBinary(base + "_curvatures_r10.pcd", curvatures);
    if (FILE* log = std::fopen((dir + "../principalCurvatures.log").c_str(), "a")) {
        std::fprintf(log, "%s %d %f %f %d %d\n", cropName.c_str(), static_cast<int>(crop->size()), 0.1, 0.1,
                     static_cast<int>(std::time(nullptr) - start), static_cast<int>(curvatures.size()));
        std::fclose(log);
    }
}

double g_plainSecondsPerFrame = 0;

void BM_PlainPipelineOneFrameAtATime(benchmark::State& state)
{
    Dataset& data = dataset();
    fs::create_directories(data.recording + "/pcdStereo");
    fs::create_directories(data.recording + "/img25");
    // The rig's reprojection matrix Q from the recording's calibration file,
    // rectified as the rig rectifies.
    Stereo stereo;
    {
        QuietStdout quiet;
        stereo.initSorvelStereo(data.recording.substr(0, data.recording.size() - 10) + "calib/calib_cam_to_cam.txt",
                                "", "", "");
    }
    Stereo::t_CalibParams c = stereo.getCalibParams();
    cv::Mat k0(3, 3, CV_64F, c.camera[0].matrix), d0(1, 5, CV_64F, c.camera[0].distortion);
    cv::Mat k1(3, 3, CV_64F, c.camera[1].matrix), d1(1, 5, CV_64F, c.camera[1].distortion);
    cv::Mat rot(3, 3, CV_64F, c.rot_matrix), trans(3, 1, CV_64F, c.trans_vector);
    cv::Mat r0, r1, p0, p1, q;
    cv::stereoRectify(k0, d0, k1, d1, cv::Size(stereo.getFrameWidth(), stereo.getFrameHeight()), rot, trans, r0,
                      r1, p0, p1, q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

    const BatchRun::Settings settings;
    for (auto _ : state) {
        QuietStdout quiet;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& left : data.lefts) plainFrame(left, q, settings);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_plainSecondsPerFrame = seconds / data.lefts.size();
        state.SetIterationTime(seconds);
    }
    state.counters["frames_per_minute"] = 60.0 / g_plainSecondsPerFrame;
}

void BM_BatchRun(benchmark::State& state)
{
    Dataset& data = dataset();
    double secondsPerFrame = 0;
    for (auto _ : state) {
        BatchRun run;
        run.scope = BatchRun::Scope::CurrentSequence;
        run.jobs = static_cast<int>(state.range(0));
        QuietStdout quiet;
        const auto start = std::chrono::steady_clock::now();
        run.run(data.recording);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        secondsPerFrame = seconds / data.lefts.size();
        state.SetIterationTime(seconds);
    }
    state.counters["frames_per_minute"] = 60.0 / secondsPerFrame;
    state.counters["jobs"] = state.range(0) > 0 ? state.range(0) : std::thread::hardware_concurrency();
    if (g_plainSecondsPerFrame > 0) state.counters["speedup"] = g_plainSecondsPerFrame / secondsPerFrame;
}

}  // namespace

BENCHMARK(BM_PlainPipelineOneFrameAtATime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchRun)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
