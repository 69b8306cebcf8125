/*
 * Scores stereo depth and a height map against two references: a laser scan, and a truth file of
 * generated scenes. A scan is first reduced to one depth per pixel, and those pixels are then
 * compared with the stereo points in metres and in disparity. The ground plane fitted to the same
 * scan supplies the heights against which the map's cells are judged, while the truth path parses
 * the file into a pose or a scene and judges the cells by known surfaces. The functions share no
 * state, so the caller carries each result into the next step. Comparisons report unusable input
 * by returning early with nothing counted, and the truth readers by a non-empty message.
 */
#include "Accuracy.h"

#include "NumberText.h"
#include "PclPointCloud.h"
#include "ReadableFile.h"
#include "Stereo.h"
#include "Say.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>

namespace {

constexpr double kDegrees = 180.0 / M_PI;

// The camera's frame (x right, y down, z ahead) as the cloud's (x ahead,
// y left, z up).
Eigen::Vector3d cloudOf(const double camera[3]) { return {camera[2], -camera[0], -camera[1]}; }

// Because the normal has unit length, normal . p + offset is the signed distance of p in metres,
// positive above the plane. Both the inlier tests and the camera height rely on this.
struct Plane {
    Eigen::Vector3d normal;  // unit, z up
    double offset;           // normal . p + offset = 0
};

// Least-squares plane through the points (smallest spread along its normal).
bool fitPlane(const std::vector<Eigen::Vector3d>& points, Plane* plane)
{
    // Fewer than three points do not fix a plane. On either false return *plane is left as it was.
    if (points.size() < 3) return false;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points) centre += p;
    centre /= static_cast<double>(points.size());
    Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
    // Sum of outer products about the centre. Dividing by the count would scale the eigenvalues
    // but not turn the eigenvectors, so it is left out.
    for (const Eigen::Vector3d& p : points) spread += (p - centre) * (p - centre).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(spread);
    if (solver.info() != Eigen::Success) return false;
    // The solver sorts eigenvalues in increasing order and returns unit eigenvectors, so column 0
    // is the direction in which the points spread least.
    Eigen::Vector3d normal = solver.eigenvectors().col(0);
    // An eigenvector's sign is arbitrary. Turning it upwards makes the offset positive when the
    // plane lies below the origin.
    if (normal.z() < 0) normal = -normal;
    plane->normal = normal;
    // The plane passes through the centre. For level ground 1.5 m below the origin, normal .
    // centre is -1.5 and the offset 1.5.
    plane->offset = -normal.dot(centre);
    return true;
}

// Keeps the points on both sides of the plane, with the limit itself included; the order of the
// points is preserved.
std::vector<Eigen::Vector3d> within(const std::vector<Eigen::Vector3d>& points, const Plane& plane, double distance)
{
    std::vector<Eigen::Vector3d> near;
    for (const Eigen::Vector3d& p : points)
        if (std::fabs(plane.normal.dot(p) + plane.offset) <= distance) near.push_back(p);
    return near;
}

}  // namespace

// Works as a depth buffer: every projected point competes for its pixel and the nearest one stays.
// Without this, a surface hidden behind another could be compared with the stereo depth of the one
// in front.
std::vector<LaserPixel> laserPixels(const std::vector<LaserPoint>& scan, const LaserProjection& projection,
                                    int width, int height)
{
    // Zero marks a pixel no point has reached, and negative sizes are clamped to give an empty
    // buffer.
    std::vector<float> nearest(static_cast<size_t>(std::max(0, width)) * std::max(0, height), 0.0f);
    for (const LaserPoint& point : scan) {
        double u, v, depth;
        if (!projection.project(point, &u, &v, &depth)) continue;
        // Rounds to the nearest pixel centre: 10.6 gives 11, -0.5 gives 0, and -0.6 gives -1,
        // which is dropped. The range is tested on doubles, before the cast, so a far-off
        // projection cannot overflow an index.
        const double column = std::floor(u + 0.5), row = std::floor(v + 0.5);
        if (column < 0 || row < 0 || column >= width || row >= height) continue;
        float& kept = nearest[static_cast<size_t>(row) * width + static_cast<size_t>(column)];
        if (kept == 0.0f || depth < kept) kept = static_cast<float>(depth);
    }
    std::vector<LaserPixel> pixels;
    // Row by row, at most one entry per pixel, each with a depth above zero. compareDepth divides
    // by that depth.
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const float depth = nearest[static_cast<size_t>(v) * width + u];
            if (depth > 0.0f) pixels.push_back({u, v, depth});
        }
    return pixels;
}

