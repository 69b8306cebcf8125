// make_grey_tree SOURCE ROOT [--category NAME]: lays out frames of the
// dataset's colour pair, as the dataset is downloaded (SOURCE/DAY/DAY_calib
// files and SOURCE/DAY/DAY_drive_NNNN_sync/image_02, image_03,
// velodyne_points), as the program's grey tree:
//
//   ROOT/NAME/DAY_drive_NNNN/image_00/data/N.png   grey of image_02
//   ROOT/NAME/DAY_drive_NNNN/image_01/data/N.png   grey of image_03
//   ROOT/NAME/DAY_drive_NNNN/velodyne_points       a link to the scans
//   ROOT/NAME/DAY_calib/calib_cam_to_cam.txt       rectified 00/01 entries
//                                                  made the colour cameras'
//   ROOT/NAME/DAY_calib/calib_velo_to_cam.txt      T moved to camera 02
//
// The colour cameras' projections are P_rect_0i = K [I | t_i] in the frame of
// the rectified camera 00; the tree's left camera is camera 02, so its
// P_rect_00 becomes K [I | 0], its P_rect_01 K [I | t3 - t2], and the laser,
// which reaches camera 00's rectified frame through R_rect_00 [R | T], gets
// T + R_rect_00^T t2. Existing files of ROOT are left as they are unless
// --force is given.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "io/AtomicFile.h"
#include "util/Say.h"

namespace fs = std::filesystem;

namespace {

// A calibration file as its lines "KEY: numbers", in their order.
struct CalibText {
    // Each entry holds the key and the raw text behind the colon, leading space included, so str()
    // writes entries that were not set back unchanged and in their old order.
    std::vector<std::pair<std::string, std::string>> lines;

