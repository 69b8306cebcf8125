/*
 * Measures how far stereo depths and height maps lie from a reference, either a laser scan or a
 * synthetic scene read from a truth file. Depth comparisons reduce to pairs of reference and
 * measured depth per pixel, which one shared routine turns into errors, outlier shares and
 * density; map comparisons collect absolute height differences per cell and take their median and
 * 90th percentile. Truth data runs from the text parser into a scene description, then through a
 * ray tracer, whose depth and box-index images feed the pixel list and the map comparison. The
 * truth readers return an empty string on success and a message otherwise, while comparisons given
 * unusable input return a result without figures.
 */
#include "eval/Accuracy.h"

#include "util/NumberText.h"
#include "cloud/PclPointCloud.h"
#include "util/ReadableFile.h"
#include "stereo/Stereo.h"
#include "util/Say.h"

#include <Eigen/Dense>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <sstream>

namespace {

constexpr double kDegrees = 180.0 / M_PI;

Eigen::Vector3d cloudOf(const double camera[3])
{
    double cloud[3];
    cameraToCloud(camera, cloud);
    return {cloud[0], cloud[1], cloud[2]};
}

Eigen::Vector3d laserInCloud(const LaserProjection& projection, const LaserPoint& point)
{
    double cloud[3];
    projection.toCloud(point, cloud);
    return {cloud[0], cloud[1], cloud[2]};
}

// With the normal pointing up, normal . p + offset is the signed height of p over the plane. A
// level plane 1.65 m below the origin therefore has offset +1.65, which is why laserGroundPose can
// take the offset as the camera's height.
struct Plane {
    Eigen::Vector3d normal;  // unit, z up
    double offset;           // normal . p + offset = 0
};

// Least-squares plane through the points (smallest spread along its normal).
bool fitPlane(const std::vector<Eigen::Vector3d>& points, Plane* plane)
{
    // Fewer than three points leave a plane undetermined. *plane is written only once the fit has
    // succeeded, so the caller's value survives a false return.
    if (points.size() < 3) return false;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points) centre += p;
    centre /= static_cast<double>(points.size());
    Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
    // The sum of outer products is not divided by the number of points: scaling the matrix changes
    // its eigenvalues but not the directions of its eigenvectors, which are what is used.
    for (const Eigen::Vector3d& p : points) spread += (p - centre) * (p - centre).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(spread);
    if (solver.info() != Eigen::Success) return false;
    // Eigen's self-adjoint solver sorts eigenvalues in increasing order, so column 0 is the
    // direction in which the points spread least. Its sign is arbitrary, hence the flip to z up
    // below.
    Eigen::Vector3d normal = solver.eigenvectors().col(0);
    if (normal.z() < 0) normal = -normal;
    plane->normal = normal;
    // The least-squares plane passes through the centroid, which fixes the offset once the normal
    // is known.
    plane->offset = -normal.dot(centre);
    return true;
}

std::vector<Eigen::Vector3d> within(const std::vector<Eigen::Vector3d>& points, const Plane& plane, double distance)
{
    std::vector<Eigen::Vector3d> near;
    for (const Eigen::Vector3d& p : points)
        if (std::fabs(plane.normal.dot(p) + plane.offset) <= distance) near.push_back(p);
    return near;
}

}  // namespace

std::vector<LaserPixel> laserPixels(const std::vector<LaserPoint>& scan, const LaserProjection& projection,
                                    int width, int height)
{
    // One depth per pixel, with 0 meaning that no return has landed there yet. A negative width or
    // height gives an empty buffer, and the bounds test below then rejects every point before it
    // is indexed.
    std::vector<float> nearest(static_cast<size_t>(std::max(0, width)) * std::max(0, height), 0.0f);
    for (const LaserPoint& point : scan) {
        double u, v, depth;
        if (!projection.project(point, &u, &v, &depth)) continue;
        // Pixel centres lie on whole coordinates, so this rounds to the nearest centre: u = 11.5
        // goes to column 12, -0.5 to column 0, and -0.6 to -1, which is rejected.
        const double column = std::floor(u + 0.5), row = std::floor(v + 0.5);
        // Tested while still double, because converting a NaN or an out-of-range value to an
        // integer is undefined.
        if (!(column >= 0 && row >= 0 && column < width && row < height)) continue;  // NaN fails too
        float& kept = nearest[static_cast<size_t>(row) * width + static_cast<size_t>(column)];
        // The closest return wins, since it is the surface the camera would see: returns at 20 m
        // and 8 m on one pixel leave 8 m, whichever comes first in the scan.
        if (kept == 0.0f || depth < kept) kept = static_cast<float>(depth);
    }
    std::vector<LaserPixel> pixels;
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const float depth = nearest[static_cast<size_t>(v) * width + u];
            if (depth > 0.0f) pixels.push_back({u, v, depth});
        }
    return pixels;
}