// Takes the third channel of points3d as the stereo depth. Pixel coordinates must not be negative,
// as those from laserPixels never are, because only the upper bounds are tested here.
DepthAccuracy compareDepth(const std::vector<LaserPixel>& pixels, const cv::Mat& points3d, double focal,
                           double baseline)
{
    DepthAccuracy result;
    result.byDistance.resize(kAccuracyBins);
    for (int b = 0; b < kAccuracyBins; ++b) {
        result.byDistance[b].fromM = b * kAccuracyBinM;
        result.byDistance[b].toM = (b + 1) * kAccuracyBinM;
    }
    result.width = points3d.cols;
    result.height = points3d.rows;
    // A matrix of another type still yields the image size and the empty bins with their limits,
    // so a caller can show the table without figures.
    if (points3d.type() != CV_32FC3) return result;
    const double fb = focal * baseline;
    int outliers = 0;
    std::vector<int> binOutliers(kAccuracyBins, 0);
    for (const LaserPixel& pixel : pixels) {
        // Pixels outside the stereo image are not counted at all, so they do not lower the
        // density.
        if (pixel.u >= points3d.cols || pixel.v >= points3d.rows) continue;
        // Counted before the stereo value is looked at: density is the share of these pixels for
        // which stereo has a usable depth.
        ++result.laserPixels;
        const float stereo = points3d.at<cv::Vec3f>(pixel.v, pixel.u)[2];
        if (!std::isfinite(stereo) || stereo <= 0.0f) continue;
        ++result.compared;
        result.errors.push_back({pixel.u, pixel.v, pixel.depth, stereo});
        const double absError = std::fabs(stereo - pixel.depth);
        const double relError = absError / pixel.depth;
        // Disparity is focal * baseline / depth. With fb = 350, a laser depth of 10 m gives 35
        // pixels.
        const double laserDisparity = fb / pixel.depth;
        const double disparityError = std::fabs(fb / stereo - laserDisparity);
        // Both limits must be exceeded. With fb = 350, laser 10 m and stereo 11 m, the disparities
        // are 35 and 31.8: the error of 3.2 is above 3 and above 5% (1.75), so it is an outlier.
        // At 2 m the disparity is 175 and the error must pass 8.75.
        const bool outlier = disparityError > 3.0 && disparityError > 0.05 * laserDisparity;
        // The mean fields hold running sums until the divisions after the loop.
        result.meanAbsErrorM += absError;
        result.meanRelError += relError;
        outliers += outlier;
        // Truncation puts a depth equal to a bin's upper limit into the next bin. Depths past the
        // last bin count in the overall figures only, so the bins may add up to less than the
        // total.
        const int b = static_cast<int>(pixel.depth / kAccuracyBinM);
        if (b < kAccuracyBins) {
            AccuracyBin& bin = result.byDistance[b];
            ++bin.compared;
            bin.meanAbsErrorM += absError;
            bin.meanRelError += relError;
            binOutliers[b] += outlier;
        }
    }
    // Without a compared pixel the divisions would be by zero, so the figures are left alone; the
    // bins below follow the same rule.
    if (result.compared > 0) {
        result.meanAbsErrorM /= result.compared;
        result.meanRelError /= result.compared;
        result.outlierShare = static_cast<double>(outliers) / result.compared;
    }
    if (result.laserPixels > 0) result.density = static_cast<double>(result.compared) / result.laserPixels;
    for (int b = 0; b < kAccuracyBins; ++b) {
        AccuracyBin& bin = result.byDistance[b];
        if (bin.compared == 0) continue;
        bin.meanAbsErrorM /= bin.compared;
        bin.meanRelError /= bin.compared;
        bin.outlierShare = static_cast<double>(binOutliers[b]) / bin.compared;
    }
    return result;
}

