#ifndef SORVEL_STEREO_H
#define SORVEL_STEREO_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/calib3d.hpp>
#include <pcl/ModelCoefficients.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "util/BackgroundWriter.h"
#include "cloud/PclPointCloud.h"

class CpuTime;
#include "stereo/camera.h"

// The stereo rig of one recording: its calibration and rectification, the
// images of the current frame with their disparity and per-pixel 3-D
// reprojection, a private cloud store and the pinhole model of the left
// camera.
//
// Images are cv::Mat: the getters and setters share pixels with the caller;
// the operations that keep a result in the object make deep copies where
// stated. All operations run on the calling thread; the object takes no lock.
class Stereo {
public:
    // Intrinsics of one camera.
    struct t_Camera {
        int img_size[2];       // width, height in pixels
        double matrix[9];      // fx 0 cx / 0 fy cy / 0 0 1, row-major
        double distortion[5];  // k1 k2 p1 p2 k3
    };

    // Calibration of the rig plus the camera pose used by the reprojection.
    struct t_CalibParams {
        t_Camera camera[2];      // 0 left, 1 right
        double fund_matrix[9];   // row-major; kept, never used
        double rot_matrix[9];    // right camera relative to the left, row-major
        double trans_vector[3];  // right camera relative to the left
        double yaw;
        double pitch;
        double roll;
        double height;  // camera height above the ground, metres
    };

    // Rectification tables and Q of the raw video-file pipeline.
    typedef struct {
        cv::Mat mrx1;
        cv::Mat mrx2;
        cv::Mat mry1;
        cv::Mat mry2;
        cv::Mat mq;
    } t_Map;

    typedef struct {
        cv::Mat left_image;
        cv::Mat right_image;
        cv::Mat undist_left_image;   // left image the matcher used; colour source of the cloud
        cv::Mat undist_right_image;
        cv::Mat undist_left_image_gray;
        cv::Mat undist_right_image_gray;
        cv::Mat disp_image;   // CV_16S, 1/16 pixel (video-file pipeline)
        cv::Mat vdisp_image;  // disparity used for reprojection (CV_32F pixels after a matcher)
        cv::Mat recons3D;     // CV_32FC3 camera-frame coordinates per pixel
    } t_ImagesStereo;

    typedef struct {
        double x, y, z;
        int r, g, b;
        float rgb;
        int u, v;
    } t_Point;

    typedef struct {
        t_Point center;
        std::vector<t_Point> pts;
        double height;
        t_Point centerH;
    } t_Cell;

    typedef struct {
        std::vector<int> vect;
    } t_VecInt;

    Stereo();
    virtual ~Stereo();

    Stereo(const Stereo&) = delete;
    Stereo& operator=(const Stereo&) = delete;

    // ---- images of the current frame (shared pixels) -------------------
    cv::Mat getLeft();
    void setLeft(cv::Mat img);
    cv::Mat getRight();
    void setRight(cv::Mat img);
    cv::Mat getUndistLeft();
    void setUndistLeft(cv::Mat img);
    cv::Mat getUndistRight();
    void setUndistRight(cv::Mat img);
    cv::Mat getDisparity();  // the fixed-point disp_image, not vdisp_image
    void setDisparity(cv::Mat img);
    cv::Mat getImg3D();
    void setImg3D(cv::Mat img);
    int getVideoLength();

    // The calibration record in force, with the pose of the last reprojection.
    const t_CalibParams& getCalibParams() const { return m_calib_params; }
    // The camera model rebuilt by the last reprojection.
    const t_CameraOstrel& getCamOstrel() const { return m_camOstrel; }
    // Size of the frames the rig in force is for (see useFrameSize).
    int getFrameWidth() const { return m_frameWidth; }
    int getFrameHeight() const { return m_frameHeight; }

    // ---- which pair of cameras ---------------------------------------------
    // The grey pair (cameras 00/01: frames image_00/image_01, calibration
    // entries S_00 ... T_01, S_rect_00, P_rect_00, P_rect_01) or the colour
    // pair (cameras 02/03: image_02/image_03, S_02 ... T_03, S_rect_02,
    // P_rect_02, P_rect_03). Takes effect with the next initSorvelStereo. The
    // colour pair's frames are read in colour and its cloud carries the left
    // image's colours; its rectified projections carry translations (camera 02
    // sits beside camera 00), so its baseline is the difference of the two and
    // the cloud lies in camera 02's rectified frame. Below, "00" and "01"
    // stand for the left and right camera of the pair in force.
    void setColourPair(bool colour) { m_colourPair = colour; }
    bool colourPair() const { return m_colourPair; }
    // The frame directories of a recording's left and right camera.
    static const char* leftCameraDir(bool colour) { return colour ? "image_02" : "image_00"; }
    static const char* rightCameraDir(bool colour) { return colour ? "image_03" : "image_01"; }