namespace {

// The figures of measured depths against reference depths (DepthError's
// laserDepth is the reference), over `references` pixels that had one.
DepthAccuracy depthFigures(std::vector<DepthError> pairs, int references, int width, int height, double focal,
                           double baseline)
{
    DepthAccuracy result;
    // Each bin gets its bounds up front, so the table has the same length and limits even where no
    // pixel falls into a band.
    result.byDistance.resize(kAccuracyBins);
    for (int b = 0; b < kAccuracyBins; ++b) {
        result.byDistance[b].fromM = b * kAccuracyBinM;
        result.byDistance[b].toM = (b + 1) * kAccuracyBinM;
    }
    result.width = width;
    result.height = height;
    result.laserPixels = references;
    result.compared = static_cast<int>(pairs.size());
    const double fb = focal * baseline;
    int outliers = 0;
    std::vector<int> binOutliers(kAccuracyBins, 0);
    for (const DepthError& pair : pairs) {
        const double reference = pair.laserDepth, measured = pair.stereoDepth;
        const double absError = std::fabs(measured - reference);
        const double relError = absError / reference;
        // Disparity is focal * baseline / depth. With a product of 500, a reference of 20 m has
        // disparity 25 and a measured 25 m has 20, an error of 5 pixels.
        const double referenceDisparity = fb / reference;
        const double disparityError = std::fabs(fb / measured - referenceDisparity);
        // Both limits must be exceeded. At a reference disparity of 25 an error of 5 is an outlier
        // (over 3 and over 1.25), whereas at 100 an error of 4 is not, because five percent is 5
        // there.
        const bool outlier = disparityError > 3.0 && disparityError > 0.05 * referenceDisparity;
        result.meanAbsErrorM += absError;
        result.meanRelError += relError;
        outliers += outlier;
        const double band = reference / kAccuracyBinM;
        // A reference beyond the last band still counts in the overall figures but in no bin. The
        // range is tested before the cast, so the index stays inside the table.
        if (band >= 0 && band < kAccuracyBins) {
            const int b = static_cast<int>(band);
            AccuracyBin& bin = result.byDistance[b];
            ++bin.compared;
            bin.meanAbsErrorM += absError;
            bin.meanRelError += relError;
            binOutliers[b] += outlier;
        }
    }
    // Until here the mean fields hold sums. With no pairs they keep their initial values instead
    // of being divided by zero.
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
    // Moved last, because the count and the loop above still read the pairs.
    result.errors = std::move(pairs);
    return result;
}

}  // namespace

DepthAccuracy compareDepth(const std::vector<LaserPixel>& pixels, const cv::Mat& points3d, double focal,
                           double baseline)
{
    // An image of another type is never read as points. The result still carries the image's size
    // and the empty distance bands, with zero references and zero pairs.
    if (points3d.type() != CV_32FC3) return depthFigures({}, 0, points3d.cols, points3d.rows, focal, baseline);
    std::vector<DepthError> pairs;
    int references = 0;
    for (const LaserPixel& pixel : pixels) {
        // A reference outside the image is left out altogether, so it does not lower the density.
        // Only the upper bounds need testing for lists from laserPixels and truthPixels, which
        // hold no negative coordinates.
        if (pixel.u >= points3d.cols || pixel.v >= points3d.rows) continue;
        // Counted before the stereo depth is looked at, so a hole in the stereo lowers the density
        // and not the mean error: 80 measured depths over 100 references give 0.8.
        ++references;
        // The third channel is the depth, and at() takes the row before the column.
        const float stereo = points3d.at<cv::Vec3f>(pixel.v, pixel.u)[2];
        if (std::isfinite(stereo) && stereo > 0.0f) pairs.push_back({pixel.u, pixel.v, pixel.depth, stereo});
    }
    return depthFigures(std::move(pairs), references, points3d.cols, points3d.rows, focal, baseline);
}

