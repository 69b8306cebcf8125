// The dialog's views: the cell grid over the camera view, the labelling of
// the frame's elevation map, the legend of the viewer's curvature colours and
// the frames a batch run stored.
#include "SorvelForm.h"
#include "SorvelFormWork.h"

#include <QGraphicsLineItem>
#include <QIcon>
#include <QPixmap>
#include <QPen>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "pipeline/BatchRun.h"
#include "util/ColourBar.h"
#include "util/Say.h"
#include "terrain/operations.h"

namespace {

const char* const CURVATURE_COLOURS_WINDOW = "Curvature colours";
const QColor GRID_COLOUR(255, 200, 0, 200);
// One normal in this many is drawn for a stored frame.
const int NORMALS_DRAWN_EVERY = 10;

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Why a stored file cannot be used, or empty when it is there to be read.
std::string missingReason(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return "not stored (no batch run stored this frame, or it failed)";
    if (error) return error.message();
    if (!std::filesystem::is_regular_file(status)) return "not a file";
    return std::string();
}

}  // namespace

void SorvelForm::setUpViews() {
    // The label count is worked out from the range and the resolution: it
    // reads as a result, not as a field to type in.
    widget.txtCRFlabel->setFocusPolicy(Qt::NoFocus);
    widget.txtCRFlabel->setFrame(false);
    QPalette countPalette = widget.txtCRFlabel->palette();
    countPalette.setColor(QPalette::Base, countPalette.color(QPalette::Window));
    widget.txtCRFlabel->setPalette(countPalette);
    widget.txtCRFlabel->setToolTip("Labels the range and the resolution give: (maximum - minimum) / resolution");
    m_btnOpenStored = addGroupButton(widget.groupBox_3, "Open stored frame", "btnOpenStored");
    connect(m_btnOpenStored, &QPushButton::clicked, this, &SorvelForm::openStoredFrame);
    // A shown grid follows the cell size as it is set.
    const auto redraw = [this] {
        if (m_gridShown) drawFrameGrid();
    };
    connect(widget.spinCellWidth, QOverload<int>::of(&QSpinBox::valueChanged), this, redraw);
    connect(widget.spinCellHeight, QOverload<int>::of(&QSpinBox::valueChanged), this, redraw);

    // Without "Manual " the pose boxes show the pose found and take none
    // (the mode itself applies from the next frame levelled).
    connect(widget.chkAngles, &QCheckBox::toggled, this, [this] { followPoseMode(); });
    followPoseMode();
    // Ticking "Compute Algorithm 01" (or reading the normals it needs)
    // analyses the frame shown at once, as its other controls do.
    for (QCheckBox* box : {widget.chkAlgCompute, widget.chkAlgReadCloud})
        connect(box, &QCheckBox::toggled, this, [this](bool on) {
            if (on) algorithm_01();
        });
    // What "Paint Obstacles" paints them with.
    QPixmap swatch(12, 12);
    swatch.fill(QColor(PclPointCloud::OBSTACLE_RGB[0], PclPointCloud::OBSTACLE_RGB[1], PclPointCloud::OBSTACLE_RGB[2]));
    widget.chkAlgObst->setIcon(QIcon(swatch));
    widget.chkAlgObst->setToolTip("Obstacles (points whose normal leans by more than MinX or MinY) are painted in "
                                  "this navy blue; the planes take the colours of their threshold boxes");
}

// ---------------------------------------------------------------- "Grid"

void SorvelForm::calcGrid() {
    if (m_work->refuse("calcGrid")) return;
    if (m_frameSize.width <= 0) {
        say("calcGrid: show a frame first; no grid drawn\n");
        return;
    }
    m_gridShown = !m_gridShown;
    drawFrameGrid();
    if (m_gridShown)
        say("calcGrid: cells of %d x %d px from row 225 shown over the frame\n", widget.spinCellWidth->value(),
            widget.spinCellHeight->value());
    else
        say("calcGrid: cell grid hidden\n");
}

