// Stereo: raw stereo video files, their disparity pipeline and image sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "stereo/Stereo.h"
#include "file_size_limit.h"
#include "stereo_test_access.h"
#include "sample_dataset.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Bytes of `frames` frames followed by `extra` bytes of a partial frame;
// every byte says which frame and position it belongs to.
std::vector<std::uint8_t> videoBytes(int frameBytes, int frames, int extra, int salt)
{
    // The cast wraps modulo 256, and i % 23 runs on across frame borders. With frames of 100 bytes
    // and salt 0, byte 205 lies in frame 2 and becomes 2 * 37 + 205 % 23 = 74 + 21 = 95.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < frameBytes * frames + extra; ++i)
        bytes.push_back(static_cast<std::uint8_t>((i / frameBytes) * 37 + i % 23 + salt));
    return bytes;
}

// Frames count from 0 and the range is half open: frame 2 of 100 bytes is bytes 200 to 299. The
// video must hold at least (n + 1) * frameBytes bytes, since nothing is checked here.
std::vector<std::uint8_t> frameOf(const std::vector<std::uint8_t>& video, int frameBytes, int n)
{
    return {video.begin() + n * frameBytes, video.begin() + (n + 1) * frameBytes};
}

// Copies the pixels in one run, so the rows must lie in memory without gaps; a column range of a
// wider image would give wrong bytes. A 10 x 10 image of 3 channels gives 100 * 3 = 300 bytes. The
// copy does not change with later reads.
std::vector<std::uint8_t> pixels(const cv::Mat& img)
{
    return {img.data, img.data + img.total() * img.elemSize()};
}

// A directory with a valid binary calibration and a full mask of 640 x 480.
struct VideoDir {
    // Must stay the first member: members are initialised in order of declaration, and the two
    // paths below call dir.file().
    TempDir dir{"sorvel_video"};
    std::string calib = dir.file("calib.bin");
    std::string mask = dir.file("mask.png");
    VideoDir()
    {
        // The calibration is a bare run of doubles in the machine's own byte order, with no
        // header, so the file's size alone tells how many values it holds.
        const std::vector<double> values = sample::binaryCalibration(sample::makeVideoRig(0, 0));
        std::ofstream(calib, std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()),
                   static_cast<std::streamsize>(values.size() * sizeof(double)));
        // cv::Mat takes rows before columns, hence 480, 640. With 255 everywhere the mask lets
        // each pixel through.
        cv::imwrite(mask, cv::Mat(480, 640, CV_8U, cv::Scalar(255)));
    }
};

// ---------------------------------------------------------------- video files

TEST(StereoVideo, FrameCountTruncatesAPartialLastFrame)
{
    struct Case {
        int width, height, channels, bytes, frames;
    };
    // The expected count is bytes / (width * height * channels), rounded down. 350 / 100 gives 3,
    // and with three channels 1050 / 300 gives 3 with 150 bytes left over.
    const Case cases[] = {
        {10, 10, 1, 1000, 10},  // whole frames
        {10, 10, 1, 1050, 10},  // half a frame more
        {10, 10, 1, 350, 3},    // 3.5 frames
        {10, 10, 1, 99, 0},     // not even one frame
        {10, 10, 3, 1050, 3},   // three channels
    };
    VideoDir video;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeBytes(video.dir.file("l.raw"), std::vector<std::uint8_t>(c.bytes, 1));
        writeBytes(video.dir.file("r.raw"), std::vector<std::uint8_t>(c.bytes, 2));
        Stereo stereo;
        // Opening succeeds although the mask is 640 x 480 and the frames are 10 x 10: the mask's
        // size is not held against the frames at this point, only later in processDisparity.
        EXPECT_EQ(stereo.openStereoFile(video.dir.file("l.raw"), video.dir.file("r.raw"),
                                        video.calib, video.mask, c.width, c.height, c.channels),
                  0);
        EXPECT_EQ(stereo.getVideoLength(), c.frames);
        // The image has its full size before any frame is read, even in the case of 99 bytes,
        // where there is no frame to read.
        EXPECT_EQ(stereo.getLeft().size(), cv::Size(c.width, c.height));
        EXPECT_EQ(stereo.getLeft().channels(), c.channels);
        EXPECT_EQ(stereo.closeStereoFile(), 0);
        // Closing also releases the frame image, so a caller can tell a closed pair by an empty
        // getLeft().
        EXPECT_TRUE(stereo.getLeft().empty());
    }
}

