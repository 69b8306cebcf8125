#ifndef SORVELFORM_H
#define SORVELFORM_H

#include <QDialog>
#include <QGraphicsItemGroup>
#include <QGraphicsPixmapItem>
#include <QPushButton>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPixmap>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "terrain/CRFLabelling.h"
#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "ui_SorvelForm.h"

class SorvelFormWork;

struct FrameAccuracy;

// The main dialog: browses the recordings of the dataset and runs the
// per-frame stereo, cloud, levelling and terrain actions behind its controls.
class SorvelForm : public QDialog {
    Q_OBJECT

public:
    SorvelForm();
    virtual ~SorvelForm();

    // Returns once the actions under way, and a frame step waiting to follow
    // them, have ended; events are processed meanwhile.
    void waitIdle();

public slots:
    // Declared in the order of their meta-object index.
    void openSequence();
    void openDir();
    void updateSequencesList();
    void loadDispImage();
    void updateSpinValue();
    void computeStereoToPointCloud();
    void showFrame();
    void computeDEM();
    void calcMainPlane();
    void rotateCloud();
    void calcGrid();
    void algorithm_01();
    void computeCRF();
    void calculateCRFcount();
    void readDEM();
    void readCRF();
    void computeNormals();
    void alternate();
    void pointNormal();

    // SorvelFormViews.cpp
    void openStoredFrame();
    // SorvelFormAccuracy.cpp
    void computeAccuracy();
    // SorvelFormPreset.cpp
    void fillDatasetPreset();

public:
    // The labelling of "Compute" in the CRF group, in two parts: what it
    // needs, read from the controls on the GUI thread, and its outcome.
    struct CRFJob {
        CRFLabelling::t_Params params;
        cv::Mat map;
        std::string mapFile;  // names the map in the log
        std::string crfDir, category, recording;
        int frame = 0;
    };
    struct CRFOutcome {
        int status = -1;
        CRFLabelling::t_Stored stored;
        std::string why;
    };
    // Labels and stores; touches no widget, so it may run on any thread.
    static CRFOutcome computeCRFLabels(const CRFJob& job, const CRFLabelling::t_Continue& carryOn);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Closing the dialog ends the program: its image windows and the viewer
    // go with it.
    void closeEvent(QCloseEvent* event) override;
    // The first time: the camera view and the message pane share their row.
    void showEvent(QShowEvent* event) override;

private:
    friend struct SorvelFormProbe;  // white-box access for the dialog's tests

    int getSelectedCam();
    int getSelectedScene();
    QString getSelectedSceneTxt();

    // Current recording as chosen in the controls; false when none is selected.
    bool currentRecording(std::string* root, std::string* category, std::string* recording);
    // Replaces slots 0 and 4 by empty clouds so that no later action works on
    // another frame's cloud, and shows the empty result.
    void discardFrameCloud();
    // Why the frame shown has no cloud: no recording, no calibration, or
    // "Compute" not ticked.
    std::string noCloudReason();
    // True, with one line, when the crop the normal actions work on (slot 1)
    // is empty.
    bool refuseWithoutCrop(const char* slotName);
    // The pose controls: the levelling angles (degrees), the translation and
    // whether they are used as given ("Angles").
    struct FramePose {
        double pitch, roll, yaw, x, y, z;
        bool manual;
    };
    FramePose framePose();
    // Brings the cloud just reprojected for `frame` into slot 0 (its file
    // saved too with `save`); false (with a message) when it cannot be
    // obtained.
    bool takeFrameCloud(int frame, const FramePose& pose, bool save);
    void notAvailableYet(const char* slotName);
    // Says on standard error why the recording list came out empty.
    void explainEmptyList(const QString& root, const QString& categoryDir);
    // The category, recording and frame of the DEM and labelling panel; false
    // (with one line) until a recording is open and a frame shown.
    bool demFrame(const char* slotName, std::string* category, std::string* recording, int* frame);
    // True when no cell of the map holds a height: a map built from no ground
    // (every count and height 0), or none at all. A map stored before the
    // counts were kept has heights and is not empty.
    static bool mapIsEmpty(const cv::Mat& map);

