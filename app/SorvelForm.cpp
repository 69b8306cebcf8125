#include "SorvelForm.h"
#include "SorvelFormWork.h"

#include "pipeline/BatchRun.h"
#include "terrain/operations.h"
#include "io/DatasetImport.h"
#include "util/Say.h"
#include "io/imagefile.h"
#include "view/Display.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QListWidgetItem>
#include <QSignalBlocker>
#include <QPalette>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <pcl/ModelCoefficients.h>
#include <pcl/PointIndices.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

const char* const DEFAULT_DATASET_DIR = "/media/BBDD_SORVEL/SORVEL_rawdata";
const char* const DEFAULT_DEM_DIR = "/media/DOVAZ/Videos/DEM";
const char* const DEFAULT_CRF_DIR = "/media/DOVAZ/Videos/CRF";

const char* const VIEWER_WINDOW = "POINT_CLOUD";
const char* const DISPARITY_WINDOW = "DISPARITY";
const char* const RANGE_IMAGE_FILE = "/tmp/img25.png";
const char* const DEM_WINDOW = "initialDEM";

// Cloud slots of the dialog's store.
const int SLOT_FRAME = 0;
const int SLOT_CROP = 1;
const int SLOT_LEVELLED = 4;
const int SLOT_NOT_OBSTACLES = 6;
const int SLOT_AVAILABLE = 11;
// Copies the normal actions colour or mark, beside the levelled cloud the
// elevation map reads.
const int SLOT_COLOURED = 12;
const int SLOT_REGION = 13;
// The stored crop "Algorithm 01" reads and paints, apart from the frame's
// own cloud in slot 0 that the levelling and the accuracy read.
const int SLOT_ANALYSED = 15;
// The crop of the levelled cloud the normal actions work on (metres).
const double CROP_X_MAX = 10.0, CROP_Y_HALF = 4.0, CROP_Z_HALF = 5.0;

// The block matcher's smallest disparity in the frame step.
const int BM_MIN_DISPARITY = -35;

const double PLANE_DISTANCE = 0.03;
const double CAMERA_HEIGHT = 1.65;
const double DEG_TO_RAD = M_PI / 180.0;

struct PlaneColour {
    const char* name;
    int r, g, b;
};

const PlaneColour PLANE_COLOURS[] = {
    {"green", 0, 255, 0},      {"yellow", 255, 255, 0}, {"red", 255, 0, 0},
    {"light blue", 0, 255, 255}, {"violet", 138, 43, 226}, {"brown", 160, 82, 45},
    {"pink", 255, 0, 255},
};
const int MAX_PLANES = 6;

// A directory from the environment, or the built-in one; without trailing '/'.
std::string directoryFromEnvironment(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string dir = (value != nullptr && *value != '\0') ? value : fallback;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// A directory name placed in a printf pattern: '%' must stay a literal '%'.
std::string escapeForPattern(const std::string& dir) {
    std::string escaped;
    for (char c : dir) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

std::string frameFileName(int frame) { return formatted("%010d.png", frame); }

// The ground band saved with a map: beside it, "<map name>_band.pcd".
std::string bandFileOf(const std::string& demFile) {
    const std::string suffix = ".bin";
    const bool bin = demFile.size() >= suffix.size() &&
                     demFile.compare(demFile.size() - suffix.size(), suffix.size(), suffix) == 0;
    return (bin ? demFile.substr(0, demFile.size() - suffix.size()) : demFile) + "_band.pcd";
}

// Number of records a PCD file declares, or -1 when its header cannot be read.
long pcdPointCount(const std::string& path) {
    pcl::PCDReader reader;
    pcl::PCLPointCloud2 header;
    Eigen::Vector4f origin;
    Eigen::Quaternionf orientation;
    int version = 0;
    int dataType = 0;
    unsigned int dataIndex = 0;
    if (reader.readHeader(path, header, origin, orientation, version, dataType, dataIndex) < 0)
        return -1;
    return static_cast<long>(header.width) * static_cast<long>(header.height);
}

void appendIndices(pcl::PointIndices* to, const pcl::PointIndices& from) {
    to->indices.insert(to->indices.end(), from.indices.begin(), from.indices.end());
}

// Names of the labelling results of a frame in dir, in the order the file
// system gives them: the regular files whose name contains the frame's prefix,
// compared without regard to case. Nothing when dir cannot be read.
std::vector<std::string> labellingResultFiles(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    const QString wanted = QString::fromStdString(prefix);
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code statError;
        if (!it->is_regular_file(statError)) continue;
        const std::string name = it->path().filename().string();
        if (QString::fromStdString(name).contains(wanted, Qt::CaseInsensitive)) names.push_back(name);
    }
    return names;
}

// A stored map or labelling result read on the worker: the map, or why not.
struct StoredMap {
    cv::Mat map;
    std::string why;
    bool ok = false;

    bool readFrom(const std::string& file) {
        ok = Stereo::readDemFromBinFile(file, &map, &why) == 0;
        return ok;
    }
};

}  // namespace

SorvelForm::SorvelForm() : QDialog(nullptr) {
    installDisplay();
    widget.setupUi(this);
    widget.imgFrame->setScene(&m_frameQT);
    // While an action runs the frame, the pose and the settings of
    // "Algorithm 01" can still be changed (the step, the levelling and the
    // analysis they ask for follow the action), and the label count still
    // follows its boxes.
    m_work = std::make_unique<SorvelFormWork>(
        this, std::vector<QWidget*>{widget.spinFrame, widget.sliderFrame, widget.spinCRFmin, widget.spinCRFmax,
                                    widget.spinCRFres, widget.spinPitch, widget.spinRoll, widget.spinYaw,
                                    widget.spinX, widget.spinY, widget.spinZ, widget.spinAlgRanges,
                                    widget.chkAlgObst, widget.spinAlgMinX, widget.spinAlgMinY,
                                    widget.spinAlgPlane_1, widget.spinAlgPlane_2, widget.spinAlgPlane_3,
                                    widget.spinAlgPlane_4, widget.spinAlgPlane_5, widget.spinAlgPlane_6,
                                    widget.chkAlgCloser});

    const std::string datasetDir = directoryFromEnvironment("SORVEL_DATASET_DIR", DEFAULT_DATASET_DIR);
    widget.txtDataSetDir->setText(QString::fromStdString(datasetDir));

    const std::string demDir = escapeForPattern(directoryFromEnvironment("SORVEL_DEM_DIR", DEFAULT_DEM_DIR));
    m_crfDir = directoryFromEnvironment("SORVEL_CRF_DIR", DEFAULT_CRF_DIR);
    const std::string crfDir = escapeForPattern(m_crfDir);
    PATTERN_DEM = demDir + "/%s_%s_%010d.bin";
    PATTERN_CRFLOG = crfDir + "/%s_%s_%010d.log";
    PATTERN_CRF = crfDir + "/%s_%s_%010d_p%03d_l%03d_t%02d.bin";
    PATTERN_CRF_NAME = "%s_%s_%010d_";
    setUpShell();
    setUpViews();
    setUpAccuracy();
    setUpPreset();
}

