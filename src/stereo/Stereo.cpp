#include "stereo/Stereo.h"
#include "io/AtomicFile.h"
#include "terrain/operations.h"

#include "util/ReadableFile.h"
#include "io/imagefile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pcl/common/angles.h>

#include "util/ColourBar.h"
#include "io/LaserScan.h"
#include "io/RangeImageFile.h"
#include "util/Say.h"
#include "util/TwoHalves.h"

namespace {

// Box in which the automatic pose looks for the ground (cloud frame, metres).
constexpr double kGroundBoxXMin = 0.0, kGroundBoxXMax = 20.0;
constexpr double kGroundBoxYMin = -4.0, kGroundBoxYMax = 4.0;
constexpr double kGroundBoxZMin = -5.0, kGroundBoxZMax = 5.0;
constexpr double kGroundInlierDistance = 0.03;
constexpr double kDefaultCameraHeight = 1.65;

// Longest token of a calibration file; longer tokens are skipped whole.
constexpr int kMaxTokenLength = 499;

// Reads the next whitespace-separated token into buf (kMaxTokenLength + 1
// bytes). A longer token is consumed and returned empty, which matches no key.
bool readToken(FILE* file, char (&buf)[kMaxTokenLength + 1])
{
    if (std::fscanf(file, "%499s", buf) != 1) return false;
    int c = std::getc(file);
    if (c == EOF || std::isspace(c)) return true;
    while (c != EOF && !std::isspace(c)) c = std::getc(file);
    buf[0] = '\0';
    return true;
}

// Reads up to n numbers in single precision into out; stops at the first
// text that is not a number. Returns how many were read.
int readFloats(FILE* file, double* out, int n)
{
    for (int i = 0; i < n; ++i) {
        float value;
        if (std::fscanf(file, "%f", &value) != 1) return i;
        out[i] = value;
    }
    return n;
}

// Entries of the dataset calibration file, in the order they are read for
// each camera, with the count of numbers each must hold.
const char* const kCalibPrefixes[] = {"S_", "K_", "D_", "R_", "T_"};
const int kCalibNumbers[] = {2, 9, 5, 9, 3};
constexpr int kCalibKeysPerCamera = 5;
constexpr int kCalibCameras = 2;

// Cameras closer than this (metres) give no usable depth.
constexpr double kMinBaseline = 1e-3;
// How far a rotation matrix may stray from orthonormal in single precision.
constexpr double kRotationTolerance = 1e-3;

std::string calibKey(int camera, int keyPos)
{
    char key[16];
    std::snprintf(key, sizeof key, "%s%02d:", kCalibPrefixes[keyPos], camera);
    return key;
}

bool allFinite(const double* values, int n)
{
    return std::all_of(values, values + n, [](double v) { return std::isfinite(v); });
}

// A problem of a calibration file, worded printf-style.
std::string (*const describe)(const char*, ...) __attribute__((format(printf, 1, 2))) = formatted;

// Why a calibration read in full cannot serve as the rig; empty when it can.
std::string rigProblem(const Stereo::t_CalibParams& calib, const double sizes[kCalibCameras][2],
                       int first)
{
    const auto calibKey = [first](int cam, int keyPos) { return ::calibKey(first + cam, keyPos); };
    for (int cam = 0; cam < kCalibCameras; ++cam) {
        const double width = sizes[cam][0], height = sizes[cam][1];
        const double largest = std::numeric_limits<int>::max();
        if (!(width >= 1.0 && height >= 1.0 && width < largest && height < largest))
            return describe("%s frame size %g x %g is not a positive size in pixels",
                            calibKey(cam, 0).c_str(), width, height);
        const Stereo::t_Camera& c = calib.camera[cam];
        if (!allFinite(c.matrix, 9))
            return describe("%s holds a number that is not finite", calibKey(cam, 1).c_str());
        if (!(c.matrix[0] > 0.0 && c.matrix[4] > 0.0))
            return describe("%s focal lengths %g and %g are not positive", calibKey(cam, 1).c_str(),
                            c.matrix[0], c.matrix[4]);
        if (!allFinite(c.distortion, 5))
            return describe("%s holds a number that is not finite", calibKey(cam, 2).c_str());
    }

    const cv::Matx33d r(calib.rot_matrix);
    if (!allFinite(calib.rot_matrix, 9) ||
        cv::norm(r * r.t() - cv::Matx33d::eye(), cv::NORM_INF) > kRotationTolerance ||
        cv::determinant(r) <= 0.0)
        return describe("%s is not a rotation", calibKey(1, 3).c_str());

    const cv::Vec3d t(calib.trans_vector);
    if (!allFinite(calib.trans_vector, 3))
        return describe("%s holds a number that is not finite", calibKey(1, 4).c_str());
    if (cv::norm(t) < kMinBaseline)
        return describe("%s gives no baseline: the cameras are %g m apart", calibKey(1, 4).c_str(),
                        cv::norm(t));
    return std::string();
}

// Reads n doubles of the labelled calibration file, skipping white space first.
bool readDoubles(FILE* file, double* out, int n)
{
    for (int i = 0; i < n; ++i)
        if (std::fscanf(file, " %lf", &out[i]) != 1) return false;
    return true;
}

bool matchLabel(FILE* file, const char* label)
{
    char format[64];
    std::snprintf(format, sizeof format, " %s%%n", label);
    int consumed = -1;
    if (std::fscanf(file, format, &consumed) == EOF) return false;
    return consumed >= 0;
}

// The dataset's rectified entries the rig uses, with the count of numbers
// each holds: the left camera's size, the rotation that rectifies camera 00
// (every rectified camera shares its axes) and both cameras' projections.
// They may stand anywhere in the file.
constexpr int kRectifiedKeyCount = 4;
const int kRectifiedNumbers[kRectifiedKeyCount] = {2, 9, 12, 12};

// The rectified entries of the pair whose left camera is `first`, as they are
// read: which were found, and the first one that did not hold all of its
// numbers.
struct RectifiedEntries {
    explicit RectifiedEntries(int first)
        : keys{formatted("S_rect_%02d:", first), "R_rect_00:", formatted("P_rect_%02d:", first),
               formatted("P_rect_%02d:", first + 1)}
    {
    }
    std::string keys[kRectifiedKeyCount];
    double values[kRectifiedKeyCount][12] = {};
    bool found[kRectifiedKeyCount] = {};
    std::string problem;
};

// When token is a rectified key, reads its numbers into *entries and returns
// true; false for any other token.
bool readRectifiedEntry(FILE* file, const char* token, RectifiedEntries* entries)
{
    for (int k = 0; k < kRectifiedKeyCount; ++k) {
        if (entries->keys[k] != token) continue;
        entries->found[k] = true;
        if (!readDoubles(file, entries->values[k], kRectifiedNumbers[k]) && entries->problem.empty())
            entries->problem = entries->keys[k] + " does not hold its " +
                               std::to_string(kRectifiedNumbers[k]) + " numbers";
        return true;
    }
    return false;
}

// The x of a rectified camera's translation (rectifiedTranslation): zero for
// camera 00, which the rectified frame belongs to.
double rectifiedOffsetX(const double* p)
{
    double t[3];
    rectifiedTranslation(p, t);
    return t[0];
}

// The baseline of a rectified pair: the difference of its two cameras'
// offsets along x (positive when the right camera is to the right).
double rectifiedBaseline(const double* pLeft, const double* pRight)
{
    return rectifiedOffsetX(pLeft) - rectifiedOffsetX(pRight);
}

// Why rectified entries read in full cannot serve as the rectified rig;
// empty when they can.
std::string rectifiedProblem(const Stereo::t_RectifiedRig& rig, const RectifiedEntries& entries)
{
    const double* p0 = rig.pRect00;
    const double* p1 = rig.pRect01;
    const std::string& size = entries.keys[0];
    const std::string& left = entries.keys[2];
    const std::string& right = entries.keys[3];
    if (rig.width < 1 || rig.height < 1) return size + " is not a positive size in pixels";
    if (!allFinite(rig.rRect00, 9) || !allFinite(p0, 12) || !allFinite(p1, 12))
        return "a rectified entry holds a number that is not finite";
    if (!(p0[0] > 0.0 && p0[5] > 0.0)) return left + " focal lengths are not positive";
    // Both rectified cameras share their focal lengths and image rows.
    const double tolerance = 1e-6 * p0[0];
    if (std::abs(p1[0] - p0[0]) > tolerance || std::abs(p1[5] - p0[5]) > tolerance ||
        std::abs(p1[6] - p0[6]) > tolerance)
        return right + " is not the rectified partner of " + left;
    if (rectifiedBaseline(p0, p1) < kMinBaseline) return right + " gives no baseline to the right";
    return std::string();
}

// Whether the rectified cameras are the raw ones already: frames of one size,
// no distortion, parallel cameras and the same intrinsics (an ideal rig).
bool rectifiedIsRaw(const Stereo::t_RectifiedRig& rig, const Stereo::t_CalibParams& calib,
                    int rawWidth, int rawHeight)
{
    if (rig.width != rawWidth || rig.height != rawHeight) return false;
    const double* projections[2] = {rig.pRect00, rig.pRect01};
    for (int cam = 0; cam < 2; ++cam) {
        const Stereo::t_Camera& c = calib.camera[cam];
        const double* p = projections[cam];
        if (std::any_of(c.distortion, c.distortion + 5, [](double d) { return d != 0.0; }))
            return false;
        constexpr double kPixel = 1e-3;
        if (std::abs(c.matrix[0] - p[0]) > kPixel || std::abs(c.matrix[4] - p[5]) > kPixel ||
            std::abs(c.matrix[2] - p[2]) > kPixel || std::abs(c.matrix[5] - p[6]) > kPixel)
            return false;
    }
    const cv::Matx33d r(calib.rot_matrix);
    if (cv::norm(r - cv::Matx33d::eye(), cv::NORM_INF) > 1e-6) return false;
    const double baseline = rectifiedBaseline(rig.pRect00, rig.pRect01);
    return std::abs(calib.trans_vector[0] + baseline) <= 1e-4 * baseline &&
           std::abs(calib.trans_vector[1]) <= 1e-6 && std::abs(calib.trans_vector[2]) <= 1e-6;
}

// The disparity-to-depth matrix of a rectified pair given by its two
// projections, in the form the image library's rectification gives it; its
// points are in the left camera's rectified frame.
cv::Mat rectifiedQ(const double* p0, const double* p1)
{
    const double tx = -rectifiedBaseline(p0, p1);
    cv::Mat q = cv::Mat::zeros(4, 4, CV_64F);
    q.at<double>(0, 0) = 1.0;
    q.at<double>(0, 3) = -p0[2];
    q.at<double>(1, 1) = 1.0;
    q.at<double>(1, 3) = -p0[6];
    q.at<double>(2, 3) = p0[0];
    q.at<double>(3, 2) = -1.0 / tx;
    q.at<double>(3, 3) = (p0[2] - p1[2]) / tx;
    return q;
}

// Grey version of an 8-bit image of one or three channels; empty otherwise.
cv::Mat greyOf(const cv::Mat& img)
{
    if (img.type() == CV_8UC1) return img;
    cv::Mat grey;
    if (img.type() == CV_8UC3) cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

}  // namespace

Stereo::Stereo()
    : m_map_matrices(),
      m_calib_params(),
      m_bm_state(cv::StereoBM::create()),
      m_images_stereo(),
      m_unmatchedDisparity(std::numeric_limits<double>::quiet_NaN()),
      m_leftFile(nullptr),
      m_rightFile(nullptr),
      m_currFrame(0),
      m_frameWidth(0),
      m_frameHeight(0),
      m_numChannels(0),
      m_videoLength(0),
      m_camOstrel()
{
}

// Closes the video files of a pair left open.
Stereo::~Stereo() { closeStereoFile(); }

// ---------------------------------------------------------------- accessors

cv::Mat Stereo::getLeft() { return m_images_stereo.left_image; }
void Stereo::setLeft(cv::Mat img) { m_images_stereo.left_image = img; }
cv::Mat Stereo::getRight() { return m_images_stereo.right_image; }
void Stereo::setRight(cv::Mat img) { m_images_stereo.right_image = img; }
cv::Mat Stereo::getUndistLeft() { return m_images_stereo.undist_left_image; }
void Stereo::setUndistLeft(cv::Mat img) { m_images_stereo.undist_left_image = img; }
cv::Mat Stereo::getUndistRight() { return m_images_stereo.undist_right_image; }
void Stereo::setUndistRight(cv::Mat img) { m_images_stereo.undist_right_image = img; }
cv::Mat Stereo::getDisparity() { return m_images_stereo.disp_image; }
void Stereo::setDisparity(cv::Mat img) { m_images_stereo.disp_image = img; }
cv::Mat Stereo::getImg3D() { return m_images_stereo.recons3D; }
void Stereo::setImg3D(cv::Mat img) { m_images_stereo.recons3D = img; }
int Stereo::getVideoLength() { return m_videoLength; }

int Stereo::getReprojectedCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud)
{
    return m_cloud.getCloud(cloud, 0);
}

