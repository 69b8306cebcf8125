// A frame measured as the accuracy run measures it, against a fuzzed laser
// scan and a fuzzed laser calibration: the bytes are a two-byte (little-
// endian) length, that many bytes of "calib_velo_to_cam.txt", and the scan
// file. The frame itself is fixed: a textured wall 5 m ahead of a small rig,
// matched and reprojected once.
#include "pipeline/AccuracyRun.h"
#include "stereo/Stereo.h"
#include "fuzz_input.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Prepares one stereo frame on disk at start-up, matches and reprojects it once, and then measures
// that same frame again for every input of two bytes or more. makeFrame writes the images and
// camera calibration under a temporary directory and leaves the computed state in the Stereo
// member, so a run has just the laser calibration and the scan to rewrite before measureFrame.
// g_frame joins the two entry points and the exit handler, and must be set before the first input
// arrives.
constexpr int kWidth = 384, kHeight = 288, kShift = 8;  // f B / shift = 80 * 0.5 / 8 = 5 m
constexpr double kFocal = 80.0, kBaseline = 0.5;

struct Frame {
    fs::path root, recording, left, scan, veloToCam;
    Stereo stereo;
};
Frame* g_frame = nullptr;

std::string numbers(std::initializer_list<double> values)
{
    std::string line;
    for (double v : values) line += (line.empty() ? "" : " ") + std::to_string(v);
    return line;
}

bool makeFrame(Frame* frame)
{
    // mkdtemp replaces the X's in this array with a unique name, so it has to be a writable array;
    // processes running side by side then never share files.
    char pattern[] = "/tmp/fuzz_frame_accuracy.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    frame->root = pattern;
    frame->recording = frame->root / "road" / "2024_05_17_drive_0001";
    const fs::path calib = frame->root / "road" / "2024_05_17_calib";
    for (const char* camera : {"image_00", "image_01"}) fs::create_directories(frame->recording / camera / "data");
    fs::create_directories(frame->recording / "velodyne_points" / "data");
    fs::create_directories(calib);
    frame->left = frame->recording / "image_00" / "data" / "0000000000.png";
    frame->scan = frame->recording / "velodyne_points" / "data" / "0000000000.bin";
    frame->veloToCam = calib / "calib_velo_to_cam.txt";

    cv::Mat texture(kHeight, kWidth + kShift, CV_8U);
    cv::randu(texture, 0, 255);
    cv::imwrite(frame->left.string(), texture(cv::Rect(kShift, 0, kWidth, kHeight)));
    const std::string right = (frame->recording / "image_01" / "data" / "0000000000.png").string();
    cv::imwrite(right, texture(cv::Rect(0, 0, kWidth, kHeight)));
    std::ofstream text(calib / "calib_cam_to_cam.txt");
    for (int camera = 0; camera < 2; ++camera) {
        const std::string n = camera == 0 ? "00" : "01";
        // The second camera's offset is -0.5, so the fourth entry of its projection matrix is 80 *
        // -0.5 = -40; the first camera's is 0.
        const double tx = camera == 0 ? 0.0 : -kBaseline;
        text << "S_" << n << ": " << numbers({kWidth, kHeight}) << "\n"
             << "K_" << n << ": " << numbers({kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1}) << "\n"
             << "D_" << n << ": " << numbers({0, 0, 0, 0, 0}) << "\n"
             << "R_" << n << ": " << numbers({1, 0, 0, 0, 1, 0, 0, 0, 1}) << "\n"
             << "T_" << n << ": " << numbers({tx, 0, 0}) << "\n"
             << "S_rect_" << n << ": " << numbers({kWidth, kHeight}) << "\n"
             << "R_rect_" << n << ": " << numbers({1, 0, 0, 0, 1, 0, 0, 0, 1}) << "\n"
             << "P_rect_" << n << ": "
             << numbers({kFocal, 0, kWidth / 2.0, kFocal * tx, 0, kFocal, kHeight / 2.0, 0, 0, 0, 1, 0}) << "\n";
    }
    // Closing flushes the text, so that initSorvelStereo below reads a complete file.
    text.close();
    cv::Mat disparity;
    // The order matters: the rig comes first, then the disparity, then the cloud from it. && stops
    // at the first step that does not return 0.
    return frame->stereo.initSorvelStereo((calib / "calib_cam_to_cam.txt").string(), "", "", "") == 0 &&
           frame->stereo.sgbmSorvel(frame->left.string(), right, &disparity, 0, 2, 5, 200, 800, 1, 63, 10, 0, 0) ==
               0 &&
           frame->stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true) == 0;
}

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    // Truncating keeps the tail of a longer earlier input out of a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardOutput();
    static Frame frame;
    if (!makeFrame(&frame)) std::abort();  // the fixed frame must be there, or nothing is fuzzed
    g_frame = &frame;
    // Registered after the static frame is constructed, so at exit it runs before that frame's
    // destructor and root is still valid.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_frame->root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    // The length is capped at what follows it: with 10 bytes, a length of 3 gives 3 calibration
    // and 5 scan bytes, while 65535 gives 8 and an empty scan.
    const std::size_t calibBytes = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
    writeFile(g_frame->veloToCam, data + 2, calibBytes);
    writeFile(g_frame->scan, data + 2 + calibBytes, size - 2 - calibBytes);
    FrameAccuracy figures;
    measureFrame(g_frame->stereo, true, g_frame->recording.string(), g_frame->left.string(), &figures);
    return 0;
}
