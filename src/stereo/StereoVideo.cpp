// Stereo: the pipeline that works from a pair of raw stereo video files, and
// the image sets of rectified images and disparity saved as numbered PNGs.
#include "stereo/Stereo.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "io/AtomicFile.h"
#include "util/Say.h"
#include "terrain/operations.h"

namespace {

// Longest file name of an image set, as the names have always been built.
constexpr size_t kMaxImageSetName = 199;

// Widening width before the first multiplication makes the whole product 64-bit: 50000 x 50000 x 1
// is 2,500,000,000, which a 32-bit int cannot hold.
std::int64_t frameBytes(int width, int height, int channels)
{
    return static_cast<std::int64_t>(width) * height * channels;
}

// Takes the address of the pointer so that it can be nulled; closing the same member twice then
// does nothing the second time.
void closeFile(FILE** file)
{
    if (*file) std::fclose(*file);
    *file = nullptr;
}

// Reads bytes at a 64-bit offset into buffer; true only when all of them came.
bool readAt(FILE* file, std::int64_t offset, std::int64_t bytes, void* buffer)
{
    // Seeking past the end of a file succeeds, so an offset beyond the data is noticed by the
    // short count of the read below, not here.
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, static_cast<size_t>(bytes), file) == static_cast<size_t>(bytes);
}