// ---------------------------------------------------------------- windows

namespace {

// Shows img in the named window; an empty image has nothing to show.
int showImage(const char* window, const cv::Mat& img)
{
    if (img.empty()) {
        say("Nothing to show in window %s: the image is empty\n", window);
        return -1;
    }
    if (!canShowImageWindows(window)) return -1;
    showImageWindow(window, img);
    return 0;
}

}  // namespace

int Stereo::showMask() { return showImage("mask", m_mask); }
int Stereo::showLeft() { return showImage("left", m_images_stereo.left_image); }
int Stereo::showRight() { return showImage("right", m_images_stereo.right_image); }
int Stereo::showUndistLeft() { return showImage("undist_left", m_images_stereo.undist_left_image); }
int Stereo::showUndistRight() { return showImage("undist_right", m_images_stereo.undist_right_image); }
int Stereo::showDisparity() { return showImage("disparity", m_images_stereo.vdisp_image); }

// ---------------------------------------------------------------- calibration

namespace {

// The rectified rig of the entries read, or none (with the reason on standard
// error when the file holds some of them but not a usable whole).
Stereo::t_RectifiedRig adoptRectifiedEntries(const std::string& fileName,
                                             const RectifiedEntries& entries)
{
    Stereo::t_RectifiedRig rig;
    const bool any = std::any_of(entries.found, entries.found + kRectifiedKeyCount,
                                 [](bool f) { return f; });
    if (!any) return rig;
    std::string problem = entries.problem;
    // R_rect_00 is optional: the frames are rectified already.
    for (int k : {0, 2, 3})
        if (problem.empty() && !entries.found[k]) problem = "it has no " + entries.keys[k] + " entry";
    if (problem.empty()) {
        const double* size = entries.values[0];
        const double largest = std::numeric_limits<int>::max();
        rig.width = size[0] >= 1.0 && size[0] < largest ? static_cast<int>(size[0]) : 0;
        rig.height = size[1] >= 1.0 && size[1] < largest ? static_cast<int>(size[1]) : 0;
        if (entries.found[1])
            std::copy(entries.values[1], entries.values[1] + 9, rig.rRect00);
        else
            cv::Mat(cv::Matx33d::eye()).copyTo(cv::Mat(3, 3, CV_64F, rig.rRect00));
        std::copy(entries.values[2], entries.values[2] + 12, rig.pRect00);
        std::copy(entries.values[3], entries.values[3] + 12, rig.pRect01);
        problem = rectifiedProblem(rig, entries);
    }
    if (!problem.empty()) {
        explain("Calibration file %s: its rectified entries are not used: %s\n", fileName.c_str(),
                problem.c_str());
        return Stereo::t_RectifiedRig();
    }
    rig.present = true;
    return rig;
}

}  // namespace