SorvelForm::~SorvelForm() = default;

void SorvelForm::waitIdle() { m_work->waitIdle(); }

void SorvelForm::keyPressEvent(QKeyEvent* event) {
    // The dialog is the main window: Escape would reject it and end the
    // session without a word. It does nothing here.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    // Return or Enter in a field ends the typing there; it is no command,
    // and no button (the dialog's default one included) takes it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- helpers

int SorvelForm::getSelectedCam() {
    if (widget.radioLBW->isChecked()) return 0;
    if (widget.radioRBW->isChecked()) return 1;
    if (widget.radioLC->isChecked()) return 2;
    if (widget.radioRC->isChecked()) return 3;
    return -1;
}

int SorvelForm::getSelectedScene() {
    if (widget.radioCampus->isChecked()) return 0;
    if (widget.radioCity->isChecked()) return 1;
    if (widget.radioPerson->isChecked()) return 2;
    if (widget.radioResidential->isChecked()) return 3;
    if (widget.radioRoad->isChecked()) return 4;
    return -1;
}

QString SorvelForm::getSelectedSceneTxt() {
    const int scene = getSelectedScene();
    return scene < 0 ? QString() : QString::fromStdString(DatasetImport::categories()[scene]);
}

bool SorvelForm::currentRecording(std::string* root, std::string* category, std::string* recording) {
    const QListWidgetItem* item = widget.listSequences->currentItem();
    if (item == nullptr) return false;
    *root = widget.txtDataSetDir->text().toStdString();
    *category = getSelectedSceneTxt().toStdString();
    *recording = item->text().toStdString();
    return true;
}

void SorvelForm::notAvailableYet(const char* slotName) {
    say("%s: this action is not available yet\n", slotName);
}

// ---------------------------------------------------------------- browsing

void SorvelForm::openDir() {
    if (widget.chkOpenDir->isChecked()) {
        // The chooser starts at the dataset root given.
        const QString chosen = QFileDialog::getExistingDirectory(
            this, "Open SORVEL Directory", widget.txtDataSetDir->text(), QFileDialog::ShowDirsOnly);
        // A cancelled chooser keeps the directory already given.
        if (!chosen.isEmpty()) widget.txtDataSetDir->setText(chosen);
    }
    updateSequencesList();
}

void SorvelForm::updateSequencesList() {
    chatter("updateSequencesList\n");
    const QString root = widget.txtDataSetDir->text();
    const QString dir = root + "/" + getSelectedSceneTxt();
    widget.listSequences->clear();
    // By name, so that the drives of a day follow each other in order.
    QStringList names;
    QDirIterator entries(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (entries.hasNext()) {
        entries.next();
        const QString name = entries.fileName();
        if (name.contains("drive", Qt::CaseSensitive)) names.push_back(name);
    }
    names.sort();
    widget.listSequences->addItems(names);
    if (widget.listSequences->count() == 0) explainEmptyList(root, dir);
}

void SorvelForm::explainEmptyList(const QString& root, const QString& categoryDir) {
    const std::string rootName = root.toStdString();
    const std::string dirName = categoryDir.toStdString();
    const std::string cleanRoot = QDir::cleanPath(root).toStdString();
    const std::string category = getSelectedScene() < 0 ? "NAME" : getSelectedSceneTxt().toStdString();
    if (root.isEmpty())
        explain("updateSequencesList: no dataset directory is set: type it beside \"Open DataSet Directory\", "
                "choose it there with \"Show Dir Dialog\" checked, or start the program with "
                "SORVEL_DATASET_DIR set\n");
    else if (!QFileInfo(root).isDir())
        explain("updateSequencesList: the dataset directory %s %s\n", rootName.c_str(),
                QFileInfo::exists(root) ? "is not a directory" : "does not exist");
    else if (const std::string download = DatasetImport::downloadOf(cleanRoot); !download.empty())
        explain("updateSequencesList: %s is %s of the dataset (day folders of _sync drives), not a dataset tree; "
                "lay it out as one with: %s, then open ROOT\n",
                rootName.c_str(), download == cleanRoot ? "a download" : "a day folder of a download",
                DatasetImport::importCommand(download, category).c_str());
    else if (!QFileInfo(categoryDir).isDir())
        explain("updateSequencesList: the dataset directory %s has no category directory %s\n", rootName.c_str(),
                dirName.c_str());
    else
        explain("updateSequencesList: %s holds no recording (a directory whose name contains \"drive\")\n",
                dirName.c_str());
}

void SorvelForm::openSequence() {
    if (m_work->refuse("openSequence")) return;
    chatter("openSequence\n");
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        chatter("OpenSequence.currentItem == NULL\n");
        clearFrameView();
        return;
    }
    m_calibrated = false;  // until this recording's calibration is loaded
    // The pair the check box beside the camera view asks for, from this
    // recording on.
    const bool colour = widget.chkColourPair->isChecked();
    m_stereo.setColourPair(colour);

    const std::string recordingDir = root + "/" + category + "/" + recording;
    const std::string leftDir = recordingDir + "/" + Stereo::leftCameraDir(colour) + "/data";
    const std::string rightDir = recordingDir + "/" + Stereo::rightCameraDir(colour) + "/data";
    const std::string pcdDir = recordingDir + "/" + (colour ? "pcdStereo_colour" : "pcdStereo");

    int frameCount = 0;
    QDirIterator files(QString::fromStdString(leftDir), QDir::Files | QDir::Hidden);
    while (files.hasNext()) {
        files.next();
        ++frameCount;
    }
    if (frameCount == 0) {
        widget.sliderFrame->setEnabled(false);
        widget.spinFrame->setEnabled(false);
        say("openSequence: recording %s has no frames in %s\n", recording.c_str(), leftDir.c_str());
        return;
    }

    {
        // The controls take the new range and frame 0 without running the
        // frame actions: the first frame is processed once, below, with this
        // recording's own calibration.
        const QSignalBlocker sliderQuiet(widget.sliderFrame);
        const QSignalBlocker spinQuiet(widget.spinFrame);
        widget.sliderFrame->setEnabled(true);
        widget.sliderFrame->setMaximum(frameCount - 1);
        widget.spinFrame->setEnabled(true);
        widget.spinFrame->setMaximum(frameCount - 1);
        widget.sliderFrame->setValue(0);
        widget.spinFrame->setValue(0);
    }

    const std::string calibFile =
        root + "/" + category + "/" + recording.substr(0, 11) + "calib/calib_cam_to_cam.txt";
    m_calibrated = m_stereo.initSorvelStereo(calibFile, leftDir, rightDir, pcdDir) == 0;
    if (!m_calibrated)
        explain("openSequence: recording %s has no usable calibration (%s); its frames are shown but "
                "no cloud is built for them\n",
                recording.c_str(), calibFile.c_str());
    m_ptCloud.startPclVisualizerThread(VIEWER_WINDOW);

    loadDispImage();
    calculateCRFcount();
}

void SorvelForm::showFrame() {
    if (m_work->refuse("showFrame")) return;
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        say("showFrame: no recording is selected\n");
        return;
    }
    const int cam = getSelectedCam();
    const std::string name = formatted("%s/%s/%s/image_0%d/data/%s", root.c_str(), category.c_str(),
                                    recording.c_str(), cam, frameFileName(widget.spinFrame->value()).c_str());

    const cv::Mat grey = readFrameImage(name, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) explain("showFrame: cannot read frame %s: %s\n", name.c_str(), frameImageProblem(name).c_str());
    m_stereo.setUndistLeft(grey);

    // A frame refused from its header is not decoded for the view either.
    // The grey cameras are shown in all their grey levels, from the frame
    // just read; the colour ones are decoded in colour.
    QImage image;
    const bool greyCamera = cam == 0 || cam == 1;
    if (!grey.empty() && greyCamera)
        image = QImage(grey.data, grey.cols, grey.rows, static_cast<int>(grey.step), QImage::Format_Grayscale8).copy();
    else if (!grey.empty())
        image.load(QString::fromStdString(name));
    m_frameImage = QPixmap::fromImage(image, Qt::ColorOnly);
    m_frameSize = cv::Size(image.width(), image.height());
    m_frameQT.clear();
    m_grid = nullptr;  // the scene deleted them
    m_frameItem = m_frameQT.addPixmap(QPixmap());
    fitFrameToView();
}