GroundPose laserGroundPose(const std::vector<LaserPoint>& scan, const LaserProjection& projection)
{
    // Only returns in a box ahead of the camera are used, in metres of the camera's cloud frame: x
    // from 4 to 20 and at most 3.5 to either side.
    constexpr double kAheadMin = 4.0, kAheadMax = 20.0, kSide = 3.5;
    constexpr double kDistance = 0.05;  // metres from the plane an inlier may lie
    constexpr int kMinPoints = 50;
    // This is a cosine, about 0.940, and not an angle. A unit normal's z is the cosine of the
    // plane's tilt, so a z below this value means the plane is steeper than 20 degrees.
    const double maxTilt = std::cos(20.0 / kDegrees);
    std::vector<Eigen::Vector3d> box;
    for (const LaserPoint& point : scan) {
        const Eigen::Vector3d p = laserInCloud(projection, point);
        if (p.x() >= kAheadMin && p.x() <= kAheadMax && std::fabs(p.y()) <= kSide) box.push_back(p);
    }
    GroundPose pose;
    // Besides being too few for a plane, an empty box would make box.size() - 1 wrap around in the
    // distribution below.
    if (box.size() < 3) return pose;

    // Consensus over planes through three points; a fixed seed makes the
    // figures the same from run to run.
    std::mt19937 random(20261216u);
    // Indices are drawn with replacement, so a trial may pick the same point twice. The edge
    // vectors then give a zero cross product, and the trial is dropped by the length test.
    std::uniform_int_distribution<size_t> pick(0, box.size() - 1);
    Plane best{Eigen::Vector3d::UnitZ(), 0};
    size_t bestCount = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3d& a = box[pick(random)];
        const Eigen::Vector3d& b = box[pick(random)];
        const Eigen::Vector3d& c = box[pick(random)];
        Eigen::Vector3d normal = (b - a).cross(c - a);
        // Coincident or collinear points give a normal of almost no length, which cannot be
        // normalised to a meaningful direction.
        if (normal.norm() < 1e-9) continue;
        normal.normalize();
        if (normal.z() < 0) normal = -normal;
        // Steep planes are dropped before the costly count over the box, so a wall or a vehicle's
        // side cannot win however many points it has.
        if (normal.z() < maxTilt) continue;
        const Plane plane{normal, -normal.dot(a)};
        size_t count = 0;
        for (const Eigen::Vector3d& p : box) count += std::fabs(normal.dot(p) + plane.offset) <= kDistance;
        // The strict comparison keeps the earliest of equally supported planes.
        if (count > bestCount) {
            bestCount = count;
            best = plane;
        }
    }
    if (bestCount < static_cast<size_t>(kMinPoints)) return pose;
    // Refined by least squares over its inliers, twice.
    std::vector<Eigen::Vector3d> inliers;
    for (int pass = 0; pass < 2; ++pass) {
        // The inliers are chosen afresh on each pass, because the previous fit moved the plane:
        // points may have come within 5 cm of it or left that range.
        inliers = within(box, best, kDistance);
        Plane refined;
        if (!fitPlane(inliers, &refined)) return pose;
        best = refined;
    }
    inliers = within(box, best, kDistance);
    // Refitting can lose inliers or tilt the plane, so both conditions met by the consensus plane
    // are tested again on the final one. The pose stays marked as not found when either fails.
    if (inliers.size() < static_cast<size_t>(kMinPoints) || best.normal.z() < maxTilt) return pose;
    // The ground's normal in the camera's cloud frame is
    // (-sin pitch cos roll, -sin roll, cos pitch cos roll).
    pose.found = true;
    // cos roll cancels in the ratio of x and z, so pitch comes out independent of roll: a normal
    // of (-0.0349, 0, 0.9994) gives 2 degrees.
    pose.pitchDeg = std::atan2(-best.normal.x(), best.normal.z()) * kDegrees;
    // Rounding can leave a unit vector's component slightly beyond 1, for which asin returns NaN;
    // the clamp prevents that.
    pose.rollDeg = -std::asin(std::clamp(best.normal.y(), -1.0, 1.0)) * kDegrees;
    // The camera is the origin of this frame, so the plane's offset is its perpendicular distance
    // from the ground.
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

    // Fills the three maps and returns an empty string, or a message naming the file. Nothing is
    // cleared first, so each object should read one file only.
    std::string read(const std::string& path)
    {
        constexpr std::int64_t kLargest = 64 << 20;
        const ReadableFile file(path);
        if (!file.ok()) return path + ": " + file.why();
        if (file.size() > kLargest) return path + ": larger than any truth file";
        std::string text(static_cast<size_t>(file.size()), '\0');
        if (!text.empty() && file.readAt(0, text.size(), &text[0]) != text.size())
            return path + ": cannot be read to its end";
        // Comparing a shorter text is well defined and simply unequal, so an empty or tiny file
        // ends here too.
        if (text.compare(0, 9, "%YAML:1.0") != 0) return path + ": cannot be read as a truth file (no YAML header)";
        std::istringstream in(text);
        // `section` is the latest top-level key, to which indented lines belong. `pending` gathers
        // a bracketed list whose closing bracket has not been read yet.
        std::string section, pending;
        for (std::string line; std::getline(in, line);) {
            if (!pending.empty()) {  // a list running over lines
                // Continuation lines are joined with one blank: "  position: [ 1.0," followed by
                // "2.0, 3.0 ]" becomes "  position: [ 1.0, 2.0, 3.0 ]", which then goes through
                // the ordinary path below.
                pending += " " + trimmed(line);
                if (pending.find(']') == std::string::npos) continue;
                line = pending;
                pending.clear();
            }
            const std::string content = trimmed(line);
            if (content.empty() || content[0] == '#' || content[0] == '%' || content == "---") continue;
            // The untrimmed line decides the level. It cannot be empty here, because its trimmed
            // content was found not to be.
            const bool topLevel = line[0] != ' ';
            // Only a lone dash opens an item; its keys follow on later lines. This is tested
            // before the level matters, so the dash may stand at any indentation.
            if (content == "-") {
                std::vector<Map>& items = m_lists[section];
                // Bounds the memory and tracing work a file can ask for. Frames are exempt, as
                // their number depends on the length of the recording and not on the scene.
                if (section != "frames" && items.size() >= static_cast<size_t>(kTruthMostSolids))
                    return formatted("%s: more than %d %s, which no scene has", path.c_str(), kTruthMostSolids,
                                     section.c_str());
                items.emplace_back();
                continue;
            }
            const size_t colon = content.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = content.substr(0, colon), value = trimmed(content.substr(colon + 1));
            if (value.find('[') != std::string::npos && value.find(']') == std::string::npos) {
                // Kept with its leading blanks, since they decide the level once the list is
                // complete.
                pending = line;
                continue;
            }
            if (topLevel) {
                // A heading such as "walls:" is a top-level key with an empty value, so the same
                // branch stores plain values and opens sections.
                section = key;
                m_top[key] = value;
            } else if (m_lists.count(section) && !m_lists[section].empty()) {
                // Once a section has opened an item, its indented keys go to the latest one;
                // before that they would go to the section's plain map.
                m_lists[section].back()[key] = value;
            } else {
                m_maps[section][key] = value;
            }
        }
        return std::string();
    }

    // Matches the frame's own "index" value and not its place in the list, so gaps in the
    // numbering do no harm. The pointer refers into this object and is valid only while it lives;
    // null means no such frame.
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
        // A shared empty list lets callers loop over an absent section, and find() avoids creating
        // an entry in this const method.
        static const std::vector<Map> none;
        const auto it = m_lists.find(name);
        return it == m_lists.end() ? none : it->second;
    }
    const Map& top() const { return m_top; }
    // An absent section yields an empty map, in which each later number() lookup fails, so the
    // callers report it like a missing key.
    Map map(const std::string& name) const
    {
        const auto it = m_maps.find(name);
        return it == m_maps.end() ? Map() : it->second;
    }

    static bool number(const Map& map, const std::string& key, double* value)
    {
        const auto it = map.find(key);
        return it != map.end() && parseReal(it->second, -1e12, 1e12, value);
    }
    // Succeeds only if the brackets hold exactly `count` numbers: "[ 1, 2 ]" fails for a count of
    // 3. On failure *values may hold the part already read.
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
    static std::string trimmed(const std::string& text)
    {
        // The carriage return counts as blank, so files with Windows line ends read the same.
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }

    Map m_top;
    std::map<std::string, Map> m_maps;
    std::map<std::string, std::vector<Map>> m_lists;
};

}  // namespace