TEST(StereoVideo, ReadFrameTakesWholeFramesFromBothFiles)
{
    VideoDir video;
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const int frameBytes = 10 * 10 * channels;
        // Half a frame is appended to both files, so the length must still come out as 3 and frame
        // 3 must be refused although some of its bytes exist.
        const std::vector<std::uint8_t> left = videoBytes(frameBytes, 3, frameBytes / 2, 0);
        // The salt of 100 makes the right file differ from the left at each byte, so images that
        // were swapped or read from the same file would fail the comparison.
        const std::vector<std::uint8_t> right = videoBytes(frameBytes, 3, frameBytes / 2, 100);
        writeBytes(video.dir.file("l.raw"), left);
        writeBytes(video.dir.file("r.raw"), right);
        Stereo stereo;
        ASSERT_EQ(stereo.openStereoFile(video.dir.file("l.raw"), video.dir.file("r.raw"),
                                        video.calib, video.mask, 10, 10, channels),
                  0);
        ASSERT_EQ(stereo.getVideoLength(), 3);

        // Taken before the first read, so the comparison below holds only if readFrame fills the
        // existing buffer instead of allocating a new one.
        cv::Mat leftImage = stereo.getLeft();  // shares the frame buffer
        ASSERT_EQ(stereo.readFrame(2), 0);
        EXPECT_EQ(pixels(leftImage), frameOf(left, frameBytes, 2));
        EXPECT_EQ(pixels(stereo.getRight()), frameOf(right, frameBytes, 2));
        EXPECT_EQ(StereoTestAccess::currFrame(stereo), 2);

        // Going from frame 2 back to frame 0 shows that the position is set from the frame number
        // and does not just run forward.
        ASSERT_EQ(stereo.readFrame(0), 0);
        EXPECT_EQ(pixels(stereo.getLeft()), frameOf(left, frameBytes, 0));
        // One number below the range, the first one past it and one further on. A refused read
        // must leave both the pixels and the current frame number as they were after frame 0.
        for (int n : {-1, 3, 4}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(stereo.readFrame(n), -1);
            EXPECT_EQ(pixels(stereo.getLeft()), frameOf(left, frameBytes, 0));
            EXPECT_EQ(StereoTestAccess::currFrame(stereo), 0);
        }
        stereo.closeStereoFile();
        EXPECT_EQ(stereo.readFrame(0), -1);
    }
}

TEST(StereoVideo, FrameMissingFromTheShorterRightFileIsNotRead)
{
    VideoDir video;
    const std::vector<std::uint8_t> left = videoBytes(100, 3, 0, 0);
    // The right file has 240 bytes. Frame 2 covers bytes 200 to 299, so only 40 of its 100 bytes
    // are there, while the left file holds it whole.
    const std::vector<std::uint8_t> right = videoBytes(100, 2, 40, 100);
    writeBytes(video.dir.file("l.raw"), left);
    writeBytes(video.dir.file("r.raw"), right);
    Stereo stereo;
    ASSERT_EQ(stereo.openStereoFile(video.dir.file("l.raw"), video.dir.file("r.raw"), video.calib,
                                    video.mask, 10, 10, 1),
              0);
    // Frame 1 is read first to give both images known contents, which the failed read below must
    // not touch.
    ASSERT_EQ(stereo.readFrame(1), 0);

    CaptureStdout();
    EXPECT_EQ(stereo.readFrame(2), -1);
    EXPECT_EQ(GetCapturedStdout(), "Frame 2 is not complete in the video files: not read\n");
    // The left image must stay at frame 1 too, although its own file could supply frame 2.
    // Otherwise the pair would mix two moments and the disparity would be meaningless.
    EXPECT_EQ(pixels(stereo.getLeft()), frameOf(left, 100, 1));
    EXPECT_EQ(pixels(stereo.getRight()), frameOf(right, 100, 1));
    EXPECT_EQ(StereoTestAccess::currFrame(stereo), 1);
}