void SorvelForm::drawFrameGrid() {
    delete m_grid;
    m_grid = nullptr;
    if (!m_gridShown) return;
    const std::vector<cv::Vec4i> lines =
        Stereo::demGridLines(m_frameSize, widget.spinCellWidth->value(), widget.spinCellHeight->value());
    m_grid = new QGraphicsItemGroup;
    QPen pen(GRID_COLOUR);
    pen.setCosmetic(true);
    // The grid reaches past the picture as the map's last cells do; it is
    // drawn over the picture only.
    const int width = m_frameSize.width, height = m_frameSize.height;
    for (const cv::Vec4i& l : lines) {
        if (l[0] > width || l[1] > height) continue;
        const double x1 = std::min(l[2], width), y1 = std::min(l[3], height);
        auto* item = new QGraphicsLineItem(l[0] * m_frameScale, l[1] * m_frameScale, x1 * m_frameScale,
                                           y1 * m_frameScale);
        item->setPen(pen);
        m_grid->addToGroup(item);
    }
    m_frameQT.addItem(m_grid);
}

// ---------------------------------------------------------------- CRF "Compute"

std::string SorvelForm::demKey(const std::string& category, const std::string& recording, int frame) {
    return formatted("%s %s %d", category.c_str(), recording.c_str(), frame);
}

void SorvelForm::computeCRF() {
    if (m_work->refuse("computeCRF")) return;
    std::string category, recording;
    int frame = 0;
    if (!demFrame("computeCRF", &category, &recording, &frame)) return;
    if (m_dem.empty() || m_demOf != demKey(category, recording, frame)) {
        say("computeCRF: frame %d has no elevation map yet: press \"Compute\" or \"Read\" in the DEM group "
            "first; nothing labelled\n",
            frame);
        return;
    }
    if (mapIsEmpty(m_dem)) {
        say("computeCRF: the elevation map of frame %d has no measured cell; nothing labelled\n", frame);
        return;
    }
    if (widget.spinCRFmin->value() > widget.spinCRFmax->value()) {
        say("computeCRF: the label range's minimum %g lies above its maximum %g; nothing labelled\n",
            widget.spinCRFmin->value(), widget.spinCRFmax->value());
        return;
    }
    CRFJob job;
    job.params.minHeight = widget.spinCRFmin->value();
    job.params.maxHeight = widget.spinCRFmax->value();
    job.params.resolution = widget.spinCRFres->value();
    job.params.priorSatVal = widget.spinCRFprior->value();
    job.params.likeSatVal = widget.spinCRFlike->value();
    job.map = m_dem.clone();
    // The log names the stored map the labels come from, when it is stored,
    // and otherwise the frame's map as computed.
    const std::string stored = formatted(PATTERN_DEM.c_str(), category.c_str(), recording.c_str(), frame);
    job.mapFile = missingReason(stored).empty()
                      ? stored
                      : formatted("%s_%s_%010d (computed, not saved)", category.c_str(), recording.c_str(), frame);
    job.crfDir = m_crfDir;
    job.category = category;
    job.recording = recording;
    job.frame = frame;
    // Labelled off the GUI thread, one bar step an iteration; Cancel stops it
    // before the next iteration and nothing is written.
    auto outcome = std::make_shared<CRFOutcome>();
    m_work->run(
        "computeCRF",
        [job, outcome](WorkProgress& progress) {
            *outcome = computeCRFLabels(job, [&progress](int done, int total) {
                if (progress.total() != total) progress.start(total);
                progress.advance(done - progress.done());
                return !progress.cancelled();
            });
            return !progress.cancelled();
        },
        [this, outcome] { presentCRF(*outcome); }, true);
}

SorvelForm::CRFOutcome SorvelForm::computeCRFLabels(const CRFJob& job, const CRFLabelling::t_Continue& carryOn) {
    CRFOutcome outcome;
    const CRFLabelling labelling(job.params);
    outcome.status = labelling.labelAndStore(job.map, job.mapFile, job.crfDir, job.category, job.recording,
                                             job.frame, &outcome.stored, &outcome.why, carryOn);
    return outcome;
}