// Finds the ground by consensus among random planes, then refines the winner and reads pitch, roll
// and height from it. A pose returned early does not have found set, and callers must test that
// before using the angles.
GroundPose laserGroundPose(const std::vector<LaserPoint>& scan, const LaserProjection& projection)
{
    // Only points 4 to 20 m ahead and up to 3.5 m to either side are candidates, which keeps most
    // of the scene's other surfaces out of the vote.
    constexpr double kAheadMin = 4.0, kAheadMax = 20.0, kSide = 3.5;
    constexpr double kDistance = 0.05;  // metres from the plane an inlier may lie
    constexpr int kMinPoints = 50;
    // The cosine of the largest tilt, about 0.94, and hence a lower limit for normal.z: a normal
    // leaning more than 20 degrees from the vertical has a smaller z.
    const double maxTilt = std::cos(20.0 / kDegrees);
    std::vector<Eigen::Vector3d> box;
    for (const LaserPoint& point : scan) {
        double camera[3];
        projection.toCamera(point, camera);
        const Eigen::Vector3d p = cloudOf(camera);
        if (p.x() >= kAheadMin && p.x() <= kAheadMax && std::fabs(p.y()) <= kSide) box.push_back(p);
    }
    GroundPose pose;
    // Must come before the distribution below, whose upper limit, size() - 1, would wrap round for
    // an empty box.
    if (box.size() < 3) return pose;

    // Consensus over planes through three points; a fixed seed makes the
    // figures the same from run to run.
    std::mt19937 random(20261216u);
    std::uniform_int_distribution<size_t> pick(0, box.size() - 1);
    Plane best{Eigen::Vector3d::UnitZ(), 0};
    size_t bestCount = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3d& a = box[pick(random)];
        const Eigen::Vector3d& b = box[pick(random)];
        const Eigen::Vector3d& c = box[pick(random)];
        Eigen::Vector3d normal = (b - a).cross(c - a);
        // The three picks are independent and may repeat or lie on one line. The cross product is
        // then near zero and has no direction to normalise.
        if (normal.norm() < 1e-9) continue;
        normal.normalize();
        if (normal.z() < 0) normal = -normal;
        // Steep planes are refused before the count, so a wall with many points cannot outvote the
        // ground.
        if (normal.z() < maxTilt) continue;
        const Plane plane{normal, -normal.dot(a)};
        size_t count = 0;
        for (const Eigen::Vector3d& p : box) count += std::fabs(normal.dot(p) + plane.offset) <= kDistance;
        // A strict comparison keeps the earliest plane on a tie.
        if (count > bestCount) {
            bestCount = count;
            best = plane;
        }
    }
    if (bestCount < static_cast<size_t>(kMinPoints)) return pose;
    // Refined by least squares over its inliers, twice.
    std::vector<Eigen::Vector3d> inliers;
    // Each pass selects the inliers afresh, because the refitted plane moves and other points come
    // within reach.
    for (int pass = 0; pass < 2; ++pass) {
        inliers = within(box, best, kDistance);
        Plane refined;
        if (!fitPlane(inliers, &refined)) return pose;
        best = refined;
    }
    // Selected once more for the final plane, so that the count returned belongs to it. Refining
    // may have lost support or tilted the plane, hence both limits are tested again.
    inliers = within(box, best, kDistance);
    if (inliers.size() < static_cast<size_t>(kMinPoints) || best.normal.z() < maxTilt) return pose;
    // The ground's normal in the camera's cloud frame is
    // (-sin pitch cos roll, -sin roll, cos pitch cos roll).
    pose.found = true;
    // The common factor cos roll cancels in atan2. A normal of (-0.087, 0, 0.996) gives
    // atan2(0.087, 0.996), a pitch of 5 degrees.
    pose.pitchDeg = std::atan2(-best.normal.x(), best.normal.z()) * kDegrees;
    // Rounding can push a unit vector's component just past 1, where asin would give NaN; the
    // clamp prevents that.
    pose.rollDeg = -std::asin(std::clamp(best.normal.y(), -1.0, 1.0)) * kDegrees;
    // The camera is the origin of this frame, so its distance from the plane is the offset itself.
    pose.heightM = best.offset;
    pose.points = static_cast<int>(inliers.size());
    return pose;
}

