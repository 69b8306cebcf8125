// Normals and principal curvatures of the cloud store: estimation, files,
// the curvature log, and colouring a slot by a curvature quantity.
#include "cloud/PclPointCloud.h"
#include "io/PclPointCloudFiles.h"
#include "util/Say.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <flann/algorithms/dist.h>
#include <flann/algorithms/kdtree_single_index.h>
#include <flann/util/result_set.h>
#include <pcl/common/eigen.h>
#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/search/kdtree.h>

#include "util/CpuTime.h"
#include "util/WorkProgress.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using NormalCloud = pcl::PointCloud<pcl::PointXYZRGBNormal>;
using CurvatureCloud = pcl::PointCloud<pcl::PrincipalCurvatures>;

// The neighbourhoods of one curvature run: the k nearest points for both
// stages, or all points within a radius, one radius for the normals and one
// for the curvatures.
struct Neighbourhood {
    bool byRadius;
    int k;
    double normalRadius;
    double curvatureRadius;

    static Neighbourhood nearest(int k) { return {false, k, 0.0, 0.0}; }
    static Neighbourhood radii(double normalRadius, double curvatureRadius)
    {
        return {true, 0, normalRadius, curvatureRadius};
    }
};

// Runs body(worker, block) for blocks 0 .. blocks - 1 on `workers` threads,
// each thread taking the next free block.  The first exception thrown by a
// block is passed on to the caller once every thread has ended.  With a
// progress, each block done counts one step, and no block is begun once it
// is cancelled.
template <typename Body>
void runBlocks(std::size_t blocks, unsigned workers, WorkProgress* progress, Body body)
{
    std::atomic<std::size_t> next(0);
    std::exception_ptr failure;
    std::atomic<bool> failed(false);
    const auto stopped = [&] { return failed || (progress != nullptr && progress->cancelled()); };
    auto loop = [&](unsigned worker) {
        try {
            for (std::size_t block; !stopped() && (block = next++) < blocks;) {
                body(worker, block);
                if (progress != nullptr)
                    progress->advance();
            }
        } catch (...) {
            if (!failed.exchange(true))
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker)
        threads.emplace_back(loop, worker);
    loop(0);
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// The threads of a run asked for with `threads`: one per core for 0.
unsigned workerCount(int threads)
{
    if (threads > 0)
        return static_cast<unsigned>(threads);
    return std::max(1u, std::thread::hardware_concurrency());
}

// The neighbours of one point: cloud positions and squared distances.
struct Found {
    pcl::Indices indices;
    std::vector<float> distances;

    void clear()
    {
        indices.clear();
        distances.clear();
    }
};

// The finite points of a cloud in a k-d tree, searched the way PCL's k-d tree
// (pcl::search::KdTree) searches them: the same tree, built with the same
// parameters over the same points, so that a search finds the same
// neighbours.  The searches go to the tree directly, one point at a
// time on the calling thread: PCL's wrapper enters a parallel region and
// copies its results for every single search, which cost more than the
// search itself.
class NeighbourSearch {
public:
    explicit NeighbourSearch(const Cloud& cloud) : m_cloud(cloud)
    {
        m_coordinates.reserve(3 * cloud.size());
        m_pointOf.reserve(cloud.size());
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            if (!pcl::isFinite(cloud[i]))
                continue;
            m_coordinates.insert(m_coordinates.end(), {cloud[i].x, cloud[i].y, cloud[i].z});
            m_pointOf.push_back(static_cast<pcl::index_t>(i));
        }
        if (m_pointOf.empty())
            return;
        m_tree.reset(new Tree(flann::Matrix<float>(m_coordinates.data(), m_pointOf.size(), 3),
                              flann::KDTreeSingleIndexParams(kLeafSize)));
        m_tree->buildIndex();
    }

    // The points within `radius` of point i (squared distance below the
    // radius squared, in single precision), in the order the tree visits
    // them: the order of an unsorted search.
    void within(std::size_t i, double radius, Found& found) const
    {
        found.clear();
        if (!m_tree)
            return;
        Collector collector(static_cast<float>(radius * radius), m_pointOf, found);
        m_tree->findNeighbors(collector, query(i).data(), m_parameters);
    }

    // The k nearest points, nearest first (at equal distances, as the tree
    // orders them).
    void nearest(std::size_t i, int k, Found& found) const
    {
        found.clear();
        if (!m_tree || k <= 0)
            return;
        const std::size_t wanted = std::min(static_cast<std::size_t>(k), m_pointOf.size());
        if (wanted > kLargestSimpleKnn)
            nearestWith(flann::KNNResultSet2<float>(wanted), i, wanted, found);
        else
            nearestWith(flann::KNNSimpleResultSet<float>(wanted), i, wanted, found);
    }

private:
    using Tree = flann::KDTreeSingleIndex<flann::L2_Simple<float>>;
    static constexpr int kLeafSize = 15;                 // as PCL builds its tree
    static constexpr std::size_t kLargestSimpleKnn = 250;  // FLANN's heap threshold

    // Takes every point the tree offers within the radius, as it offers them.
    class Collector : public flann::ResultSet<float> {
    public:
        Collector(float squaredRadius, const std::vector<pcl::index_t>& pointOf, Found& found)
            : m_squaredRadius(squaredRadius), m_pointOf(pointOf), m_found(found)
        {
        }
        bool full() const override { return true; }
        float worstDist() const override { return m_squaredRadius; }
        void addPoint(float distance, std::size_t entry) override
        {
            if (distance < m_squaredRadius) {
                m_found.indices.push_back(m_pointOf[entry]);
                m_found.distances.push_back(distance);
            }
        }

    private:
        const float m_squaredRadius;
        const std::vector<pcl::index_t>& m_pointOf;
        Found& m_found;
    };

    template <typename ResultSet>
    void nearestWith(ResultSet&& results, std::size_t i, std::size_t wanted, Found& found) const
    {
        m_tree->findNeighbors(results, query(i).data(), m_parameters);
        const std::size_t n = std::min(results.size(), wanted);
        std::vector<std::size_t> entries(n);
        found.distances.resize(n);
        results.copy(entries.data(), found.distances.data(), n, true);
        for (std::size_t entry : entries)
            found.indices.push_back(m_pointOf[entry]);
    }

    std::array<float, 3> query(std::size_t i) const
    {
        return {m_cloud[i].x, m_cloud[i].y, m_cloud[i].z};
    }

    const Cloud& m_cloud;
    std::vector<float> m_coordinates;  // x, y, z of each finite point, in cloud order
    std::vector<pcl::index_t> m_pointOf;  // the cloud position of each of them
    std::unique_ptr<Tree> m_tree;
    const flann::SearchParams m_parameters{-1, 0.0f, false};  // exact, single-threaded
};

// First and second moments of some vectors in double precision: the sums
// of their products xx, xy, xz, yy, yz, zz, then of x, y, z.
struct Moments {
    double sums[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    void add(double x, double y, double z)
    {
        sums[0] += x * x;
        sums[1] += x * y;
        sums[2] += x * z;
        sums[3] += y * y;
        sums[4] += y * z;
        sums[5] += z * z;
        sums[6] += x;
        sums[7] += y;
        sums[8] += z;
    }

    // The covariance of `count` vectors about their mean.
    Eigen::Matrix3d covariance(std::size_t count) const
    {
        const double n = static_cast<double>(count);
        const Eigen::Vector3d m(sums[6] / n, sums[7] / n, sums[8] / n);
        Eigen::Matrix3d c;
        c << sums[0], sums[1], sums[2], sums[1], sums[3], sums[4], sums[2], sums[4], sums[5];
        return c / n - m * m.transpose();
    }
};

// The moments of a neighbourhood's normals, how many normals there are and
// how many of them are undefined.
struct NormalSums {
    Moments moments;
    std::uint32_t count = 0;
    std::uint32_t undefined = 0;

    void add(const pcl::PointXYZRGBNormal& point)
    {
        ++count;
        if (!std::isfinite(point.normal_x) || !std::isfinite(point.normal_y) ||
            !std::isfinite(point.normal_z))
            ++undefined;
        else
            moments.add(point.normal_x, point.normal_y, point.normal_z);
    }
};

void setUndefined(pcl::PrincipalCurvatures& out)
{
    out.principal_curvature_x = out.principal_curvature_y = out.principal_curvature_z = out.pc1 =
        out.pc2 = std::numeric_limits<float>::quiet_NaN();
}

// The eigenvector of the smallest of a covariance's eigenvalues (ascending
// in `values`; the smallest made more exact on the way).  Where the smallest
// two lie closer together than the largest two, the eigenvector of the
// largest, far from the others, is found first, and the smallest within the
// plane across it from the 2 x 2 problem there, whose angle comes out exact;
// the smallest one's own equations would lose the digits that part it from
// the middle one.
void smallestEigenVector(const Eigen::Matrix3d& covariance, Eigen::Vector3d& values,
                         Eigen::Vector3d& vector)
{
    if (values[1] - values[0] >= values[2] - values[1]) {
        pcl::computeCorrespondingEigenVector(covariance, values[0], vector);
        return;
    }
    Eigen::Vector3d largest;
    pcl::computeCorrespondingEigenVector(covariance, values[2], largest);
    const Eigen::Vector3d u = largest.unitOrthogonal();
    const Eigen::Vector3d w = largest.cross(u);
    const double a = u.dot(covariance * u), b = u.dot(covariance * w), c = w.dot(covariance * w);
    const double angle = 0.5 * std::atan2(2.0 * b, a - c) + 0.5 * M_PI;  // the smaller one's
    vector = std::cos(angle) * u + std::sin(angle) * w;
    values[0] = 0.5 * (a + c) - std::hypot(0.5 * (a - c), b);
}

// The least-squares plane through the neighbours of `centre` whose squared
// distance is below `squaredRadius`: its unit normal (the eigenvector of the
// smallest eigenvalue of the neighbours' covariance) and the surface
// variation (that eigenvalue over the sum of all three).  The covariance is
// accumulated in double precision about the centre point, so that the
// result does not depend on the order of the neighbours beyond double
// rounding.  False for fewer than three neighbours, and for neighbours that
// lie on one line (or at one place), which leave the plane undetermined.
bool planeNormal(const Cloud& cloud, const pcl::PointXYZRGB& centre, const Found& found,
                 float squaredRadius, pcl::PointXYZRGBNormal& out)
{
    Moments moments;
    std::size_t count = 0;
    for (std::size_t k = 0; k < found.indices.size(); ++k) {
        if (!(found.distances[k] < squaredRadius))
            continue;
        const pcl::PointXYZRGB& p = cloud[found.indices[k]];
        moments.add(double(p.x) - centre.x, double(p.y) - centre.y, double(p.z) - centre.z);
        ++count;
    }
    if (count < 3)
        return false;
    const Eigen::Matrix3d covariance = moments.covariance(count);
    Eigen::Vector3d values, normal;
    pcl::eigen33(covariance, values);
    // Neighbours on one line, as far as their coordinates tell, lie in no
    // one plane: their spread across the line is within a few steps of a
    // float at the point's distance from the origin, or within double
    // rounding of the spread along it.
    const double step = 8.0 * std::numeric_limits<float>::epsilon() *
                        std::max({std::fabs(centre.x), std::fabs(centre.y), std::fabs(centre.z)});
    if (!(values[1] > std::max(step * step, 1e-12 * values[2])))
        return false;
    smallestEigenVector(covariance, values, normal);
    const double trace = covariance.trace();
    out.normal_x = static_cast<float>(normal[0]);
    out.normal_y = static_cast<float>(normal[1]);
    out.normal_z = static_cast<float>(normal[2]);
    out.curvature = trace != 0.0 ? static_cast<float>(std::fabs(values[0] / trace)) : 0.0f;
    return true;
}

// The principal curvatures at a point with normal `at` from the sums over
// its neighbours' normals: the eigen-decomposition of the covariance of the
// neighbours' normals projected into the tangent plane, pc1 and pc2 its two
// largest eigenvalues and the direction the eigenvector of the largest.  The
// covariance of the projections is M C M, with M = I - n n' the projection
// and C the covariance of the normals themselves.  Undefined where the point's
// normal or a neighbour's is.
void principalCurvatures(const pcl::PointXYZRGBNormal& at, const NormalSums& sums,
                         pcl::PrincipalCurvatures& out)
{
    if (sums.undefined != 0 || sums.count == 0 || !std::isfinite(at.normal_x) ||
        !std::isfinite(at.normal_y) || !std::isfinite(at.normal_z)) {
        setUndefined(out);
        return;
    }
    const Eigen::Matrix3d normals = sums.moments.covariance(sums.count);
    const Eigen::Vector3d normal(at.normal_x, at.normal_y, at.normal_z);
    const Eigen::Matrix3d projection = Eigen::Matrix3d::Identity() - normal * normal.transpose();
    const Eigen::Matrix3d covariance = projection * normals * projection;
    Eigen::Vector3d values, direction;
    pcl::eigen33(covariance, values);
    pcl::computeCorrespondingEigenVector(covariance, values[2], direction);
    out.principal_curvature_x = static_cast<float>(direction[0]);
    out.principal_curvature_y = static_cast<float>(direction[1]);
    out.principal_curvature_z = static_cast<float>(direction[2]);
    out.pc1 = static_cast<float>(values[2]);
    out.pc2 = static_cast<float>(values[1]);
}

// Normals, then principal curvatures, of one cloud, on `workers` threads.
//
// The quantities are those of PCL's normal estimation followed by its
// principal-curvature estimation, computed in double precision.  By radius,
// each point's neighbourhood is searched once, at the larger of the two
// radii, and serves both stages: the normal stage takes the neighbours
// within its radius; and since a point lies within the curvature radius of
// its neighbour exactly when that neighbour lies within the radius of the
// point, each normal, once known, is added to the sums of the points it
// neighbours.  Those sums are added block by block in the order of the
// cloud by whichever thread finds the next block done, so that the results
// are the same on any number of threads, and what waits for its turn is
// only the neighbour lists of blocks done ahead of it.  By count (k nearest,
// where being a neighbour goes one way only), the curvature stage searches
// each neighbourhood again and sums its neighbours' normals itself.
class CurvatureEstimation {
public:
    CurvatureEstimation(Cloud::ConstPtr input, const Neighbourhood& neighbourhood,
                        unsigned workers, WorkProgress* progress = nullptr)
        : m_input(std::move(input)),
          m_progress(progress),
          m_neighbourhood(neighbourhood),
          m_search(*m_input),
          m_blocks((m_input->size() + kBlock - 1) / kBlock),
          m_workers(static_cast<unsigned>(std::min<std::size_t>(workers, m_blocks)))
    {
        // Both stages, one step a block each.
        if (m_progress != nullptr)
            m_progress->start(static_cast<long>(2 * m_blocks));
    }

    // Fills the normal and curvature fields of `normals`, a copy of the input
    // (partly, when the progress is cancelled meanwhile).
    void computeNormals(NormalCloud& normals)
    {
        pcl::copyPointCloud(*m_input, normals);
        if (m_input->empty())
            return;

        const Eigen::Vector4f& origin = m_input->sensor_origin_;
        const bool scatter = m_neighbourhood.byRadius;
        const float normalRadius = squared(m_neighbourhood.normalRadius);
        const float curvatureRadius = squared(m_neighbourhood.curvatureRadius);
        const double searchRadius =
            std::max(m_neighbourhood.normalRadius, m_neighbourhood.curvatureRadius);
        if (scatter) {
            m_sums.assign(m_input->size(), NormalSums());
            m_pending = std::vector<Pending>(m_blocks);
            m_nextToAdd = 0;
        }
        std::vector<Found> scratch(m_workers);
        std::atomic<bool> allValid(true);
        runBlocks(m_blocks, m_workers, m_progress, [&](unsigned worker, std::size_t block) {
            Found& found = scratch[worker];
            Pending* pending = scatter ? &m_pending[block] : nullptr;
            for (std::size_t i = block * kBlock; i < blockEnd(block); ++i) {
                pcl::PointXYZRGBNormal& out = normals[i];
                search(i, searchRadius, found);
                if (pending != nullptr) {
                    for (std::size_t k = 0; k < found.indices.size(); ++k)
                        if (found.distances[k] < curvatureRadius)
                            pending->neighbours.push_back(found.indices[k]);
                    pending->ends.push_back(static_cast<std::uint32_t>(pending->neighbours.size()));
                }
                const float within = scatter ? normalRadius : std::numeric_limits<float>::infinity();
                if (found.indices.empty() || !planeNormal(*m_input, (*m_input)[i], found, within, out)) {
                    out.normal_x = out.normal_y = out.normal_z = out.curvature =
                        std::numeric_limits<float>::quiet_NaN();
                    allValid = false;
                    continue;
                }
                pcl::flipNormalTowardsViewpoint((*m_input)[i], origin[0], origin[1], origin[2],
                                                out.normal_x, out.normal_y, out.normal_z);
            }
            if (pending != nullptr) {
                pending->done.store(true, std::memory_order_release);
                addDoneBlocks(normals);
            }
        });
        if (scatter)
            addDoneBlocks(normals);
        normals.is_dense = allValid;
    }

    // The principal curvatures from the normals of computeNormals.
    void computeCurvatures(const NormalCloud& normals, CurvatureCloud& curvatures)
    {
        curvatures.clear();
        curvatures.header = m_input->header;
        curvatures.resize(m_input->size());
        if (m_input->width * m_input->height != 0) {
            curvatures.width = m_input->width;
            curvatures.height = m_input->height;
        }
        curvatures.is_dense = true;
        if (m_input->empty())
            return;

        const bool summed = m_neighbourhood.byRadius && m_nextToAdd == m_blocks;
        std::vector<Found> scratch(m_workers);
        std::atomic<bool> allValid(true);
        runBlocks(m_blocks, m_workers, m_progress, [&](unsigned worker, std::size_t block) {
            Found& found = scratch[worker];
            for (std::size_t i = block * kBlock; i < blockEnd(block); ++i) {
                pcl::PrincipalCurvatures& out = curvatures[i];
                NormalSums gathered;
                if (!summed) {
                    search(i, m_neighbourhood.curvatureRadius, found);
                    for (pcl::index_t j : found.indices)
                        gathered.add(normals[j]);
                }
                const NormalSums& sums = summed ? m_sums[i] : gathered;
                if (sums.count == 0) {
                    setUndefined(out);
                    allValid = false;
                    continue;
                }
                principalCurvatures(normals[i], sums, out);
            }
        });
        curvatures.is_dense = allValid;
        std::vector<NormalSums>().swap(m_sums);
    }

private:
    static constexpr std::size_t kBlock = 256;

    // The curvature neighbours of one block's points, waiting for the
    // block's turn to add its normals to their sums.
    struct Pending {
        std::vector<pcl::index_t> neighbours;
        std::vector<std::uint32_t> ends;  // where each point's neighbours end
        std::atomic<bool> done{false};
    };

    static float squared(double radius) { return static_cast<float>(radius * radius); }

    // Adds the normals of the blocks done, in block order from the first not
    // yet added, to the sums of their neighbours; returns at once when
    // another thread is at it (that thread takes this block too, or the
    // check after its unlock does).
    void addDoneBlocks(const NormalCloud& normals)
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_adding, std::try_to_lock);
            if (!lock.owns_lock())
                return;
            std::size_t block = m_nextToAdd;
            for (; block < m_blocks && m_pending[block].done.load(std::memory_order_acquire);
                 ++block) {
                Pending& pending = m_pending[block];
                std::size_t k = 0;
                for (std::size_t p = 0; p < pending.ends.size(); ++p) {
                    const pcl::PointXYZRGBNormal& source = normals[block * kBlock + p];
                    for (; k < pending.ends[p]; ++k)
                        m_sums[pending.neighbours[k]].add(source);
                }
                std::vector<pcl::index_t>().swap(pending.neighbours);
                std::vector<std::uint32_t>().swap(pending.ends);
            }
            m_nextToAdd = block;
            lock.unlock();
            if (block >= m_blocks || !m_pending[block].done.load(std::memory_order_acquire))
                return;
        }
    }

    std::size_t blockEnd(std::size_t block) const
    {
        return std::min(m_input->size(), (block + 1) * kBlock);
    }

    // The neighbourhood of point i within `radius` (by radius) or its k
    // nearest points; none for a point without coordinates in a cloud that
    // may hold such points.
    void search(std::size_t i, double radius, Found& found) const
    {
        found.clear();
        if (!m_input->is_dense && !pcl::isFinite((*m_input)[i]))
            return;
        if (m_neighbourhood.byRadius)
            m_search.within(i, radius, found);
        else
            m_search.nearest(i, m_neighbourhood.k, found);
    }

    Cloud::ConstPtr m_input;
    WorkProgress* m_progress;  // may be null
    Neighbourhood m_neighbourhood;
    NeighbourSearch m_search;
    std::size_t m_blocks;
    unsigned m_workers;
    std::vector<NormalSums> m_sums;  // by radius: over each point's curvature neighbours
    std::vector<Pending> m_pending;
    std::mutex m_adding;
    std::size_t m_nextToAdd = 0;  // the first block whose normals are not yet added
};