std::string readTruthPose(const std::string& truthFile, int index, GroundPose* pose)
{
    *pose = GroundPose();
    TruthText truth;
    if (const std::string why = truth.read(truthFile); !why.empty()) return why;
    // `frame` points into `truth`, which must stay alive until the values have been taken from it.
    const TruthText::Map* frame = truth.frame(index);
    if (frame == nullptr) return formatted("%s: no frame %d", truthFile.c_str(), index);
    const char* const keys[] = {"pitch_deg", "roll_deg", "camera_height"};
    // Runs parallel to `keys`: entry k receives the number stored under key k.
    double* const values[] = {&pose->pitchDeg, &pose->rollDeg, &pose->heightM};
    for (int k = 0; k < 3; ++k)
        if (!TruthText::number(*frame, keys[k], values[k]))
            return formatted("%s: frame %d has no %s", truthFile.c_str(), index, keys[k]);
    // Set only after all three numbers were read. After a failure the pose may hold some of them
    // but is still marked as not found.
    pose->found = true;
    return std::string();
}

namespace {

// Median and 90th percentile of the values (sorted here).
void percentiles(std::vector<double>* values, double* median, double* p90)
{
    // Leaves both outputs as they were, so the callers' initial figures stand when there is
    // nothing to measure.
    if (values->empty()) return;
    // Of an even number of values the upper middle one is the median. Four values give index 2 as
    // the median and index 3 (0.9 * 4 = 3.6, cut down) as the 90th percentile.
    std::sort(values->begin(), values->end());
    *median = (*values)[values->size() / 2];
    *p90 = (*values)[std::min(values->size() - 1, static_cast<size_t>(0.9 * values->size()))];
}

}  // namespace

MapAccuracy compareMaps(Stereo& stereo, const cv::Mat& dem, int cellWidth, int cellHeight,
                        const GroundPose& levelling, const std::vector<LaserPoint>& scan,
                        const LaserProjection& projection, const GroundPose& laserGround)
{
    MapAccuracy result;
    if (dem.empty() || dem.type() != CV_32FC(6) || scan.empty()) return result;
    // The laser's points levelled as the map's cloud was, through the same
    // transform, so that each finds the cell the map gives its ground point.
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr points(new pcl::PointCloud<pcl::PointXYZRGB>);
    // Entry i belongs to point i of the cloud, so the two are only ever appended to together.
    std::vector<double> heights;
    points->reserve(scan.size());
    heights.reserve(scan.size());
    const double p = laserGround.pitchDeg / kDegrees, r = laserGround.rollDeg / kDegrees;
    // The unit ground normal in the camera's cloud frame, the inverse of the angle formulas in
    // laserGroundPose. up . c plus the camera height is a point's height over the laser's ground:
    // with no tilt and a camera at 1.65 m, z = -1.5 gives 0.15 m.
    const Eigen::Vector3d up(-std::sin(p) * std::cos(r), -std::sin(r), std::cos(p) * std::cos(r));
    const int gridTop = kMapFirstRow;
    // The map's cells tile the image in blocks of cellWidth by cellHeight pixels, beginning at the
    // map's first row; laser points projecting outside that area are dropped.
    const double gridRight = static_cast<double>(dem.cols) * cellWidth;
    const double gridBottom = gridTop + static_cast<double>(dem.rows) * cellHeight;
    for (const LaserPoint& point : scan) {
        double u, v, depth;
        if (!projection.project(point, &u, &v, &depth)) continue;
        if (!(u >= 0 && u < gridRight && v >= gridTop && v < gridBottom)) continue;
        const Eigen::Vector3d c = laserInCloud(projection, point);
        pcl::PointXYZRGB q;
        q.x = static_cast<float>(c.x());
        q.y = static_cast<float>(c.y());
        q.z = static_cast<float>(c.z());
        points->push_back(q);
        // The 0.0 only holds the place: without a laser ground the height can be read only after
        // levelling.
        heights.push_back(laserGround.found ? up.dot(c) + laserGround.heightM : 0.0);
    }
    PclPointCloud store;
    store.setCloud(points, 0);
    store.rotTransCloud(0, 1, levelling.pitchDeg / kDegrees, levelling.rollDeg / kDegrees, 0, 0, 0,
                        levelling.heightM);
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr levelled(new pcl::PointCloud<pcl::PointXYZRGB>);
    store.getCloud(levelled, 1);
    // Heights are matched to levelled points by index, so a cloud of another size cannot be used
    // and the result stays not computed.
    if (levelled->size() != heights.size()) return result;

    const int rows = dem.rows, columns = dem.cols;
    std::vector<std::vector<double>> cells(static_cast<size_t>(rows) * columns);
    for (size_t i = 0; i < levelled->size(); ++i) {
        const pcl::PointXYZRGB& q = (*levelled)[i];
        // Falls back on the height given by the map's own levelling. An error in that levelling is
        // then shared by both sides and does not show in the figures.
        if (!laserGround.found) heights[i] = q.z;
        // Only points near the ground band of the map, as the map keeps them.
        if (std::fabs(heights[i]) > 2.0) continue;
        // The levelled position chooses the cell, not the pixel the point projects to. An answer
        // outside the grid is skipped.
        const int cell = stereo.demCellOf(q.x, q.y, cellWidth, cellHeight, columns, rows);
        if (cell >= 0 && cell < rows * columns) cells[cell].push_back(heights[i]);
    }
    std::vector<double> errors;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            std::vector<double>& laser = cells[static_cast<size_t>(row) * columns + column];
            const cv::Vec<float, 6>& cell = dem.at<cv::Vec<float, 6>>(row, column);
            if (static_cast<int>(laser.size()) < kMapMinLaserPoints || !(cell[5] > 0) || !std::isfinite(cell[4]))
                continue;
            // Only the middle element has to reach its place, so a full sort is not needed. The
            // median keeps a few returns from a raised object from shifting the cell's height.
            std::nth_element(laser.begin(), laser.begin() + laser.size() / 2, laser.end());
            errors.push_back(std::fabs(cell[4] - laser[laser.size() / 2]));
        }
    // Set even when no cell qualifies, so that zero cells can be told from input that could not be
    // compared.
    result.computed = true;
    result.cells = static_cast<int>(errors.size());
    if (errors.empty()) return result;
    percentiles(&errors, &result.medianErrorM, &result.p90ErrorM);
    return result;
}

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
    scene->cameraZ = position[2];
    if (!TruthText::number(*frame, "pitch_deg", &scene->pitchDeg) ||
        !TruthText::number(*frame, "roll_deg", &scene->rollDeg))
        return formatted("%s: no pitch_deg and roll_deg of frame %d", truthFile.c_str(), index);
    // Read as doubles and limited to 1 to 100000 before the conversion to int, so the conversion
    // cannot overflow.
    double width = 0, height = 0;
    std::vector<double> centre;
    if (!TruthText::number(truth.top(), "image_width", &width) ||
        !TruthText::number(truth.top(), "image_height", &height) ||
        !TruthText::number(truth.top(), "focal_length", &scene->focal) ||
        !TruthText::numbers(truth.top(), "principal_point", 2, &centre) || width < 1 || height < 1 ||
        width > 100000 || height > 100000 || !(scene->focal > 0))
        return truthFile + ": no camera (image_width, image_height, focal_length, principal_point)";
    scene->width = static_cast<int>(width);
    scene->height = static_cast<int>(height);
    scene->cx = centre[0];
    scene->cy = centre[1];
    const TruthText::Map kerb = truth.map("kerb"), pavement = truth.map("pavement");
    if (!TruthText::number(kerb, "y", &scene->kerbY) || !TruthText::number(kerb, "height", &scene->kerbHeight))
        return truthFile + ": no kerb (y and height)";
    if (!TruthText::number(pavement, "y_min", &scene->pavementYMin) ||
        !TruthText::number(pavement, "y_max", &scene->pavementYMax))
        return truthFile + ": no pavement (y_min and y_max)";
    // Walls and boxes may be absent, giving a scene without them, whereas the kerb, pavement and
    // background are required.
    for (const TruthText::Map& wall : truth.list("walls")) {
        TruthScene::Wall w;
        if (!TruthText::number(wall, "y", &w.y) || !TruthText::number(wall, "height", &w.height))
            return truthFile + ": a wall without its y and height";
        scene->walls.push_back(w);
    }
    for (const TruthText::Map& box : truth.list("boxes")) {
        std::vector<double> lo, hi;
        if (!TruthText::numbers(box, "min", 3, &lo) || !TruthText::numbers(box, "max", 3, &hi))
            return truthFile + ": a box without its min and max corners";
        // The initialiser takes the two lower corner values, the two upper ones and then the top,
        // so the bottom has to be set separately.
        TruthScene::Box b{lo[0], lo[1], hi[0], hi[1], hi[2]};
        b.bottom = lo[2];
        scene->boxes.push_back(b);
    }
    if (!TruthText::number(truth.map("background"), "x", &scene->backgroundX))
        return truthFile + ": no background (x)";
    return std::string();
}