int Stereo::readSorvelStereoCalibFiles(std::string fileName, t_CalibParams* calib_params)
{
    // Only a regular file is read: a pipe or a device could block or never end.
    ReadableFile opened(fileName);
    if (opened.problem() == ReadableFile::Problem::CannotOpen) {
        say("Calibration File Not Found. %s\n", fileName.c_str());
        explain("Calibration file %s cannot be opened: %s\n", fileName.c_str(), opened.why().c_str());
        return -1;
    }
    std::string problem = opened.why();
    FILE* file = problem.empty() ? opened.releaseToStream("r") : nullptr;
    if (!file && problem.empty()) problem = std::strerror(errno);

    // Read into a copy: nothing of a file that does not give the whole rig is kept.
    t_CalibParams calib = *calib_params;
    double sizes[kCalibCameras][2] = {};
    // Each camera's pose relative to camera 00 (R_0i, T_0i).
    double rotations[kCalibCameras][9] = {}, translations[kCalibCameras][3] = {};
    const int first = m_colourPair ? 2 : 0;
    RectifiedEntries rectified(first);
    int camera = 0;
    int keyPos = 0;
    char token[kMaxTokenLength + 1];
    // The raw entries in their order; the rectified ones wherever they stand.
    while (file && problem.empty() && readToken(file, token)) {
        if (readRectifiedEntry(file, token, &rectified) || camera == kCalibCameras) continue;
        const std::string key = calibKey(first + camera, keyPos);
        if (key != token) continue;

        t_Camera& cam = calib.camera[camera];
        double* const destinations[kCalibKeysPerCamera] = {sizes[camera], cam.matrix, cam.distortion,
                                                           rotations[camera], translations[camera]};
        const int wanted = kCalibNumbers[keyPos];
        const int read = readFloats(file, destinations[keyPos], wanted);
        if (read < wanted)
            problem = describe("%s holds %d of its %d numbers", key.c_str(), read, wanted);
        if (++keyPos == kCalibKeysPerCamera) {
            keyPos = 0;
            ++camera;
        }
    }
    if (file) std::fclose(file);

    if (problem.empty() && camera < kCalibCameras) {
        if (camera == 0 && keyPos == 0)
            problem = "it holds no " + calibKey(first, 0) + " entry, where a calibration starts";
        else
            problem = describe("no %s entry after %s", calibKey(first + camera, keyPos).c_str(),
                               calibKey(first + (keyPos == 0 ? camera - 1 : camera),
                                        keyPos == 0 ? kCalibKeysPerCamera - 1 : keyPos - 1)
                                   .c_str());
    }
    if (problem.empty()) {
        // The right camera relative to the left. Every R_0i, T_0i is relative
        // to camera 00: the grey pair takes R_01, T_01 as they are; the colour
        // pair R = R_03 R_02^T, T = T_03 - R T_02.
        const cv::Matx33d rLeft(rotations[0]), rRight(rotations[1]);
        const cv::Matx33d r = first == 0 ? rRight : cv::Matx33d(rRight * rLeft.t());
        const cv::Vec3d t = first == 0 ? cv::Vec3d(translations[1])
                                       : cv::Vec3d(translations[1]) - r * cv::Vec3d(translations[0]);
        std::copy(r.val, r.val + 9, calib.rot_matrix);
        std::copy(t.val, t.val + 3, calib.trans_vector);
        problem = rigProblem(calib, sizes, first);
    }
    if (!problem.empty()) {
        say("Calibration File Not Loaded. %s\n", fileName.c_str());
        explain("Calibration file %s: %s; nothing of it is used\n", fileName.c_str(), problem.c_str());
        return -1;
    }

    *calib_params = calib;
    // The frame size is camera 01's, as the file lists it last.
    m_frameWidth = static_cast<int>(sizes[1][0]);
    m_frameHeight = static_cast<int>(sizes[1][1]);
    m_readRectRig = adoptRectifiedEntries(fileName, rectified);
    m_readRectRig.rawWidth = static_cast<int>(sizes[0][0]);
    m_readRectRig.rawHeight = static_cast<int>(sizes[0][1]);
    say("Calibration File Loaded.\n");
    return 0;
}

int Stereo::initSorvelStereo(std::string calibFile, std::string leftDir, std::string rightDir,
                             std::string pcdDir)
{
    // Fields the file does not hold (image sizes, pose) keep the values in force.
    t_CalibParams calib = m_calib_params;
    const int savedWidth = m_frameWidth, savedHeight = m_frameHeight;
    if (readSorvelStereoCalibFiles(calibFile, &calib) != 0) return -1;

    cv::Mat k00(3, 3, CV_64F, calib.camera[0].matrix);
    cv::Mat d00(1, 5, CV_64F, calib.camera[0].distortion);
    cv::Mat k01(3, 3, CV_64F, calib.camera[1].matrix);
    cv::Mat d01(1, 5, CV_64F, calib.camera[1].distortion);
    cv::Mat r01(3, 3, CV_64F, calib.rot_matrix);
    cv::Mat t01(3, 1, CV_64F, calib.trans_vector);
    cv::Mat rRect00(3, 3, CV_64F), rRect01(3, 3, CV_64F);
    cv::Mat pRect00(3, 4, CV_64F), pRect01(3, 4, CV_64F);
    cv::Mat q(4, 4, CV_64F);
    bool rectified = false;
    try {
        cv::stereoRectify(k00, d00, k01, d01, cv::Size(m_frameWidth, m_frameHeight), r01, t01,
                          rRect00, rRect01, pRect00, pRect01, q, cv::CALIB_ZERO_DISPARITY, -1,
                          cv::Size(0, 0));
        rectified = cv::checkRange(q);
    } catch (const std::exception&) {
    }
    if (!rectified) {
        // The file passed the reader's checks but the rig cannot be rectified.
        say("Invalid calibration in %s: the previous calibration stays in force\n",
            calibFile.c_str());
        m_frameWidth = savedWidth;
        m_frameHeight = savedHeight;
        return -1;
    }

    m_calib_params = calib;
    m_k00 = cv::Mat(3, 3, CV_64F, m_calib_params.camera[0].matrix);
    m_d00 = cv::Mat(1, 5, CV_64F, m_calib_params.camera[0].distortion);
    m_k01 = cv::Mat(3, 3, CV_64F, m_calib_params.camera[1].matrix);
    m_d01 = cv::Mat(1, 5, CV_64F, m_calib_params.camera[1].distortion);
    m_r01 = cv::Mat(3, 3, CV_64F, m_calib_params.rot_matrix);
    m_t01 = cv::Mat(3, 1, CV_64F, m_calib_params.trans_vector);
    m_rRect00 = rRect00;
    m_rRect01 = rRect01;
    m_pRect00 = pRect00;
    m_pRect01 = pRect01;
    m_q = q;
    m_sorvelLeft = leftDir;
    m_sorvelRight = rightDir;
    m_sorvelPCD = pcdDir;

    // The rig in force until a frame says otherwise: the dataset's rectified
    // camera when the file has one that differs from the raw cameras.
    m_rectifiedSize = cv::Size(m_frameWidth, m_frameHeight);
    m_rectRig = m_readRectRig;
    if (m_rectRig.present &&
        rectifiedIsRaw(m_rectRig, m_calib_params, m_rectRig.rawWidth, m_rectRig.rawHeight))
        m_rectRig.present = false;
    for (auto& maps : m_rawMaps)
        for (cv::Mat& map : maps) map.release();
    m_rawAnnounced = false;
    m_rigFrames = RigFrames::AsCalibrated;
    m_rectQ.release();
    if (m_rectRig.present) {
        m_rectQ = rectifiedQ(m_rectRig.pRect00, m_rectRig.pRect01);
        m_rigFrames = RigFrames::Rectified;
        m_frameWidth = m_rectRig.width;
        m_frameHeight = m_rectRig.height;
    }
    return 0;
}