TEST(StereoVideo, UnreadableFilesAreReported)
{
    VideoDir video;
    const std::string l = video.dir.file("l.raw"), r = video.dir.file("r.raw");
    const std::string missing = video.dir.file("missing");
    writeBytes(l, videoBytes(100, 2, 0, 0));
    writeBytes(r, videoBytes(100, 2, 0, 1));

    // expected is the whole standard output of the call, compared exactly. The message for a file
    // that does not open joins both paths with nothing between them, whichever of the two is
    // missing.
    struct Case {
        std::string left, right;
        int channels;
        std::string expected;
    };
    const Case cases[] = {
        {missing, r, 1, "Error opening: \n" + missing + r + "\n"},
        {l, missing, 1, "Error opening: \n" + l + missing + "\n"},
        {l, r, 2,
         "openStereoFile: frames of 10 x 10 pixels with 2 channels cannot be read "
         "(1 or 3 channels)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Stereo stereo;
        CaptureStdout();
        EXPECT_EQ(stereo.openStereoFile(c.left, c.right, video.calib, video.mask, 10, 10,
                                        c.channels),
                  -1);
        EXPECT_EQ(GetCapturedStdout(), c.expected);
        // A failed opening leaves the object in the state of one that was never opened: no frames,
        // and reads are refused.
        EXPECT_EQ(stereo.getVideoLength(), 0);
        EXPECT_EQ(stereo.readFrame(0), -1);
        // The reprojection matrix is still empty although the calibration file is good, and no
        // calibration lines were printed: the videos and the channel count are dealt with before
        // any calibration takes effect.
        EXPECT_TRUE(StereoTestAccess::maps(stereo).mq.empty());
    }
}

TEST(StereoVideo, UnreadableCalibrationKeepsTheRectificationInForce)
{
    VideoDir video;
    const std::string l = video.dir.file("l.raw"), r = video.dir.file("r.raw");
    writeBytes(l, videoBytes(100, 2, 0, 0));
    writeBytes(r, videoBytes(100, 2, 0, 1));
    const std::string missing = video.dir.file("missing.bin");
    // 36 doubles are one too few for the reader, while the 37 of the next file are enough. That
    // second file is therefore read without complaint, and its zeros are refused only when the
    // rectification is worked out from them.
    writeBytes(video.dir.file("short.bin"), std::vector<std::uint8_t>(36 * 8, 0));
    writeBytes(video.dir.file("zeros.bin"), std::vector<std::uint8_t>(37 * 8, 0));

    Stereo stereo;
    CaptureStdout();
    ASSERT_EQ(stereo.openStereoFile(l, r, video.calib, video.mask, 10, 10, 1), 0);
    // The text is compared character by character, so its spelling and the blank before the last
    // line break are part of what is expected.
    EXPECT_EQ(GetCapturedStdout(),
              "Stereo Calibration File Read. OK\n"
              "Calibration parameters have been readed correctly. \n");
    // mq is cloned to compare its values later. mrx1 is kept as a second header on the same
    // buffer, which also keeps that buffer alive, so a newly built table could not land on the
    // same address and pass for the old one.
    const cv::Mat q = StereoTestAccess::maps(stereo).mq.clone();
    const cv::Mat mrx1 = StereoTestAccess::maps(stereo).mrx1;
    ASSERT_EQ(q.size(), cv::Size(4, 4));
    // The tables are 640 x 480 while the frames are 10 x 10, so their size does not follow the
    // frame size given to openStereoFile.
    EXPECT_EQ(mrx1.size(), cv::Size(640, 480));
    EXPECT_EQ(StereoTestAccess::matcher(stereo)->getBlockSize(), 19);
    EXPECT_EQ(StereoTestAccess::matcher(stereo)->getMinDisparity(), -2);
    EXPECT_EQ(StereoTestAccess::matcher(stereo)->getNumDisparities(), 32);
    // A successful opening sets the block size to 19. The odd value 9 therefore works as a marker:
    // if it is still there after a failure, the matcher was not set up again.
    StereoTestAccess::matcher(stereo)->setBlockSize(9);  // must survive the failures below

    struct Case {
        std::string calib, expected;
    };
    const Case cases[] = {
        {missing,
         "Error reading stereo calibration file: " + missing +
             "\nCalibration parameters have been readed uncorrectly. \n"},
        {video.dir.file("short.bin"),
         "Error reading stereo calibration file: " + video.dir.file("short.bin") +
             "\nCalibration parameters have been readed uncorrectly. \n"},
        {video.dir.file("zeros.bin"),
         "Stereo Calibration File Read. OK\n"
         "Calibration parameters have been readed correctly. \n"
         "Invalid calibration in " +
             video.dir.file("zeros.bin") + ": the previous rectification stays in force\n"},
    };
    // The same object goes through all the cases, so the first rectification has to outlast three
    // failures in a row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calib);
        CaptureStdout();
        // Here -1 tells only of the calibration. Unlike a missing video file, it does not mean
        // that the pair is closed.
        EXPECT_EQ(stereo.openStereoFile(l, r, c.calib, video.mask, 10, 10, 1), -1);
        EXPECT_EQ(GetCapturedStdout(), c.expected);
        // NORM_INF is the largest absolute difference of any element, so 0.0 means that the
        // matrices are equal throughout.
        EXPECT_EQ(cv::norm(StereoTestAccess::maps(stereo).mq, q, cv::NORM_INF), 0.0);
        EXPECT_EQ(StereoTestAccess::maps(stereo).mrx1.data, mrx1.data);
        EXPECT_EQ(StereoTestAccess::matcher(stereo)->getBlockSize(), 9);
        // The pair is open all the same.
        EXPECT_EQ(stereo.getVideoLength(), 2);
        EXPECT_EQ(stereo.readFrame(1), 0);
    }
}