void SorvelForm::clearFrameView() {
    m_frameQT.clear();
    m_grid = nullptr;  // the scene deleted them
    m_frameItem = nullptr;
    m_frameImage = QPixmap();
    m_pixmap = QPixmap();
    m_frameSize = cv::Size();
    m_frameModelReady = false;
    m_stereo.setUndistLeft(cv::Mat());
}

void SorvelForm::fitFrameToView() {
    if (m_frameItem == nullptr) return;
    // Fitted to the drawing area of the view (its size less the frame), so
    // that the picture shows whole, without scroll bars.
    const QSize area = widget.imgFrame->viewport()->size();
    const double before = m_pixmap.width();
    m_pixmap = m_frameImage.scaled(area.width(), area.height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_frameScale = m_frameSize.width > 0 ? static_cast<double>(m_pixmap.width()) / m_frameSize.width : 1.0;
    m_frameItem->setPixmap(m_pixmap);
    m_frameQT.setSceneRect(QRectF(m_pixmap.rect()));
    // What is drawn over the frame (the laser's points) follows its size.
    if (before > 0 && m_pixmap.width() > 0)
        for (QGraphicsItem* item : m_frameQT.items())
            if (item != m_frameItem && item != m_grid && item->parentItem() == nullptr)
                item->setScale(item->scale() * m_pixmap.width() / before);
    if (m_gridShown) drawFrameGrid();
}

void SorvelForm::updateSpinValue() { widget.spinFrame->setValue(widget.sliderFrame->value()); }

// ---------------------------------------------------------------- frame actions

void SorvelForm::loadDispImage() {
    if (m_work->running()) {
        // The frame asked for last follows the action under way; the frames
        // passed on the way (a slider dragged) are skipped.
        m_work->whenIdle("loadDispImage", [this] { loadDispImage(); });
        return;
    }
    const int frame = widget.spinFrame->value();
    m_frameModelReady = false;
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        say("loadDispImage: no recording is selected\n");
        widget.sliderFrame->setValue(frame);
        return;
    }

    showFrame();
    chatter("loadDispImage\n");
    // A viewer window the user closed comes back with the next frame.
    m_ptCloud.startPclVisualizerThread(VIEWER_WINDOW);

    const bool showDisparity = widget.chkDispImg->isChecked();
    // Never a cloud of this recording through another recording's calibration.
    const bool computeCloud = widget.chkComputeStereo->isChecked() && m_calibrated;
    const bool discardCloud = widget.chkComputeStereo->isChecked() && !m_calibrated;
    const std::string file = frameFileName(frame);
    const bool colour = m_stereo.colourPair();
    const std::string recordingDir = root + "/" + category + "/" + recording;
    const std::string left = recordingDir + "/" + Stereo::leftCameraDir(colour) + "/data/" + file;
    const std::string right = recordingDir + "/" + Stereo::rightCameraDir(colour) + "/data/" + file;
    const bool sgm = widget.chkSGM->isChecked();
    const bool threeWay = m_threeWay;
    const int sgmValues[] = {widget.spinMinDisp->value(),       widget.spinDisp->value(),
                             widget.spinSAD->value(),           widget.spinSGMp1->value(),
                             widget.spinSGMp2->value(),         widget.spinDisp12MaxDiff->value(),
                             widget.spinPreFiltCap->value(),    widget.spinUnique->value(),
                             widget.spinSpeckWind->value(),     widget.spinSpeckRange->value()};
    const std::vector<int> sgmParams(std::begin(sgmValues), std::end(sgmValues));
    const FramePose pose = framePose();
    const bool save = widget.chkSaveStPcd->isChecked();
    const Algorithm01Settings analysis = algorithm01Settings();

    auto disp8 = std::make_shared<cv::Mat>();
    const auto compute = [=](WorkProgress&) {
        if (discardCloud) discardFrameCloud();
        if (!showDisparity && !computeCloud) {
            runAlgorithm01(analysis);
            return true;
        }
        cv::Mat dispImg;
        const std::vector<int>& p = sgmParams;
        if (sgm)
            m_stereo.sgbmSorvel(left, right, &dispImg, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                threeWay ? cv::StereoSGBM::MODE_SGBM_3WAY : cv::StereoSGBM::MODE_SGBM);
        else
            m_stereo.exampleOpencvBaseSorvel(left, right, &dispImg, 7, 9, 5, 63, BM_MIN_DISPARITY, 100, 5, 196, 128,
                                             90);
        chatter("Frame leido (%d)\n", frame);

        if (dispImg.empty()) {
            say("loadDispImage: no disparity for frame %d; nothing shown or computed\n", frame);
            if (computeCloud) discardFrameCloud();
        } else {
            if (showDisparity) {
                // Unmatched pixels, below the matcher's smallest disparity,
                // are no part of the picture's range.
                cv::Mat matched;
                dispImg.convertTo(matched, CV_32F);
                matched.setTo(std::numeric_limits<float>::quiet_NaN(),
                              dispImg < (sgm ? sgmParams[0] : BM_MIN_DISPARITY));
                *disp8 = Stereo::disparityView(matched);
            }
            if (computeCloud) {
                if (takeFrameCloud(frame, pose, save))
                    levelFrameCloud(pose);
                else
                    discardFrameCloud();
            }
        }
        runAlgorithm01(analysis);
        return true;
    };
    const auto present = [this, disp8] {
        if (!disp8->empty()) showImageWindow(DISPARITY_WINDOW, *disp8);
        widget.sliderFrame->setValue(widget.spinFrame->value());
        showFoundPose();
    };
    m_work->run("loadDispImage", compute, present, false);
}

