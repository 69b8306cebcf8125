#ifndef SORVELFORM_H
#define SORVELFORM_H

#include <QDialog>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPixmap>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <string>

#include "PclPointCloud.h"
#include "Stereo.h"
#include "ui_SorvelForm.h"

class SorvelFormWork;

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

protected:
    void keyPressEvent(QKeyEvent* event) override;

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

    Stereo m_stereo;
    Ui::SorvelForm widget;
    QGraphicsScene m_frameQT;
    QPixmap m_pixmap;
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
    // Declared last: it goes first, so that its worker has ended before the
    // store and the rig it works on go.
    std::unique_ptr<SorvelFormWork> m_work;
};

#endif  // SORVELFORM_H