    // ---- which camera the frames were taken with --------------------------
    // A dataset calibration file may also hold the rectified cameras of the
    // dataset (S_rect_00, R_rect_00, P_rect_00, P_rect_01). Its recordings are
    // then stored either rectified (frames of S_rect_00) or raw (frames of
    // S_00), and the rig in force follows the frames:
    //   AsCalibrated  no rectified entries, or rectified cameras equal to the
    //                 raw ones (an ideal rig): the frames are matched as they
    //                 are and reprojected through the rectification of the raw
    //                 entries, the camera model is camera 00's.
    //   Rectified     frames of S_rect_00: matched as they are, reprojected
    //                 through the rectified projections, the camera model is
    //                 the rectified left camera (no distortion).
    //   Raw           frames of S_00: both rectified with the rectification of
    //                 the raw entries before matching; the cloud, its colours
    //                 and the camera model belong to that rectified left camera.
    enum class RigFrames { AsCalibrated, Rectified, Raw };
    // The rectified entries of the file in force.
    struct t_RectifiedRig {
        bool present = false;
        int width = 0, height = 0;        // S_rect_00
        int rawWidth = 0, rawHeight = 0;  // S_00, the raw frames
        double rRect00[9] = {};     // R_rect_00, row-major (identity when absent)
        double pRect00[12] = {};    // P_rect_00, row-major
        double pRect01[12] = {};    // P_rect_01, row-major
    };
    // Chooses the rig for frames of width x height (the matchers call it for
    // every pair they read). Returns 0, or -1 with a line naming both sizes
    // when the calibration's rectified entries are in force and the frames
    // have neither their size nor the raw size.
    int useFrameSize(int width, int height);
    RigFrames getRigFrames() const { return m_rigFrames; }
    const t_RectifiedRig& getRectifiedRig() const { return m_rectRig; }
    // The disparity-to-depth matrix the reprojection uses for the rig in force.
    const cv::Mat& getQ() const;
    // The camera the cloud and the camera model belong to (distortion zero
    // unless the rig is AsCalibrated).
    t_Camera getModelCamera() const;
    // The baseline of the rig in force, metres.
    double getBaseline() const;

    // The cloud compute3dSorvel saves is written as a compressed binary PCD
    // file from now on (see PclPointCloud::setCompressedFiles). The range
    // image's format follows its name: a name ending in ".yml.gz" gives
    // compressed YAML.
    void setCompressedFiles(bool compressed) { m_cloud.setCompressedFiles(compressed); }