SorvelForm::FramePose SorvelForm::framePose() {
    return {widget.spinPitch->value(), widget.spinRoll->value(), widget.spinYaw->value(),
            widget.spinX->value(),     widget.spinY->value(),    widget.spinZ->value(),
            widget.chkAngles->isChecked()};
}

bool SorvelForm::takeFrameCloud(int frame, const FramePose& pose, bool save) {
    const std::string pcdName = "/tmp/" + formatted("%010d.pcd", frame);
    const int built = m_stereo.compute3dSorvel(pcdName, RANGE_IMAGE_FILE, save, pose.pitch, pose.roll, pose.yaw,
                                               pose.x, pose.y, pose.z, pose.manual);
    // A cloud whose file could not be saved (reported above) is still levelled.
    if (built != 0 && !m_stereo.cloudBuilt()) {
        say("loadDispImage: no cloud was computed for frame %d; nothing levelled\n", frame);
        return false;
    }

    // The cloud comes from memory, into memory reused frame after frame; with
    // "Save PCD" its file is being written meanwhile and holds the same cloud.
    if (!m_frameCloud) m_frameCloud.reset(new pcl::PointCloud<pcl::PointXYZRGB>);
    m_stereo.getReprojectedCloud(m_frameCloud);
    m_ptCloud.setCloud(m_frameCloud, SLOT_FRAME);
    if (save) chatter("cloud read. %d points\n", m_ptCloud.getPointCount(SLOT_FRAME));
    return true;
}

std::string SorvelForm::noCloudReason() {
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) return "no recording is selected";
    if (!m_calibrated)
        return "recording " + recording + " has no usable calibration, so no cloud is built for its frames";
    return "tick \"Compute\" beside the frame controls and show the frame";
}

bool SorvelForm::refuseWithoutCrop(const char* slotName) {
    if (m_ptCloud.getPointCount(SLOT_CROP) > 0) return false;
    say("%s: there is no levelled cloud in front of the vehicle to work on: %s; nothing done\n", slotName,
        noCloudReason().c_str());
    return true;
}

void SorvelForm::discardFrameCloud() {
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr empty(new pcl::PointCloud<pcl::PointXYZRGB>);
    m_ptCloud.setCloud(empty, SLOT_FRAME);
    m_ptCloud.setCloud(empty, SLOT_LEVELLED);
    m_ptCloud.showPointCloud(SLOT_LEVELLED);
}

void SorvelForm::rotateCloud() {
    // The pose boxes stay free while an action runs: the levelling follows
    // it with the pose they show then, however often they changed meanwhile.
    if (m_work->running()) {
        m_work->whenIdle("rotateCloud", [this] { rotateCloud(); });
        return;
    }
    const FramePose pose = framePose();
    m_work->run(
        "rotateCloud",
        [this, pose](WorkProgress&) {
            levelFrameCloud(pose);
            return true;
        },
        [this] { showFoundPose(); }, false);
}

void SorvelForm::showFoundPose() {
    std::optional<FramePose> found;
    {
        std::lock_guard<std::mutex> lock(m_foundPoseLock);
        found.swap(m_foundPose);
    }
    if (!found || widget.chkAngles->isChecked()) return;
    // Shown, not applied: the boxes say nothing while they are filled.
    const std::pair<QDoubleSpinBox*, double> boxes[] = {{widget.spinPitch, found->pitch}, {widget.spinRoll, found->roll},
                                                        {widget.spinYaw, found->yaw},     {widget.spinX, found->x},
                                                        {widget.spinY, found->y},         {widget.spinZ, found->z}};
    for (const auto& [box, value] : boxes) {
        const QSignalBlocker quiet(box);
        box->setValue(value);
    }
}