TEST(StereoVideo, FilesArePutBackWhenReopenedClosedOrDestroyed)
{
    // Counts the process's open descriptors, which Linux lists under /proc/self/fd. Listing the
    // directory takes a descriptor of its own, but it does so in each call and cancels out when
    // two counts are compared.
    auto openFiles = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    VideoDir video;
    const std::string l = video.dir.file("l.raw"), r = video.dir.file("r.raw");
    writeBytes(l, videoBytes(100, 2, 0, 0));
    writeBytes(r, videoBytes(100, 2, 0, 1));
    const auto before = openFiles();
    {
        Stereo stereo;
        ASSERT_EQ(stereo.openStereoFile(l, r, video.calib, video.mask, 10, 10, 1), 0);
        // Just the two videos stay open; the calibration and mask files must have been closed
        // again by the time openStereoFile returns.
        EXPECT_EQ(openFiles(), before + 2);
        // Reopened without a close in between: the count stays at two only if the old pair is
        // released first.
        ASSERT_EQ(stereo.openStereoFile(l, r, video.calib, video.mask, 10, 10, 1), 0);
        EXPECT_EQ(openFiles(), before + 2);
        EXPECT_EQ(stereo.closeStereoFile(), 0);
        EXPECT_EQ(openFiles(), before);
        EXPECT_EQ(stereo.closeStereoFile(), 0);  // nothing left to close
        // Left open on purpose, so that the count after the block depends on the destructor
        // closing both files.
        ASSERT_EQ(stereo.openStereoFile(l, r, video.calib, video.mask, 10, 10, 1), 0);
    }
    EXPECT_EQ(openFiles(), before);
}

// ---------------------------------------------------------------- disparity

// A textured pair whose right image is the left one shifted by `shift`
// pixels, and rectification tables that leave the images as they are.
void loadShiftedPair(Stereo& stereo, cv::Size size, int shift)
{
    // The extra columns give the right image real texture at its right edge. With a shift of 8,
    // column 50 of the left image is column 42 of the right one, a disparity of +8 as the matcher
    // counts it.
    cv::Mat wide(size.height, size.width + shift, CV_8U);
    // The fixed seed gives the same texture in each run, so a failure can be repeated. The upper
    // bound of 256 is exclusive.
    cv::RNG rng(7);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    Stereo::t_ImagesStereo& images = StereoTestAccess::images(stereo);
    images.left_image = wide.colRange(0, size.width).clone();
    images.right_image = wide.colRange(shift, shift + size.width).clone();

    Stereo::t_Map& maps = StereoTestAccess::maps(stereo);
    maps.mrx1.create(size, CV_32F);
    maps.mry1.create(size, CV_32F);
    for (int v = 0; v < size.height; ++v)
        for (int u = 0; u < size.width; ++u) {
            // A remap table holds, for each output pixel, the column and row to fetch from.
            // Storing the pixel's own position makes rectification an identity.
            maps.mrx1.at<float>(v, u) = static_cast<float>(u);
            maps.mry1.at<float>(v, u) = static_cast<float>(v);
        }
    // Only the headers are copied: both cameras share one pair of tables, so a change made through
    // one would show in the other.
    maps.mrx2 = maps.mrx1;
    maps.mry2 = maps.mry1;
    maps.mq = cv::Mat::eye(4, 4, CV_64F);
}

