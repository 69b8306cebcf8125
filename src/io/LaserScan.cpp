/*
 * Reads and writes scan files as checked points, and turns calibration text into the matrices that
 * place those points in a camera and its image. The reading functions answer with an empty string
 * on success and otherwise with a reason that starts with the file's path. LaserProjection::load
 * composes the whole laser-to-camera motion once; toCamera applies it, and toCloud and project
 * both start from toCamera's result. Until a load succeeds the projection matrix is all zeros and
 * project refuses every point; a failed load leaves the previous matrices as they were.
 */
#include "io/LaserScan.h"

#include "io/AtomicFile.h"
#include "util/ReadableFile.h"
#include "util/Say.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

// Whole arrays of LaserPoint are copied from and to file bytes, so padding or a further field
// would shift every record after the first.
static_assert(sizeof(LaserPoint) == 16, "a scan record is four float32");

namespace {

// Scan records are little-endian on disk; this machine's order is checked
// once, and the bytes are swapped only on a big-endian one.
bool littleEndian()
{
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Reverses each group of four bytes in place: 0 with 3, then 1 with 2. `count` is in floats, so
// callers pass four per point. The swap is its own inverse and serves reading and writing alike.
void swapFloats(void* data, size_t count)
{
    auto* bytes = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i)
        for (int k = 0; k < 2; ++k) std::swap(bytes[4 * i + k], bytes[4 * i + 3 - k]);
}

}  // namespace

std::string readLaserScan(const std::string& path, std::vector<LaserPoint>* points)
{
    // Emptied first, so that every early return leaves no points; the caller's vector is filled
    // only by the swap at the end.
    points->clear();
    const ReadableFile file(path);
    if (!file.ok()) return path + ": " + file.why();
    const std::int64_t size = file.size();
    // 40 bytes leave 8 over after two records and are refused. An empty file passes and yields no
    // points, which counts as success.
    if (size % static_cast<std::int64_t>(sizeof(LaserPoint)) != 0)
        return formatted("%s: %lld bytes, not a whole number of 16-byte points (cut short?)", path.c_str(),
                         static_cast<long long>(size));
    std::vector<LaserPoint> read(static_cast<size_t>(size) / sizeof(LaserPoint));
    const size_t bytes = read.size() * sizeof(LaserPoint);
    if (bytes > 0 && file.readAt(0, bytes, read.data()) != bytes)
        return path + ": cannot be read to its end";
    // Has to come before the checks below, which would otherwise judge scrambled values.
    if (!littleEndian()) swapFloats(read.data(), read.size() * 4);
    for (size_t i = 0; i < read.size(); ++i) {
        const LaserPoint& p = read[i];
        // NaN must be caught here: it compares false with everything, so the range test below
        // would let it through. The reflectance is passed on as stored.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return formatted("%s: point %zu has a coordinate that is not a finite number", path.c_str(), i);
        // Squared in double because a float coordinate such as 1e30 would overflow to infinity
        // when squared as a float.
        const double range = std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
        if (range > kLaserReachM)
            return formatted("%s: point %zu lies %.3g m away, further than any laser sees (%.0f m)", path.c_str(),
                             i, range, kLaserReachM);
    }
    points->swap(read);
    return std::string();
}

bool writeLaserScan(const std::string& path, const std::vector<LaserPoint>& points, std::string* problem)
{
    std::string bytes(points.size() * sizeof(LaserPoint), '\0');
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!points.empty()) std::memcpy(&bytes[0], points.data(), bytes.size());
    if (!littleEndian()) swapFloats(&bytes[0], points.size() * 4);
    return writeFileAtomically(path, bytes, problem);
}

std::string readCalibrationNumbers(const std::string& path, const std::string& key, int count,
                                   std::vector<double>* numbers)
{
    numbers->clear();
    const ReadableFile file(path);
    if (!file.ok()) return path + ": " + file.why();
    std::ifstream in(path);
    // The colon belongs to the label, so that key "R" finds "R:" and not "R_rect_00:".
    const std::string label = key + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, label.size(), label) != 0) continue;
        std::istringstream values(line.substr(label.size()));
        values.imbue(std::locale::classic());
        // Stops after `count` numbers: of 14 on a line with count 12, the first 12 are kept and
        // the rest are never parsed.
        for (std::string word; values >> word && static_cast<int>(numbers->size()) < count;) {
            char* end = nullptr;
            const double value = std::strtod(word.c_str(), &end);
            // Refuses a word with no number at its start, one with trailing characters such as
            // "1.5x", and the "nan" and "inf" that strtod accepts.
            if (end == word.c_str() || *end != '\0' || !std::isfinite(value)) {
                numbers->clear();
                return formatted("%s: %s holds '%s', which is no finite number", path.c_str(), label.c_str(),
                                 word.c_str());
            }
            numbers->push_back(value);
        }
        if (static_cast<int>(numbers->size()) < count) {
            const size_t found = numbers->size();
            numbers->clear();
            return formatted("%s: %s holds %zu numbers, not %d", path.c_str(), label.c_str(), found, count);
        }
        // The first line with the label decides; later ones with the same key are not looked at.
        return std::string();
    }
    return formatted("%s: no line %s", path.c_str(), label.c_str());
}

