// The dialog's "Accuracy": the frame shown, measured against its laser scan
// (and its truth file) as sorvel-eval measures it; the figures in lines, the
// laser's points over the camera view coloured by the stereo's depth error,
// and the laser's points beside the frame's cloud in the viewer.
#include "SorvelForm.h"
#include "SorvelFormWork.h"

#include "pipeline/AccuracyRun.h"
#include "util/Say.h"

#include <QColor>
#include <QFont>
#include <QGraphicsPixmapItem>
#include <QPainter>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Where the laser's points and the frame's cloud are shown together.
const int SLOT_LASER = 14;
// laserBesideCloud only reads this slot. The combined cloud goes into SLOT_LASER, so the frame's
// own cloud stays as it was.
const int SLOT_FRAME_CLOUD = 0;
// Relative depth errors from 0 to this share the colour scale.
const double ERROR_SCALE_TOP = 0.10;

// Looks one colour up by running OpenCV's colour map over a one-pixel grey image. The share is
// clamped first, so 1.7 gets the colour of 1.0; 0.5 becomes grey level 128.
QColor turbo(double share)
{
    cv::Mat level(1, 1, CV_8U, cv::Scalar(cv::saturate_cast<uchar>(255.0 * std::clamp(share, 0.0, 1.0))));
    cv::Mat colour;
    cv::applyColorMap(level, colour, cv::COLORMAP_TURBO);
    const cv::Vec3b bgr = colour.at<cv::Vec3b>(0, 0);
    // OpenCV stores the channels as blue, green, red and QColor takes red first, hence the
    // reversed indexes.
    return QColor(bgr[2], bgr[1], bgr[0]);
}

// The laser's points and a colour bar, on a transparent picture the size of
// the frame's.
QPixmap errorOverlay(const QPixmap& frame, const DepthAccuracy& depth)
{
    QPixmap picture(frame.size());
    picture.fill(Qt::transparent);
    // Without a picture there is nothing to paint on, and a depth size of zero would be divided by
    // just below.
    if (picture.isNull() || depth.width <= 0 || depth.height <= 0) return picture;
    const double scaleX = static_cast<double>(picture.width()) / depth.width;
    const double scaleY = static_cast<double>(picture.height()) / depth.height;
    QPainter painter(&picture);
    painter.setPen(Qt::NoPen);
    // Two pixels of the depth image at the picture's scale, but at least 2 on the picture: a scale
    // of 1.5 gives 3, a scale of 0.5 still gives 2.
    const double dot = std::max(2.0, 2.0 * scaleX);
    for (const DepthError& e : depth.errors) {
        // The error relative to the laser's depth, as a share of the scale: 21 m against the
        // laser's 20 m is 0.05, so 0.5, the middle colour. From 10 % on, turbo's clamp gives the
        // last colour.
        const double share = std::fabs(e.stereoDepth - e.laserDepth) / e.laserDepth / ERROR_SCALE_TOP;
        painter.setBrush(turbo(share));
        painter.drawRect(QRectF(e.u * scaleX - dot / 2, e.v * scaleY - dot / 2, dot, dot));
    }
    // The bar: top right, 10 % at its top, with its scale.
    const int barWidth = 10, barHeight = std::max(30, picture.height() / 3), left = picture.width() - barWidth - 58,
              top = 8;
    // A nearly opaque white ground keeps the scale readable over any picture. It starts 4 px
    // outside the bar and runs to the picture's right edge, under the labels and the caption.
    painter.fillRect(QRect(left - 4, top - 4, barWidth + 62, barHeight + 22), QColor(255, 255, 255, 210));
    for (int y = 0; y < barHeight; ++y) {
        // The top row gets share 1 and the bottom row 0. The bar is at least 30 rows tall, so the
        // divisor cannot be zero.
        painter.setPen(turbo(1.0 - static_cast<double>(y) / (barHeight - 1)));
        painter.drawLine(left, top + y, left + barWidth, top + y);
    }
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPointSizeF(7.5);
    painter.setFont(font);
    for (int step = 0; step <= 2; ++step) {
        // Labels sit at the bottom, middle and top of the bar: with 121 rows, steps 0, 1 and 2
        // fall on rows 120, 60 and 0, for 0, 5 and 10 %.
        const int y = top + (barHeight - 1) - step * (barHeight - 1) / 2;
        painter.drawText(left + barWidth + 4, y + 4, step == 2 ? QString(">=10 %") : QString("%1 %").arg(step * 5));
    }
    painter.drawText(left - 2, top + barHeight + 14, "depth error");
    return picture;
}

}  // namespace