namespace {

// A solid of the truth scene, axis-aligned.
struct Solid {
    Eigen::Vector3d lo, hi;
    TruthHit::Surface surface;
    // Index into the scene's boxes, or -1 for other solids. It is stored because building the tree
    // reorders the boxes.
    int box;
};

// The distances along a ray (origin, inverse direction) at which it enters
// and leaves an axis-aligned box, and the axis of the face it enters by.
struct Slab {
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int axis = 0;
};
// Intersects the ray with the three pairs of faces; it is inside the box from the latest entry to
// the earliest exit, so tNear > tFar is a miss. From x = 0 with direction 2 (inverse 0.5), faces
// at 10 and 12 are crossed at 5 and 6.
Slab slab(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, const Eigen::Vector3d& origin,
          const Eigen::Vector3d& inverse)
{
    Slab s;
    for (int a = 0; a < 3; ++a) {
        double t0 = (lo[a] - origin[a]) * inverse[a], t1 = (hi[a] - origin[a]) * inverse[a];
        // A ray running towards smaller coordinates meets the upper face first.
        if (t0 > t1) std::swap(t0, t1);
        if (t0 > s.tNear) {
            s.tNear = t0;
            s.axis = a;
        }
        // A ray parallel to a face and starting on it gives 0 times infinity, a NaN. Comparisons
        // with it are false, and std::min returns its first argument then, so the bounds stay
        // unchanged; swapping the arguments would let the NaN through.
        s.tFar = std::min(s.tFar, t1);
    }
    return s;
}

class TruthTracer {
public:
    explicit TruthTracer(const TruthScene& scene)
        : m_scene(scene), m_camera(scene.cameraX, scene.cameraY, scene.cameraZ),
          m_rotation(Eigen::AngleAxisd(-scene.rollDeg / kDegrees, Eigen::Vector3d::UnitX()) *
                     Eigen::AngleAxisd(scene.pitchDeg / kDegrees, Eigen::Vector3d::UnitY()))
    {
        // Stands in for endless length along the road, so that rays do not pass the ends of
        // pavement and walls.
        constexpr double kFar = 1e6;
        const double wallThickness = 0.5;
        m_solids.push_back({{-kFar, scene.pavementYMin, 0.0}, {kFar, scene.pavementYMax, scene.kerbHeight},
                            TruthHit::Surface::Pavement, -1});
        for (const TruthScene::Wall& wall : scene.walls) {
            // wall.y is the face turned to the kerb, and the thickness grows away from it. With
            // the kerb at -3, a wall at -6 fills -6.5 to -6 and one at 10 fills 10 to 10.5.
            const double lo = wall.y < scene.kerbY ? wall.y - wallThickness : wall.y;
            m_solids.push_back({{-kFar, lo, 0.0}, {kFar, lo + wallThickness, wall.height}, TruthHit::Surface::Wall, -1});
        }
        m_solids.push_back({{scene.backgroundX, -kFar, -1.0}, {scene.backgroundX + 1.0, kFar, kFar},
                            TruthHit::Surface::Background, -1});
        for (size_t i = 0; i < scene.boxes.size(); ++i) {
            const TruthScene::Box& b = scene.boxes[i];
            m_boxes.push_back({{b.minX, b.minY, b.bottom}, {b.maxX, b.maxY, b.top}, TruthHit::Surface::Box,
                               static_cast<int>(i)});
        }
        // build() reads its first box at once, so it needs at least one. An empty node list later
        // tells traceFrom that there is no tree to search.
        if (!m_boxes.empty()) build(0, m_boxes.size());
    }