std::string LaserProjection::load(const std::string& veloToCamFile, const std::string& camToCamFile, bool colour)
{
    std::vector<double> r, t, rectR, rectP;
    const std::string projection = colour ? "P_rect_02" : "P_rect_00";
    // Each read runs only if those before it succeeded, so the reason returned is the first one
    // met.
    std::string problem = readCalibrationNumbers(veloToCamFile, "R", 9, &r);
    if (problem.empty()) problem = readCalibrationNumbers(veloToCamFile, "T", 3, &t);
    if (problem.empty()) problem = readCalibrationNumbers(camToCamFile, projection, 12, &rectP);
    if (!problem.empty()) return problem;
    if (!readCalibrationNumbers(camToCamFile, "R_rect_00", 9, &rectR).empty()) rectR = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The rotation must be one: a transposed or scaled matrix would move
    // every point without a word.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Entry (i, j) of R times its transpose: 1 on the diagonal and 0 elsewhere for
            // orthonormal rows. A scale of 1.001 gives about 1.002 on the diagonal and is refused.
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += r[3 * i + k] * r[3 * j + k];
            if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-4)
                return veloToCamFile + ": R: is not a rotation (its rows are not orthonormal)";
        }
    // These two entries are also the divisors in rectifiedTranslation, so they are checked before
    // it is called.
    if (!(rectP[0] > 0 && rectP[5] > 0))
        return camToCamFile + ": " + projection + ": focal lengths are not positive";
    if (std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) > kLaserOffsetM)
        return formatted("%s: T: puts the laser %.3g m from the camera; no rig has them more than %.0f m apart",
                         veloToCamFile.c_str(), std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), kLaserOffsetM);
    // Camera 00 to rectified: R_rect_00; laser to camera 00: R, T.
    for (int i = 0; i < 3; ++i) {
        // Rect (R x + T) equals (Rect R) x + Rect T, so the translation is rotated along with the
        // rotation.
        m_translation[i] = 0;
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += rectR[3 * i + k] * r[3 * k + j];
            m_rotation[3 * i + j] = sum;
            m_translation[i] += rectR[3 * i + j] * t[j];
        }
    }
    std::copy(rectP.begin(), rectP.end(), m_projection);
    if (colour) {
        // P_rect_02 is K [I | t]: camera 02 sits at -t in camera 00's
        // rectified frame. The point is moved into camera 02's own frame,
        // where the colour pair's cloud and depths are, and the projection
        // keeps K.
        double offset[3];
        rectifiedTranslation(rectP.data(), offset);
        // With p[0] = 700, p[3] = 42 and p[7] = p[11] = 0, the offset is 42 / 700 = 0.06 m along
        // x.
        for (int i = 0; i < 3; ++i) m_translation[i] += offset[i];
        // The offset now sits in m_translation; left in the last column as well, it would be
        // applied twice.
        m_projection[3] = m_projection[7] = m_projection[11] = 0;
    }
    return std::string();
}

void LaserProjection::toCamera(const LaserPoint& point, double camera[3]) const
{
    const double p[3] = {point.x, point.y, point.z};
    for (int i = 0; i < 3; ++i)
        camera[i] = m_rotation[3 * i] * p[0] + m_rotation[3 * i + 1] * p[1] + m_rotation[3 * i + 2] * p[2] +
                    m_translation[i];
}

void LaserProjection::toCloud(const LaserPoint& point, double cloud[3]) const
{
    double camera[3];
    toCamera(point, camera);
    cameraToCloud(camera, cloud);
}

bool LaserProjection::project(const LaserPoint& point, double* u, double* v, double* depth, double minDepth) const
{
    double c[3];
    toCamera(point, c);
    const double* p = m_projection;
    // The homogeneous divisor. With a bottom row of 0 0 1 0 it equals the depth: focal length 700,
    // centre 600 and a point at x = 1, z = 10 give u = (700 + 6000) / 10 = 670.
    const double w = p[8] * c[0] + p[9] * c[1] + p[10] * c[2] + p[11];
    // Written as negated comparisons so that NaN is refused too. On false the outputs are left
    // untouched.
    if (!(c[2] >= minDepth) || !(w > 0)) return false;
    *u = (p[0] * c[0] + p[1] * c[1] + p[2] * c[2] + p[3]) / w;
    *v = (p[4] * c[0] + p[5] * c[1] + p[6] * c[2] + p[7]) / w;
    *depth = c[2];
    return true;
}