void SorvelForm::setUpAccuracy()
{
    m_btnAccuracy = addGroupButton(widget.groupBox_5, "Accuracy", "btnAccuracy");
    m_btnAccuracy->setToolTip("The frame shown against its laser scan (and its truth file): depth, ground and "
                              "elevation map");
    connect(m_btnAccuracy, &QPushButton::clicked, this, &SorvelForm::computeAccuracy);
}

// Checks and reads the controls first, then hands two functions to m_work: one measures, the other
// shows the result. Every refusal returns before any work is started.
void SorvelForm::computeAccuracy()
{
    if (m_work->refuse("computeAccuracy")) return;
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        say("computeAccuracy: no recording is selected\n");
        return;
    }
    // openStoredFrame clears m_frameModelReady, so clouds loaded from a batch run are not measured
    // as if they were the frame last computed.
    if (!m_calibrated || !m_stereo.cloudBuilt() || !m_frameModelReady) {
        say("computeAccuracy: the frame has no cloud yet: %s\n", noCloudReason().c_str());
        return;
    }
    // Taken once, here: the file measured and the number reported stay the same even if the box is
    // changed meanwhile.
    const int frame = widget.spinFrame->value();
    const std::string recordingDir = root + "/" + category + "/" + recording;
    // The number is padded to ten digits: frame 42 is read from 0000000042.png.
    const std::string left = formatted("%s/%s/data/%010d.png", recordingDir.c_str(),
                                       Stereo::leftCameraDir(m_stereo.colourPair()), frame);
    // What the measuring leaves for the presenting. An empty problem means the figures are valid;
    // the cloud is allocated at once, so it can be filled through its pointer.
    struct Outcome {
        FrameAccuracy figures;
        std::string problem;
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr both{new pcl::PointCloud<pcl::PointXYZRGB>};
    };
    // Both functions copy this pointer and so share one Outcome, which lives until the last of
    // them is gone, whenever this method returns.
    auto outcome = std::make_shared<Outcome>();
    // The strings are captured as copies, but m_stereo and m_ptCloud are reached through the form
    // itself, so they must not be changed while this runs.
    const auto measure = [=](WorkProgress&) {
        outcome->problem =
            measureFrame(m_stereo, !m_stereo.groundRefused(), recordingDir, left, &outcome->figures);
        // The cloud is put together only for a frame that was measured; after a problem
        // presentAccuracy returns before using it.
        if (outcome->problem.empty()) laserBesideCloud(recordingDir, left, outcome->both);
        return true;
    };
    const auto present = [=] { presentAccuracy(frame, outcome->problem, outcome->figures, outcome->both); };
    m_work->run("computeAccuracy", measure, present, false);
}

// The frame's cloud (slot 0, the camera's frame) and the laser's points in
// magenta beside it, into *both.
void SorvelForm::laserBesideCloud(const std::string& recordingDir, const std::string& left,
                                  pcl::PointCloud<pcl::PointXYZRGB>::Ptr both)
{
    // The frame's cloud comes first; the laser's points are then appended to the same cloud.
    m_ptCloud.getCloud(both, SLOT_FRAME_CLOUD);
    const AccuracyFiles files = accuracyFiles(recordingDir, left);
    std::vector<LaserPoint> scan;
    LaserProjection projection;
    // Both readers return a reason, empty on success. If either fails, *both keeps the frame's
    // cloud alone and the figures are still presented.
    if (!readLaserScan(files.scan, &scan).empty() || !projection.load(files.veloToCam, files.camToCam, m_stereo.colourPair()).empty())
        return;
    for (const LaserPoint& point : scan) {
        double cloud[3];
        projection.toCloud(point, cloud);
        pcl::PointXYZRGB q;
        q.x = static_cast<float>(cloud[0]);
        q.y = static_cast<float>(cloud[1]);
        q.z = static_cast<float>(cloud[2]);
        q.r = 255;
        q.g = 0;
        q.b = 255;
        q.a = 255;
        both->push_back(q);
    }
}