void SorvelForm::followPoseMode() {
    // Without "Manual " the levelling finds the pose: its boxes show it and
    // take no value.
    const bool manual = widget.chkAngles->isChecked();
    for (QWidget* box : {widget.spinPitch, widget.spinRoll, widget.spinYaw, widget.spinX, widget.spinY, widget.spinZ})
        box->setEnabled(manual);
}

void SorvelForm::levelFrameCloud(const FramePose& given) {
    if (m_ptCloud.getPointCount(SLOT_FRAME) == 0) {
        say("rotateCloud: there is no cloud of the current frame\n");
        return;
    }

    if (given.manual) {
        levelFrame(given.pitch * DEG_TO_RAD, given.roll * DEG_TO_RAD, given.yaw * DEG_TO_RAD, given.x, given.y,
                   given.z);
        return;
    }

    m_ptCloud.conditionalRemoval(0, 10, -4, 4, -5, 5, SLOT_FRAME, pcl::PointIndices(), SLOT_CROP);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeff;
    m_ptCloud.detectOnePlane(SLOT_CROP, pcl::PointIndices(), &inliers, PLANE_DISTANCE, &coeff);
    if (coeff.values.size() < 4) {
        say("rotateCloud: no plane found in front of the vehicle; the cloud is not levelled\n");
        return;
    }
    orientPlaneUp(&coeff);
    // A wall or a lorry filling the box is no ground: the pose in force (the
    // one the reprojection kept or found) levels the cloud instead.
    const Stereo::t_CalibParams& pose = m_stereo.getCalibParams();
    const double tilt = tiltFromVertical(coeff, pose.pitch, pose.roll);
    if (tilt > kMaxGroundTiltDeg) {
        say("rotateCloud: the plane in front is %.1f degrees from the vertical, no ground; the pose in "
            "force levels the cloud\n",
            tilt);
        levelFrame(pose.pitch, pose.roll, 0, 0, 0, CAMERA_HEIGHT);
        return;
    }
    double pitch = 0, roll = 0, yaw = 0;
    m_ptCloud.getPlaneRadiansInclination(coeff, &pitch, &roll, &yaw);
    levelFrame(-pitch, -roll, 0, 0, 0, CAMERA_HEIGHT);
    {
        std::lock_guard<std::mutex> lock(m_foundPoseLock);
        m_foundPose = FramePose{-pitch / DEG_TO_RAD, -roll / DEG_TO_RAD, 0, 0, 0, CAMERA_HEIGHT, false};
    }
    m_ptCloud.getPlaneDegreeInclination(coeff, &pitch, &roll, &yaw);
    say("Rotated: X(%.3lf) Y(%.3lf) Z(%.3lf)\n", -pitch, -roll, 0.0);
}

// Levels the frame's cloud into slot 4 with the pose, leaves the levelled
// crop in front of the vehicle in slot 1 for the normal actions, and puts the
// same pose into the camera model, so that what is drawn over the frame from
// the levelled cloud lands on the pixels it came from.
void SorvelForm::levelFrame(double pitch, double roll, double yaw, double x, double y, double z) {
    m_ptCloud.rotTransCloud(SLOT_FRAME, SLOT_LEVELLED, pitch, roll, yaw, x, y, z);
    m_ptCloud.conditionalRemoval(0, CROP_X_MAX, -CROP_Y_HALF, CROP_Y_HALF, -CROP_Z_HALF, CROP_Z_HALF,
                                 SLOT_LEVELLED, pcl::PointIndices(), SLOT_CROP);
    m_stereo.initOstrelCam(pitch, roll, yaw, z);
    m_frameModelReady = true;
    m_ptCloud.showPointCloud(SLOT_LEVELLED);
}

void SorvelForm::calcMainPlane() {
    if (m_work->refuse("calcMainPlane")) return;
    m_work->run(
        "calcMainPlane",
        [this](WorkProgress&) {
            measureMainPlane();
            return true;
        },
        nullptr, false);
}

void SorvelForm::measureMainPlane() {
    m_ptCloud.conditionalRemoval(0, 20, -4, 4, -5, 5, SLOT_LEVELLED, pcl::PointIndices(), SLOT_CROP);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeff;
    m_ptCloud.detectOnePlane(SLOT_CROP, pcl::PointIndices(), &inliers, PLANE_DISTANCE, &coeff);
    if (coeff.values.size() < 4) {
        say("calcMainPlane: no plane found in the levelled cloud\n");
        return;
    }
    double pitch = 0, roll = 0, yaw = 0;
    m_ptCloud.getPlaneDegreeInclination(coeff, &pitch, &roll, &yaw);
    // The third angle of the inclination is that of the normal's upward
    // part (45 degrees for any level plane): the plane's lean from level
    // says what the user asks here.
    const double c = coeff.values[2] / std::sqrt(coeff.values[0] * coeff.values[0] +
                                                  coeff.values[1] * coeff.values[1] + coeff.values[2] * coeff.values[2]);
    const double lean = std::acos(std::min(1.0, std::fabs(c))) / DEG_TO_RAD;
    say("MainPlane: X(%.3lf) Y(%.3lf) lean(%.3lf)\n", pitch, roll, lean);
}

// ---------------------------------------------------------------- "Algorithm 01"

void SorvelForm::algorithm_01() {
    // Like the pose boxes: the analysis follows the action under way, with
    // the settings its controls show then.
    if (m_work->running()) {
        m_work->whenIdle("algorithm_01", [this] { algorithm_01(); });
        return;
    }
    const Algorithm01Settings settings = algorithm01Settings();
    if (!settings.run) return;
    m_work->run(
        "algorithm_01",
        [this, settings](WorkProgress&) {
            runAlgorithm01(settings);
            return true;
        },
        nullptr, false);
}

