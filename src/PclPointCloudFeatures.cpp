// Normals and principal curvatures of the cloud store: estimation, files,
// the curvature log, and colouring a slot by a curvature quantity.
#include "PclPointCloud.h"
#include "PclPointCloudFiles.h"
#include "Say.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/search/kdtree.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "CpuTime.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using NormalCloud = pcl::PointCloud<pcl::PointXYZRGBNormal>;
using CurvatureCloud = pcl::PointCloud<pcl::PrincipalCurvatures>;

// The neighbourhoods of one curvature run: the k nearest points for both
// stages, or all points within a radius, one radius for the normals and one
// for the curvatures.
struct Neighbourhood {
    // Selects which of the other fields count: k when false, the two radii when true. The two
    // factories below set the unused fields to zero.
    bool byRadius;
    int k;
    double normalRadius;
    double curvatureRadius;

    static Neighbourhood nearest(int k) { return {false, k, 0.0, 0.0}; }
    // The normal radius comes first here, while the public methods that take two radii list the
    // curvature radius first, so their calls swap the order.
    static Neighbourhood radii(double normalRadius, double curvatureRadius)
    {
        return {true, 0, normalRadius, curvatureRadius};
    }
};

// Runs body(worker, block) for blocks 0 .. blocks - 1 on `workers` threads,
// each thread taking the next free block.  The first exception thrown by a
// block is passed on to the caller once every thread has ended.
template <typename Body>
void runBlocks(std::size_t blocks, unsigned workers, Body body)
{
    // Shared by all threads. Each increment hands out one block number exactly once, but blocks
    // finish in no fixed order, so a body may write only to data of its own block or its own
    // worker.
    std::atomic<std::size_t> next(0);
    std::exception_ptr failure;
    std::atomic<bool> failed(false);
    auto loop = [&](unsigned worker) {
        try {
            // The flag is tested before a block is taken: after a failure no new block starts,
            // while blocks already running go on to their end.
            for (std::size_t block; !failed && (block = next++) < blocks;)
                body(worker, block);
        } catch (...) {
            // Only the thread that turns the flag from false to true stores its exception, so the
            // plain pointer has a single writer. It is read after the joins, which is why it needs
            // no lock.
            if (!failed.exchange(true))
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker)
        threads.emplace_back(loop, worker);
    // The calling thread is worker 0, so only workers - 1 threads are started and a count of 1
    // runs everything right here.
    loop(0);
    // The threads hold references to the locals of this function, so each must end before it
    // returns or rethrows.
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

unsigned workerCount()
{
    // The library may report 0 when it can't tell the number of cores; at least one worker is then
    // still used.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Normals, then principal curvatures, of one cloud, on every core.
//
// The results are those of PCL's normal estimation (with a sorted k-d tree)
// followed by its principal-curvature estimation (with its default, unsorted
// tree), point by point and bit for bit: each point's neighbourhood is
// searched once, in the curvature stage's order, and kept for that stage;
// the normal stage takes the same neighbours in the sorted tree's order
// (distance, then position).  Where the two radii differ, the search uses
// the larger one and the smaller neighbourhood is its subset, in the same
// order, since the tree visits its leaves in an order that does not depend
// on the radius.
class CurvatureEstimation {
public:
    // The input must not be null, and must keep its size and points until both stages are done.
    // The block count rounds up: 600 points give (600 + 255) / 256 = 3 blocks, the last with 88
    // points. m_input is declared before m_blocks, so it is already set when its size is read.
    CurvatureEstimation(Cloud::ConstPtr input, const Neighbourhood& neighbourhood)
        : m_input(std::move(input)),
          m_neighbourhood(neighbourhood),
          m_workers(workerCount()),
          m_blocks((m_input->size() + kBlock - 1) / kBlock)
    {
    }

    // Fills the normal and curvature fields of `normals`, a copy of the input.
    void computeNormals(NormalCloud& normals)
    {
        // This also gives the output its full size before the threads start, so workers write to
        // their own elements and nothing is reallocated under them.
        pcl::copyPointCloud(*m_input, normals);
        if (m_input->empty())
            return;
        // The false asks for unsorted results, the order that the curvature stage expects. The
        // normal stage's order is made from it afterwards.
        m_tree.reset(new pcl::search::KdTree<pcl::PointXYZRGB>(false));
        m_tree->setInputCloud(m_input);
        // One entry per block lets each worker append without a lock, and a repeated run starts
        // with empty lists.
        m_kept.assign(m_blocks, Neighbours());

        const Eigen::Vector4f& origin = m_input->sensor_origin_;
        // One estimator per worker, because PCL's estimator keeps its covariance matrix and
        // centroid as members that each computed point overwrites.
        std::vector<pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal>> estimators(
            m_workers);
        std::atomic<bool> allValid(true);
        runBlocks(m_blocks, m_workers, [&](unsigned worker, std::size_t block) {
            auto& estimator = estimators[worker];
            Neighbours& kept = m_kept[block];
            pcl::Indices found;
            std::vector<float> distances;
            pcl::Indices normalNeighbours;
            std::vector<std::pair<float, int>> order;
            const std::size_t end = std::min(m_input->size(), (block + 1) * kBlock);
            for (std::size_t i = block * kBlock; i < end; ++i) {
                const pcl::PointXYZRGB& point = (*m_input)[i];
                pcl::PointXYZRGBNormal& out = normals[i];
                found.clear();
                distances.clear();
                // In a cloud not marked dense, a point with NaN or infinite coordinates is not
                // searched, and its neighbourhood stays empty.
                if (m_input->is_dense || pcl::isFinite(point))
                    search(i, found, distances);
                // Runs even when nothing was found: each point must add its end mark, or the
                // neighbourhoods of the later points in the block would shift by one.
                keepCurvatureNeighbours(found, distances, kept);
                normalNeighboursOf(found, distances, normalNeighbours, order);
                // PCL refuses to fit a plane through fewer than three points. Such a point gets
                // NaN in all four fields and makes the whole result not dense, but the curvature
                // neighbours kept for it remain.
                if (normalNeighbours.empty() ||
                    !estimator.computePointNormal(*m_input, normalNeighbours, out.normal_x,
                                                  out.normal_y, out.normal_z, out.curvature)) {
                    out.normal_x = out.normal_y = out.normal_z = out.curvature =
                        std::numeric_limits<float>::quiet_NaN();
                    allValid = false;
                    continue;
                }
                // A plane fit leaves the sign of the normal open. Turning it towards the sensor
                // origin gives neighbouring normals a consistent side, which the curvature stage
                // relies on when it compares them.
                pcl::flipNormalTowardsViewpoint(point, origin[0], origin[1], origin[2],
                                                out.normal_x, out.normal_y, out.normal_z);
            }
        });
        normals.is_dense = allValid;
    }

    // The principal curvatures from the normals of computeNormals.
    void computeCurvatures(const NormalCloud& normals, CurvatureCloud& curvatures)
    {
        // Must follow computeNormals on the same object, which fills m_kept. The lists are
        // released at the end, so another call needs computeNormals first. `normals` must hold one
        // entry per input point, in the same order.
        curvatures.clear();
        curvatures.header = m_input->header;
        curvatures.resize(m_input->size());
        // Resizing leaves a single row, so the row and column layout of an organised input is put
        // back here. With a zero width or height the single row stays.
        if (m_input->width * m_input->height != 0) {
            curvatures.width = m_input->width;
            curvatures.height = m_input->height;
        }
        curvatures.is_dense = true;
        if (m_input->empty())
            return;

        std::vector<pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal,
                                                       pcl::PrincipalCurvatures>>
            estimators(m_workers);
        std::atomic<bool> allValid(true);
        runBlocks(m_blocks, m_workers, [&](unsigned worker, std::size_t block) {
            auto& estimator = estimators[worker];
            const Neighbours& kept = m_kept[block];
            pcl::Indices neighbours;
            const std::size_t first = block * kBlock;
            const std::size_t end = std::min(m_input->size(), (block + 1) * kBlock);
            for (std::size_t i = first; i < end; ++i) {
                pcl::PrincipalCurvatures& out = curvatures[i];
                // The start is the end mark of the point before, or 0 for the first in the block.
                // With ends {5, 5, 12}, the first point has entries 0 to 4, the second has none
                // and the third has 5 to 11.
                const std::size_t from = i == first ? 0 : kept.ends[i - first - 1];
                const std::size_t to = kept.ends[i - first];
                if (from == to) {
                    out.principal_curvature_x = out.principal_curvature_y =
                        out.principal_curvature_z = out.pc1 = out.pc2 =
                            std::numeric_limits<float>::quiet_NaN();
                    allValid = false;
                    continue;
                }
                neighbours.assign(kept.indices.begin() + from, kept.indices.begin() + to);
                // PCL projects the neighbours' normals onto the tangent plane of point i and
                // analyses their spread, so the index must refer to the same point in `normals` as
                // in the input.
                estimator.computePointPrincipalCurvatures(
                    normals, static_cast<int>(i), neighbours, out.principal_curvature_x,
                    out.principal_curvature_y, out.principal_curvature_z, out.pc1, out.pc2);
            }
        });
        curvatures.is_dense = allValid;
        // The lists can be far larger than the clouds, since they hold an index for each neighbour
        // of each point; their memory is given back before the results are saved or shown.
        m_kept.clear();
        m_kept.shrink_to_fit();
    }

private:
    // Both stages must cut the cloud with this same size, because m_kept is looked up by block
    // number and position within the block.
    static constexpr std::size_t kBlock = 256;

    // The curvature neighbourhoods of one block of points, one after the
    // other; ends[k] is where those of the block's point k end.
    struct Neighbours {
        pcl::Indices indices;
        // Holds one entry per point, also for a point without neighbours, whose end then equals
        // the one before.
        std::vector<std::size_t> ends;
    };

    double searchRadius() const
    {
        return std::max(m_neighbourhood.normalRadius, m_neighbourhood.curvatureRadius);
    }

    void search(std::size_t i, pcl::Indices& found, std::vector<float>& distances) const
    {
        // The closing 0 means no upper limit on the number of neighbours. The tree's distances are
        // squared, which is what within expects.
        if (m_neighbourhood.byRadius)
            m_tree->radiusSearch(*m_input, static_cast<pcl::index_t>(i), searchRadius(), found,
                                 distances, 0);
        else
            m_tree->nearestKSearch(*m_input, static_cast<pcl::index_t>(i), m_neighbourhood.k,
                                   found, distances);
    }

    // True when a point at squared distance d lies within `radius`, as the
    // tree itself decides it.
    static bool within(float d, double radius) { return d < static_cast<float>(radius * radius); }

    void keepCurvatureNeighbours(const pcl::Indices& found, const std::vector<float>& distances,
                                 Neighbours& kept) const
    {
        // Here the search already used the curvature stage's own neighbourhood, so the result is
        // kept whole and in the order found.
        if (!m_neighbourhood.byRadius ||
            m_neighbourhood.curvatureRadius >= m_neighbourhood.normalRadius) {
            kept.indices.insert(kept.indices.end(), found.begin(), found.end());
        } else {
            // The search used the larger normal radius, so points too far away are dropped. The
            // comparison is strict: with a curvature radius of 0.5 the bound is 0.25, and a
            // squared distance of exactly 0.25 is left out.
            for (std::size_t n = 0; n < found.size(); ++n) {
                if (within(distances[n], m_neighbourhood.curvatureRadius))
                    kept.indices.push_back(found[n]);
            }
        }
        kept.ends.push_back(kept.indices.size());
    }

    // The normal stage's neighbours: those within its radius, nearest first
    // and, at equal distance, by position.  k-nearest results come sorted.
    void normalNeighboursOf(const pcl::Indices& found, const std::vector<float>& distances,
                            pcl::Indices& neighbours,
                            std::vector<std::pair<float, int>>& order) const
    {
        neighbours.clear();
        if (!m_neighbourhood.byRadius) {
            neighbours = found;
            return;
        }
        order.clear();
        // Filtering is needed only when the search went beyond the normal radius. With equal radii
        // both stages use all points found.
        const bool subset = m_neighbourhood.normalRadius < m_neighbourhood.curvatureRadius;
        for (std::size_t n = 0; n < found.size(); ++n) {
            if (!subset || within(distances[n], m_neighbourhood.normalRadius))
                order.emplace_back(distances[n], found[n]);
        }
        // Pairs compare by distance first and index second: (0.04, 7), (0.01, 9), (0.04, 3) become
        // 9, 3, 7. The order matters even for the same set of points, because float sums depend on
        // it in their last bits.
        std::sort(order.begin(), order.end());
        for (const auto& entry : order)
            neighbours.push_back(entry.second);
    }

    // Shared ownership keeps the cloud alive through both stages, and the const type keeps them
    // from changing it.
    Cloud::ConstPtr m_input;
    Neighbourhood m_neighbourhood;
    unsigned m_workers;
    std::size_t m_blocks;
    pcl::search::KdTree<pcl::PointXYZRGB>::Ptr m_tree;
    // Carries the neighbourhoods from computeNormals to computeCurvatures, one entry per block;
    // empty outside that span.
    std::vector<Neighbours> m_kept;
};

// Hundredths of a metre, rounded half away from zero, for file names.
long hundredths(double radius)
{
    // For example 0.125 gives 12.5 and so 13, and 0.05 gives 5, which the name formats pad to 05.
    return std::lround(radius * 100.0);
}

std::string withoutExtension(const std::string& name)
{
    // Cuts the last four characters whatever they are: "scan.pcd" gives "scan". A shorter name
    // gives an empty base, so the result files are then named by their suffix alone.
    return name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
}

std::string formatted(const char* format, const std::string& base, long number)
{
    // The 64 extra bytes hold the suffix, the digits and the closing zero. The format must take a
    // string and then an int, in that order; the number is narrowed to match %d.
    std::vector<char> text(base.size() + 64);
    std::snprintf(text.data(), text.size(), format, base.c_str(), static_cast<int>(number));
    return text.data();
}

// Saves one result cloud; "saved: <name>" on success, the writers' error
// lines otherwise.
template <typename PointT>
int saveResult(const std::string& name, const pcl::PointCloud<PointT>& cloud)
{
    if (pcd_files::writePcdReporting(name, cloud) != 0)
        return -1;
    say("saved: %s\n", name.c_str());
    return 0;
}

// The file forms once their input is at hand: estimate, log, save.  -1 when
// a result could not be saved (the log line is written before).
int curvaturesToFiles(Cloud::ConstPtr input, const std::string& inPcdFile,
                      const std::string& logFile, const Neighbourhood& neighbourhood)
{
    // Counts whole seconds of estimation only; loading the input and saving the results are
    // outside the span.
    const std::time_t started = std::time(nullptr);
    NormalCloud normals;
    CurvatureCloud curvatures;
    CurvatureEstimation estimation(input, neighbourhood);
    estimation.computeNormals(normals);
    estimation.computeCurvatures(normals, curvatures);
    const long elapsed = static_cast<long>(std::time(nullptr) - started);

    const int pointsIn = static_cast<int>(input->size());
    const int pointsOut = static_cast<int>(curvatures.size());
    // Opened for appending, so each run adds one line. The two forms differ in their columns:
    // normal radius and curvature radius, or the single k. A log that can't be opened is reported
    // but doesn't stop the results from being saved.
    if (FILE* log = std::fopen(logFile.c_str(), "a")) {
        if (neighbourhood.byRadius)
            std::fprintf(log, "%s %d %f %f %d %d\n", inPcdFile.c_str(), pointsIn,
                         neighbourhood.normalRadius, neighbourhood.curvatureRadius,
                         static_cast<int>(elapsed), pointsOut);
        else
            std::fprintf(log, "%s %d %d %d %d\n", inPcdFile.c_str(), pointsIn, neighbourhood.k,
                         static_cast<int>(elapsed), pointsOut);
        std::fclose(log);
    } else {
        say("error opening log file: %s\n", logFile.c_str());
    }
    say("Curvatures:ptsIn = %d\nptsOut = %d\n", pointsIn, pointsOut);

    const std::string base = withoutExtension(inPcdFile);
    std::string normalsName, curvaturesName;
    if (neighbourhood.byRadius) {
        // Only the curvature radius enters the names, so runs on one input that differ just in the
        // normal radius write to the same two files.
        const long r = hundredths(neighbourhood.curvatureRadius);
        normalsName = formatted("%s_normals_r%02d.pcd", base, r);
        curvaturesName = formatted("%s_curvatures_r%02d.pcd", base, r);
    } else {
        normalsName = formatted("%s_normals_k%02d.pcd", base, neighbourhood.k);
        curvaturesName = formatted("%s_curvatures_k%02d.pcd", base, neighbourhood.k);
    }
    // Both files are tried before the outcome is combined, so a failure on the normals doesn't
    // cost the curvatures. An empty cloud is refused by the writer, so an empty input ends in -1
    // after its log line.
    const int normalsSaved = saveResult(normalsName, normals);
    const int curvaturesSaved = saveResult(curvaturesName, curvatures);
    return normalsSaved == 0 && curvaturesSaved == 0 ? 0 : -1;
}

Cloud::Ptr loadInput(const std::string& inPcdFile)
{
    Cloud::Ptr input(new Cloud);
    // A null result tells the caller to stop; the reader has already printed why.
    if (pcd_files::readPcdInto(inPcdFile, *input) != 0)
        return nullptr;
    return input;
}

}  // namespace

// ---------------------------------------------------------------------------
// Normals of a slot

namespace {

// Shared by both computeNormals overloads, which differ only in the setter they pass in. PCL
// accepts either a k or a radius, not both, and it must be set before compute runs.
template <typename SetNeighbourhood>
void slotNormals(const Cloud& slotCloud, pcl::PointCloud<pcl::Normal>& result,
                 SetNeighbourhood setNeighbourhood)
{
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(slotCloud, *xyz);
    // Estimation goes into a local cloud, so an exception leaves the slot's earlier normals as
    // they were. An empty input skips PCL and stores an empty result.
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
    // Held as a reference so that the count printed below is that of the freshly stored normals.
    auto& normals = normalSlot(idCloud);
    slotNormals(slot(idCloud), normals,
                [radius](auto& estimation) { estimation.setRadiusSearch(radius); });
    say("%d normals\n", static_cast<int>(normals.size()));
    return 0;
}

// ---------------------------------------------------------------------------
// Normals around one point, drawn in the viewer

int PclPointCloud::computeRegionNormals(int idCloud, double radius, float x, float y, float z)
{
    // The neighbourhood size for both estimations. It is separate from the `radius` argument,
    // which only decides which points belong to the region.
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
    // The copy in xyz keeps the order of the slot, so an index found in it also fits the slot's
    // cloud. Point k of the region is therefore the point at listed[k].
    for (pcl::index_t idx : *listed)
        region->push_back(cloud[idx]);
    say("%d neighbors found\n", static_cast<int>(region->size()));
    watch.stop();
    say("NN Computation = %s\n", watch.getText().c_str());
    // Only the copies in the region turn green; the points in the slot keep their colours.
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
        // Limits the points that get a normal, not the neighbours used: those still come from the
        // whole cloud. The output follows the order of the list and so matches the region point by
        // point.
        normalEstimation.setIndices(listed);
        normalEstimation.setSearchMethod(tree);
        normalEstimation.setRadiusSearch(kRegionRadius);
        normalEstimation.compute(*normals);

        pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::Normal, pcl::PrincipalCurvatures>
            curvatureEstimation;
        // Here the neighbours come from the region alone, because the normals exist only for its
        // points; points near its edge are estimated from fewer of them.
        curvatureEstimation.setInputCloud(region);
        curvatureEstimation.setInputNormals(normals);
        curvatureEstimation.setRadiusSearch(kRegionRadius);
        CurvatureCloud curvatures;
        curvatureEstimation.compute(curvatures);
        // After the curvatures are done, each normal's direction is overwritten by the absolute
        // components of the principal direction. The viewer thus draws principal directions folded
        // into the positive octant, not surface normals.
        for (std::size_t k = 0; k < normals->size() && k < curvatures.size(); ++k) {
            (*normals)[k].normal_x = std::fabs(curvatures[k].principal_curvature_x);
            (*normals)[k].normal_y = std::fabs(curvatures[k].principal_curvature_y);
            (*normals)[k].normal_z = std::fabs(curvatures[k].principal_curvature_z);
        }
    }
    say("%d normals\n", static_cast<int>(normals->size()));
    watch.stop();
    say("Normal Computation of region = %s\n", watch.getText().c_str());

    runOnViewer(
        [region, normals](Visualizer& viewer) {
            // The old shapes go first because the viewer refuses to add a cloud under a name
            // already in use. An empty region therefore just clears the earlier drawing.
            viewer.removePointCloud("normals", 0);
            viewer.removePointCloud("xyznormals", 0);
            viewer.removePointCloud("curvatures", 0);
            if (region->empty())
                return 0;
            // Draws an arrow for every fifth point, 0.05 long for a unit vector.
            viewer.addPointCloudNormals<pcl::PointXYZRGB, pcl::Normal>(region, normals, 5, 0.05,
                                                                       "normals", 0);
            pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> rgb(region);
            viewer.addPointCloud<pcl::PointXYZRGB>(region, rgb, "xyznormals", 0);
            return 0;
        },
        0);
    return 0;
}

// ---------------------------------------------------------------------------
// Principal curvatures

int PclPointCloud::principalCurvatures(int inPcdId, double radNormal)
{
    CpuTime total;
    CpuTime stage;
    total.start();
    stage.start();

    // The slot's cloud itself, without a copy: the estimation only reads it.
    slot(inPcdId);  // checks the slot number
    // Shares ownership of the slot's cloud, so it stays alive for the whole estimation.
    const Cloud::ConstPtr input = m_cloud[inPcdId];
    NormalCloud::Ptr normals(new NormalCloud);
    CurvatureCloud::Ptr curvatures(new CurvatureCloud);
    // With one radius for both stages, neither has to filter the search results by distance.
    CurvatureEstimation estimation(input, Neighbourhood::radii(radNormal, radNormal));
    estimation.computeNormals(*normals);
    stage.stop();
    say("Normals (R %.3f) = %s\n", radNormal, stage.getText().c_str());

    stage.start();
    estimation.computeCurvatures(*normals, *curvatures);
    stage.stop();
    say("Curvatures (R %.3f) = %s\n", radNormal, stage.getText().c_str());

    // The pair is replaced only after both stages have succeeded, so an exception leaves the
    // earlier pair in place. The two must stay together, since showCurvatures reads them by the
    // same index.
    m_curvaturesCloud = curvatures;
    m_xyzrgbnormalCloud = normals;
    total.stop();
    say("TOTAL = %s\n", total.getText().c_str());
    say("Curvatures:ptsIn = %d\nptsOut = %d\n", static_cast<int>(input->size()),
        static_cast<int>(curvatures->size()));
    return 0;
}

int PclPointCloud::principalCurvatures(std::string inPcdFile, std::string /*outTxtFile*/,
                                       std::string logFile, int kNN)
{
    const Cloud::Ptr input = loadInput(inPcdFile);
    if (!input)
        return -1;
    return curvaturesToFiles(input, inPcdFile, logFile, Neighbourhood::nearest(kNN));
}

// The points come from the slot. The file name is not opened here; it only labels the log line and
// forms the names of the result files.
int PclPointCloud::principalCurvatures(int inPcdId, std::string inPcdFile,
                                       std::string /*outTxtFile*/, std::string logFile, int kNN)
{
    slot(inPcdId);  // checks the slot number
    return curvaturesToFiles(m_cloud[inPcdId], inPcdFile, logFile, Neighbourhood::nearest(kNN));
}

// `radius` is for the curvatures and `radNormal` for the normals. A file that can't be read
// returns -1 before anything is logged.
int PclPointCloud::principalCurvatures(std::string inPcdFile, std::string /*outTxtFile*/,
                                       std::string logFile, double radius, double radNormal)
{
    const Cloud::Ptr input = loadInput(inPcdFile);
    if (!input)
        return -1;
    return curvaturesToFiles(input, inPcdFile, logFile, Neighbourhood::radii(radNormal, radius));
}

int PclPointCloud::principalCurvatures(int inPcdId, std::string inPcdFile,
                                       std::string /*outTxtFile*/, std::string logFile,
                                       double radius, double radNormal)
{
    slot(inPcdId);  // checks the slot number
    return curvaturesToFiles(m_cloud[inPcdId], inPcdFile, logFile,
                             Neighbourhood::radii(radNormal, radius));
}

// ---------------------------------------------------------------------------
// Colour scale and colouring by curvature

int PclPointCloud::readColorScale(std::string colorFile)
{
    // Fills the scale that showCurvatures uses.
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
    // Cleared only once the file is open, so a missing file leaves the earlier scale untouched.
    r->clear();
    g->clear();
    b->clear();
    int red = 0, green = 0, blue = 0;
    // Reading ends at the first group that is not three whole numbers, and the entries before it
    // are kept. Adding only complete triples keeps the three lists equally long.
    while (std::fscanf(file, "%d %d %d", &red, &green, &blue) == 3) {
        r->push_back(red);
        g->push_back(green);
        b->push_back(blue);
    }
    std::fclose(file);
    say("%d elements read in color scale file\n", static_cast<int>(r->size()));
    return 0;
}

namespace {

// The quantity `opc` selects for point j of a curvature result; false for
// an option that selects none.
bool curvatureQuantity(int opc, const pcl::PointXYZRGBNormal& normal,
                       const pcl::PrincipalCurvatures& curvature, float* v)
{
    // 1 to 3 are the normal's components, 4 its surface curvature, 5 to 7 the principal direction
    // and 8 to 10 the two principal curvatures and their difference. Absolute values drop the
    // sign, which is arbitrary for a direction. An unknown option leaves *v unchanged.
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
    // One step is a thousandth of the limit, whatever the scale's length. With a limit of 1 and
    // 256 colours, v = 0.2 gives entry 200, while v = 0.3 gives 300 and so the last entry, 255.
    const double scaled = std::round(v * 1000.0 / limit);
    // Written as a negated test because comparisons with NaN are false, so NaN ends up here too.
    // Converting NaN or a value too large for the type would be undefined. `colours` must be at
    // least 1, or the subtraction wraps around.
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
    // Results are matched to the slot by index alone; which cloud they were computed from is not
    // recorded. A larger slot is accepted, and its points beyond the results keep their colours.
    if (curvatures.size() > target.size())
        throw std::out_of_range("showCurvatures: slot " + std::to_string(cloudId) + " has " +
                                std::to_string(target.size()) + " points for " +
                                std::to_string(curvatures.size()) + " curvatures");
    // colourIndex needs at least one colour. Both size checks come before the loop, so the slot is
    // not left half coloured by either of them.
    if (!curvatures.empty() && m_red.empty())
        throw std::out_of_range("showCurvatures: the colour scale is empty");

    // Stays 0 when the option selects no quantity, which gives all these points the first colour
    // of the scale.
    std::size_t index = 0;
    for (std::size_t j = 0; j < curvatures.size(); ++j) {
        float v = 0.0f;
        if (curvatureQuantity(opc, normals.points.at(j), curvatures[j], &v))
            index = colourIndex(v, limit, m_red.size());
        pcl::PointXYZRGB& point = target[j];
        // Keeps the low eight bits of the scale's value, so 255 stays 255 and 256 becomes 0.
        point.r = static_cast<std::uint8_t>(m_red.at(index) & 0xFF);
        point.g = static_cast<std::uint8_t>(m_green.at(index) & 0xFF);
        point.b = static_cast<std::uint8_t>(m_blue.at(index) & 0xFF);
    }
    showPointCloud(cloudId);
}