void SorvelForm::presentCRF(const CRFOutcome& outcome) {
    if (outcome.status != 0) {
        say("computeCRF: %s\n", outcome.why.c_str());
        return;
    }
    say("%s", outcome.stored.summary.c_str());
    m_dem = outcome.stored.result;
    showLabelledMap(fileName(outcome.stored.resultFile));
}

void SorvelForm::showLabelledMap(const std::string& windowName) {
    // A result keeps the image positions of the heights it was given: its
    // cells are drawn where their ground positions at the decided heights
    // project, when the frame's levelled camera model is at hand.
    if (m_frameModelReady && !m_dem.empty()) {
        cv::Mat heights;
        cv::extractChannel(m_dem, heights, 4);
        m_stereo.updateDEM(heights, &m_dem);
    }
    showHeightMap(m_dem, m_stereo.getUndistLeft(), windowName);
}

void SorvelForm::showHeightMap(const cv::Mat& map, const cv::Mat& picture, const std::string& windowName) {
    // Maps and their labellings share one scale, the labels' range: one
    // colour is one height in every window.
    m_stereo.showDEM(map, picture, windowName, widget.spinCRFmin->value(), widget.spinCRFmax->value());
}

// ---------------------------------------------------------------- legends

void SorvelForm::showCurvatureColours(double limit) {
    std::vector<int> r, g, b;
    m_ptCloud.getColorScale(&r, &g, &b);
    if (r.empty() || !canShowImageWindows(CURVATURE_COLOURS_WINDOW)) return;
    cv::Mat title(24, 480, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::putText(title, "Viewer: |z| of the curvature direction, last colour from the limit on", cv::Point(8, 16),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    showImageWindow(CURVATURE_COLOURS_WINDOW, withColourBar(title, scaleFromRgb(r, g, b), 0.0, limit, "(no unit)"));
}

// ---------------------------------------------------------------- "Open stored frame"

void SorvelForm::openStoredFrame() {
    if (m_work->refuse("openStoredFrame")) return;
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        say("openStoredFrame: no recording is selected\n");
        return;
    }
    const int frame = widget.spinFrame->value();
    const BatchRun::StoredFrame files = BatchRun::storedFrame(root + "/" + category + "/" + recording, frame,
                                                                  m_stereo.colourPair());
    // Each file that is there is read; each one that is not is named once.
    const auto present = [](const std::string& file) {
        const std::string why = missingReason(file);
        if (!why.empty()) say("openStoredFrame: %s: %s\n", file.c_str(), why.c_str());
        return why.empty();
    };
    const bool cloud = present(files.cloud) && m_ptCloud.readCloudFromFile(files.cloud, PclPointCloud::original) == 0;
    const bool crop = present(files.crop) && m_ptCloud.readCloudFromFile(files.crop, PclPointCloud::cond_removal) == 0;
    const bool normalsThere = present(files.normals);
    const bool curvaturesThere = present(files.curvatures);
    bool normals = false, curvatures = false;
    if (crop && normalsThere)
        normals = m_ptCloud.readCloudNormalFromFile(files.normals, PclPointCloud::cond_removal) == 0;
    if (crop && normalsThere && curvaturesThere)
        curvatures = m_ptCloud.readCurvatureResult(files.normals, files.curvatures) == 0;
    // The frame's model no longer matches what the slots hold.
    m_frameModelReady = false;

    if (curvatures) {
        loadColourScale();
        showCropCurvatures("openStoredFrame");
    } else if (crop) {
        m_ptCloud.showPointCloud(PclPointCloud::cond_removal);
    } else if (cloud) {
        m_ptCloud.showPointCloud(PclPointCloud::original);
    }
    if (normals) m_ptCloud.showNormals(PclPointCloud::cond_removal, NORMALS_DRAWN_EVERY);
    say("openStoredFrame: frame %d: cloud %s, crop %s, normals %s, curvatures %s\n", frame,
        cloud ? "read" : "missing", crop ? "read" : "missing", normals ? "read" : "missing",
        curvatures ? "read" : "missing");
}