SorvelForm::Algorithm01Settings SorvelForm::algorithm01Settings() {
    Algorithm01Settings settings;
    QDoubleSpinBox* const thresholds[MAX_PLANES] = {widget.spinAlgPlane_1, widget.spinAlgPlane_2,
                                                    widget.spinAlgPlane_3, widget.spinAlgPlane_4,
                                                    widget.spinAlgPlane_5, widget.spinAlgPlane_6};
    double* const planeThres = settings.planeThres;
    for (int i = 0; i < MAX_PLANES; ++i) {
        planeThres[i] = thresholds[i]->value();
        QPalette palette = widget.spinAlgPlane_1->palette();
        const PlaneColour& colour = PLANE_COLOURS[i];
        palette.setColor(QPalette::Base, QColor(colour.r, colour.g, colour.b, 255));
        thresholds[i]->setPalette(palette);
    }
    settings.planeCount = std::min(std::max(widget.spinAlgRanges->value(), 0), MAX_PLANES);
    settings.minX = widget.spinAlgMinX->value();
    settings.minY = widget.spinAlgMinY->value();
    settings.paintObstacles = widget.chkAlgObst->isChecked();
    settings.firstCloser = widget.chkAlgCloser->isChecked();
    settings.run = widget.chkAlgCompute->isChecked() && widget.chkAlgReadCloud->isChecked();
    if (settings.run && !currentRecording(&settings.root, &settings.category, &settings.recording)) {
        say("algorithm_01: no recording is selected\n");
        settings.run = false;
    }
    settings.frame = widget.spinFrame->value();
    return settings;
}

void SorvelForm::runAlgorithm01(const Algorithm01Settings& settings) {
    if (!settings.run) return;
    const double* const planeThres = settings.planeThres;
    const int planeCount = settings.planeCount;
    const double minX = settings.minX, minY = settings.minY;
    const bool paintObstacles = settings.paintObstacles, firstCloser = settings.firstCloser;
    const std::string &root = settings.root, &category = settings.category, &recording = settings.recording;
    const int frame = settings.frame;
    // The crop and normals the batch stored for the pair in use.
    const BatchRun::StoredFrame stored =
        BatchRun::storedFrame(root + "/" + category + "/" + recording, frame, m_stereo.colourPair());
    const std::string& cloudFile = stored.crop;
    const std::string& normalsFile = stored.normals;

    std::error_code missing;
    if (!std::filesystem::exists(cloudFile, missing) || !std::filesystem::exists(normalsFile, missing)) {
        say("algorithm_01: frame %d has no stored crop and normals yet (%s): \"Start\" with \"Levelled\" "
            "ticked stores them for the recording; nothing analysed\n",
            frame, cloudFile.c_str());
        return;
    }
    if (m_ptCloud.readCloudFromFile(cloudFile, SLOT_ANALYSED) != 0) {
        say("algorithm_01: the stored crop of frame %d cannot be read; nothing analysed\n", frame);
        return;
    }
    if (m_ptCloud.readCloudNormalFromFile(normalsFile, SLOT_ANALYSED) != 0) {
        say("algorithm_01: the stored normals of frame %d cannot be read; nothing analysed\n", frame);
        return;
    }
    const long points = m_ptCloud.getPointCount(SLOT_ANALYSED);
    const long normals = pcdPointCount(normalsFile);
    if (normals < points) {
        say("algorithm_01: %s holds %ld normals for %ld points; nothing analysed\n", normalsFile.c_str(),
            std::max(normals, 0L), points);
        return;
    }

    try {
        pcl::PointIndices rem, avail, aux, totalUsed;
        std::vector<pcl::PointIndices> indices;

        m_ptCloud.removeObstacles(SLOT_ANALYSED, SLOT_NOT_OBSTACLES, minX, 1.0, minY, 1.0, &rem, paintObstacles);
        totalUsed = rem;
        m_ptCloud.removeIndices(SLOT_ANALYSED, totalUsed, &avail, SLOT_AVAILABLE);

        if (firstCloser) {
            m_ptCloud.conditionalRemoval(0.0, 10.0, -2.5, 2.5, -5.0, 5.0, SLOT_ANALYSED, avail, &aux);
            pcl::PointIndices usedOrFar = totalUsed;
            appendIndices(&usedOrFar, aux);
            m_ptCloud.removeIndices(SLOT_ANALYSED, usedOrFar, &avail, SLOT_AVAILABLE);
        }

        for (int i = 0; i < planeCount; ++i) {
            const PlaneColour& colour = PLANE_COLOURS[i];
            pcl::ModelCoefficients plane;
            m_ptCloud.detectOnePlane(SLOT_ANALYSED, avail, &rem, planeThres[i], &plane);
            if (plane.values.size() < 4) {
                say("[%d](%10s) no plane found among %06d available points; no further plane searched\n", i,
                    colour.name, static_cast<int>(avail.indices.size()));
                break;
            }
            indices.push_back(rem);
            appendIndices(&totalUsed, rem);
            m_ptCloud.removeIndices(SLOT_ANALYSED, totalUsed, &avail, SLOT_AVAILABLE);

            double angleX = 0, angleY = 0, angleZ = 0;
            m_ptCloud.getPlaneDegreeInclination(plane, &angleX, &angleY, &angleZ);
            Eigen::Vector4f centroid = Eigen::Vector4f::Zero();
            m_ptCloud.calcCentroid(SLOT_ANALYSED, rem, &centroid);
            say("[%d](%10s) X(%06.2f) Y(%06.2f) Z(%06.2f) plane(%06d) x(%06.2f) y(%06.2f) z(%06.2f) "
                "available(%06d)\n",
                i, colour.name, angleX, angleY, angleZ, static_cast<int>(rem.indices.size()), centroid[0],
                centroid[1], centroid[2], static_cast<int>(avail.indices.size()));
        }

        for (size_t i = 0; i < indices.size(); ++i) {
            const PlaneColour& colour = PLANE_COLOURS[i];
            for (int index : indices[i].indices) m_ptCloud.setPointColor(SLOT_ANALYSED, index, colour.r, colour.g, colour.b);
        }
        m_ptCloud.showPointCloud(SLOT_ANALYSED);
    } catch (const std::out_of_range& error) {
        say("algorithm_01: the stored data of frame %d do not match (%s); analysis stopped\n", frame, error.what());
    }
}

// ---------------------------------------------------------------- DEM and CRF panel