namespace {

// The truth file as the generator writes it (the image library's block YAML):
// top-level keys, each a map of "key: value" lines or a list of such maps
// (items opened by a line "-"), values numbers or "[ a, b, c ]" lists that may
// run over several lines. Read by hand: the library's own parser loops for
// ever on some malformed files.
class TruthText {
public:
    using Map = std::map<std::string, std::string>;

    // Returns an empty string on success and otherwise a message that starts with the path. It
    // goes line by line with two pieces of state: the current top-level section, and a list still
    // waiting for its closing bracket.
    std::string read(const std::string& path)
    {
        // 64 MiB, tested before the text is allocated.
        constexpr std::int64_t kLargest = 64 << 20;
        const ReadableFile file(path);
        if (!file.ok()) return path + ": " + file.why();
        if (file.size() > kLargest) return path + ": larger than any truth file";
        std::string text(static_cast<size_t>(file.size()), '\0');
        // An empty file skips the read and is then refused by the header test.
        if (!text.empty() && file.readAt(0, text.size(), &text[0]) != text.size())
            return path + ": cannot be read to its end";
        if (text.compare(0, 9, "%YAML:1.0") != 0) return path + ": cannot be read as a truth file (no YAML header)";
        std::istringstream in(text);
        std::string section, pending;
        for (std::string line; std::getline(in, line);) {
            if (!pending.empty()) {  // a list running over lines
                pending += " " + trimmed(line);
                if (pending.find(']') == std::string::npos) continue;
                // The joined line now goes through the ordinary path. It began as the untrimmed
                // first line, so its indentation still tells whether the key is top-level.
                line = pending;
                pending.clear();
            }
            const std::string content = trimmed(line);
            if (content.empty() || content[0] == '#' || content[0] == '%' || content == "---") continue;
            // Looks at the raw line, since trimming has removed the indentation from content.
            const bool topLevel = line[0] != ' ';
            if (content == "-") {
                // A lone dash opens a new, empty map, which the indented keys after it fill.
                m_lists[section].emplace_back();
                continue;
            }
            // Splits at the first colon, so a value may contain further ones.
            const size_t colon = content.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = content.substr(0, colon), value = trimmed(content.substr(colon + 1));
            if (value.find('[') != std::string::npos && value.find(']') == std::string::npos) {
                pending = line;
                continue;
            }
            if (topLevel) {
                // Every top-level key becomes the section for the lines below it, even when it has
                // a value of its own.
                section = key;
                m_top[key] = value;
            } else if (m_lists.count(section) && !m_lists[section].empty()) {
                // Once a section has an item, its indented keys go to the latest one. Under
                // "walls:", a "-" and then "y: 5" gives m_lists["walls"][0]["y"] = "5"; under
                // "kerb:", with no dash, the same line goes to m_maps["kerb"].
                m_lists[section].back()[key] = value;
            } else {
                m_maps[section][key] = value;
            }
        }
        return std::string();
    }

    // Searches by the value of "index", not by position in the list, and the first match wins. The
    // pointer refers into m_lists, so it must not outlive this object or be kept across another
    // read.
    const Map* frame(int index) const
    {
        for (const Map& frame : list("frames")) {
            double value;
            if (number(frame, "index", &value) && value == index) return &frame;
        }
        return nullptr;
    }
    const std::vector<Map>& list(const std::string& name) const
    {
        // Gives a missing list something lasting to refer to, so callers can loop over it without
        // a test.
        static const std::vector<Map> none;
        const auto it = m_lists.find(name);
        return it == m_lists.end() ? none : it->second;
    }
    Map map(const std::string& name) const
    {
        const auto it = m_maps.find(name);
        return it == m_maps.end() ? Map() : it->second;
    }

    // False when the key is missing or parseReal refuses its text, so callers treat both as a
    // missing value.
    static bool number(const Map& map, const std::string& key, double* value)
    {
        const auto it = map.find(key);
        return it != map.end() && parseReal(it->second, -1e12, 1e12, value);
    }
    // Succeeds only with exactly count numbers: "[ 1, 2.5, 3 ]" passes for 3 and fails for 2.
    // After a failure *values may hold the items read so far.
    static bool numbers(const Map& map, const std::string& key, size_t count, std::vector<double>* values)
    {
        values->clear();
        const auto it = map.find(key);
        if (it == map.end()) return false;
        const std::string& text = it->second;
        const size_t open = text.find('['), close = text.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) return false;
        std::istringstream in(text.substr(open + 1, close - open - 1));
        for (std::string item; std::getline(in, item, ',');) {
            double value;
            if (!parseReal(trimmed(item), -1e12, 1e12, &value)) return false;
            values->push_back(value);
        }
        return values->size() == count;
    }

private:
    // Also strips carriage returns, so files with Windows line ends parse alike. Text of nothing
    // but blanks becomes empty.
    static std::string trimmed(const std::string& text)
    {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }

    Map m_top;
    // Section name to its plain "key: value" lines; values stay text until number or numbers
    // parses them.
    std::map<std::string, Map> m_maps;
    // Section name to its dash-opened items, in file order.
    std::map<std::string, std::vector<Map>> m_lists;
};

}  // namespace

std::string readTruthPose(const std::string& truthFile, int index, GroundPose* pose)
{
    *pose = GroundPose();
    TruthText truth;
    if (const std::string why = truth.read(truthFile); !why.empty()) return why;
    const TruthText::Map* frame = truth.frame(index);
    if (frame == nullptr) return formatted("%s: no frame %d", truthFile.c_str(), index);
    // The two arrays run in parallel: each key's value goes to the field at the same position.
    const char* const keys[] = {"pitch_deg", "roll_deg", "camera_height"};
    double* const values[] = {&pose->pitchDeg, &pose->rollDeg, &pose->heightM};
    for (int k = 0; k < 3; ++k)
        if (!TruthText::number(*frame, keys[k], values[k]))
            return formatted("%s: frame %d has no %s", truthFile.c_str(), index, keys[k]);
    // Set only after all three values are read, so a pose filled halfway is not marked as found.
    pose->found = true;
    return std::string();
}

namespace {

bool readNumbers(const cv::FileNode& node, size_t count, std::vector<double>* values)
{
    values->clear();
    if (!node.isSeq() || node.size() != count) return false;
    for (const cv::FileNode& item : node) {
        if (!item.isReal() && !item.isInt()) return false;
        values->push_back(static_cast<double>(item));
    }
    return true;
}

bool readNumber(const cv::FileNode& node, double* value)
{
    if (!node.isReal() && !node.isInt()) return false;
    *value = static_cast<double>(node);
    return true;
}

// Median and 90th percentile of the values (sorted here).
void percentiles(std::vector<double>* values, double* median, double* p90)
{
    // With no values the outputs are left untouched; callers tell this from the cell counts.
    if (values->empty()) return;
    // The figures are picked by index, without interpolation. Ten values give index 5 for the
    // median, the upper of the middle two, and index 9 for the 90th percentile.
    std::sort(values->begin(), values->end());
    *median = (*values)[values->size() / 2];
    *p90 = (*values)[std::min(values->size() - 1, static_cast<size_t>(0.9 * values->size()))];
}

}  // namespace