// The matcher works on grey images; three-channel frames are matched on
// their grey version.
cv::Mat matchable(const cv::Mat& img)
{
    // The returned header shares the pixels of the input; only colour frames cost a conversion.
    if (img.channels() == 1) return img;
    cv::Mat grey;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// The maps give, for each rectified pixel, the source position to sample, so the outputs take the
// size of the maps and not that of the raw frames. Positions outside the source become black.
void rectify(const Stereo::t_Map& maps, Stereo::t_ImagesStereo* images)
{
    cv::remap(images->left_image, images->undist_left_image, maps.mrx1, maps.mry1, cv::INTER_CUBIC,
              cv::BORDER_CONSTANT, cv::Scalar());
    cv::remap(images->right_image, images->undist_right_image, maps.mrx2, maps.mry2,
              cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar());
}

// The result is CV_16S in sixteenths of a pixel: a stored 160 is a disparity of 10 pixels. Needs
// the rectified images, so rectify must have run on the same set.
void match(cv::StereoBM* bm, const Stereo::t_ImagesStereo& images, cv::Mat* disparity16)
{
    bm->compute(matchable(images.undist_left_image), matchable(images.undist_right_image),
                *disparity16);
}

// Full names of an image set; false when one would be longer than an image
// set name may be.
bool imageSetNames(const char* dir_str, int frame, std::string names[3])
{
    // The order left, right, disparity is a contract with SaveImagesStereo and LoadImagesStereo,
    // which pick the names by index.
    static const char* const kPatterns[] = {
        "%s/undist_left_image_%d.png", "%s/undist_right_image_%d.png", "%s/vdisp_image_%d.png"};
    const std::string dir = dir_str ? dir_str : "";
    for (int i = 0; i < 3; ++i) {
        // The first call only measures the length. The second prints into a string of exactly that
        // size, with the extra byte for the terminator that the string already reserves.
        const int length = std::snprintf(nullptr, 0, kPatterns[i], dir.c_str(), frame);
        std::string name(static_cast<size_t>(length), '\0');
        std::snprintf(name.data(), name.size() + 1, kPatterns[i], dir.c_str(), frame);
        // A name of 199 characters passes and one of 200 is refused. The array may then be partly
        // filled, so callers must not use it after false.
        if (name.size() > kMaxImageSetName) {
            say("Image set name longer than %zu characters: %s\n", kMaxImageSetName,
                name.c_str());
            return false;
        }
        names[i] = name;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- video files

int Stereo::openStereoFile(std::string leftPath, std::string rightPath, std::string calibPath,
                           std::string mask, int width, int height, int numChannels)
{
    // Tested before anything is closed, so a call with bad dimensions leaves the pair that is open
    // untouched.
    if (width <= 0 || height <= 0 || (numChannels != 1 && numChannels != 3)) {
        say("openStereoFile: frames of %d x %d pixels with %d channels cannot be read "
            "(1 or 3 channels)\n",
            width, height, numChannels);
        return -1;
    }
    // Releases the previous pair first, since the members holding its handles are overwritten
    // next. It also zeroes the length, so if opening fails readFrame refuses every index.
    closeStereoFile();

    m_leftFile = std::fopen(leftPath.c_str(), "rb");
    m_rightFile = std::fopen(rightPath.c_str(), "rb");
    // One file may have opened while the other did not; both are closed so that the object never
    // holds half a pair.
    if (!m_leftFile || !m_rightFile) {
        closeFile(&m_leftFile);
        closeFile(&m_rightFile);
        say("Error opening: \n%s%s\n", leftPath.c_str(), rightPath.c_str());
        return -1;
    }

    m_frameWidth = width;
    m_frameHeight = height;
    m_numChannels = numChannels;
    std::int64_t size = 0;
    if (fseeko(m_leftFile, 0, SEEK_END) == 0) size = ftello(m_leftFile);
    // Integer division drops an incomplete last frame: with 640 x 480 x 1 = 307,200 bytes per
    // frame, a file of 1,000,000 bytes counts as 3 frames. Only the left file is measured; a
    // shorter right file shows up in readFrame.
    const std::int64_t frames = size > 0 ? size / frameBytes(width, height, numChannels) : 0;
    m_videoLength = static_cast<int>(std::min<std::int64_t>(frames, INT_MAX));
    m_currFrame = 0;

    // Only the calibration decides the return value. On -1 the files stay open and frames can
    // still be read, and a mask that failed to load is reported by readMask and later refused by
    // processDisparity.
    const int result = InitStereo(&m_map_matrices, &m_calib_params, m_bm_state.get(), calibPath);
    readMask(mask);

    const int type = numChannels == 1 ? CV_8UC1 : CV_8UC3;
    // The buffers are created here with the exact frame layout because readFrame compares their
    // byte size with that of a frame and does not allocate them itself.
    m_images_stereo.left_image = cv::Mat(height, width, type, cv::Scalar::all(0));
    m_images_stereo.right_image = cv::Mat(height, width, type, cv::Scalar::all(0));
    return result;
}

// Returns 0 when frame n of both files is in place, otherwise -1 with images and current frame
// number unchanged.
int Stereo::readFrame(int n)
{
    if (n < 0 || n >= m_videoLength || !m_leftFile || !m_rightFile) return -1;
    cv::Mat& left = m_images_stereo.left_image;
    cv::Mat& right = m_images_stereo.right_image;
    const std::int64_t bytes = frameBytes(m_frameWidth, m_frameHeight, m_numChannels);
    // Each frame is read with a single call, which needs buffers without gaps between rows and of
    // exactly one frame in size.
    if (left.empty() || !left.isContinuous() || left.total() * left.elemSize() != size_t(bytes) ||
        right.empty() || !right.isContinuous() || right.total() * right.elemSize() != size_t(bytes))
        return -1;

    // Read into fresh buffers so that a frame not held in full by both files
    // leaves the previous frame in place.
    cv::Mat newLeft(left.size(), left.type()), newRight(right.size(), right.type());
    // The product is 64-bit because bytes is: frame 400 of a 1920 x 1080 x 3 video starts at byte
    // 2,488,320,000, beyond the range of int.
    const std::int64_t offset = n * bytes;
    if (!readAt(m_leftFile, offset, bytes, newLeft.data) ||
        !readAt(m_rightFile, offset, bytes, newRight.data)) {
        say("Frame %d is not complete in the video files: not read\n", n);
        return -1;
    }
    // Both reads have succeeded by now, so left and right always change together. Size and type
    // match, so the pixels are copied into the existing buffers without reallocating them.
    newLeft.copyTo(left);
    newRight.copyTo(right);
    m_currFrame = n;
    return 0;
}

bool Stereo::readMask(const std::string& maskFile)
{
    // Assigned before the check, so a failed read also discards the earlier mask and leaves an
    // empty one.
    m_mask = cv::imread(maskFile, cv::IMREAD_GRAYSCALE);
    if (m_mask.empty()) {
        say("Error reading mask file: %s\n", maskFile.c_str());
        return false;
    }
    return true;
}

int Stereo::setMaskFile(std::string maskFile) { return readMask(maskFile) ? 0 : -1; }

// Calibration, maps and mask survive the call. Releasing the raw images makes processDisparity
// refuse to run until new ones exist.
int Stereo::closeStereoFile()
{
    closeFile(&m_leftFile);
    closeFile(&m_rightFile);
    m_images_stereo.left_image.release();
    m_images_stereo.right_image.release();
    m_videoLength = 0;
    return 0;
}

// ---------------------------------------------------------------- rectification

int Stereo::InitStereo(t_Map* map_matrices, t_CalibParams* calib_params, cv::StereoBM* bm_state,
                       std::string calibFile)
{
    // Works on a copy, so a file that fails halfway through reading cannot leave mixed values in
    // the caller's parameters.
    t_CalibParams calib = *calib_params;
    if (readPavinStereoFile(calibFile, &calib) != 0) {
        say("Calibration parameters have been readed uncorrectly. \n");
        return -1;
    }
    say("Calibration parameters have been readed correctly. \n");
    // ComputeStereo replaces the maps only when it succeeds, and the parameters are stored after
    // it, so the two continue to describe the same calibration.
    if (ComputeStereo(&calib, map_matrices, bm_state) != 0) {
        say("Invalid calibration in %s: the previous rectification stays in force\n",
            calibFile.c_str());
        return -1;
    }
    *calib_params = calib;
    return 0;
}

// Turns the calibration into rectification maps and sets up the matcher. On -1 neither the maps
// nor the matcher has been changed.
int Stereo::ComputeStereo(t_CalibParams* calib_params, t_Map* map_matrices,
                          cv::StereoBM* bm_state)
{
    // Four distortion coefficients are copied per camera; the fifth stays 0 from the initialiser.
    double k1[9], k2[9], d1[5] = {}, d2[5] = {}, r[9], t[3];
    std::memcpy(k1, calib_params->camera[0].matrix, sizeof k1);
    std::memcpy(k2, calib_params->camera[1].matrix, sizeof k2);
    std::memcpy(d1, calib_params->camera[0].distortion, 4 * sizeof(double));
    std::memcpy(d2, calib_params->camera[1].distortion, 4 * sizeof(double));
    std::memcpy(r, calib_params->rot_matrix, sizeof r);
    std::memcpy(t, calib_params->trans_vector, sizeof t);
    // These headers point at the local arrays without copying them, so the arrays must live as
    // long as the matrices are in use.
    const cv::Mat K1(3, 3, CV_64F, k1), K2(3, 3, CV_64F, k2);
    const cv::Mat D1(1, 5, CV_64F, d1), D2(1, 5, CV_64F, d2);
    const cv::Mat R(3, 3, CV_64F, r), T(3, 1, CV_64F, t);
    // The image size of the second camera serves for both, so the two cameras are taken to have
    // equal dimensions.
    const cv::Size size(calib_params->camera[1].img_size[0], calib_params->camera[1].img_size[1]);

    // Filled locally and handed over only after the last step that can fail.
    t_Map maps;
    try {
        cv::Mat R1, R2, P1, P2;
        // The zero-disparity flag gives both rectified views the same principal point, -1 selects
        // the default scaling, and the empty size keeps the image size.
        cv::stereoRectify(K1, D1, K2, D2, size, R, T, R1, R2, P1, P2, maps.mq,
                          cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));
        // A degenerate calibration can yield infinite or not-a-number entries without an
        // exception; they are caught before maps are built from them.
        if (!cv::checkRange(maps.mq) || !cv::checkRange(P1) || !cv::checkRange(P2)) return -1;
        cv::initUndistortRectifyMap(K1, D1, R1, P1, size, CV_32FC1, maps.mrx1, maps.mry1);
        cv::initUndistortRectifyMap(K2, D2, R2, P2, size, CV_32FC1, maps.mrx2, maps.mry2);
    } catch (const std::exception&) {
        return -1;
    }
    *map_matrices = maps;

    // Set after the maps are accepted. StereoBM needs odd pre-filter and block sizes and a number
    // of disparities divisible by 16.
    bm_state->setPreFilterType(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
    bm_state->setPreFilterSize(7);
    bm_state->setPreFilterCap(21);
    bm_state->setBlockSize(19);
    // Together with the 32 candidates below, the search covers disparities from -2 to 29 pixels.
    bm_state->setMinDisparity(-2);
    bm_state->setNumDisparities(32);
    bm_state->setTextureThreshold(1);
    bm_state->setUniquenessRatio(1);
    bm_state->setSpeckleWindowSize(21);
    bm_state->setSpeckleRange(17);
    return 0;
}

// ---------------------------------------------------------------- disparity

void Stereo::GetDisparityMapStereo(t_Map* map_matrices, cv::StereoBM* bm_state,
                                   t_ImagesStereo* images_stereo)
{
    rectify(*map_matrices, images_stereo);
    cv::Mat disparity16;
    match(bm_state, *images_stereo, &disparity16);
    // Keeps the matcher's sixteenths of a pixel, unlike vdisp_image, which holds whole pixels.
    images_stereo->disp_image = disparity16;
    cv::Mat vdisp;
    // 0.0625 is 1/16: a raw 160 becomes 10. Negative values, including the matcher's mark for
    // unmatched pixels, saturate to 0.
    disparity16.convertTo(vdisp, CV_8U, 0.0625, 0);
    images_stereo->vdisp_image = vdisp;
    cv::Mat recons3D(vdisp.size(), CV_32FC3);
    // The 3D points come from the 8-bit image, so their depth follows disparities rounded to whole
    // pixels.
    cv::reprojectImageTo3D(vdisp, recons3D, map_matrices->mq);
    images_stereo->recons3D = recons3D;
}

int Stereo::exampleOpencv(t_ImagesStereo* images_stereo, t_Map* map_matrices,
                          cv::Ptr<cv::StereoBM> bm_state, cv::Mat imgMask)
{
    const cv::Mat& left = images_stereo->left_image;
    cv::Mat disparity16(left.rows, left.cols, CV_16S);
    cv::Mat disparity8(left.rows, left.cols, CV_8U);
    rectify(*map_matrices, images_stereo);
    match(bm_state.get(), *images_stereo, &disparity16);

    double minValue = 0.0, maxValue = 0.0;
    cv::minMaxLoc(disparity16, &minValue, &maxValue);
    // A constant disparity has no range to stretch: it maps to 0.
    const double scale = maxValue > minValue ? 255.0 / (maxValue - minValue) : 0.0;
    disparity16.convertTo(disparity8, CV_8U, scale, 0);
    // A bitwise AND: mask pixels of 255 keep the disparity and 0 clears it. Sizes must agree,
    // which processDisparity checks beforehand.
    cv::bitwise_and(disparity8, imgMask, disparity8);
    images_stereo->vdisp_image = disparity8;

    cv::Mat& vdisp = images_stereo->vdisp_image;
    // Eroding first removes specks that cannot contain the 5 x 5 ellipse; dilating first would
    // enlarge them. The 11 x 11 dilation then reaches 5 pixels where the erosion took 2, so
    // surviving regions end about 3 pixels larger on each side.
    cv::erode(vdisp, vdisp, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)),
              cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::dilate(vdisp, vdisp, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(11, 11)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return 0;
}

// Checks frame, calibration and mask in turn, so that each missing input gets its own message
// instead of an OpenCV exception.
int Stereo::processDisparity()
{
    const cv::Mat& left = m_images_stereo.left_image;
    if (left.empty() || m_images_stereo.right_image.empty()) {
        say("processDisparity: no frame has been read\n");
        return -1;
    }
    if (m_map_matrices.mrx1.empty() || m_map_matrices.mq.empty()) {
        say("processDisparity: no stereo calibration has been read\n");
        return -1;
    }
    if (m_mask.empty()) {
        say("processDisparity: no mask has been read\n");
        return -1;
    }
    // The disparity takes the size of the maps, so the mask has to match the rectified size and
    // not that of the raw frame.
    const cv::Size rectified = m_map_matrices.mrx1.size();
    if (m_mask.size() != rectified) {
        say("processDisparity: the mask (%d x %d) does not match the rectified images (%d x %d)\n",
            m_mask.cols, m_mask.rows, rectified.width, rectified.height);
        return -1;
    }
    // OpenCV reports errors by throwing. After a failure here the image set may be partly updated.
    try {
        cv::Mat mask = m_mask;
        cv::Ptr<cv::StereoBM> bm = m_bm_state;
        exampleOpencv(&m_images_stereo, &m_map_matrices, bm, mask);
        GetDisparityMapStereo(&m_map_matrices, m_bm_state.get(), &m_images_stereo);
    } catch (const std::exception&) {
        say("Exception in function processDisparity\n");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- image sets

int Stereo::AllocImagesStereo(t_CalibParams* calib_params, t_ImagesStereo* images_stereo)
{
    const cv::Size size(calib_params->camera[1].img_size[0], calib_params->camera[1].img_size[1]);
    // Allocates without clearing: the pixels are undefined until a frame is written into them.
    images_stereo->left_image = cv::Mat(size, CV_8UC3);
    images_stereo->right_image = cv::Mat(size, CV_8UC3);
    return 0;
}

void Stereo::ShowImagesStereo(t_ImagesStereo* images_stereo)
{
    const std::pair<const char*, const cv::Mat*> windows[] = {
        {"Undistorted Left Image", &images_stereo->undist_left_image},
        {"Undistorted Right Image", &images_stereo->undist_right_image},
        {"Disp", &images_stereo->vdisp_image}};
    for (const auto& [title, image] : windows) {
        if (image->empty())
            say("Nothing to show in window %s: the image is empty\n", title);
        else
            showImageWindow(title, *image);
    }
}

// Nothing is returned; each failure is reported on its own.
void Stereo::SaveImagesStereo(const char* dir_str, int frame, t_ImagesStereo* images_stereo)
{
    std::string names[3];
    // One name that is too long refuses the whole set, before any file is written.
    if (!imageSetNames(dir_str, frame, names)) return;
    const cv::Mat* images[3] = {&images_stereo->undist_left_image,
                                &images_stereo->undist_right_image, &images_stereo->vdisp_image};
    for (int i = 0; i < 3; ++i) {
        // Encoded in memory and written here, so that a failed write tells
        // its reason and leaves no partial image.
        std::string why;
        bool written = false;
        // The try block sits inside the loop, so a failure with one image does not stop the others
        // from being saved.
        try {
            std::vector<uchar> encoded;
            if (images[i]->empty())
                why = names[i] + ": the image is empty";
            else if (!cv::imencode(".png", *images[i], encoded))
                why = names[i] + ": the image cannot be encoded as PNG";
            else
                written = writeFileAtomically(names[i], std::string(encoded.begin(), encoded.end()), &why);
        } catch (const std::exception& e) {
            why = names[i] + ": " + e.what();
        }
        if (!written) reportWriteFailure(names[i], why);
    }
}

void Stereo::LoadImagesStereo(const char* dir_str, int frame, t_ImagesStereo* images_stereo)
{
    std::string names[3];
    if (!imageSetNames(dir_str, frame, names)) return;
    // An unreadable file gives an empty image, which replaces the earlier one. Reading as colour
    // yields three channels even from a grey PNG, as the grey conversion below requires.
    images_stereo->undist_left_image = cv::imread(names[0], cv::IMREAD_COLOR);
    images_stereo->undist_right_image = cv::imread(names[1], cv::IMREAD_COLOR);
    images_stereo->vdisp_image = cv::imread(names[2], cv::IMREAD_GRAYSCALE);
    // The images are in B, G, R order; the grey versions weigh them as R, G, B
    // all the same, as the stored sets always have been.
    const std::pair<const cv::Mat*, cv::Mat*> greys[] = {
        {&images_stereo->undist_left_image, &images_stereo->undist_left_image_gray},
        {&images_stereo->undist_right_image, &images_stereo->undist_right_image_gray}};
    for (const auto& [colour, grey] : greys) {
        cv::Mat converted;
        // With these weights a pure blue pixel of 255 becomes 76, where the usual B, G, R
        // conversion would give 29. An empty source gives an empty grey image, so none is left
        // over from an earlier set.
        if (!colour->empty()) cv::cvtColor(*colour, converted, cv::COLOR_RGB2GRAY);
        *grey = converted;
    }
}