void SorvelForm::calculateCRFcount() {
    const double count =
        (widget.spinCRFmax->value() - widget.spinCRFmin->value()) / widget.spinCRFres->value();
    if (!std::isfinite(count) || std::fabs(count) > std::numeric_limits<int>::max()) {
        widget.txtCRFlabel->setText("-");  // a resolution of 0 gives no count
        return;
    }
    widget.txtCRFlabel->setText(QString::asprintf("%d", static_cast<int>(count)));
}

bool SorvelForm::mapIsEmpty(const cv::Mat& map) {
    if (map.empty()) return true;
    cv::Mat counts, heights;
    cv::extractChannel(map, counts, Stereo::DEM_COUNT_CHANNEL);
    cv::extractChannel(map, heights, 4);
    return cv::countNonZero(counts) == 0 && cv::countNonZero(heights) == 0;
}

bool SorvelForm::demFrame(const char* slotName, std::string* category, std::string* recording, int* frame) {
    std::string root;
    if (!currentRecording(&root, category, recording) || m_stereo.getUndistLeft().empty()) {
        say("%s: open a recording and show a frame first\n", slotName);
        return false;
    }
    *frame = widget.spinFrame->value();
    return true;
}

void SorvelForm::computeDEM() {
    if (m_work->refuse("computeDEM")) return;
    std::string category, recording;
    int frame = 0;
    if (!demFrame("computeDEM", &category, &recording, &frame)) return;
    if (m_ptCloud.getPointCount(SLOT_LEVELLED) == 0) {
        say("computeDEM: frame %d has no levelled cloud: %s; no map built\n", frame, noCloudReason().c_str());
        return;
    }
    const double cellWidth = widget.spinCellWidth->value();
    const double cellHeight = widget.spinCellHeight->value();
    const double binSize = widget.spinBeansSize->value();
    const bool save = widget.chkSaveDEM->isChecked();
    const std::string demFile = formatted(PATTERN_DEM.c_str(), category.c_str(), recording.c_str(), frame);

    // Only a map with a measured cell is shown, kept and saved: an empty or
    // failed one never takes the place of the map stored for the frame.
    struct Result {
        cv::Mat left, dem;
        bool built = false;
    };
    auto result = std::make_shared<Result>();
    const auto build = [=](WorkProgress&) {
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
        m_ptCloud.getCloud(cloud, SLOT_LEVELLED);
        chatter("*** DEM computation *** cloud = %d pts\n", static_cast<int>(cloud->size()));
        result->left = m_stereo.getUndistLeft();
        cv::Mat scratch;
        if (m_stereo.computeDEM_maxHistEfficientBinary(result->left, m_stereo.getImg3D(), cloud, cellWidth,
                                                       cellHeight, binSize, 0.0, &scratch, &result->dem) != 0) {
            say("computeDEM: no map could be built for frame %d; %s\n", frame,
                save ? "nothing saved, the stored map is kept" : "nothing shown");
            return true;
        }
        if (mapIsEmpty(result->dem)) {
            say("computeDEM: no cell of the map of frame %d holds a point (no ground found in the levelled "
                "cloud); %s\n",
                frame, save ? "nothing saved, the stored map is kept" : "nothing shown");
            return true;
        }
        result->built = true;
        m_ptCloud.setCloud(cloud, SLOT_CROP);
        m_ptCloud.showPointCloud(SLOT_CROP);
        return true;
    };
    const auto show = [=] {
        if (result->built) showHeightMap(result->dem, result->left, DEM_WINDOW);
    };
    const auto store = [=](WorkProgress&) {
        if (result->built && save && m_stereo.saveDemToBinFile(result->dem, demFile) == 0) {
            say("computeDEM: map of frame %d saved as %s\n", frame, demFile.c_str());
            m_ptCloud.writeCloudToFile(bandFileOf(demFile), SLOT_CROP);
        }
        return true;
    };
    const std::string demOf = demKey(category, recording, frame);
    const auto keep = [=] {
        if (result->built) {
            m_dem = result->dem;
            m_demOf = demOf;
        }
    };
    m_work->run("computeDEM", {{build, show}, {store, keep}}, false);
}

void SorvelForm::readDEM() {
    if (m_work->refuse("readDEM")) return;
    std::string category, recording;
    int frame = 0;
    if (!demFrame("readDEM", &category, &recording, &frame)) return;
    const std::string name = formatted(PATTERN_DEM.c_str(), category.c_str(), recording.c_str(), frame);
    auto read = std::make_shared<StoredMap>();
    m_work->run(
        "readDEM",
        [=](WorkProgress&) {
            read->readFrom(name);
            return true;
        },
        [=] {
            m_dem = read->map;
            m_demOf = demKey(category, recording, frame);
            if (!read->ok) {
                explain("readDEM: no map of frame %d can be read from %s: %s (\"Compute\" with \"Save\" "
                        "ticked stores one); nothing shown\n",
                        frame, name.c_str(), read->why.c_str());
                return;
            }
            say("readDEM: map of frame %d read from %s (%d x %d cells)\n", frame, name.c_str(), m_dem.rows,
                m_dem.cols);
            showHeightMap(m_dem, m_stereo.getUndistLeft(), name);
        },
        false);
}