// Hundredths of a metre, rounded half away from zero, for file names.
long hundredths(double radius)
{
    return std::lround(radius * 100.0);
}

std::string withoutExtension(const std::string& name)
{
    return name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
}

// Saves one result cloud; "saved: <name>" on success, the writers' error
// lines otherwise.
template <typename PointT>
int saveResult(const std::string& name, const pcl::PointCloud<PointT>& cloud, bool compressed)
{
    if (pcd_files::writePcdReporting(name, cloud, compressed) != 0)
        return -1;
    say("saved: %s\n", name.c_str());
    return 0;
}

// Appends one line to the curvature log; false, once a line has said so,
// when it could not be written.
bool appendToLog(const std::string& logFile, const std::string& line)
{
    FILE* log = std::fopen(logFile.c_str(), "a");
    if (log == nullptr) {
        say("error opening log file: %s\n", logFile.c_str());
        return false;
    }
    const bool written = std::fputs(line.c_str(), log) >= 0;
    if (std::fclose(log) != 0 || !written) {
        say("Error Writing File: %s\n", logFile.c_str());
        return false;
    }
    return true;
}

// The file forms once their input is at hand: estimate, log, save.  -1 when
// the log line or a result could not be written (the results are still saved
// when the log fails). `compressed`: see PclPointCloud::setCompressedFiles.
int curvaturesToFiles(Cloud::ConstPtr input, const std::string& inPcdFile,
                      const std::string& logFile, const Neighbourhood& neighbourhood,
                      unsigned workers, bool compressed)
{
    const std::time_t started = std::time(nullptr);
    NormalCloud normals;
    CurvatureCloud curvatures;
    {
        // Its tree and sums are gone before the files are written.
        CurvatureEstimation estimation(input, neighbourhood, workers);
        estimation.computeNormals(normals);
        estimation.computeCurvatures(normals, curvatures);
    }
    const int elapsed = static_cast<int>(std::time(nullptr) - started);

    const int pointsIn = static_cast<int>(input->size());
    const int pointsOut = static_cast<int>(curvatures.size());
    const std::string line =
        neighbourhood.byRadius
            ? formatted("%s %d %f %f %d %d\n", inPcdFile.c_str(), pointsIn,
                        neighbourhood.normalRadius, neighbourhood.curvatureRadius, elapsed,
                        pointsOut)
            : formatted("%s %d %d %d %d\n", inPcdFile.c_str(), pointsIn, neighbourhood.k, elapsed,
                        pointsOut);
    const bool logged = appendToLog(logFile, line);
    chatter("Curvatures:ptsIn = %d\nptsOut = %d\n", pointsIn, pointsOut);

    const std::string base = withoutExtension(inPcdFile);
    const auto name = [&](const char* kind) {
        return neighbourhood.byRadius ? PclPointCloud::featuresFile(base, kind, neighbourhood.curvatureRadius)
                                      : PclPointCloud::featuresFile(base, kind, neighbourhood.k);
    };
    const std::string normalsName = name("normals"), curvaturesName = name("curvatures");
    const int normalsSaved = saveResult(normalsName, normals, compressed);
    const int curvaturesSaved = saveResult(curvaturesName, curvatures, compressed);
    return logged && normalsSaved == 0 && curvaturesSaved == 0 ? 0 : -1;
}