TEST(StereoVideoDisparity, MaskIsAppliedThenSpecksAreErodedAndTheRestDilated)
{
    VideoDir video;
    Stereo stereo;
    // Sets the video matcher's parameters.
    writeBytes(video.dir.file("l.raw"), videoBytes(100, 1, 0, 0));
    // Has to come before loadShiftedPair, because opening builds the rectification tables of the
    // calibration and would overwrite the identity ones. What the video holds does not matter,
    // since both images are replaced, so one file can serve as left and right.
    ASSERT_EQ(stereo.openStereoFile(video.dir.file("l.raw"), video.dir.file("l.raw"), video.calib,
                                    video.mask, 10, 10, 1),
              0);
    const cv::Size size(200, 120);
    loadShiftedPair(stereo, size, 8);

    // A masked-off block with one lone pixel let through in its middle.
    cv::Mat mask(size, CV_8U, cv::Scalar(255));
    // Rect takes x, y, width, height and so covers columns 100 to 159 and rows 40 to 79. at()
    // takes the row first, so the lone pixel is at column 130, row 60.
    mask(cv::Rect(100, 40, 60, 40)).setTo(0);
    mask.at<uchar>(60, 130) = 255;
    ASSERT_EQ(StereoTestAccess::cleanDisparity(stereo, mask), 0);

    const cv::Mat vdisp = StereoTestAccess::images(stereo).vdisp_image;
    ASSERT_EQ(vdisp.size(), size);
    ASSERT_EQ(vdisp.type(), CV_8U);
    // Row 100 lies below the block, so this is the value of an undisturbed match. It serves as the
    // reference for the cases, which then do not depend on the exact stretching.
    const int matched = vdisp.at<uchar>(100, 80);
    EXPECT_GT(matched, 100);  // a shift of 8 in a range from -3 stretched to 255
    struct Case {
        int row, col, expected;
        const char* what;
    };
    // Along row 60 the matched area ends at column 99. Eroding by 2 moves its end to 97 and
    // dilating by 5 moves it on to 102, so column 101 is filled and 105 stays 0. In the opposite
    // order the lone pixel would grow first and outlive the erosion.
    const Case cases[] = {
        {60, 130, 0, "lone pixel in the masked block is eroded away"},
        {60, 120, 0, "inside the masked block"},
        {60, 105, 0, "6 pixels inside the block's edge"},
        {60, 101, matched, "2 pixels inside the edge: dilated over by 5, eroded by 2"},
        {60, 97, matched, "just outside the block"},
        {20, 150, matched, "above the block"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vdisp.at<uchar>(c.row, c.col), c.expected) << c.what;
}

TEST(StereoVideoDisparity, MissingOrMismatchedMaskIsAnsweredWithALine)
{
    VideoDir video;
    const std::string l = video.dir.file("l.raw");
    writeBytes(l, videoBytes(640 * 480, 1, 0, 0));
    cv::imwrite(video.dir.file("small.png"), cv::Mat(48, 64, CV_8U, cv::Scalar(255)));
    // The file exists and can be opened, but its seven bytes do not decode as an image, which is a
    // different failure from the missing file further down.
    writeBytes(video.dir.file("broken.png"), {0x89, 'P', 'N', 'G', 0, 1, 2});

    Stereo stereo;
    CaptureStdout();
    // A new object has neither frame nor mask. The message names the frame, which fixes the order
    // of the two checks.
    EXPECT_EQ(stereo.processDisparity(), -1);
    EXPECT_EQ(GetCapturedStdout(), "processDisparity: no frame has been read\n");

    CaptureStdout();
    // An unreadable mask is reported but does not fail the opening, whereas an unreadable
    // calibration returns -1. A mask can still be supplied afterwards through setMaskFile.
    EXPECT_EQ(stereo.openStereoFile(l, l, video.calib, video.dir.file("broken.png"), 640, 480, 1),
              0);
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("Error reading mask file: " + video.dir.file("broken.png") + "\n"));
    ASSERT_EQ(stereo.readFrame(0), 0);
    CaptureStdout();
    EXPECT_EQ(stereo.processDisparity(), -1);
    EXPECT_EQ(GetCapturedStdout(), "processDisparity: no mask has been read\n");

    // Any readable image is accepted here. Its size is compared only in processDisparity, against
    // the rectified images.
    EXPECT_EQ(stereo.setMaskFile(video.dir.file("small.png")), 0);
    CaptureStdout();
    EXPECT_EQ(stereo.processDisparity(), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "processDisparity: the mask (64 x 48) does not match the rectified images "
              "(640 x 480)\n");

    CaptureStdout();
    EXPECT_EQ(stereo.setMaskFile(video.dir.file("missing.png")), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error reading mask file: " + video.dir.file("missing.png") + "\n");
    // Still refused after the failed load. The check does not tell whether the small mask stayed
    // or was dropped, since either way there is no fitting mask.
    EXPECT_EQ(stereo.processDisparity(), -1);

    // A good mask brings the pipeline back.
    EXPECT_EQ(stereo.setMaskFile(video.mask), 0);
    EXPECT_EQ(stereo.processDisparity(), 0);
    // The disparity is fixed point, in sixteenths of a pixel. The reprojected image holds three
    // floats for each pixel.
    EXPECT_EQ(stereo.getDisparity().type(), CV_16S);
    EXPECT_EQ(stereo.getImg3D().type(), CV_32FC3);
}

// A generated recording's first frame as a raw pair, with the truth of the
// left camera.
struct GeneratedPair {
    sample::Rig rig = sample::makeVideoRig(4.7, 0.0);
    sample::Scene scene = sample::makeScene("road", 3, 0.0);
    TempDir dir{"sorvel_video_pair"};

    bool write(int channels, std::string* error)
    {
        // Each channel count has its own subdirectory, so a grey and a colour version of the same
        // scene can lie side by side. open() expects write() to have been called with the same
        // count.
        return sample::writeVideoPair(dir.file(std::to_string(channels)), scene, rig, 1, 1.0,
                                      channels, error);
    }
    int open(Stereo& stereo, int channels)
    {
        const std::string d = dir.file(std::to_string(channels));
        return stereo.openStereoFile(d + "/left.raw", d + "/right.raw", d + "/calib.bin",
                                     d + "/mask.png", rig.width, rig.height, channels);
    }
};

TEST(StereoVideoDisparity, GeneratedPairGivesTheDisparityOfTheRoad)
{
    GeneratedPair pair;
    std::string error;
    ASSERT_TRUE(pair.write(1, &error)) << error;
    Stereo stereo;
    ASSERT_EQ(pair.open(stereo, 1), 0);
    ASSERT_EQ(stereo.getVideoLength(), 1);
    ASSERT_EQ(stereo.readFrame(0), 0);
    ASSERT_EQ(stereo.processDisparity(), 0);
    const cv::Mat disparity = stereo.getDisparity();
    ASSERT_EQ(disparity.size(), cv::Size(640, 480));

    const sample::Frame truth = sample::renderFrame(
        pair.scene, pair.rig, sample::framePosition(pair.rig, 0, 1.0), true);
    const double pitch = pair.rig.pitchDeg * CV_PI / 180.0;
    // The viewing direction, tilted downwards by the pitch: for 4.7 degrees about (0.997, 0,
    // -0.082). Stereo depth is measured along this axis, not as the straight distance to the
    // point.
    const cv::Vec3d axis(std::cos(pitch), 0.0, -std::sin(pitch));
    const cv::Vec3d position = sample::framePosition(pair.rig, 0, 1.0);
    std::vector<double> errors;
    int unmatched = 0;
    // Columns left of 40 are skipped because their partner may lie outside the right image:
    // disparities reach -2 + 32 - 1 = 29, and half the block of 19 adds 9, which makes 38.
    for (int v = 0; v < disparity.rows; ++v)
        for (int u = 40; u < disparity.cols - 10; ++u) {
            if (truth.labels.at<uchar>(v, u) != static_cast<uchar>(sample::Surface::Ground))
                continue;
            const cv::Vec3f p = truth.points.at<cv::Vec3f>(v, u);
            const double depth = (cv::Vec3d(p[0], p[1], p[2]) - position).dot(axis);
            const double expected = pair.rig.focal * pair.rig.baseline / depth;
            // Expected values stay clear of the ends of the search range, -2 to 29. The last 9
            // rows are left out because a block of 19 centred there would reach beyond the image.
            if (expected < 2.0 || expected > 26.0 || v > disparity.rows - 10) continue;
            // A raw value of 168 is 10.5 px. The matcher marks a pixel without a match with one
            // less than its minimum, here -3 px, which the test against -2 tells from a real
            // disparity.
            const double found = disparity.at<short>(v, u) / 16.0;
            if (found < -2.0)
                ++unmatched;
            else
                errors.push_back(std::fabs(found - expected));
        }
    // Guards the statistics below: the median needs at least one element, and a good score from a
    // handful of pixels would prove little.
    ASSERT_GT(errors.size(), 20000u);
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    // lower_bound needs the sorted list and returns the first error of 1 px or more, so the
    // difference is the number below 1 px. Unmatched pixels count in the divisor: 90 good ones
    // among 95 matched and 5 unmatched give 0.9, which is not enough.
    const double within1 =
        double(std::lower_bound(errors.begin(), errors.end(), 1.0) - errors.begin()) /
        double(errors.size() + unmatched);
    std::printf("road pixels %zu, unmatched %d, median error %.3f px, within 1 px %.1f %%\n",
                errors.size(), unmatched, median, 100.0 * within1);
    EXPECT_LT(median, 0.3);
    EXPECT_GT(within1, 0.9);

    // The 8-bit disparity is the fixed-point one in whole pixels, and the
    // reprojection puts the road in front of the rig.
    const cv::Mat vdisp = StereoTestAccess::images(stereo).vdisp_image;
    // saturate_cast rounds and clamps: 170 / 16 = 10.625 becomes 11, and a negative disparity
    // becomes 0. After processDisparity the image is in whole pixels, not stretched to 255 as it
    // is after cleanDisparity above.
    EXPECT_EQ(vdisp.at<uchar>(400, 320),
              cv::saturate_cast<uchar>(disparity.at<short>(400, 320) / 16.0));
}

TEST(StereoVideoDisparity, ColourFramesMatchLikeTheirGreyVersion)
{
    GeneratedPair pair;
    std::string error;
    ASSERT_TRUE(pair.write(1, &error)) << error;
    ASSERT_TRUE(pair.write(3, &error)) << error;
    // Two separate objects, so neither the frame buffers nor the matcher of one run can influence
    // the other.
    Stereo grey, colour;
    ASSERT_EQ(pair.open(grey, 1), 0);
    ASSERT_EQ(pair.open(colour, 3), 0);
    ASSERT_EQ(grey.readFrame(0), 0);
    ASSERT_EQ(colour.readFrame(0), 0);
    ASSERT_EQ(colour.getLeft().type(), CV_8UC3);
    ASSERT_EQ(grey.processDisparity(), 0);
    ASSERT_EQ(colour.processDisparity(), 0);
    EXPECT_EQ(colour.getUndistLeft().type(), CV_8UC3);
    // The comparison gives 255 where the values differ and 0 elsewhere. A few differences are
    // allowed, since turning colour into grey rounds: under 1 % of 640 x 480 is fewer than 3072
    // pixels.
    const cv::Mat differs = grey.getDisparity() != colour.getDisparity();
    EXPECT_LT(cv::countNonZero(differs), 0.01 * differs.total());
}

// ---------------------------------------------------------------- image sets

TEST(StereoImageSet, SavedSetLoadsBackWithItsGreyVersions)
{
    TempDir dir("sorvel_set");
    Stereo stereo;
    Stereo::t_ImagesStereo& images = StereoTestAccess::images(stereo);
    cv::Mat left(20, 30, CV_8UC3, cv::Scalar(255, 0, 0));  // blue in B, G, R order
    // The leftmost ten columns turn red and the other twenty stay blue, which gives the grey check
    // below one sample of each.
    left(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(0, 0, 255));  // red
    images.undist_left_image = left;
    images.undist_right_image = cv::Mat(20, 30, CV_8UC3, cv::Scalar(10, 20, 30));
    images.vdisp_image = cv::Mat(20, 30, CV_8U, cv::Scalar(42));

    StereoTestAccess::save(stereo, dir.str(), 7);
    for (const char* name :
         {"undist_left_image_7.png", "undist_right_image_7.png", "vdisp_image_7.png"})
        EXPECT_TRUE(fs::exists(dir.path() / name)) << name;

    // Loaded into a fresh object, so whatever is found there can only have come from the files.
    Stereo loaded;
    StereoTestAccess::load(loaded, dir.str(), 7);
    // A reference, not a copy, so it also shows the result of the second load at the end of the
    // test.
    const Stereo::t_ImagesStereo& back = StereoTestAccess::images(loaded);
    // PNG is lossless, so exact equality can be asked for.
    EXPECT_EQ(cv::norm(back.undist_left_image, left, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(back.vdisp_image, images.vdisp_image, cv::NORM_INF), 0.0);
    EXPECT_EQ(back.vdisp_image.type(), CV_8U);
    // The first channel is weighed as red: blue pixels come out at 0.299 x 255.
    EXPECT_EQ(back.undist_left_image_gray.at<uchar>(5, 20), 76);
    // Red sits in the third channel and gets the weight 0.114: 0.114 * 255 = 29.07, stored as 29.
    EXPECT_EQ(back.undist_left_image_gray.at<uchar>(5, 5), 29);
    EXPECT_EQ(back.undist_right_image_gray.at<uchar>(0, 0),
              cv::saturate_cast<uchar>(0.299 * 10 + 0.587 * 20 + 0.114 * 30));

    // A frame that was never saved leaves empty images.
    StereoTestAccess::load(loaded, dir.str(), 8);
    EXPECT_TRUE(back.undist_left_image.empty());
    EXPECT_TRUE(back.undist_left_image_gray.empty());
    EXPECT_TRUE(back.vdisp_image.empty());
}

// An image that cannot be written is named with the reason, and leaves no
// partial file; the others of the set are written all the same.
TEST(StereoImageSet, ImagesThatCannotBeWrittenAreNamedWithTheReason)
{
    TempDir base("sorvel_set");
    // Noise, so that each PNG takes kilobytes.
    cv::Mat colour(100, 100, CV_8UC3), grey(100, 100, CV_8U);
    cv::randu(colour, 0, 256);
    cv::randu(grey, 0, 256);
    const std::string missing = base.file("no/such");
    const char* const kNames[] = {"undist_left_image_7.png", "undist_right_image_7.png", "vdisp_image_7.png"};
    // reasons runs parallel to kNames: entry i belongs to image i, and an empty string means that
    // the image is expected on disk.
    struct Case {
        const char* what;
        std::string dir;
        rlim_t largestFile;
        bool emptyDisparity;
        std::vector<std::string> reasons;  // per image, empty when written
    };
    // The full disk is imitated by a limit of 2048 bytes on a file's size, which the noise images
    // exceed. The system answers with EFBIG, and its text is taken from the C library to match
    // what the code prints.
    const std::string tooLarge = std::strerror(EFBIG);
    const Case cases[] = {
        {"missing directory", missing, RLIM_INFINITY, false,
         {missing + ": No such file or directory", missing + ": No such file or directory",
          missing + ": No such file or directory"}},
        {"full disk", base.file("full"), 2048, false,
         {base.file("full/") + kNames[0] + ": " + tooLarge, base.file("full/") + kNames[1] + ": " + tooLarge,
          base.file("full/") + kNames[2] + ": " + tooLarge}},
        {"no disparity", base.file("partial"), RLIM_INFINITY, true,
         {"", "", base.file("partial/") + kNames[2] + ": the image is empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory of the first case must stay absent, because its absence is the failure
        // under test.
        if (c.dir != missing)
            fs::create_directory(c.dir);
        Stereo stereo;
        Stereo::t_ImagesStereo& images = StereoTestAccess::images(stereo);
        images.undist_left_image = colour;
        images.undist_right_image = colour;
        images.vdisp_image = c.emptyDisparity ? cv::Mat() : grey;

        CaptureStdout();
        CaptureStderr();
        {
            // The limit's scope encloses the save alone, so that reading the captured output and
            // the checks below come after it.
            const FileSizeLimit limit(c.largestFile);
            EXPECT_TRUE(limit.set());
            StereoTestAccess::save(stereo, c.dir, 7);
        }
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();

        std::string expected;
        // The messages are joined in the order of kNames, so the order in which the set is written
        // is checked along with the text.
        for (int i = 0; i < 3; ++i) {
            const std::string name = c.dir + "/" + kNames[i];
            if (!c.reasons[i].empty())
                expected += "Error Writing File: " + name + "\nIOException: " + c.reasons[i] + "\n";
            EXPECT_EQ(fs::exists(name), c.reasons[i].empty()) << name;
        }
        EXPECT_EQ(out, expected);
        // Failures are reported on standard output alone; messages of the image library on
        // standard error would show up here.
        EXPECT_EQ(err, "");
        if (fs::exists(c.dir)) {
            // Counting the entries also catches leftovers under other names, such as a temporary
            // file: none may remain in the full directory, and just two images in the partial one.
            const auto entries = std::distance(fs::directory_iterator(c.dir), fs::directory_iterator());
            EXPECT_EQ(entries, std::count_if(std::begin(c.reasons), std::end(c.reasons),
                                             [](const std::string& r) { return r.empty(); }));
        }
    }
}

TEST(StereoImageSet, NamesLongerThanTheLimitAreRefused)
{
    TempDir base("sorvel_set");
    Stereo stereo;
    Stereo::t_ImagesStereo& images = StereoTestAccess::images(stereo);
    images.undist_left_image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    images.undist_right_image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    images.vdisp_image = cv::Mat(4, 4, CV_8U, cv::Scalar(1));

    // The longest of the three names, "<dir>/undist_right_image_7.png", is
    // 25 characters longer than the directory; a set is written whole or not
    // at all.
    const size_t room = 199 - 25;
    // With 174 characters the longest name has 199 and is accepted; with 175 it has 200 and is
    // refused.
    for (size_t length : {room, room + 1}) {
        SCOPED_TRACE(length);
        std::string dir = base.str() + "/";
        // Pads with a single long directory name. The base path must be shorter than the wanted
        // length, because the unsigned subtraction would wrap around otherwise.
        dir += std::string(length - dir.size(), 'd');
        fs::create_directories(dir);
        CaptureStdout();
        StereoTestAccess::save(stereo, dir, 7);
        const std::string out = GetCapturedStdout();
        const bool fits = length == room;
        // At 175 characters the left name has 175 + 24 = 199 and would fit by itself. It must be
        // absent all the same, which shows that all names are checked before the first file is
        // written.
        EXPECT_EQ(fs::exists(dir + "/undist_left_image_7.png"), fits);
        EXPECT_EQ(fs::exists(dir + "/vdisp_image_7.png"), fits);
        if (fits) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, HasSubstr("Image set name longer than 199 characters: " + dir +
                                       "/undist_right_image_7.png\n"));
        }
    }
}

}  // namespace