void SorvelForm::readCRF() {
    if (m_work->refuse("readCRF")) return;
    std::string category, recording;
    int frame = 0;
    if (!demFrame("readCRF", &category, &recording, &frame)) return;
    const std::string prefix = formatted(PATTERN_CRF_NAME.c_str(), category.c_str(), recording.c_str(), frame);
    // One step a result: each is read and placed by the worker, then shown.
    std::vector<SorvelFormWork::Step> steps;
    const std::vector<std::string> names = labellingResultFiles(m_crfDir, prefix);
    if (names.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(m_crfDir, error))
            say("readCRF: the labelling directory %s is not there (SORVEL_CRF_DIR names it); nothing read\n",
                m_crfDir.c_str());
        else
            say("readCRF: no labelling result of frame %d in %s (sorvel-label or the CRF group's \"Compute\" "
                "writes them); nothing read\n",
                frame, m_crfDir.c_str());
        return;
    }
    auto readCount = std::make_shared<int>(0);
    for (const std::string& name : names) {
        const std::string path = m_crfDir + "/" + name;
        auto result = std::make_shared<StoredMap>();
        const auto read = [=](WorkProgress&) {
            // A result keeps the image positions of the heights it was given: its
            // cells are drawn where their ground positions at the decided heights
            // project, when the frame's levelled camera model is at hand.
            if (result->readFrom(path) && m_frameModelReady && !result->map.empty()) {
                cv::Mat heights;
                cv::extractChannel(result->map, heights, 4);
                m_stereo.updateDEM(heights, &result->map);
            }
            return true;
        };
        const std::string demOf = demKey(category, recording, frame);
        const auto show = [=] {
            // A result that cannot be read opens no window and leaves the map.
            if (!result->ok) {
                explain("readCRF: %s cannot be read: %s; not shown\n", path.c_str(), result->why.c_str());
                return;
            }
            m_dem = result->map;
            m_demOf = demOf;
            ++*readCount;
            say("readCRF: %s read (%d x %d cells)\n", name.c_str(), m_dem.rows, m_dem.cols);
            showHeightMap(m_dem, m_stereo.getUndistLeft(), name);
        };
        steps.push_back({read, show});
    }
    // The last step says what was read, once every window is up.
    const auto shown = std::move(steps.back().present);
    const int count = static_cast<int>(steps.size());
    const std::string dir = m_crfDir;
    steps.back().present = [=] {
        shown();
        if (*readCount == count)
            say("readCRF: %d labelling result%s of frame %d read from %s\n", count, count == 1 ? "" : "s", frame,
                dir.c_str());
        else
            say("readCRF: %d of %d labelling results of frame %d read from %s\n", *readCount, count, frame,
                dir.c_str());
    };
    m_work->run("readCRF", std::move(steps), false);
}

// ---------------------------------------------------------------- normals

// computeStereoToPointCloud: SorvelFormBatch.cpp

// The colour scale of the curvature colouring, kept beside the program.
static std::string colorScaleFile() {
    return (QCoreApplication::applicationDirPath() + "/mat/colorJet1001.txt").toStdString();
}

void SorvelForm::computeNormals() {
    if (m_work->refuse("computeNormals") || refuseWithoutCrop("computeNormals")) return;
    const double CURVATURE_RADIUS = 0.25;
    const int PRINCIPAL_DIRECTION_Z = 7;
    const std::string scale = colorScaleFile();
    const double limit = widget.spinNormalTh->value();
    const auto compute = [=](WorkProgress& progress) {
        m_ptCloud.readColorScale(scale);
        // A cancelled run keeps nothing: the last curvatures and slot 12 stay.
        if (m_ptCloud.principalCurvatures(SLOT_CROP, CURVATURE_RADIUS, &progress) != 0) return false;
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
        m_ptCloud.getCloud(cloud, SLOT_CROP);
        m_ptCloud.setCloud(cloud, SLOT_COLOURED);
        try {
            m_ptCloud.showCurvatures(SLOT_COLOURED, PRINCIPAL_DIRECTION_Z, limit);
        } catch (const std::out_of_range&) {
            say("computeNormals: no colour scale loaded; the cloud is not coloured\n");
        }
        return true;
    };
    m_work->run("computeNormals", compute, [=] { showCurvatureColours(limit); }, true);
}

void SorvelForm::loadColourScale() { m_ptCloud.readColorScale(colorScaleFile()); }

// Colours a copy of the crop by the last curvature result and shows it, with
// the legend of its colours.
void SorvelForm::showCropCurvatures(const char* slotName) {
    const int PRINCIPAL_DIRECTION_Z = 7;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    m_ptCloud.getCloud(cloud, SLOT_CROP);
    m_ptCloud.setCloud(cloud, SLOT_COLOURED);
    try {
        m_ptCloud.showCurvatures(SLOT_COLOURED, PRINCIPAL_DIRECTION_Z, widget.spinNormalTh->value());
        showCurvatureColours(widget.spinNormalTh->value());
    } catch (const std::out_of_range&) {
        say("%s: no colour scale loaded; the cloud is not coloured\n", slotName);
    }
}

void SorvelForm::alternate() {
    if (m_work->refuse("alternate") || refuseWithoutCrop("alternate")) return;
    const int SLOT_PAINTED = 10;
    const float threshold = static_cast<float>(widget.spinNormalTh->value());
    auto picture = std::make_shared<cv::Mat>();
    const auto paint = [this, threshold, picture](WorkProgress&) {
        pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv(new pcl::PointCloud<pcl::PrincipalCurvatures>);
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZRGB>);
        if (m_ptCloud.getCurvaturesCloud(curv) != 0) {
            say("alternate: no curvatures yet; press \"Normals Curvatures\" first\n");
            return true;
        }
        m_ptCloud.getCloud(xyz, SLOT_CROP);
        // The curvatures pair with the cropped cloud point by point; a crop
        // changed since (another frame, a new levelling) no longer matches.
        if (curv->size() != xyz->size()) {
            say("alternate: the curvatures (%d) belong to another cloud than the crop (%d points); "
                "press \"Normals Curvatures\" again\n",
                static_cast<int>(curv->size()), static_cast<int>(xyz->size()));
            return true;
        }
        *picture = m_stereo.paintCurvImg(curv, xyz, m_stereo.getUndistLeft(), threshold, 255, 0, 0);
        m_ptCloud.setCloud(xyz, SLOT_PAINTED);
        m_ptCloud.showPointCloud(SLOT_PAINTED);
        return true;
    };
    m_work->run("alternate", paint, [picture] { Stereo::showCurvPicture(*picture); }, false);
}

void SorvelForm::pointNormal() {
    if (m_work->refuse("pointNormal") || refuseWithoutCrop("pointNormal")) return;
    const double radius = widget.spinRadNormal->value();
    const float x = static_cast<float>(widget.spinNN_X->value());
    const float y = static_cast<float>(widget.spinNN_Y->value());
    const float z = static_cast<float>(widget.spinNN_Z->value());
    const auto compute = [=](WorkProgress&) {
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
        m_ptCloud.getCloud(cloud, SLOT_CROP);
        m_ptCloud.setCloud(cloud, SLOT_REGION);
        m_ptCloud.computeRegionNormals(SLOT_REGION, radius, x, y, z);
        return true;
    };
    m_work->run("pointNormal", compute, nullptr, false);
}