// Sorts the laser points into the map's cells and compares each cell's height with the median of
// its laser points. Levelling decides which cell a point falls in, while laserGround, when found,
// decides its height, so an error in the map's levelling shows up in the result.
MapAccuracy compareMaps(Stereo& stereo, const cv::Mat& dem, int cellWidth, int cellHeight,
                        const GroundPose& levelling, const std::vector<LaserPoint>& scan,
                        const LaserProjection& projection, const GroundPose& laserGround)
{
    MapAccuracy result;
    if (dem.empty() || dem.type() != CV_32FC(6) || scan.empty()) return result;
    // The laser's points levelled as the map's cloud was, through the same
    // transform, so that each finds the cell the map gives its ground point.
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr points(new pcl::PointCloud<pcl::PointXYZRGB>);
    std::vector<double> heights;
    points->reserve(scan.size());
    heights.reserve(scan.size());
    const double p = laserGround.pitchDeg / kDegrees, r = laserGround.rollDeg / kDegrees;
    // Rebuilds the ground's normal from the angles, the reverse of what laserGroundPose does when
    // it reads them from the plane.
    const Eigen::Vector3d up(-std::sin(p) * std::cos(r), -std::sin(r), std::cos(p) * std::cos(r));
    // The map's grid: cells of cellWidth x cellHeight pixels from row 225 down.
    const int gridTop = 225;
    const double gridRight = static_cast<double>(dem.cols) * cellWidth;
    // Both far edges are exclusive: 20 rows of 5 pixels cover rows 225 to 324, and the bottom is
    // 325.
    const double gridBottom = gridTop + static_cast<double>(dem.rows) * cellHeight;
    for (const LaserPoint& point : scan) {
        double u, v, depth;
        if (!projection.project(point, &u, &v, &depth)) continue;
        if (u < 0 || u >= gridRight || v < gridTop || v >= gridBottom) continue;
        double camera[3];
        projection.toCamera(point, camera);
        const Eigen::Vector3d c = cloudOf(camera);
        pcl::PointXYZRGB q;
        q.x = static_cast<float>(c.x());
        q.y = static_cast<float>(c.y());
        q.z = static_cast<float>(c.z());
        points->push_back(q);
        // Pushed together with its point, so that one index serves both. With a laser ground this
        // is the height above that plane; the 0.0 only holds the place until the levelled z is
        // known.
        heights.push_back(laserGround.found ? up.dot(c) + laserGround.heightM : 0.0);
    }
    PclPointCloud store;
    store.setCloud(points, 0);
    // Cloud 0 is the input and the result is fetched as cloud 1; the angles are handed over in
    // radians.
    store.rotTransCloud(0, 1, levelling.pitchDeg / kDegrees, levelling.rollDeg / kDegrees, 0, 0, 0,
                        levelling.heightM);
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr levelled(new pcl::PointCloud<pcl::PointXYZRGB>);
    store.getCloud(levelled, 1);
    // Heights and points are matched by index alone, so with differing sizes the pairs would be
    // wrong and no comparison is made.
    if (levelled->size() != heights.size()) return result;

    const int rows = dem.rows, columns = dem.cols;
    std::vector<std::vector<double>> cells(static_cast<size_t>(rows) * columns);
    for (size_t i = 0; i < levelled->size(); ++i) {
        const pcl::PointXYZRGB& q = (*levelled)[i];
        // Without a laser ground, the height is taken from the map's own levelling instead.
        if (!laserGround.found) heights[i] = q.z;
        // Only points near the ground band of the map, as the map keeps them.
        if (std::fabs(heights[i]) > 2.0) continue;
        // The index counts row by row, as the loop over the cells below reads it. Results outside
        // the grid are dropped.
        const int cell = stereo.demCellOf(q.x, q.y, cellWidth, cellHeight, columns, rows);
        if (cell >= 0 && cell < rows * columns) cells[cell].push_back(heights[i]);
    }
    std::vector<double> errors;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            std::vector<double>& laser = cells[static_cast<size_t>(row) * columns + column];
            const cv::Vec<float, 6>& cell = dem.at<cv::Vec<float, 6>>(row, column);
            // Element 4 of a cell is the height compared, and element 5 must be positive for the
            // cell to count. Writing !(x > 0) refuses NaN as well.
            if (static_cast<int>(laser.size()) < kMapMinLaserPoints || !(cell[5] > 0) || !std::isfinite(cell[4]))
                continue;
            // Only the middle element is needed, so a full sort is spared. With an even count this
            // is the upper of the middle two.
            std::nth_element(laser.begin(), laser.begin() + laser.size() / 2, laser.end());
            errors.push_back(std::fabs(cell[4] - laser[laser.size() / 2]));
        }
    // Set even when no cell qualifies, which tells "nothing to compare" apart from input that was
    // refused.
    result.computed = true;
    result.cells = static_cast<int>(errors.size());
    if (errors.empty()) return result;
    percentiles(&errors, &result.medianErrorM, &result.p90ErrorM);
    return result;
}