int Stereo::useFrameSize(int width, int height)
{
    if (!m_rectRig.present) return 0;
    if (width == m_rectRig.width && height == m_rectRig.height) {
        m_rigFrames = RigFrames::Rectified;
        m_frameWidth = width;
        m_frameHeight = height;
        return 0;
    }
    if (width == m_rectRig.rawWidth && height == m_rectRig.rawHeight) {
        m_rigFrames = RigFrames::Raw;
        m_frameWidth = m_rectifiedSize.width;
        m_frameHeight = m_rectifiedSize.height;
        if (!m_rawAnnounced)
            say("Frames of %d x %d are raw: each pair is rectified before matching\n", width,
                height);
        m_rawAnnounced = true;
        return 0;
    }
    explain("Frames of %d x %d are neither the calibration's rectified %d x %d nor its raw "
            "%d x %d: no cloud\n",
            width, height, m_rectRig.width, m_rectRig.height, m_rectRig.rawWidth,
            m_rectRig.rawHeight);
    return -1;
}

const cv::Mat& Stereo::getQ() const
{
    return m_rigFrames == RigFrames::Rectified ? m_rectQ : m_q;
}

Stereo::t_Camera Stereo::getModelCamera() const
{
    if (m_rigFrames == RigFrames::AsCalibrated) return m_calib_params.camera[0];
    t_Camera camera = {};
    const bool rectified = m_rigFrames == RigFrames::Rectified;
    const cv::Mat p = rectified ? cv::Mat(3, 4, CV_64F, const_cast<double*>(m_rectRig.pRect00))
                                : m_pRect00;
    camera.img_size[0] = m_frameWidth;
    camera.img_size[1] = m_frameHeight;
    camera.matrix[0] = p.at<double>(0, 0);
    camera.matrix[2] = p.at<double>(0, 2);
    camera.matrix[4] = p.at<double>(1, 1);
    camera.matrix[5] = p.at<double>(1, 2);
    camera.matrix[8] = 1.0;
    return camera;
}

double Stereo::getBaseline() const
{
    const cv::Mat& q = getQ();
    if (q.rows != 4 || q.cols != 4 || q.at<double>(3, 2) == 0.0) return 0.0;
    return std::abs(1.0 / q.at<double>(3, 2));
}