    // Deep copy of the cloud of the last successful compute3dSorvel (slot 0 of
    // the private store) into *cloud. Returns 0.
    int getReprojectedCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud);
    // Whether the last compute3dSorvel built its cloud, also when it returned
    // -1 because a file of the cloud could not be saved.
    bool cloudBuilt() const { return m_cloudBuilt; }
    // Whether the last automatic pose found its dominant plane too steep for
    // a ground (a wall in front) and kept the pose in force.
    bool groundRefused() const { return m_groundRefused; }

    // ---- image windows (no wait for a key) ------------------------------
    // 0 when shown; -1 with a line when the image is empty or no display is
    // set (a window without a display would end the process).
    int showMask();
    int showLeft();
    int showRight();
    int showUndistLeft();
    int showUndistRight();
    int showDisparity();  // shows vdisp_image

    // ---- calibration of a recording ------------------------------------
    // Reads the dataset calibration file, rectifies, stores the directories.
    // Returns 0; -1 when the file cannot be opened, does not give the whole
    // rig (both cameras' sizes and intrinsics, the rotation and a translation
    // with a real baseline) or cannot be rectified: then nothing changes, the
    // previous calibration, rectification and directories stay in force.
    int initSorvelStereo(std::string calibFile, std::string leftDir, std::string rightDir,
                         std::string pcdDir);

    // ---- disparity -------------------------------------------------------
    // nDisp counts disparities in units of 16. The result is CV_32F in pixels;
    // unmatched pixels hold minDisp - 1. On an OpenCV failure they print
    // "Exception in function <name>", keep every previous image and return -1.
    int exampleOpencvBaseSorvel(std::string imgL, std::string imgR, cv::Mat* imgDisp, int nDisp,
                                int sadWind, int preFiltSize, int preFiltCap, int minDisp,
                                int textureTh, int uinqRatio, int speckleWind, int speckleRange,
                                int disp12MaxDiff);
    int sgbmSorvel(std::string imgL, std::string imgR, cv::Mat* imgDisp, int minDisp, int nDisp,
                   int sadWind, int p1, int p2, int disp12MaxDiff, int preFiltCap, int uinqRatio,
                   int speckleWind, int speckleRange, int mode = cv::StereoSGBM::MODE_SGBM);
    // Why a disparity search of nDisp x 16 from minDisp does not fit frames of
    // `imageWidth` pixels; empty when it fits.
    static std::string disparitySearchProblem(int minDisp, int nDisp, int imageWidth);
    // 8-bit disparity with default matching; OpenCV exceptions reach the caller.
    int exampleOpencvBase(std::string imgL, std::string imgR, cv::Mat* imgDisp, int nDisp,
                          int sadWind);

    // ---- raw stereo video files -------------------------------------------
    // A pair of headerless files, one per camera, of width x height frames of
    // numChannels (1 or 3) bytes per pixel, a binary calibration file of 37
    // doubles and an 8-bit mask. Call openStereoFile, then any number of
    // (readFrame, processDisparity), then closeStereoFile.
    // Returns -1 when a video file cannot be opened or the frame size is not
    // usable, otherwise the result of reading the calibration (0 or -1).
    int openStereoFile(std::string leftPath, std::string rightPath, std::string calibPath,
                       std::string mask, int width, int height, int numChannels);
    // 0 when frame n was read in full from both files, -1 otherwise (the
    // images keep the previous frame).
    int readFrame(int n);
    // 0 when the mask was read, -1 otherwise (the mask is then empty).
    int setMaskFile(std::string maskFile);
    // Closes the open files and releases the frame images. Returns 0.
    int closeStereoFile();
    // Rectifies and matches the current frame, masks and cleans the 8-bit
    // disparity, then reprojects it. Returns 0, or -1 with a line on standard
    // output when there is no frame, no rectification or no usable mask.
    int processDisparity();

    // ---- reprojection ------------------------------------------------------
    // Builds the cloud of the current disparity (one point per pixel, cloud
    // frame; the pixels the last matcher could not match get NaN coordinates
    // and range), stores it in slot 0, decides the pose and rebuilds the camera
    // model; with save, hands the range image and the cloud to a writer thread
    // and returns without waiting for them. Angles in degrees, transZ the
    // camera height; transX and transY are not used.
    // Returns 0 when a new cloud was built (and, with save, both files were
    // handed over), -1 when none was (no disparity, no calibration, or a left
    // image that does not match the disparity) or a file asked for cannot be
    // written where it was asked for (the new cloud is in slot 0 all the same).
    // Whether the files did reach the disk is told by waitForSaves.
    int compute3dSorvel(std::string pcdName, std::string img25Name, bool save, double pitch,
                        double roll, double yaw, double transX, double transY, double transZ,
                        bool manual);
    // Waits until the files of the last "Save PCD" are written: 0 when every
    // one was (or none was asked for), -1 when a write failed on the writer's
    // thread (a full disk, for example; the failure was reported in a line).
    int waitForSaves();
    // Angles in radians, height in metres; m_calib_params is not changed.
    int initOstrelCam(double pitch, double roll, double yaw, double camHeight);

    // 0 when a point was produced, -1 otherwise (no disparity at the pixel, a
    // pixel outside the images, or images of the wrong kind).
    int getPoint_3dImage(int u, int v, t_Point* pt);
    int get3dPoint(int u, int v, t_Point* pt);

    // Paints the points whose |principal_curvature_z| reaches threshold, in the
    // cloud and as dots over img, and shows the result in "CurvImage".
    void showCurvImg(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv,
                     pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz, cv::Mat img, float threshold,
                     int r, int g, int b);
    // showCurvImg in two: the painting, which touches no window and may run
    // on any thread, returning the picture (empty when there is none to
    // show), and the showing, on the GUI thread.
    cv::Mat paintCurvImg(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv,
                         pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz, cv::Mat img, float threshold,
                         int r, int g, int b);
    static void showCurvPicture(const cv::Mat& picture);

    // ---- elevation-map files ----------------------------------------------
    // A map file holds two 32-bit integers, rows and cols, then the elements
    // row by row, six 32-bit floats each, in the machine's byte order. The
    // writer takes a map of 32-bit values, writes a temporary file beside
    // binFile and renames it into place, so binFile is complete or unchanged.
    // Returns 0, or -1 with "Error writing file: <name>".
    static int saveDemToBinFile(cv::Mat mat, std::string binFile);
    // Reads a map file into a new rows x cols CV_32FC6 matrix. Returns 0, or
    // -1 with one "Error reading file: <name>" line and an empty *mat when the
    // file cannot be opened or its length is not exactly the header's size.
    // Given `reason`, nothing is said: the reason goes there instead.
    static int readDemFromBinFile(std::string binFile, cv::Mat* mat, std::string* reason = nullptr);
    // Any matrix under the node "myMat" of a persistence file (XML, YAML or
    // JSON by the file name). Written like the map file; 0 or -1 as above.
    static int saveMatToXmlFile(cv::Mat mat, std::string xmlFile);
    static int readMatFromXmlFile(std::string xmlFile, cv::Mat* mat);

    // Channel 5 of a map element: how many points the cell's height is the
    // mean of; 0 for a cell that saw none and has no height (channel 4 then
    // reads 0 as on flat ground).
    static const int DEM_COUNT_CHANNEL = 5;
    // 255 for each cell of demFull (CV_32FC6) that has a height, 0 for an
    // empty one. A map in which no cell counts a point was written before the
    // counts were kept, or saw nothing: every cell of it is taken as measured.
    static cv::Mat demMeasuredCells(const cv::Mat& demFull);
    // imgIn (grey, or BGR) in colour with the map drawn over it as a mesh of
    // blue lines between the image positions (channels 0 and 1) of
    // neighbouring measured cells; no line reaches an empty cell. Throws the
    // image library's exception when it fails.
    static cv::Mat drawDEM(const cv::Mat& demFull, const cv::Mat& imgIn);
    // Shows demView of the map in the window windName. Returns 0, or -1 after
    // the line "Exception in <function> at line <n>" when the image library
    // fails.
    // With a scale (low < high, metres), heights are coloured on it, so that
    // maps shown side by side give one height one colour.
    int showDEM(cv::Mat demFull, cv::Mat imgIn, std::string windName, double low = 0.0, double high = 0.0);

    // ---- views with their legends -------------------------------------------
    // drawDEM with a dot at each measured cell's position coloured by its
    // height (jet, lowest to highest measured height) and that scale, in
    // metres, below the picture. A map without cells draws no legend.
    // Given a scale (low < high), that one spans the colours instead, and
    // heights beyond it take its end colours.
    static cv::Mat demView(const cv::Mat& demFull, const cv::Mat& imgIn, double scaleLow = 0.0,
                           double scaleHigh = 0.0);
    // The measured heights of a map: lowest and highest; false when no cell
    // of it has a height.
    static bool demHeightRange(const cv::Mat& demFull, double* low, double* high);
    // A disparity image in pixels as the dialog shows it: saturated to 8 bits
    // and stretched from its smallest to its largest value, with that range
    // in pixels as a grey scale below it.
    static cv::Mat disparityView(const cv::Mat& disparity);
    // The picture of showCurvImg with its legend: which values of the
    // compared quantity are painted (r, g, b) and which are not.
    static cv::Mat curvatureView(const cv::Mat& picture, float threshold, int r, int g, int b);
    // The grid lines of the elevation-map cells over an image of imageSize:
    // the cell borders from row 225 down, every cellWidth and cellHeight
    // pixels, up to the far side of the last cell (past the image border, as
    // the map's cells are), each as (x0, y0, x1, y1). Nothing for an image of
    // at most 225 rows or a cell size below 1.
    static std::vector<cv::Vec4i> demGridLines(cv::Size imageSize, int cellWidth, int cellHeight);
    // Puts the heights of demZ (CV_32F, the map's size) into channel 4 and
    // recomputes the image positions. Returns 0, or -1 when the sizes differ.
    int updateDEM(cv::Mat demZ, cv::Mat* demFull);

    // ---- elevation map ------------------------------------------------------
    // Lays a grid of cellWidth x cellHeight pixel cells over imgIn from row 225
    // down (one more cell than fits in each direction), projects each cell
    // centre onto the ground, keeps the points of *cloud near the ground under
    // the grid (the band replaces *cloud), fits the ground plane (turned to
    // point up), gives each point to the cell it projects into (demCellOf) and
    // each cell the mean height of its points above the plane.
    // *demFull: vCellCnt x hCellCnt CV_32FC6 of (u, v, x, y, height, point
    // count); a cell whose points all lie at one height reads that height.
    // img3d, beanStart and imgOut are not used. Returns 0, or -1 with a line
    // and an empty map when there is no cloud or no grid (an image of at most
    // 225 rows, a cell size below 1).
    int computeDEM_maxHistEfficientBinary(cv::Mat imgIn, cv::Mat img3d,
                                          pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud,
                                          int cellWidth, int cellHeight, double beansSize,
                                          double beanStart, cv::Mat* imgOut, cv::Mat* demFull);
    // The same map, each point going to the nearest of all centres; a red
    // point at each cell's height is appended to the band in *cloud.
    int computeDEM_maxHistEfficient(cv::Mat imgIn, cv::Mat img3d,
                                    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cellWidth,
                                    int cellHeight, double beansSize, double beanStart,
                                    cv::Mat* imgOut, cv::Mat* demFull);
    // The same map, one polygonal prism per cell; the plane comes from the box
    // 0 < x < 10, |y| < 4. *cloud keeps its points and gains a green centre and
    // a red height point per cell.
    int computeDEM_maxHist(cv::Mat imgIn, cv::Mat img3d,
                           pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cellWidth,
                           int cellHeight, double beansSize, double beanStart, cv::Mat* imgOut,
                           cv::Mat* demFull);
    // Fixed bins of width beanSize centred on beanStart + i * beanSize, as
    // many as |2 beanStart| / beanSize; the bounds and count of the bin that
    // first reached the highest count of point-to-plane distances (0 when no
    // distance fell in a bin). Returns 0, or -1 for a bin width that gives no
    // bins or a plane without four coefficients.
    int calcHistMaxValue(std::vector<t_Point> pts, pcl::ModelCoefficients coeff, double* beanMin,
                         double* beanMax, int* beanCnt, const double beanSize,
                         const double beanStart);
    // Row-major index of the cell of a vCellCnt x hCellCnt grid of cellWidth x
    // cellHeight pixel cells from row 225 down (the grid of the map builders)
    // whose pixels the ground point (x, y, 0) of the cloud frame projects into
    // through the camera model, for any pitch and roll. A point beyond the grid
    // goes to its nearest border cell, one not in front of the camera to the
    // bottom row: the association of computeDEM_maxHistEfficientBinary.
    int demCellOf(float x, float y, int cellWidth, int cellHeight, int hCellCnt, int vCellCnt);
    // Index of the cell whose centre is nearest to (x, y, z), the first of
    // equals; -1 for no cells.
    int getNearestCell(std::vector<t_Cell> cells, float x, float y, float z);
    // The same search on the caller's list, without a copy: the association
    // of computeDEM_maxHistEfficient.
    static int nearestCentre(const std::vector<t_Cell>& cells, float x, float y, float z);