Cloud::Ptr loadInput(const std::string& inPcdFile)
{
    Cloud::Ptr input(new Cloud);
    if (pcd_files::readPcdInto(inPcdFile, {"x", "y", "z"}, *input) != 0)
        return nullptr;
    return input;
}

}  // namespace

// ---------------------------------------------------------------------------
// Normals of a slot

namespace {

template <typename SetNeighbourhood>
void slotNormals(const Cloud& slotCloud, pcl::PointCloud<pcl::Normal>& result,
                 SetNeighbourhood setNeighbourhood)
{
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(slotCloud, *xyz);
    pcl::PointCloud<pcl::Normal> normals;
    if (!xyz->empty()) {
        pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
        pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> estimation;
        estimation.setInputCloud(xyz);
        estimation.setSearchMethod(tree);
        setNeighbourhood(estimation);
        estimation.compute(normals);
    }
    pcd_files::copyInto(normals, result);
}

}  // namespace

int PclPointCloud::computeNormals(int idCloud, int kSearch)
{
    slotNormals(slot(idCloud), normalSlot(idCloud),
                [kSearch](auto& estimation) { estimation.setKSearch(kSearch); });
    return 0;
}

int PclPointCloud::computeNormals(int idCloud, double radius)
{
    auto& normals = normalSlot(idCloud);
    slotNormals(slot(idCloud), normals,
                [radius](auto& estimation) { estimation.setRadiusSearch(radius); });
    chatter("%d normals\n", static_cast<int>(normals.size()));
    return 0;
}