    // What the camera's ray through pixel (u, v) meets.
    TruthHit trace(double u, double v) const
    {
        // The pixel's ray in camera axes at unit depth: one focal length right of the principal
        // point gives x = 1, a ray 45 degrees to the side. The focal length must not be zero.
        const double camera[3] = {(u - m_scene.cx) / m_scene.focal, (v - m_scene.cy) / m_scene.focal, 1.0};
        // Its forward component stays 1, so the ray's parameter is the depth.
        return traceFrom(Eigen::Vector3d::Zero(), cloudOf(camera));
    }

    // What the ray from `from` along `along` (both in the camera's cloud
    // frame) meets; the depth is the camera's at the point met.
    TruthHit traceFrom(const Eigen::Vector3d& from, const Eigen::Vector3d& along) const
    {
        // `along` is not normalised, so the ray's parameter counts multiples of it: t = 1 is the
        // point from + along. Rotation keeps this true in the world frame.
        const Eigen::Vector3d origin = m_camera + m_rotation * from, dir = m_rotation * along;
        // A zero component becomes an infinity, which slab() copes with.
        const Eigen::Vector3d inverse(1.0 / dir.x(), 1.0 / dir.y(), 1.0 / dir.z());
        Nearest hit;
        // The road is the plane z = 0, which only a descending ray meets: from 1.5 m up with a
        // slope of -0.1, t is 15. It is taken first, so a solid must be nearer to replace it.
        if (dir.z() < 0.0) {
            hit.t = -origin.z() / dir.z();
            hit.surface = TruthHit::Surface::Road;
        }
        for (const Solid& solid : m_solids) consider(solid, origin, inverse, &hit);
        // Searched last, since a hit already found lets the tree skip nodes that lie farther away.
        if (!m_nodes.empty()) searchBoxes(origin, inverse, &hit);

        TruthHit result;
        result.surface = hit.surface;
        result.box = hit.box;
        if (hit.surface == TruthHit::Surface::None) return result;
        // The pavement is one solid: entering by its top (axis 2) is the pavement itself, by a
        // side it is the kerb.
        if (hit.surface == TruthHit::Surface::Pavement && hit.axis != 2) result.surface = TruthHit::Surface::Kerb;
        // Depth is the forward coordinate in the camera's frame, even for a ray starting
        // elsewhere: from.x = -0.3, along.x = 10 and t = 1 give 9.7.
        result.depth = (from + hit.t * along).x();
        result.height = origin.z() + hit.t * dir.z();
        return result;
    }

private:
    struct Nearest {
        double t = std::numeric_limits<double>::infinity();
        int axis = 2;
        TruthHit::Surface surface = TruthHit::Surface::None;
        int box = -1;
    };
    // A node of the boxes' bounding-volume tree: its bounds, and either two
    // children (count 0) or `count` boxes from `first` of m_boxes.
    struct Node {
        Eigen::Vector3d lo, hi;
        size_t left = 0, right = 0, first = 0, count = 0;
    };

    static void consider(const Solid& solid, const Eigen::Vector3d& origin, const Eigen::Vector3d& inverse,
                         Nearest* hit)
    {
        const Slab s = slab(solid.lo, solid.hi, origin, inverse);
        // Entry must lie ahead of the origin, so a solid behind the ray or surrounding its start
        // is not hit. At equal distance the earlier hit stays.
        if (s.tNear <= 1e-6 || s.tNear > s.tFar || s.tNear >= hit->t) return;
        hit->t = s.tNear;
        hit->axis = s.axis;
        hit->surface = solid.surface;
        hit->box = solid.box;
    }

    // Halves the boxes [first, first + count) along the widest spread of
    // their centres until a handful is left, so that a ray visits about
    // log(boxes) nodes instead of every box.
    size_t build(size_t first, size_t count)
    {
        constexpr size_t kLeafBoxes = 4;
        // The node is addressed by index throughout, because the recursive calls grow m_nodes and
        // may move it, which would leave a reference dangling.
        const size_t index = m_nodes.size();
        m_nodes.emplace_back();
        // Starting from the first box avoids infinite initial bounds, and requires count to be at
        // least 1.
        Eigen::Vector3d lo = m_boxes[first].lo, hi = m_boxes[first].hi;
        Eigen::Vector3d centreLo = (lo + hi) / 2, centreHi = centreLo;
        for (size_t i = first; i < first + count; ++i) {
            lo = lo.cwiseMin(m_boxes[i].lo);
            hi = hi.cwiseMax(m_boxes[i].hi);
            const Eigen::Vector3d centre = (m_boxes[i].lo + m_boxes[i].hi) / 2;
            centreLo = centreLo.cwiseMin(centre);
            centreHi = centreHi.cwiseMax(centre);
        }
        m_nodes[index].lo = lo;
        m_nodes[index].hi = hi;
        if (count <= kLeafBoxes) {
            m_nodes[index].first = first;
            m_nodes[index].count = count;
            return index;
        }
        int axis = 0;
        (centreHi - centreLo).maxCoeff(&axis);
        const auto begin = m_boxes.begin() + static_cast<std::ptrdiff_t>(first);
        // Puts the half with the smaller centres in front; lo + hi is twice the centre, which
        // orders the same. Splitting by number and not by position leaves neither half empty even
        // when centres coincide, so the recursion ends: 5 boxes become 2 and 3.
        std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(count / 2),
                         begin + static_cast<std::ptrdiff_t>(count), [axis](const Solid& a, const Solid& b) {
                             return a.lo[axis] + a.hi[axis] < b.lo[axis] + b.hi[axis];
                         });
        // Each child reorders only its own range, so the ranges held by leaves already built stay
        // right.
        const size_t left = build(first, count / 2);
        const size_t right = build(first + count / 2, count - count / 2);
        m_nodes[index].left = left;
        m_nodes[index].right = right;
        return index;
    }