// Rectifies a raw pair in place with the rectification of the raw entries.
bool Stereo::rectifyRawPair(cv::Mat* left, cv::Mat* right)
{
    const cv::Mat* k[2] = {&m_k00, &m_k01};
    const cv::Mat* d[2] = {&m_d00, &m_d01};
    const cv::Mat* r[2] = {&m_rRect00, &m_rRect01};
    const cv::Mat* p[2] = {&m_pRect00, &m_pRect01};
    cv::Mat* images[2] = {left, right};
    for (int cam = 0; cam < 2; ++cam) {
        cv::Mat* maps = m_rawMaps[cam];
        if (maps[0].empty())
            cv::initUndistortRectifyMap(*k[cam], *d[cam], *r[cam], *p[cam], m_rectifiedSize,
                                        CV_16SC2, maps[0], maps[1]);
        cv::Mat rectified;
        cv::remap(*images[cam], rectified, maps[0], maps[1], cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
        *images[cam] = rectified;
    }
    return true;
}

// Brings a pair read from the recording to the rig that matches its frames:
// false (with a line) when no rig does; a pair that cannot be read, or whose
// images differ in size, is left to the matcher to refuse.
bool Stereo::frameForRig(cv::Mat* left, cv::Mat* right)
{
    if (left->empty() || right->empty()) return true;
    if (useFrameSize(left->cols, left->rows) != 0) return false;
    if (m_rigFrames != RigFrames::Raw || left->size() != right->size()) return true;
    return rectifyRawPair(left, right);
}

int Stereo::readPavinStereoFile(std::string pathFile, t_CalibParams* calib_params)
{
    constexpr size_t kCount = 37;
    FILE* file = std::fopen(pathFile.c_str(), "rb");
    if (!file) {
        say("Error reading stereo calibration file: %s\n", pathFile.c_str());
        return -1;
    }
    double v[kCount] = {};
    const size_t read = std::fread(v, sizeof(double), kCount, file);
    std::fclose(file);
    if (read != kCount) {
        // A short file would leave entries with no value: keep the record.
        say("Error reading stereo calibration file: %s\n", pathFile.c_str());
        return -1;
    }

    for (int k = 0; k < 2; ++k) {
        t_Camera& cam = calib_params->camera[k];
        const double* intr = v + 4 * k;
        std::fill(cam.matrix, cam.matrix + 9, 0.0);
        cam.matrix[0] = intr[0];
        cam.matrix[4] = intr[1];
        cam.matrix[2] = intr[2];
        cam.matrix[5] = intr[3];
        cam.matrix[8] = 1.0;
        std::copy(v + 17 + 4 * k, v + 21 + 4 * k, cam.distortion);
        cam.distortion[4] = 0.0;
        cam.img_size[0] = 640;
        cam.img_size[1] = 480;
    }
    std::copy(v + 8, v + 17, calib_params->fund_matrix);
    std::copy(v + 25, v + 34, calib_params->rot_matrix);
    std::copy(v + 34, v + 37, calib_params->trans_vector);
    say("Stereo Calibration File Read. OK\n");
    return 0;
}

int Stereo::LoadCalibParams(const char* file_name, t_CalibParams* calib_params)
{
    FILE* file = std::fopen(file_name, "r");
    if (!file) {
        say("File hasn't been opened.\n");
        return -1;
    }
    auto fail = [file](const char* message) {
        say("\n%s\n", message);
        std::fclose(file);
        return -1;
    };

    static const char* const kCameraLabels[] = {"LeftCameraParams:", "RightCameraParams:"};
    for (int k = 0; k < 2; ++k) {
        t_Camera& cam = calib_params->camera[k];
        int size[2];
        if (!matchLabel(file, kCameraLabels[k]) || std::fscanf(file, " %d", &size[0]) != 1)
            return fail("ERROR in LoadCalibParams: size of image hasn't been readed");
        cam.img_size[0] = size[0];
        if (std::fscanf(file, " %d", &size[1]) != 1)
            return fail("ERROR in LoadCalibParams: size of image hasn't been readed");
        cam.img_size[1] = size[1];
        if (!readDoubles(file, cam.matrix, 9))
            return fail(
                "ERROR in LoadCoalibParams: the matrix of intrinsic parameters hasn't been readed");
        cam.distortion[4] = 0.0;
        if (!readDoubles(file, cam.distortion, 4))
            return fail("ERROR in LoadCalibParams: distortion parameters haven't been readed");
    }

    if (!matchLabel(file, "StereoParams:") || !readDoubles(file, calib_params->fund_matrix, 9))
        return fail("ERROR in LoadCalibParams: the fundamental matrix hasn't been readed");
    if (!readDoubles(file, calib_params->rot_matrix, 9))
        return fail("ERROR in LoadCalibParams: the rotation matrix hasn't been readed");
    if (!readDoubles(file, calib_params->trans_vector, 3))
        return fail("ERROR in LoadCalibParams: the translation vector hasn't been readed");
    if (!readDoubles(file, &calib_params->yaw, 1))
        return fail("ERROR in LoadCalibParams: the yaw angle hasn't been readed");
    if (!readDoubles(file, &calib_params->pitch, 1))
        return fail("ERROR in LoadCalibParams: the pitch angle hasn't been readed");
    if (!readDoubles(file, &calib_params->roll, 1))
        return fail("ERROR in LoadCalibParams: the roll angle hasn't been readed");
    if (!readDoubles(file, &calib_params->height, 1))
        return fail(
            "ERROR in LoadCalibParams: the height where cameras are situated hasn't been readed");
    std::fclose(file);
    return 0;
}

// ---------------------------------------------------------------- disparity

namespace {

// Fixed-point disparities of the matchers are in 1/16 pixel.
constexpr double kFixedPointScale = 1.0 / 16.0;

// The range of the matched disparities: unmatched pixels, below minDisp,
// are left out.
void printDisparityRange(const cv::Mat& disparity, int minDisp)
{
    const cv::Mat matched = disparity >= minDisp;
    if (cv::countNonZero(matched) == 0) {
        say("Min Value Disp: no pixel matched\n");
        return;
    }
    double minValue = 0.0, maxValue = 0.0;
    cv::minMaxLoc(disparity, &minValue, &maxValue, nullptr, nullptr, matched);
    say("Min Value Disp = %.3lf\n", minValue);
    say("Max Value Disp = %.3lf\n", maxValue);
}

// Reads the pair as frame images (readFrameImage) in grey, or in colour for
// the colour pair, the right one on a second thread while this one reads the
// left.
void readPair(const std::string& imgL, const std::string& imgR, bool colour, cv::Mat* left,
              cv::Mat* right)
{
    const int flags = colour ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE;
    std::future<cv::Mat> readingRight;
    try {
        readingRight =
            std::async(std::launch::async, [&imgR, flags] { return readFrameImage(imgR, flags); });
    } catch (const std::system_error&) {  // no second thread: one after the other
        *left = readFrameImage(imgL, flags);
        *right = readFrameImage(imgR, flags);
        return;
    }
    *left = readFrameImage(imgL, flags);
    *right = readingRight.get();
}

// An image whose memory a new frame may overwrite: `held` itself when no one
// else holds it (so that its memory serves frame after frame), else an empty
// image to be allocated afresh.
cv::Mat unshared(const cv::Mat& held)
{
    return held.u != nullptr && held.u->refcount == 1 ? held : cv::Mat();
}

// Names an input image the matcher did not get, and why, ahead of the
// matcher's refusal; and a pair of images that cannot be matched together.
void explainUnreadableImages(const char* function, const std::string& imgL, const cv::Mat& left,
                             const std::string& imgR, const cv::Mat& right)
{
    if (left.empty())
        explain("%s: cannot read the left image %s: %s\n", function, imgL.c_str(),
                frameImageProblem(imgL).c_str());
    if (right.empty())
        explain("%s: cannot read the right image %s: %s\n", function, imgR.c_str(),
                frameImageProblem(imgR).c_str());
    if (!left.empty() && !right.empty() && left.size() != right.size())
        explain("%s: the left image %s is %d x %d, the right image %s is %d x %d\n", function,
                imgL.c_str(), left.cols, left.rows, imgR.c_str(), right.cols, right.rows);
}

// The line a failed matcher prints, and the image library's reason.
void reportMatchFailure(const char* function, const std::exception& error)
{
    chatter("Exception in function %s\n", function);
    const auto* cvError = dynamic_cast<const cv::Exception*>(&error);
    explain("%s: the image library refused the match: %s\n", function,
            cvError ? cvError->err.c_str() : error.what());
}

// The matchers need a positive number of disparities; the semi-global one
// aborts the process on a negative count instead of raising an exception, and
// both overflow inside on disparities far beyond the image.  A search wider
// than the image, or starting beyond it, can match nothing: it is refused
// with an exception like any other parameter the matchers reject.
void requireSearchWithinImage(int minDisp, int nDisp, int imageWidth)
{
    const std::string problem = Stereo::disparitySearchProblem(minDisp, nDisp, imageWidth);
    if (!problem.empty()) CV_Error(cv::Error::StsOutOfRange, problem);
}

// The semi-global matcher reads its window around every pixel without
// checking that it fits the frame (the block matcher checks): a window wider
// or taller than the frame reads outside the image and can end the program.
void requireBlockWithinImage(int blockSize, int imageWidth, int imageHeight)
{
    if (blockSize > imageWidth || blockSize > imageHeight)
        CV_Error(cv::Error::StsOutOfRange, formatted("the block size %d does not fit frames of %d x %d pixels",
                                                     blockSize, imageWidth, imageHeight));
}

}  // namespace

namespace {

// Both matchers give the pixels they cannot match one below the smallest
// disparity they search.
double unmatchedDisparity(int minDisp) { return static_cast<double>(minDisp) - 1.0; }

}  // namespace

// Keeps the result of a successful match: *imgDisp shares the disparity, the
// object holds independent copies.
void Stereo::storeMatch(const cv::Mat& left, const cv::Mat& right, const cv::Mat& disparity,
                        double unmatched, cv::Mat* imgDisp)
{
    cv::Mat vdisp = unshared(m_images_stereo.vdisp_image);
    cv::Mat undistLeft = unshared(m_images_stereo.undist_left_image);
    cv::Mat undistRight = unshared(m_images_stereo.undist_right_image);
    disparity.copyTo(vdisp);
    left.copyTo(undistLeft);
    right.copyTo(undistRight);
    m_images_stereo.vdisp_image = vdisp;
    m_images_stereo.undist_left_image = undistLeft;
    m_images_stereo.undist_right_image = undistRight;
    m_unmatchedDisparity = unmatched;
    if (imgDisp) *imgDisp = disparity;
}

std::string Stereo::disparitySearchProblem(int minDisp, int nDisp, int imageWidth)
{
    if (nDisp < 1) return "the number of disparities must be positive";
    if (16LL * nDisp > static_cast<long long>(imageWidth) + 16) return "more disparities than the image is wide";
    if (std::llabs(static_cast<long long>(minDisp)) > imageWidth)
        return "the minimum disparity lies beyond the image width";
    return std::string();
}

int Stereo::exampleOpencvBaseSorvel(std::string imgL, std::string imgR, cv::Mat* imgDisp,
                                    int nDisp, int sadWind, int preFiltSize, int preFiltCap,
                                    int minDisp, int textureTh, int uinqRatio, int speckleWind,
                                    int speckleRange, int disp12MaxDiff)
{
    try {
        cv::Mat left, right;
        readPair(imgL, imgR, m_colourPair, &left, &right);
        explainUnreadableImages("exampleOpencvBaseSorvel", imgL, left, imgR, right);
        if (!frameForRig(&left, &right)) return -1;
        // The block matcher takes grey images only.
        const cv::Mat leftGrey = greyOf(left), rightGrey = greyOf(right);
        cv::Mat disparity(left.rows, left.cols, CV_32F);
        chatter("(%d)(%d)\n", left.cols, left.rows);
        requireSearchWithinImage(minDisp, nDisp, left.cols);

        cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(16 * nDisp, sadWind);
        bm->setNumDisparities(16 * nDisp);
        bm->setBlockSize(sadWind);
        bm->setPreFilterSize(preFiltSize);
        bm->setPreFilterCap(preFiltCap);
        bm->setMinDisparity(minDisp);
        bm->setTextureThreshold(textureTh);
        bm->setUniquenessRatio(uinqRatio);
        bm->setSpeckleWindowSize(speckleWind);
        bm->setSpeckleRange(speckleRange);
        bm->setDisp12MaxDiff(disp12MaxDiff);

        cv::Mat fixedPoint;
        bm->compute(leftGrey, rightGrey, fixedPoint);
        fixedPoint.convertTo(disparity, CV_32F, kFixedPointScale, 0);

        printDisparityRange(disparity, minDisp);
        storeMatch(left, right, disparity, unmatchedDisparity(minDisp), imgDisp);
    } catch (const std::exception& error) {
        reportMatchFailure("exampleOpencvBaseSorvel", error);
        return -1;
    }
    return 0;
}

int Stereo::sgbmSorvel(std::string imgL, std::string imgR, cv::Mat* imgDisp, int minDisp,
                       int nDisp, int sadWind, int p1, int p2, int disp12MaxDiff, int preFiltCap,
                       int uinqRatio, int speckleWind, int speckleRange, int mode)
{
    try {
        cv::Mat left, right;
        readPair(imgL, imgR, m_colourPair, &left, &right);
        explainUnreadableImages("sgbmSorvel", imgL, left, imgR, right);
        if (!frameForRig(&left, &right)) return -1;
        // The colour pair is matched on its grey: on the dataset's real frames
        // against their laser scans, matching the colour images found as many
        // outliers at a lower density (0.76 against 0.85), and three times
        // the penalties for three channels more outliers still.
        const cv::Mat leftMatched = greyOf(left), rightMatched = greyOf(right);
        cv::Mat disparity(left.rows, left.cols, CV_32F);
        cv::Mat fixedPoint(left.rows, left.cols, CV_16S);
        chatter("(%d)(%d)\n", left.cols, left.rows);
        requireSearchWithinImage(minDisp, nDisp, left.cols);
        requireBlockWithinImage(sadWind, left.cols, left.rows);

        cv::Ptr<cv::StereoSGBM> sgbm =
            cv::StereoSGBM::create(minDisp, 16 * nDisp, sadWind, p1, p2, disp12MaxDiff, preFiltCap,
                                   uinqRatio, speckleWind, speckleRange, mode);
        sgbm->compute(leftMatched, rightMatched, fixedPoint);
        fixedPoint.convertTo(disparity, CV_32F, kFixedPointScale, 0);

        printDisparityRange(disparity, minDisp);
        storeMatch(left, right, disparity, unmatchedDisparity(minDisp), imgDisp);
    } catch (const std::exception& error) {
        reportMatchFailure("sgbmSorvel", error);
        return -1;
    }
    return 0;
}

int Stereo::exampleOpencvBase(std::string imgL, std::string imgR, cv::Mat* imgDisp, int nDisp,
                              int sadWind)
{
    cv::Mat left = readFrameImage(imgL, cv::IMREAD_GRAYSCALE);
    cv::Mat right = readFrameImage(imgR, cv::IMREAD_GRAYSCALE);
    cv::Mat fixedPoint(left.rows, left.cols, CV_16S);
    cv::Mat disparity8(left.rows, left.cols, CV_8U);
    chatter("(%d)(%d)\n", left.cols, left.rows);
    requireSearchWithinImage(0, nDisp, left.cols);

    cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(16 * nDisp, sadWind);
    bm->compute(left, right, fixedPoint);

    double minValue = 0.0, maxValue = 0.0;
    cv::minMaxLoc(fixedPoint, &minValue, &maxValue);
    chatter("Min disp: %f Max value: %f \n", minValue, maxValue);
    // A constant disparity has no range to stretch: it maps to 0.
    const double scale = maxValue > minValue ? 255.0 / (maxValue - minValue) : 0.0;
    fixedPoint.convertTo(disparity8, CV_8U, scale, 0);
    if (imgDisp) *imgDisp = disparity8;
    return 0;
}

// ---------------------------------------------------------------- reprojection

namespace {

// Per-pixel camera-frame coordinates of a one-channel disparity image through
// the 4x4 matrix Q, into a CV_32FC3 image: (X, Y, Z, W) = Q (u, v, d, 1) and
// the point (X/W, Y/W, Z/W), as cv::reprojectImageTo3D computes it, pixel by
// pixel so that the compiler can vectorise it. A pixel holding `unmatched`
// (the matcher's value for "no match"; NaN when none is known) has no point:
// its three coordinates are NaN. Every other disparity is reprojected as it is.
void reprojectTo3D(const cv::Mat& disparityIn, const cv::Mat& qIn, double unmatched, cv::Mat* out)
{
    CV_Assert(disparityIn.channels() == 1 && qIn.rows == 4 && qIn.cols == 4);
    cv::Mat disparity = disparityIn;
    if (disparity.type() != CV_32F) disparityIn.convertTo(disparity, CV_32F);
    cv::Mat q = qIn;
    if (q.type() != CV_64F || !q.isContinuous()) qIn.convertTo(q, CV_64F);

    const float missing = std::numeric_limits<float>::quiet_NaN();
    const double* m = q.ptr<double>();
    out->create(disparity.size(), CV_32FC3);
    overTwoHalves(disparity.rows, [&](int begin, int end, int) {
        for (int v = begin; v < end; ++v) {
            const float* d = disparity.ptr<float>(v);
            float* xyz = out->ptr<float>(v);
            const double x0 = m[1] * v + m[3], y0 = m[5] * v + m[7];
            const double z0 = m[9] * v + m[11], w0 = m[13] * v + m[15];
            for (int u = 0; u < disparity.cols; ++u) {
                const double du = d[u];
                const double invW = 1.0 / (w0 + m[12] * u + m[14] * du);
                const double x = (x0 + m[0] * u + m[2] * du) * invW;
                const double y = (y0 + m[4] * u + m[6] * du) * invW;
                const double z = (z0 + m[8] * u + m[10] * du) * invW;
                const bool matched = du != unmatched;
                xyz[3 * u] = matched ? static_cast<float>(x) : missing;
                xyz[3 * u + 1] = matched ? static_cast<float>(y) : missing;
                xyz[3 * u + 2] = matched ? static_cast<float>(z) : missing;
            }
        }
    });
}

}  // namespace

int Stereo::compute3dSorvel(std::string pcdName, std::string img25Name, bool save, double pitch,
                            double roll, double yaw, double /*transX*/, double /*transY*/,
                            double transZ, bool manual)
{
    m_cloudBuilt = false;
    m_groundRefused = false;
    const cv::Mat disparity = m_images_stereo.vdisp_image;
    if (disparity.empty()) {
        say("compute3dSorvel: no disparity has been computed; no point cloud created\n");
        return -1;
    }
    if (getQ().rows != 4 || getQ().cols != 4) {
        say("compute3dSorvel: no calibration has been loaded; no point cloud created\n");
        return -1;
    }
    // The colour pair's cloud carries the left image's colours, the grey
    // pair's its grey.
    const cv::Mat& left = m_images_stereo.undist_left_image;
    const bool inColour = m_colourPair && left.type() == CV_8UC3;
    const cv::Mat grey = inColour ? cv::Mat() : greyOf(left);
    if ((inColour ? left : grey).size() != disparity.size()) {
        say("compute3dSorvel: the left image does not match the disparity image; "
            "no point cloud created\n");
        return -1;
    }

    cv::Mat recons3D = unshared(m_images_stereo.recons3D);
    try {
        reprojectTo3D(disparity, getQ(), m_unmatchedDisparity, &recons3D);
    } catch (const std::exception&) {
        say("Exception in function compute3dSorvel\n");
        return -1;
    }
    m_images_stereo.recons3D = recons3D;

    const int rows = recons3D.rows, cols = recons3D.cols;
    // The range image and the cloud reuse the memory of the previous frame.
    cv::Mat& img25 = m_rangeImage;
    img25.create(rows, cols, CV_32F);
    if (!m_frameCloud) m_frameCloud.reset(new pcl::PointCloud<pcl::PointXYZRGB>);
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud = m_frameCloud;
    cloud->points.resize(static_cast<size_t>(rows) * cols);
    cloud->width = static_cast<std::uint32_t>(cloud->points.size());
    cloud->height = 1;
    // Each half of the rows on its own core, with its own finiteness.
    bool finiteHalf[2] = {true, true};
    overTwoHalves(rows, [&](int begin, int end, int part) {
        bool& allFinite = finiteHalf[part];
        for (int i = begin; i < end; ++i) {
            const cv::Vec3f* xyz = recons3D.ptr<cv::Vec3f>(i);
            const uchar* shade = inColour ? nullptr : grey.ptr<uchar>(i);
            const cv::Vec3b* colour = inColour ? left.ptr<cv::Vec3b>(i) : nullptr;
            float* range = img25.ptr<float>(i);
            pcl::PointXYZRGB* point = &cloud->points[static_cast<size_t>(i) * cols];
            for (int j = 0; j < cols; ++j) {
                pcl::PointXYZRGB& p = point[j];
                fromCam3D_to_cloud(xyz[j][0], xyz[j][1], xyz[j][2], &p.x, &p.y, &p.z);
                const float sum =
                    xyz[j][0] * xyz[j][0] + xyz[j][1] * xyz[j][1] + xyz[j][2] * xyz[j][2];
                range[j] = sum == 0.0f ? 0.0f : std::sqrt(sum);
                if (colour) {
                    p.b = colour[j][0];
                    p.g = colour[j][1];
                    p.r = colour[j][2];
                } else {
                    p.r = p.g = p.b = shade[j];
                }
                p.a = 255;
                allFinite = allFinite && std::isfinite(sum);
            }
        }
    });
    cloud->is_dense = finiteHalf[0] && finiteHalf[1];

    say("Stereo Point Cloud Created (%d) points\n", static_cast<int>(cloud->points.size()));
    // The files are final now: they are written while the pose is found.
    const bool handedOver = !save || saveInBackground(pcdName, img25Name);
    m_cloud.setCloud(cloud, 0);
    m_cloudBuilt = true;

    if (manual) {
        m_calib_params.pitch = pcl::deg2rad(pitch);
        m_calib_params.roll = pcl::deg2rad(roll);
        m_calib_params.yaw = pcl::deg2rad(yaw);
        m_calib_params.height = transZ;
    } else {
        findGroundPose();
    }
    rebuildCamera(m_calib_params.pitch, m_calib_params.roll, m_calib_params.yaw,
                  m_calib_params.height);
    return handedOver ? 0 : -1;
}

// The frame's range image and cloud are written on the writer's thread while
// the caller goes on: the buffers they were built in go to the writer as they
// are, and the next frame is built in the ones of the frame before, free once
// its job is done. A name that cannot be written (a missing or read-only
// directory) is reported here, before the hand-over, and not written: false
// then, while the other file is still written.
bool Stereo::saveInBackground(const std::string& pcdName, const std::string& img25Name)
{
    std::string why;
    const bool rangeWritable = canWriteFileAtomically(img25Name, &why);
    if (!rangeWritable) reportWriteFailure(img25Name, why);
    const bool cloudWritable = canWriteFileAtomically(pcdName, &why);
    if (!cloudWritable) reportWriteFailure(pcdName, why);
    if (!rangeWritable && !cloudWritable) return false;

    m_writer.wait();  // the previous frame's failures were reported
    cv::swap(m_rangeImage, m_savedRange);
    m_frameCloud.swap(m_savedCloud);
    const cv::Mat range = m_savedRange;
    const pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud = m_savedCloud;
    std::vector<std::string> names;
    if (rangeWritable) names.push_back(img25Name);
    if (cloudWritable) names.push_back(pcdName);
    m_writer.submit(names, [this, pcdName, img25Name, range, cloud, rangeWritable, cloudWritable] {
        bool written = rangeWritable && cloudWritable;
        std::string why;
        if (rangeWritable && !writeRangeImage(img25Name, range, &why)) {
            reportWriteFailure(img25Name, why);
            written = false;
        }
        if (cloudWritable && m_cloud.writeCloudToFile(pcdName, cloud) == 0)
            say("saved: %s\n", pcdName.c_str());
        else
            written = false;
        return written;
    });
    return rangeWritable && cloudWritable;
}

int Stereo::waitForSaves()
{
    return m_writer.wait() ? 0 : -1;
}

// Crops slot 0 to the ground box, finds the road in it and takes the pose
// from its inclination. Without a plane the pose in force is kept.
bool Stereo::findGroundPose()
{
    m_groundRefused = false;
    m_cloud.conditionalRemoval(kGroundBoxXMin, kGroundBoxXMax, kGroundBoxYMin, kGroundBoxYMax,
                               kGroundBoxZMin, kGroundBoxZMax, 0, pcl::PointIndices(), 1);
    if (m_cloud.getPointCount(1) == 0) {
        say("No points in the ground search box: camera pose kept\n");
        return false;
    }

    // The road under the vehicle, not the widest plane of the box: pavements,
    // parked cars and walls beside the road would tilt that one. The widest
    // plane still tells a wall or a lorry filling the box in front: when it
    // is no ground and holds more points than the road found, there is none.
    pcl::PointIndices inliers, widestInliers;
    pcl::ModelCoefficients plane, widest;
    m_cloud.detectOnePlane(1, pcl::PointIndices(), &widestInliers, kGroundInlierDistance, &widest);
    m_cloud.detectRoadPlane(1, Eigen::Vector3f::Zero(), kDefaultCameraHeight, kMaxGroundTiltDeg, &inliers, &plane);
    orientPlaneUp(&widest);
    const bool widestIsGround = tiltFromVertical(widest, m_calib_params.pitch, m_calib_params.roll) <= kMaxGroundTiltDeg;
    const bool wallInFront =
        widest.values.size() >= 4 && !widestIsGround && widestInliers.indices.size() > inliers.indices.size();
    if (wallInFront || plane.values.size() < 4 || inliers.indices.empty()) {
        plane = widest;
        inliers = widestInliers;
    }
    if (plane.values.size() < 4 || inliers.indices.empty()) {
        say("No ground plane found: camera pose kept\n");
        return false;
    }

    orientPlaneUp(&plane);
    const double tilt = tiltFromVertical(plane, m_calib_params.pitch, m_calib_params.roll);
    if (tilt > kMaxGroundTiltDeg) {
        say("The plane in front is %.1f degrees from the vertical, no ground: camera pose kept\n",
            tilt);
        m_groundRefused = true;
        return false;
    }
    double radX, radY, radZ, degX, degY, degZ;
    getPlaneRadiansInclination(plane, &radX, &radY, &radZ);
    getPlaneDegreeInclination(plane, &degX, &degY, &degZ);
    say("inclinationDeg Init X(%.2f) Y(%.2f) Z(%.2f)\n", degX, degY, degZ);

    m_calib_params.pitch = -radX;
    m_calib_params.roll = -radY;
    m_calib_params.yaw = 0.0;
    m_calib_params.height = kDefaultCameraHeight;
    return true;
}

void Stereo::rebuildCamera(double pitch, double roll, double yaw, double height)
{
    const t_Camera left = getModelCamera();
    InitializeCamera(left.matrix[0], left.matrix[4], left.matrix[2], left.matrix[5],
                     left.distortion[0], left.distortion[1], left.distortion[2],
                     left.distortion[3], pitch, yaw, roll, 0.0, height, 0.0, &m_camOstrel);
    // The levelling turns a cloud by Rz(yaw) Rx(-roll) Ry(pitch) (cloud axes);
    // the model must undo exactly that, or a levelled point lands beside its
    // pixel once pitch and roll are both set. In the camera's axes the inverse
    // is Rx(pitch) Rz(roll) Ry(yaw): the order differs from the model's own
    // Rz Rx Ry, so its rotation is replaced.
    const double sp = std::sin(pitch), cp = std::cos(pitch);
    const double sr = std::sin(roll), cr = std::cos(roll);
    const double sy = std::sin(yaw), cy = std::cos(yaw);
    const cv::Matx33d rx(1, 0, 0, 0, cp, -sp, 0, sp, cp);
    const cv::Matx33d rz(cr, -sr, 0, sr, cr, 0, 0, 0, 1);
    const cv::Matx33d ry(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
    const cv::Matx33d r = rx * rz * ry;
    double* rows[3][3] = {{&m_camOstrel.rxx, &m_camOstrel.rxy, &m_camOstrel.rxz},
                          {&m_camOstrel.ryx, &m_camOstrel.ryy, &m_camOstrel.ryz},
                          {&m_camOstrel.rzx, &m_camOstrel.rzy, &m_camOstrel.rzz}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) *rows[i][j] = r(i, j);
}

int Stereo::initOstrelCam(double pitch, double roll, double yaw, double camHeight)
{
    rebuildCamera(pitch, roll, yaw, camHeight);
    return 0;
}

// ---------------------------------------------------------------- geometry

int Stereo::fromCam3D_to_cloud(float xCam, float yCam, float zCam, float* xCloud, float* yCloud,
                               float* zCloud)
{
    *xCloud = zCam;
    *yCloud = -xCam;
    *zCloud = -yCam;
    return 0;
}

int Stereo::fromCloud_to_cam3D(float xCloud, float yCloud, float zCloud, float* xCam, float* yCam,
                               float* zCam)
{
    *xCam = -yCloud;
    *yCam = -zCloud;
    *zCam = xCloud;
    return 0;
}

int Stereo::fromCam2D_to_cloud(cv::Mat img3d, int u, int v, float* xCloud, float* yCloud,
                               float* zCloud)
{
    const cv::Vec3f p = img3d.at<cv::Vec3f>(v, u);
    return fromCam3D_to_cloud(p[0], p[1], p[2], xCloud, yCloud, zCloud);
}

double Stereo::distPtPlaneSigned(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff)
{
    const float a = coeff.values.at(0), b = coeff.values.at(1);
    const float c = coeff.values.at(2), d = coeff.values.at(3);
    const float norm = std::sqrt(a * a + b * b + c * c);
    const float numerator = a * pt.x + b * pt.y + c * pt.z + d;
    return static_cast<double>(numerator) / norm;
}

void Stereo::getPlaneRadiansInclination(pcl::ModelCoefficients plane, double* x, double* y,
                                        double* z)
{
    *x = std::atan(plane.values.at(0));
    *y = std::atan(plane.values.at(1));
    *z = std::atan(plane.values.at(2));
}

void Stereo::getPlaneDegreeInclination(pcl::ModelCoefficients plane, double* x, double* y,
                                       double* z)
{
    *x = pcl::rad2deg(std::atan(plane.values.at(0)));
    *y = pcl::rad2deg(std::atan(plane.values.at(1)));
    *z = pcl::rad2deg(std::atan(plane.values.at(2)));
}

namespace {

// Fills the colour and pixel of *pt from the left image at (u, v): bytes
// c*u .. c*u+2 of a c-channel image are blue, green, red; a grey image gives
// its value to all three.
void takeColour(const cv::Mat& left, int u, int v, Stereo::t_Point* pt)
{
    const uchar* row = left.ptr<uchar>(v);
    const int channels = left.channels();
    if (channels >= 3) {
        pt->b = row[channels * u];
        pt->g = row[channels * u + 1];
        pt->r = row[channels * u + 2];
    } else {
        pt->r = pt->g = pt->b = row[channels * u];
    }
    pt->u = u;
    pt->v = v;
}

bool inside(const cv::Mat& img, int u, int v)
{
    return u >= 0 && v >= 0 && u < img.cols && v < img.rows;
}

}  // namespace

int Stereo::getPoint_3dImage(int u, int v, t_Point* pt)
{
    const cv::Mat& disparity = m_images_stereo.vdisp_image;
    const cv::Mat& left = m_images_stereo.undist_left_image;
    const cv::Mat& recons = m_images_stereo.recons3D;
    if (disparity.type() != CV_8UC1 || left.depth() != CV_8U || recons.type() != CV_32FC3 ||
        !inside(disparity, u, v) || !inside(left, u, v) || !inside(recons, u, v))
        return -1;
    if (disparity.at<uchar>(v, u) == 0) return -1;

    const cv::Vec3f p = recons.at<cv::Vec3f>(v, u);
    takeColour(left, u, v, pt);
    pt->x = -p[2] / 1000.0;
    pt->y = p[0] / 1000.0;
    pt->z = p[1] / 1000.0;
    return 0;
}

int Stereo::get3dPoint(int u, int v, t_Point* pt)
{
    const cv::Mat& disparity = m_images_stereo.vdisp_image;
    const cv::Mat& left = m_images_stereo.undist_left_image;
    const cv::Mat& q = m_map_matrices.mq;
    if (disparity.type() != CV_8UC1 || left.depth() != CV_8U || q.type() != CV_64FC1 ||
        q.rows != 4 || q.cols != 4 || !inside(disparity, u, v) || !inside(left, u, v))
        return -1;
    const int d = disparity.at<uchar>(v, u);
    if (d == 0) return -1;

    const double w = q.at<double>(3, 2) * d + q.at<double>(3, 3);
    const double X = (u + q.at<double>(0, 3)) / w;
    const double Y = (v + q.at<double>(1, 3)) / w;
    const double Z = q.at<double>(2, 3) / w;
    takeColour(left, u, v, pt);
    pt->x = -Z / 1000.0;
    pt->y = X / 1000.0;
    pt->z = Y / 1000.0;
    return 0;
}

cv::Mat Stereo::curvatureView(const cv::Mat& picture, float threshold, int r, int g, int b)
{
    // The quantity compared is the z component of the direction of largest
    // curvature, a unit vector's component: 0 to 1, without a unit.
    const double high = std::max(1.0, static_cast<double>(threshold));
    const cv::Vec3b unpainted(90, 90, 90);
    const cv::Vec3b painted(cv::saturate_cast<uchar>(b), cv::saturate_cast<uchar>(g), cv::saturate_cast<uchar>(r));
    return withColourBar(picture, thresholdScale(threshold, 0.0, high, unpainted, painted), 0.0, high,
                         "|z| of curvature direction");
}

void Stereo::showCurvImg(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv,
                         pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz, cv::Mat img, float threshold,
                         int r, int g, int b)
{
    showCurvPicture(paintCurvImg(curv, xyz, img, threshold, r, g, b));
}

void Stereo::showCurvPicture(const cv::Mat& picture)
{
    if (!picture.empty() && canShowImageWindows("CurvImage")) showImageWindow("CurvImage", picture);
}

cv::Mat Stereo::paintCurvImg(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv,
                             pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz, cv::Mat img, float threshold,
                             int r, int g, int b)
{
    if (!curv || !xyz) {
        say("showCurvImg: no curvature or point cloud given\n");
        return cv::Mat();
    }
    // An empty image has the grey type too: it is no picture to paint on.
    cv::Mat colour;
    if (!img.empty() && img.type() == CV_8UC1)
        cv::cvtColor(img, colour, cv::COLOR_GRAY2BGR);
    else if (!img.empty() && img.type() == CV_8UC3)
        colour = img.clone();
    chatter("----CurvatureImg----\nCurvatures = %d\nXYZ = %d\n", static_cast<int>(curv->size()),
            static_cast<int>(xyz->size()));
    if (xyz->size() < curv->size())
        say("showCurvImg: fewer points than curvatures; the extra curvatures are ignored\n");

    const size_t count = std::min(curv->size(), xyz->size());
    for (size_t i = 0; i < count; ++i) {
        // A point without a curvature (NaN) never passes.
        if (!(std::fabs((*curv)[i].principal_curvature_z) >= threshold)) continue;
        pcl::PointXYZRGB& p = (*xyz)[i];
        float xc, yc, zc;
        fromCloud_to_cam3D(p.x, p.y, p.z, &xc, &yc, &zc);
        int u = 0, v = 0;
        World2Img(&m_camOstrel, xc, yc, zc, &u, &v);
        p.r = static_cast<std::uint8_t>(r);
        p.g = static_cast<std::uint8_t>(g);
        p.b = static_cast<std::uint8_t>(b);
        if (!colour.empty())
            cv::circle(colour, cv::Point(u, v), 1, cv::Scalar(b, g, r), cv::FILLED, cv::LINE_8);
    }
    if (img.empty()) {
        say("showCurvImg: no frame to paint the curvatures on; the cloud alone is painted\n");
        return cv::Mat();
    }
    if (colour.empty()) {
        say("showCurvImg: the image is not an 8-bit grey image; nothing shown\n");
        return cv::Mat();
    }
    return curvatureView(colour, threshold, r, g, b);
}