    bool read(const std::string& path)
    {
        std::ifstream in(path);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            // Only the first colon splits, so a value containing colons stays whole. Lines without
            // one are dropped and will be absent from the written file.
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            lines.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
        return true;
    }
    // The first line with the key decides. Reading stops at the first thing that is not a number,
    // and the result is true only for exactly `count` values; `values` may have been overwritten
    // even when it is false.
    bool numbers(const std::string& key, size_t count, std::vector<double>* values) const
    {
        for (const auto& [name, text] : lines) {
            if (name != key) continue;
            std::istringstream in(text);
            values->clear();
            double v;
            while (in >> v) values->push_back(v);
            return values->size() == count;
        }
        return false;
    }
    // An existing entry is replaced in place and a new one goes to the end. Each number gets a
    // leading space and six decimals, so 0.5 becomes " 5.000000e-01".
    void set(const std::string& key, const std::vector<double>& values)
    {
        std::string text;
        for (double v : values) text += formatted(" %.6e", v);
        for (auto& [name, old] : lines)
            if (name == key) {
                old = text;
                return;
            }
        lines.emplace_back(key, text);
    }
    std::string str() const
    {
        std::string out;
        for (const auto& [name, text] : lines) out += name + ":" + text + "\n";
        return out;
    }
};

// t = K^-1 times the projection's fourth column, K its left 3 x 3 block.
cv::Vec3d translationOf(const std::vector<double>& p)
{
    // The twelve numbers are the 3 x 4 matrix row by row, so the fourth column sits at 3, 7 and
    // 11. With a focal length of 700 and a fourth column of (42, 0, 0), t is (0.06, 0, 0).
    const cv::Matx33d k(p[0], p[1], p[2], p[4], p[5], p[6], p[8], p[9], p[10]);
    return k.inv() * cv::Vec3d(p[3], p[7], p[11]);
}

// This is the reverse of translationOf: K is kept and the fourth column becomes K t. For a focal
// length of 700 and t = (-0.54, 0, 0) it is (-378, 0, 0); a zero t gives a zero column.
std::vector<double> projection(const std::vector<double>& p, const cv::Vec3d& t)
{
    const cv::Matx33d k(p[0], p[1], p[2], p[4], p[5], p[6], p[8], p[9], p[10]);
    const cv::Vec3d kt = k * t;
    return {p[0], p[1], p[2], kt[0], p[4], p[5], p[6], kt[1], p[8], p[9], p[10], kt[2]};
}

bool writeText(const std::string& path, const std::string& text)
{
    std::string why;
    if (writeFileAtomically(path, text, &why)) return true;
    explain("make_grey_tree: %s\n", why.c_str());
    return false;
}

// The day's two calibration files for the tree; false with a line.
bool writeCalibration(const fs::path& day, const fs::path& calibDir)
{
    CalibText cam, velo;
    const std::string camFile = (day / "calib_cam_to_cam.txt").string();
    const std::string veloFile = (day / "calib_velo_to_cam.txt").string();
    if (!cam.read(camFile) || !velo.read(veloFile)) {
        explain("make_grey_tree: %s: no calib_cam_to_cam.txt and calib_velo_to_cam.txt\n", day.c_str());
        return false;
    }
    // Every entry needed is checked before anything is created, so a day with incomplete
    // calibration leaves no folder behind.
    std::vector<double> p2, p3, s2, s3, rRect, t;
    if (!cam.numbers("P_rect_02", 12, &p2) || !cam.numbers("P_rect_03", 12, &p3) ||
        !cam.numbers("S_rect_02", 2, &s2) || !cam.numbers("S_rect_03", 2, &s3) ||
        !cam.numbers("R_rect_00", 9, &rRect)) {
        explain("make_grey_tree: %s: no P_rect_02, P_rect_03, S_rect_02, S_rect_03 and R_rect_00\n",
                camFile.c_str());
        return false;
    }
    if (!velo.numbers("T", 3, &t)) {
        explain("make_grey_tree: %s: no T of 3 numbers\n", veloFile.c_str());
        return false;
    }
    const cv::Vec3d t2 = translationOf(p2), t3 = translationOf(p3);
    // The image sizes must follow the projections, because the tree's images 00 and 01 are made
    // from cameras 02 and 03.
    cam.set("S_rect_00", s2);
    cam.set("S_rect_01", s3);
    cam.set("P_rect_00", projection(p2, cv::Vec3d(0, 0, 0)));
    cam.set("P_rect_01", projection(p3, t3 - t2));
    const cv::Matx33d r(rRect[0], rRect[1], rRect[2], rRect[3], rRect[4], rRect[5], rRect[6], rRect[7], rRect[8]);
    // The shift t2 is applied after R_rect_00, but T is added before it. Since R_rect (R X + T) +
    // t2 = R_rect (R X + T + R_rect^T t2), turning t2 back by the transpose lets T carry it while
    // R and R_rect_00 stay as they are.
    const cv::Vec3d moved = cv::Vec3d(t[0], t[1], t[2]) + r.t() * t2;
    velo.set("T", {moved[0], moved[1], moved[2]});
    std::error_code error;
    fs::create_directories(calibDir, error);
    return writeText((calibDir / "calib_cam_to_cam.txt").string(), cam.str()) &&
           writeText((calibDir / "calib_velo_to_cam.txt").string(), velo.str());
}

// The grey of every colour frame of `from` into `to`; the number written, or
// -1 after a line.
int writeGreyFrames(const fs::path& from, const fs::path& to, bool force)
{
    std::error_code error;
    fs::create_directories(to, error);
    int written = 0;
    std::vector<fs::path> frames;
    // A folder that cannot be opened yields no entries, so the result is then 0 and not -1.
    for (const auto& entry : fs::directory_iterator(from, error))
        if (entry.path().extension() == ".png") frames.push_back(entry.path());
    // Directory order is unspecified. Sorting makes a run that stops at an unreadable image leave
    // the frames before it, by name, already written.
    std::sort(frames.begin(), frames.end());
    for (const fs::path& frame : frames) {
        const fs::path target = to / frame.filename();
        // Frames already present are skipped and not counted, so a repeated run only fills in what
        // is missing.
        if (!force && fs::exists(target, error)) continue;
        const cv::Mat colour = cv::imread(frame.string(), cv::IMREAD_COLOR);
        if (colour.empty()) {
            explain("make_grey_tree: %s: not an image\n", frame.c_str());
            return -1;
        }
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        std::vector<uchar> png;
        // The image is encoded in memory so that it goes through the same writer as the text
        // files; the string is only a container for its bytes.
        cv::imencode(".png", grey, png);
        if (!writeText(target.string(), std::string(png.begin(), png.end()))) return -1;
        ++written;
    }
    return written;
}

// The exit code is returned from here so that a caller can print the usage and leave in one
// statement; --help drops it and returns 0.
int usage()
{
    explain("usage: make_grey_tree SOURCE ROOT [--category NAME] [--force]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    std::string category = "road";
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --category without a value after it fails this test, falls through to the check for a
        // leading dash and ends in the usage text.
        if (arg == "--category" && i + 1 < argc)
            category = argv[++i];
        else if (arg == "--force")
            force = true;
        else if (arg == "--help" || arg == "-h")
            return usage(), 0;
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else
            positional.push_back(arg);
    }
    // The category becomes a single folder below ROOT, hence no slash in it.
    if (positional.size() != 2 || category.empty() || category.find('/') != std::string::npos) return usage();
    const fs::path source = positional[0], root = fs::path(positional[1]) / category;
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        explain("make_grey_tree: %s: not a directory\n", source.c_str());
        return 2;
    }
    int failures = 0, drives = 0;
    std::vector<fs::path> days;
    for (const auto& entry : fs::directory_iterator(source, error))
        if (entry.is_directory()) days.push_back(entry.path());
    std::sort(days.begin(), days.end());
    for (const fs::path& day : days) {
        const std::string dayName = day.filename().string();
        std::vector<fs::path> drivesOfDay;
        for (const auto& entry : fs::directory_iterator(day, error)) {
            const std::string name = entry.path().filename().string();
            // The length check comes first, so the subtraction cannot wrap around for a name
            // shorter than the suffix.
            if (entry.is_directory() && name.size() > 5 && name.compare(name.size() - 5, 5, "_sync") == 0 &&
                name.compare(0, dayName.size(), dayName) == 0)
                drivesOfDay.push_back(entry.path());
        }
        // Folders without drives are passed over before their calibration is looked for, so an
        // unrelated folder in SOURCE is not a failure.
        if (drivesOfDay.empty()) continue;
        std::sort(drivesOfDay.begin(), drivesOfDay.end());
        // Without calibration the drives are of no use, so the whole day is skipped and counts as
        // one failure.
        if (!writeCalibration(day, root / (dayName + "_calib"))) {
            ++failures;
            continue;
        }
        for (const fs::path& drive : drivesOfDay) {
            const std::string name = drive.filename().string();
            // Dropping the five characters of "_sync" turns DAY_drive_0001_sync into
            // DAY_drive_0001.
            const fs::path target = root / name.substr(0, name.size() - 5);
            const int left = writeGreyFrames(drive / "image_02" / "data", target / "image_00" / "data", force);
            const int right = writeGreyFrames(drive / "image_03" / "data", target / "image_01" / "data", force);
            if (left < 0 || right < 0) {
                ++failures;
                continue;
            }
            const fs::path scans = drive / "velodyne_points";
            const fs::path link = target / "velodyne_points";
            // symlink_status looks at the link itself, so even a link whose target is gone counts
            // as present and is left alone. The target is made absolute because a relative one
            // would be resolved from the link's own folder.
            if (fs::is_directory(scans, error) && !fs::exists(fs::symlink_status(link, error)))
                fs::create_directory_symlink(fs::absolute(scans), link, error);
            if (error) {
                explain("make_grey_tree: %s: cannot link the scans: %s\n", link.c_str(), error.message().c_str());
                ++failures;
                continue;
            }
            say("%s: %d grey frames written\n", target.c_str(), left);
            ++drives;
        }
    }
    // Finding nothing gets its own message only when no failure has been reported already; both
    // cases end with exit code 1.
    if (drives == 0 && failures == 0) {
        explain("make_grey_tree: %s: no DAY/DAY_drive_NNNN_sync folder\n", source.c_str());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