private:
    friend class StereoTestAccess;

    int readSorvelStereoCalibFiles(std::string fileName, t_CalibParams* calib_params);
    int readPavinStereoFile(std::string pathFile, t_CalibParams* calib_params);
    int LoadCalibParams(const char* file_name, t_CalibParams* calib_params);

    int fromCam3D_to_cloud(float xCam, float yCam, float zCam, float* xCloud, float* yCloud,
                           float* zCloud);
    int fromCloud_to_cam3D(float xCloud, float yCloud, float zCloud, float* xCam, float* yCam,
                           float* zCam);
    int fromCam2D_to_cloud(cv::Mat img3d, int u, int v, float* xCloud, float* yCloud,
                           float* zCloud);
    double distPtPlaneSigned(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff);
    void getPlaneDegreeInclination(pcl::ModelCoefficients plane, double* x, double* y, double* z);
    void getPlaneRadiansInclination(pcl::ModelCoefficients plane, double* x, double* y, double* z);

    // Video-file pipeline.
    int InitStereo(t_Map* map_matrices, t_CalibParams* calib_params, cv::StereoBM* bm_state,
                   std::string calibFile);
    // 0 when the rectification tables were built, -1 when the calibration
    // does not rectify (tables and matcher untouched).
    int ComputeStereo(t_CalibParams* calib_params, t_Map* map_matrices, cv::StereoBM* bm_state);
    void GetDisparityMapStereo(t_Map* map_matrices, cv::StereoBM* bm_state,
                               t_ImagesStereo* images_stereo);
    int exampleOpencv(t_ImagesStereo* images_stereo, t_Map* map_matrices,
                      cv::Ptr<cv::StereoBM> bm_state, cv::Mat imgMask);
    int AllocImagesStereo(t_CalibParams* calib_params, t_ImagesStereo* images_stereo);
    void ShowImagesStereo(t_ImagesStereo* images_stereo);
    void SaveImagesStereo(const char* dir_str, int frame, t_ImagesStereo* images_stereo);
    void LoadImagesStereo(const char* dir_str, int frame, t_ImagesStereo* images_stereo);
    bool readMask(const std::string& maskFile);

    bool demGrid(const cv::Mat& imgIn, const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud,
                 int cellWidth, int cellHeight, int* hCellCnt, int* vCellCnt, cv::Mat* demFull);
    void demCentre(int u, int v, float* x, float* y);
    void demPixel(float x, float y, float z, int* u, int* v);
    void demGroundBand(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, float xmax, float ymin,
                       float ymax);
    void demCentresAndBand(int hCellCnt, int vCellCnt, int cellWidth, int cellHeight,
                           pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, CpuTime* stage,
                           const std::function<void(int, int, float, float)>& visit);
    bool demGroundPlane(pcl::ModelCoefficients* plane);

    void storeMatch(const cv::Mat& left, const cv::Mat& right, const cv::Mat& disparity,
                    double unmatched, cv::Mat* imgDisp);
    bool rectifyRawPair(cv::Mat* left, cv::Mat* right);
    bool frameForRig(cv::Mat* left, cv::Mat* right);
    bool findGroundPose();
    bool saveInBackground(const std::string& pcdName, const std::string& img25Name);
    void rebuildCamera(double pitch, double roll, double yaw, double height);

    t_Map m_map_matrices;
    t_CalibParams m_calib_params;
    cv::Ptr<cv::StereoBM> m_bm_state;
    t_ImagesStereo m_images_stereo;
    double m_unmatchedDisparity;  // vdisp_image's value for "no match"; NaN when unknown
    FILE* m_leftFile;
    FILE* m_rightFile;
    int m_currFrame;
    cv::Mat m_mask;
    int m_frameWidth;
    int m_frameHeight;
    int m_numChannels;
    std::string m_outDir;
    int m_videoLength;
    std::string m_sorvelLeft;
    std::string m_sorvelRight;
    std::string m_sorvelPCD;
    cv::Mat m_k00;
    cv::Mat m_d00;
    cv::Mat m_k01;
    cv::Mat m_d01;
    cv::Mat m_r01;
    cv::Mat m_t01;
    cv::Mat m_rRect00;
    cv::Mat m_rRect01;
    cv::Mat m_pRect00;
    cv::Mat m_pRect01;
    cv::Mat m_q;
    // The dataset's rectified cameras and the rig the current frames need.
    t_RectifiedRig m_rectRig;
    t_RectifiedRig m_readRectRig;  // as the reader found them, until adopted
    RigFrames m_rigFrames = RigFrames::AsCalibrated;
    cv::Mat m_rectQ;
    cv::Size m_rectifiedSize;  // the size the raw entries were rectified for
    cv::Mat m_rawMaps[2][2];  // remap tables of raw frames, left and right
    bool m_rawAnnounced = false;
    bool m_colourPair = false;
    PclPointCloud m_cloud;
    t_CameraOstrel m_camOstrel;
    // Per-frame buffers reused from frame to frame, and the files of "Save
    // PCD" written in the background (last: its job ends before the rest goes).
    cv::Mat m_rangeImage;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr m_frameCloud;
    bool m_cloudBuilt = false;
    bool m_groundRefused = false;
    cv::Mat m_savedRange;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr m_savedCloud;
    BackgroundWriter m_writer;
};

// Index of the element nearest to elem in row r (r >= 0) or, with r == -1, in
// column c of a float matrix whose line is sorted in decreasing order; ties
// go to the lower index, values beyond the line to its nearer end.
int binarySearch(cv::Mat elements, float elem, int r, int c);

// First of the count bins centred on beans[i] with beans[i] - range <= data
// <= beans[i] + range; -1 when none holds data.
int getBeanIndex(double* beans, int count, double data, double range);

#endif  // SORVEL_STEREO_H