    Stereo m_stereo;
    Ui::SorvelForm widget;
    QGraphicsScene m_frameQT;
    QPixmap m_pixmap;      // the frame as the view shows it
    QPixmap m_frameImage;  // the frame at its own size
    QGraphicsPixmapItem* m_frameItem = nullptr;  // owned by m_frameQT
    // Scales the frame shown to the view's drawing area, with what is drawn over it.
    void fitFrameToView();
    // No recording is selected any more: the camera view is emptied, so that
    // no action takes the frame it showed for one of the list.
    void clearFrameView();
    PclPointCloud m_ptCloud;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr m_frameCloud;  // the frame's cloud on its way to slot 0
    cv::Mat m_dem;
    std::string PATTERN_DEM;
    std::string PATTERN_CRFLOG;
    std::string PATTERN_CRF;
    std::string PATTERN_CRF_NAME;
    std::string m_crfDir;  // directory of the labelling results, as given (not a pattern)
    bool m_calibrated = false;  // the open recording's own calibration is in force
    // The camera model holds the levelling pose of the frame shown (its cloud
    // was built and levelled), so ground positions can be drawn through it.
    bool m_frameModelReady = false;
    void levelFrame(double pitch, double roll, double yaw, double x, double y, double z);

    // ---- views: the cell grid, labelling, stored frames (SorvelFormViews.cpp)
    // On the GUI thread: says what was done and shows the result.
    void presentCRF(const CRFOutcome& outcome);
    void setUpViews();
    // The cell grid over the camera view, as the cell size controls give it.
    void drawFrameGrid();
    // The legend of the viewer's curvature colouring, 0 to limit.
    void showCurvatureColours(double limit);
    // m_dem over the left image in windowName, its cells placed through the
    // frame's levelled camera model when there is one.
    void showLabelledMap(const std::string& windowName);
    // Which frame m_dem belongs to ("category recording frame").
    void loadColourScale();
    void showCropCurvatures(const char* slotName);
    static std::string demKey(const std::string& category, const std::string& recording, int frame);

    QPushButton* m_btnOpenStored = nullptr;
    QGraphicsItemGroup* m_grid = nullptr;  // owned by m_frameQT
    bool m_gridShown = false;
    cv::Size m_frameSize;        // of the frame shown, in image pixels
    double m_frameScale = 1.0;   // view pixels per image pixel
    std::string m_demOf;

    // ---- the frame against its laser scan (SorvelFormAccuracy.cpp)
    void setUpAccuracy();
    void laserBesideCloud(const std::string& recordingDir, const std::string& left,
                          pcl::PointCloud<pcl::PointXYZRGB>::Ptr both);
    void presentAccuracy(int frame, const std::string& problem, const FrameAccuracy& figures,
                         pcl::PointCloud<pcl::PointXYZRGB>::Ptr both);
    QPushButton* m_btnAccuracy = nullptr;

    // ---- the matcher preset for the dataset's rig (SorvelFormPreset.cpp)
    void setUpPreset();
    QPushButton* m_btnPreset = nullptr;
    // The semi-global matcher's 3-way mode, on once the dataset preset filled
    // the matcher's controls.
    bool m_threeWay = false;

    // The message pane, the size that fits the screen, and the places of the
    // image windows and the viewer (SorvelFormShell.cpp).
    void setUpShell();
    // A button put at the foot of a group of the form.
    QPushButton* addGroupButton(QWidget* group, const QString& caption, const char* objectName);
    bool m_viewFitted = false;

    // ---- long actions off the GUI thread (SorvelFormWork.h): the controls
    // are read on the GUI thread, the store and the rig are worked on by the
    // runner's worker, the windows are drawn back on the GUI thread.
    // "Algorithm 01" as its controls stand; `run` is false when its boxes
    // leave it off.
    struct Algorithm01Settings {
        bool run = false;
        double planeThres[6] = {};
        int planeCount = 0;
        double minX = 0, minY = 0;
        bool paintObstacles = false, firstCloser = false;
        std::string root, category, recording;
        int frame = 0;
    };
    Algorithm01Settings algorithm01Settings();
    void runAlgorithm01(const Algorithm01Settings& settings);
    // rotateCloud's work on the store with the pose given.
    void levelFrameCloud(const FramePose& pose);
    // calcMainPlane's work on the store.
    void measureMainPlane();
    // The pose the levelling found on the road when "Manual " is off
    // (degrees and metres): written by the action, shown in the pose boxes
    // after it, which are then only to be read.
    std::mutex m_foundPoseLock;
    std::optional<FramePose> m_foundPose;
    void showFoundPose();
    // An elevation map or labelling in its window, over `picture`, coloured
    // on the labels' height range; GUI thread.
    void showHeightMap(const cv::Mat& map, const cv::Mat& picture, const std::string& windowName);
    void followPoseMode();
    // Declared last: it goes first, so that its worker has ended before the
    // store and the rig it works on go.
    std::unique_ptr<SorvelFormWork> m_work;
};

#endif  // SORVELFORM_H