// ---------------------------------------------------------------------------
// Normals around one point, drawn in the viewer

int PclPointCloud::computeRegionNormals(int idCloud, double radius, float x, float y, float z)
{
    const double kRegionRadius = 0.25;
    CpuTime watch;
    watch.start();

    const Cloud& cloud = slot(idCloud);
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(cloud, *xyz);
    pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
    pcl::IndicesPtr listed(new pcl::Indices);
    std::vector<float> distances;
    if (!xyz->empty()) {
        tree->setInputCloud(xyz);
        tree->radiusSearch(pcl::PointXYZ(x, y, z), radius, *listed, distances, 0);
    }

    Cloud::Ptr region(new Cloud);
    for (pcl::index_t idx : *listed)
        region->push_back(cloud[idx]);
    chatter("%d neighbors found\n", static_cast<int>(region->size()));
    watch.stop();
    chatter("NN Computation = %s\n", watch.getText().c_str());
    for (auto& point : *region) {
        point.r = 0;
        point.g = 255;
        point.b = 0;
    }
    watch.start();

    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    if (!region->empty()) {
        pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> normalEstimation;
        normalEstimation.setInputCloud(xyz);
        normalEstimation.setIndices(listed);
        normalEstimation.setSearchMethod(tree);
        normalEstimation.setRadiusSearch(kRegionRadius);
        normalEstimation.compute(*normals);

        pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::Normal, pcl::PrincipalCurvatures>
            curvatureEstimation;
        curvatureEstimation.setInputCloud(region);
        curvatureEstimation.setInputNormals(normals);
        curvatureEstimation.setRadiusSearch(kRegionRadius);
        CurvatureCloud curvatures;
        curvatureEstimation.compute(curvatures);
        for (std::size_t k = 0; k < normals->size() && k < curvatures.size(); ++k) {
            (*normals)[k].normal_x = std::fabs(curvatures[k].principal_curvature_x);
            (*normals)[k].normal_y = std::fabs(curvatures[k].principal_curvature_y);
            (*normals)[k].normal_z = std::fabs(curvatures[k].principal_curvature_z);
        }
    }
    chatter("%d normals\n", static_cast<int>(normals->size()));
    watch.stop();
    chatter("Normal Computation of region = %s\n", watch.getText().c_str());

    NormalsOverlay overlay;
    overlay.points = region;
    overlay.normals = normals;
    overlay.every = 5;
    overlay.region = true;
    runOnViewer(std::move(overlay), 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Principal curvatures

void PclPointCloud::setThreads(int n)
{
    if (n < 0) {
        say("setThreads: %d is no number of threads; one per core is used\n", n);
        n = 0;
    }
    m_threads = n;
}

int PclPointCloud::principalCurvatures(int inPcdId, double radNormal, WorkProgress* progress)
{
    CpuTime total;
    CpuTime stage;
    total.start();
    stage.start();

    // The slot's cloud itself, without a copy: the estimation only reads it.
    slot(inPcdId);  // checks the slot number
    const Cloud::ConstPtr input = m_cloud[inPcdId];
    NormalCloud::Ptr normals(new NormalCloud);
    CurvatureCloud::Ptr curvatures(new CurvatureCloud);
    CurvatureEstimation estimation(input, Neighbourhood::radii(radNormal, radNormal),
                                   workerCount(m_threads), progress);
    const auto cancelled = [progress] { return progress != nullptr && progress->cancelled(); };
    estimation.computeNormals(*normals);
    if (cancelled())
        return 1;
    stage.stop();
    say("Normals (R %.3f) = %s\n", radNormal, stage.getReadableText().c_str());

    stage.start();
    estimation.computeCurvatures(*normals, *curvatures);
    if (cancelled())
        return 1;
    stage.stop();
    say("Curvatures (R %.3f) = %s\n", radNormal, stage.getReadableText().c_str());

    m_curvaturesCloud = curvatures;
    m_xyzrgbnormalCloud = normals;
    total.stop();
    chatter("TOTAL = %s\n", total.getText().c_str());
    chatter("Curvatures:ptsIn = %d\nptsOut = %d\n", static_cast<int>(input->size()),
            static_cast<int>(curvatures->size()));
    return 0;
}

int PclPointCloud::principalCurvatures(std::string inPcdFile, std::string /*outTxtFile*/,
                                       std::string logFile, int kNN)
{
    const Cloud::Ptr input = loadInput(inPcdFile);
    if (!input)
        return -1;
    return curvaturesToFiles(input, inPcdFile, logFile, Neighbourhood::nearest(kNN),
                             workerCount(m_threads), m_compressedFiles);
}

int PclPointCloud::principalCurvatures(int inPcdId, std::string inPcdFile,
                                       std::string /*outTxtFile*/, std::string logFile, int kNN)
{
    slot(inPcdId);  // checks the slot number
    return curvaturesToFiles(m_cloud[inPcdId], inPcdFile, logFile, Neighbourhood::nearest(kNN),
                             workerCount(m_threads), m_compressedFiles);
}

int PclPointCloud::principalCurvatures(std::string inPcdFile, std::string /*outTxtFile*/,
                                       std::string logFile, double radius, double radNormal)
{
    const Cloud::Ptr input = loadInput(inPcdFile);
    if (!input)
        return -1;
    return curvaturesToFiles(input, inPcdFile, logFile, Neighbourhood::radii(radNormal, radius),
                             workerCount(m_threads), m_compressedFiles);
}

int PclPointCloud::principalCurvatures(int inPcdId, std::string inPcdFile,
                                       std::string /*outTxtFile*/, std::string logFile,
                                       double radius, double radNormal)
{
    slot(inPcdId);  // checks the slot number
    return curvaturesToFiles(m_cloud[inPcdId], inPcdFile, logFile,
                             Neighbourhood::radii(radNormal, radius), workerCount(m_threads),
                             m_compressedFiles);
}

// ---------------------------------------------------------------------------
// Colour scale and colouring by curvature

int PclPointCloud::readColorScale(std::string colorFile)
{
    return readColorScale(colorFile, &m_red, &m_green, &m_blue);
}

int PclPointCloud::readColorScale(std::string colorFile, std::vector<int>* r,
                                  std::vector<int>* g, std::vector<int>* b)
{
    FILE* file = std::fopen(colorFile.c_str(), "r");
    if (file == nullptr) {
        say("error reading color scale file: %s\n", colorFile.c_str());
        return 0;
    }
    r->clear();
    g->clear();
    b->clear();
    int red = 0, green = 0, blue = 0;
    while (std::fscanf(file, "%d %d %d", &red, &green, &blue) == 3) {
        r->push_back(red);
        g->push_back(green);
        b->push_back(blue);
    }
    std::fclose(file);
    chatter("%d elements read in color scale file\n", static_cast<int>(r->size()));
    return 0;
}

namespace {

// The quantity `opc` selects for point j of a curvature result; false for
// an option that selects none.
bool curvatureQuantity(int opc, const pcl::PointXYZRGBNormal& normal,
                       const pcl::PrincipalCurvatures& curvature, float* v)
{
    switch (opc) {
    case 1: *v = std::fabs(normal.normal_x); return true;
    case 2: *v = std::fabs(normal.normal_y); return true;
    case 3: *v = std::fabs(normal.normal_z); return true;
    case 4: *v = std::fabs(normal.curvature); return true;
    case 5: *v = std::fabs(curvature.principal_curvature_x); return true;
    case 6: *v = std::fabs(curvature.principal_curvature_y); return true;
    case 7: *v = std::fabs(curvature.principal_curvature_z); return true;
    case 8: *v = std::fabs(curvature.pc1); return true;
    case 9: *v = std::fabs(curvature.pc2); return true;
    case 10: *v = std::fabs(curvature.pc1 - curvature.pc2); return true;
    default: return false;
    }
}

// Position in a scale of `colours` entries of v scaled against `limit`: v at
// 0 gives 0, v at or above the limit the last colour; so does anything that
// is not a position (a negative or undefined value, a limit of 0).
std::size_t colourIndex(float v, double limit, std::size_t colours)
{
    const double scaled = std::round(v * 1000.0 / limit);
    if (!(scaled >= 0.0) || scaled >= static_cast<double>(colours))
        return colours - 1;
    return static_cast<std::size_t>(scaled);
}

}  // namespace

void PclPointCloud::showCurvatures(int cloudId, int opc, double limit)
{
    Cloud& target = slot(cloudId);
    if (!m_curvaturesCloud || !m_xyzrgbnormalCloud) {
        say("showCurvatures: no curvatures computed yet\n");
        return;
    }
    const CurvatureCloud& curvatures = *m_curvaturesCloud;
    const NormalCloud& normals = *m_xyzrgbnormalCloud;
    if (curvatures.size() > target.size())
        throw std::out_of_range("showCurvatures: slot " + std::to_string(cloudId) + " has " +
                                std::to_string(target.size()) + " points for " +
                                std::to_string(curvatures.size()) + " curvatures");
    if (!curvatures.empty() && m_red.empty())
        throw std::out_of_range("showCurvatures: the colour scale is empty");

    std::size_t index = 0;
    for (std::size_t j = 0; j < curvatures.size(); ++j) {
        float v = 0.0f;
        if (curvatureQuantity(opc, normals.points.at(j), curvatures[j], &v))
            index = colourIndex(v, limit, m_red.size());
        pcl::PointXYZRGB& point = target[j];
        point.r = static_cast<std::uint8_t>(m_red.at(index) & 0xFF);
        point.g = static_cast<std::uint8_t>(m_green.at(index) & 0xFF);
        point.b = static_cast<std::uint8_t>(m_blue.at(index) & 0xFF);
    }
    showPointCloud(cloudId);
}

std::string PclPointCloud::featuresFile(const std::string& base, const char* kind, double radius)
{
    return formatted("%s_%s_r%02ld.pcd", base.c_str(), kind, hundredths(radius));
}

std::string PclPointCloud::featuresFile(const std::string& base, const char* kind, int kNN)
{
    return formatted("%s_%s_k%02d.pcd", base.c_str(), kind, kNN);
}