    void searchBoxes(const Eigen::Vector3d& origin, const Eigen::Vector3d& inverse, Nearest* hit) const
    {
        // An explicit stack of node indices, beginning at the root, which build() put at index 0.
        std::vector<size_t> pending{0};
        while (!pending.empty()) {
            const Node& node = m_nodes[pending.back()];
            pending.pop_back();
            // A ray may start inside a node's bounds, giving a negative tNear, so only the exit is
            // required to lie ahead. For a single box consider() tests the entry instead.
            const Slab s = slab(node.lo, node.hi, origin, inverse);
            // Comparisons written so that a NaN distance keeps the node.
            if (s.tNear > s.tFar || s.tFar <= 1e-6 || s.tNear >= hit->t) continue;
            if (node.count == 0) {
                pending.push_back(node.left);
                pending.push_back(node.right);
                continue;
            }
            for (size_t i = node.first; i < node.first + node.count; ++i) consider(m_boxes[i], origin, inverse, hit);
        }
    }

    // Held by reference, so the scene must outlive the tracer.
    const TruthScene& m_scene;
    // The camera's cloud frame in the world: x = m_camera + m_rotation * p.
    Eigen::Vector3d m_camera;
    // Turning the world's up vector back by this rotation gives the normal formula used in
    // laserGroundPose, so both share the same signs: a positive pitch points the camera downwards.
    Eigen::Matrix3d m_rotation;
    std::vector<Solid> m_solids;  // the road's pavement, walls and far plane
    std::vector<Solid> m_boxes;   // in the tree's order
    std::vector<Node> m_nodes;    // the tree, its root first
};

}  // namespace

// Builds the whole tracer for one ray. For many pixels of a scene traceTruthView builds it once.
TruthHit traceTruth(const TruthScene& scene, double u, double v) { return TruthTracer(scene).trace(u, v); }

TruthView traceTruthView(const TruthScene& scene)
{
    TruthView view;
    // A depth of 0 marks a pixel that shows nothing or only the background, as truthPixels
    // expects.
    view.depth = cv::Mat::zeros(std::max(scene.height, 0), std::max(scene.width, 0), CV_32F);
    view.box = cv::Mat(view.depth.size(), CV_16S, cv::Scalar(-1));
    const TruthTracer tracer(scene);
    // Rows can be traced in parallel because trace() changes nothing in the tracer and each row of
    // the images is written by one task.
    cv::parallel_for_(cv::Range(0, view.depth.rows), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v)
            for (int u = 0; u < view.depth.cols; ++u) {
                const TruthHit hit = tracer.trace(u, v);
                if (hit.surface == TruthHit::Surface::None || hit.surface == TruthHit::Surface::Background) continue;
                view.depth.at<float>(v, u) = static_cast<float>(hit.depth);
                // The image holds 16-bit indices, so a box numbered above 32767 keeps its depth
                // but is marked -1, as no box.
                if (hit.box >= 0 && hit.box <= SHRT_MAX) view.box.at<short>(v, u) = static_cast<short>(hit.box);
            }
    });
    return view;
}

// Gives the truth the same form and row order as laserPixels, so that it can serve as the
// reference in compareDepth.
std::vector<LaserPixel> truthPixels(const TruthView& view)
{
    std::vector<LaserPixel> pixels;
    for (int v = 0; v < view.depth.rows; ++v)
        for (int u = 0; u < view.depth.cols; ++u) {
            const float depth = view.depth.at<float>(v, u);
            if (depth > 0.0f) pixels.push_back({u, v, depth});
        }
    return pixels;
}

DepthAccuracy compareLaserWithTruth(const std::vector<LaserPoint>& scan, const LaserProjection& projection,
                                    const TruthScene& scene, double focal, double baseline)
{
    // The nearest point of each pixel, as the stereo is measured.
    std::vector<const LaserPoint*> nearest(static_cast<size_t>(scene.width) * scene.height, nullptr);
    // Meaningful only where `nearest` is not null. The pointers refer into `scan`, which stays
    // unchanged throughout.
    std::vector<double> depths(nearest.size(), 0.0);
    for (const LaserPoint& point : scan) {
        double u, v, depth;
        if (!projection.project(point, &u, &v, &depth)) continue;
        const double column = std::floor(u + 0.5), row = std::floor(v + 0.5);
        if (!(column >= 0 && row >= 0 && column < scene.width && row < scene.height)) continue;
        const size_t i = static_cast<size_t>(row) * scene.width + static_cast<size_t>(column);
        if (nearest[i] == nullptr || depth < depths[i]) {
            nearest[i] = &point;
            depths[i] = depth;
        }
    }
    // Each return against what the laser's own ray meets in the truth: the
    // laser sees past edges that hide the same point from the camera.
    const TruthTracer tracer(scene);
    // The zero point of the laser's own coordinates, carried into the camera's cloud frame, is
    // where the laser sits.
    const Eigen::Vector3d laser = laserInCloud(projection, LaserPoint{0, 0, 0, 0});
    std::vector<DepthError> pairs;
    int references = 0;
    for (size_t i = 0; i < nearest.size(); ++i) {
        if (nearest[i] == nullptr) continue;
        // The ray runs from the laser to its return, so a faultless return meets the truth at t =
        // 1.
        const TruthHit hit = tracer.traceFrom(laser, laserInCloud(projection, *nearest[i]) - laser);
        if (hit.surface == TruthHit::Surface::None || hit.surface == TruthHit::Surface::Background) continue;
        // Counted only together with a pair, so the density here is 1 whenever there is something
        // to compare.
        ++references;
        // Undoes the row-major index: with a width of 1000, i = 2005 is column 5 of row 2. The
        // truth fills the reference's place and the laser's depth that of the measurement.
        pairs.push_back({static_cast<int>(i % scene.width), static_cast<int>(i / scene.width),
                         static_cast<float>(hit.depth), static_cast<float>(depths[i])});
    }
    return depthFigures(std::move(pairs), references, scene.width, scene.height, focal, baseline);
}