// Kerb and pavement are required, but walls and boxes may be missing, which leaves their lists
// empty. After an error the scene may be partly filled, so the message must be tested first.
std::string readTruthScene(const std::string& truthFile, int index, TruthScene* scene)
{
    *scene = TruthScene();
    TruthText truth;
    if (const std::string why = truth.read(truthFile); !why.empty()) return why;
    const TruthText::Map* frame = truth.frame(index);
    std::vector<double> position;
    if (frame == nullptr || !TruthText::numbers(*frame, "position", 3, &position))
        return formatted("%s: no position of frame %d", truthFile.c_str(), index);
    scene->cameraX = position[0];
    scene->cameraY = position[1];
    const TruthText::Map kerb = truth.map("kerb"), pavement = truth.map("pavement");
    if (!TruthText::number(kerb, "y", &scene->kerbY) || !TruthText::number(kerb, "height", &scene->kerbHeight))
        return truthFile + ": no kerb (y and height)";
    if (!TruthText::number(pavement, "y_min", &scene->pavementYMin) ||
        !TruthText::number(pavement, "y_max", &scene->pavementYMax))
        return truthFile + ": no pavement (y_min and y_max)";
    for (const TruthText::Map& wall : truth.list("walls")) {
        double y;
        if (!TruthText::number(wall, "y", &y)) return truthFile + ": a wall without its y";
        scene->wallYs.push_back(y);
    }
    for (const TruthText::Map& box : truth.list("boxes")) {
        std::vector<double> lo, hi;
        if (!TruthText::numbers(box, "min", 3, &lo) || !TruthText::numbers(box, "max", 3, &hi))
            return truthFile + ": a box without its min and max corners";
        // Keeps the footprint and the top; the lower corner's z must be present in the file but is
        // not stored.
        scene->boxes.push_back({lo[0], lo[1], hi[0], hi[1], hi[2]});
    }
    return std::string();
}

// Judges only cells on open road or pavement, where the true height is known: zero for the road
// and kerbHeight for the pavement.
TruthMapAccuracy compareMapWithTruth(const cv::Mat& dem, const TruthScene& scene)
{
    TruthMapAccuracy result;
    if (dem.empty() || dem.type() != CV_32FC(6)) return result;
    constexpr double kClear = 0.3;  // metres kept from every edge of a surface
    std::vector<double> road, pavement;
    for (int row = 0; row < dem.rows; ++row)
        for (int column = 0; column < dem.cols; ++column) {
            const cv::Vec<float, 6>& cell = dem.at<cv::Vec<float, 6>>(row, column);
            if (!(cell[5] > 0) || !std::isfinite(cell[4])) continue;
            // Elements 2 and 3 are offsets from the camera, so adding its position gives the
            // scene's coordinates, in which kerb, walls and boxes are stated.
            const double x = scene.cameraX + cell[2], y = scene.cameraY + cell[3];
            // Near a step a cell can mix two surfaces and match neither height. With the kerb at y
            // = 3, a cell at 3.2 is dropped and one at 3.4 stays.
            bool clear = std::fabs(y - scene.kerbY) > kClear;
            for (double wall : scene.wallYs) clear = clear && std::fabs(y - wall) > kClear;
            // Each footprint is widened by the margin on all four sides, so cells beside a box are
            // dropped along with those under it.
            for (const TruthScene::Box& b : scene.boxes)
                clear = clear && !(x > b.minX - kClear && x < b.maxX + kClear && y > b.minY - kClear &&
                                   y < b.maxY + kClear);
            if (!clear) continue;
            const bool onPavement = y > scene.pavementYMin && y < scene.pavementYMax;
            // Beyond means farther from the kerb than the wall, on the wall's own side. With the
            // kerb at 0 and walls at -3 and 8, cells at -4 and 9 are beyond, and one at 5 is not.
            const bool beyondWall = std::any_of(scene.wallYs.begin(), scene.wallYs.end(), [&](double wall) {
                return (wall < scene.kerbY && y < wall) || (wall > scene.kerbY && y > wall);
            });
            if (beyondWall) continue;
            // Pavement is tested first, so a cell within its limits is never taken for road. Road
            // lies on the side of larger y from the kerb; cells that fit neither are left out.
            if (onPavement)
                pavement.push_back(std::fabs(cell[4] - scene.kerbHeight));
            else if (y > scene.kerbY)
                road.push_back(std::fabs(cell[4]));
        }
    result.roadCells = static_cast<int>(road.size());
    result.pavementCells = static_cast<int>(pavement.size());
    // A surface without cells keeps its initial figures, and its count of zero shows that they
    // mean nothing.
    percentiles(&road, &result.roadMedianM, &result.roadP90M);
    percentiles(&pavement, &result.pavementMedianM, &result.pavementP90M);
    return result;
}