// Writes the figures to the log, then draws the overlay and fills the viewer. It changes the
// dialog's scene, so it has to run on the GUI thread.
void SorvelForm::presentAccuracy(int frame, const std::string& problem, const FrameAccuracy& f,
                                 pcl::PointCloud<pcl::PointXYZRGB>::Ptr both)
{
    if (!problem.empty()) {
        explain("computeAccuracy: frame %d: %s; nothing measured\n", frame, problem.c_str());
        return;
    }
    const DepthAccuracy& d = f.depth;
    // Shares and relative errors are fractions, printed as per cent: a density of 0.85 reads 85.0
    // %.
    say("Accuracy: frame %d: depth at %d of %d laser pixels (%.1f %%): %.1f %% outliers (3 px and 5 %%), mean "
        "error %.3f m (%.2f %%)\n",
        frame, d.compared, d.laserPixels, 100.0 * d.density, 100.0 * d.outlierShare, d.meanAbsErrorM,
        100.0 * d.meanRelError);
    // A distance range without a compared pixel has no mean to report and is left out.
    for (const AccuracyBin& bin : d.byDistance)
        if (bin.compared > 0)
            say("Accuracy:   %2.0f-%2.0f m: %5d pixels, mean error %.3f m (%.2f %%), %.1f %% outliers\n", bin.fromM,
                bin.toM, bin.compared, bin.meanAbsErrorM, 100.0 * bin.meanRelError, 100.0 * bin.outlierShare);
    auto pose = [](const GroundPose& p) {
        return p.found ? formatted("pitch %.3f deg, roll %.3f deg, height %.3f m", p.pitchDeg, p.rollDeg, p.heightM)
                       : std::string("none");
    };
    say("Accuracy: ground of the levelling: %s\n", pose(f.stereo).c_str());
    // The levelling's and the laser's ground are told even when not found, as "none"; the truth's
    // line appears only when there is one.
    say("Accuracy: ground of the laser: %s\n", pose(f.laser).c_str());
    if (f.truth.found) say("Accuracy: ground of the truth: %s\n", pose(f.truth).c_str());
    if (f.map.computed)
        say("Accuracy: elevation map against the laser's: %d cells, median error %.4f m, 90th percentile %.4f m\n",
            f.map.cells, f.map.medianErrorM, f.map.p90ErrorM);
    if (f.hasTruthMap)
        say("Accuracy: elevation map against the truth: road %d cells, median %.4f m; pavement %d cells, median "
            "%.4f m\n",
            f.truthMap.roadCells, f.truthMap.roadMedianM, f.truthMap.pavementCells, f.truthMap.pavementMedianM);
    // A truth map may hold no boxes, and then there is no height error to give.
    if (f.hasTruthMap && f.truthMap.boxes > 0)
        say("Accuracy: boxes against the truth: %d of %d raised in the map, median height error %.3f m\n",
            f.truthMap.boxesRaised, f.truthMap.boxes, f.truthMap.boxMedianM);
    if (f.hasTruthDepth)
        say("Accuracy: depth against the truth: %d pixels, %.1f %% outliers, mean error %.3f m (%.2f %%); the "
            "laser's own mean error %.4f m\n",
            f.truthDepth.compared, 100.0 * f.truthDepth.outlierShare, f.truthDepth.meanAbsErrorM,
            100.0 * f.truthDepth.meanRelError, f.laserTruth.meanAbsErrorM);

    // The laser's points over the camera view, coloured by the stereo's
    // error; the frame's picture stays as it was under them.
    m_frameQT.addPixmap(errorOverlay(m_pixmap, d))->setZValue(1);

    // ... and beside the frame's cloud in the viewer, in magenta.
    m_ptCloud.setCloud(both, SLOT_LASER);
    // The slot holds both clouds, so showing it alone puts them side by side.
    m_ptCloud.showPointCloud(SLOT_LASER);
}