TruthMapAccuracy compareMapWithTruth(const cv::Mat& dem, const TruthScene& scene, const TruthView& view)
{
    TruthMapAccuracy result;
    if (dem.empty() || dem.type() != CV_32FC(6)) return result;
    constexpr double kClear = 0.3;  // metres kept from every edge of a surface
    std::vector<double> road, pavement;
    // The highest cell over each box's grown footprint (-1: no cell there).
    std::vector<double> highest(scene.boxes.size(), -1.0);
    std::vector<bool> covered(scene.boxes.size(), false);  // a cell's centre lies on the grown footprint
    for (int row = 0; row < dem.rows; ++row)
        for (int column = 0; column < dem.cols; ++column) {
            const cv::Vec<float, 6>& cell = dem.at<cv::Vec<float, 6>>(row, column);
            // Channels 2 and 3 are the cell's ground position relative to the camera, so the
            // camera's position makes them world coordinates.
            const double x = scene.cameraX + cell[2], y = scene.cameraY + cell[3];
            const bool filled = cell[5] > 0 && std::isfinite(cell[4]);
            bool clear = std::fabs(y - scene.kerbY) > kClear;
            for (const TruthScene::Wall& wall : scene.walls) clear = clear && std::fabs(y - wall.y) > kClear;
            for (size_t i = 0; i < scene.boxes.size(); ++i) {
                const TruthScene::Box& b = scene.boxes[i];
                // The footprint is grown by 0.3 m on each side. A cell on it counts for the box
                // and never for road or pavement, even when it is empty.
                if (x > b.minX - kClear && x < b.maxX + kClear && y > b.minY - kClear && y < b.maxY + kClear) {
                    clear = false;
                    covered[i] = true;
                    if (filled) highest[i] = std::max(highest[i], static_cast<double>(cell[4]));
                }
            }
            if (!clear || !filled) continue;
            // Pavement is tested before road, whose cells must lie at y above the kerb's. A cell
            // that is neither is dropped. Road heights are compared with 0 and pavement heights
            // with the kerb's height.
            const bool onPavement = y > scene.pavementYMin && y < scene.pavementYMax;
            const bool beyondWall = std::any_of(scene.walls.begin(), scene.walls.end(), [&](const TruthScene::Wall& w) {
                return (w.y < scene.kerbY && y < w.y) || (w.y > scene.kerbY && y > w.y);
            });
            if (beyondWall) continue;
            if (onPavement)
                pavement.push_back(std::fabs(cell[4] - scene.kerbHeight));
            else if (y > scene.kerbY)
                road.push_back(std::fabs(cell[4]));
        }
    result.roadCells = static_cast<int>(road.size());
    result.pavementCells = static_cast<int>(pavement.size());
    percentiles(&road, &result.roadMedianM, &result.roadP90M);
    percentiles(&pavement, &result.pavementMedianM, &result.pavementP90M);

    // The boxes the map's rows of the frame show, and how high the map
    // raises them (it holds nothing above its band).
    std::vector<int> seen(scene.boxes.size(), 0);
    // Rows above the map's first row do not count, because the map has no cells for them.
    if (view.box.type() == CV_16S)
        for (int v = kMapFirstRow; v < view.box.rows; ++v)
            for (int u = 0; u < view.box.cols; ++u) {
                const short box = view.box.at<short>(v, u);
                if (box >= 0 && static_cast<size_t>(box) < seen.size()) ++seen[static_cast<size_t>(box)];
            }
    std::vector<double> errors;
    for (size_t i = 0; i < scene.boxes.size(); ++i) {
        // A box with too few visible pixels, or one that no cell centre falls on, says nothing
        // about the map's heights and is left out.
        if (seen[i] < kTruthBoxMinPixels || !covered[i]) continue;
        const TruthScene::Box& b = scene.boxes[i];
        // The height is capped at the map's band above the box's bottom: were the band 2 m, a box
        // from 0.5 to 4.5 would be expected at 2.5.
        const double expected = std::min(b.top - b.bottom, kMapBandM) + b.bottom;
        // A covered box without a filled cell still has -1 here and is taken as ground level, so
        // it counts as an error and not as missing.
        const double found = std::max(highest[i], 0.0);
        ++result.boxes;
        // Raised means at least half the expected height over the box's bottom: for a bottom of 0
        // and an expected 1.6, a found 0.9 passes and 0.7 does not.
        result.boxesRaised += found - b.bottom >= 0.5 * (expected - b.bottom);
        errors.push_back(std::fabs(found - expected));
    }
    percentiles(&errors, &result.boxMedianM, &result.boxP90M);
    return result;
}
