// Frame images: the header is judged before the image library decodes
// anything, so that a small file cannot make it allocate a huge image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/imagefile.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the lowest `bytes` bytes of value, most significant first when big is set (PNG, JPEG)
// and least significant first otherwise (BMP). With value 13, 4 bytes and big, the shifts are 24,
// 16, 8 and 0 and the output is 0, 0, 0, 13. Keep bytes at 4 or less: a 32-bit value must not be
// shifted by 32.
void put(Bytes* b, std::uint32_t value, int bytes, bool big)
{
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (big ? bytes - 1 - i : i);
        b->push_back(static_cast<unsigned char>(value >> shift));
    }
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A PNG signature and IHDR chunk declaring width x height, and no image data.
Bytes pngHeader(std::uint32_t width, std::uint32_t height)
{
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // An IHDR chunk holds 13 data bytes: 4 of width, 4 of height and the 5 single bytes below. The
    // length counts neither the chunk type nor the CRC.
    put(&b, 13, 4, true);
    for (char c : std::string("IHDR")) b.push_back(static_cast<unsigned char>(c));
    put(&b, width, 4, true);
    put(&b, height, 4, true);
    for (unsigned char c : {8, 0, 0, 0, 0}) b.push_back(c);  // 8-bit grey
    put(&b, 0, 4, true);                                      // CRC (not checked by us)
    return b;
}

// A JPEG start, an APP0 segment, then a baseline frame header of the given size.
Bytes jpegHeader(std::uint16_t width, std::uint16_t height)
{
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
    // The segment length counts its own 2 bytes: 2 + 4 letters + 10 zeros = 16. A scanner that
    // skips by it lands exactly on the 0xFF of the frame marker.
    put(&b, 16, 2, true);
    for (char c : std::string("JFIF")) b.push_back(static_cast<unsigned char>(c));
    for (int i = 0; i < 10; ++i) b.push_back(0);
    for (unsigned char c : {0xFF, 0xC0}) b.push_back(c);
    // 11 = 2 for the length itself, 1 for the sample precision, 4 for the two sizes and 4 for the
    // single component. JPEG stores the height before the width, the reverse of PNG.
    put(&b, 11, 2, true);
    b.push_back(8);
    put(&b, height, 2, true);
    put(&b, width, 2, true);
    for (unsigned char c : {1, 1, 0x11, 0}) b.push_back(c);
    return b;
}

Bytes bmpHeader(std::int32_t width, std::int32_t height)
{
    Bytes b = {'B', 'M'};
    put(&b, 62, 4, false);
    put(&b, 0, 4, false);
    put(&b, 54, 4, false);
    put(&b, 40, 4, false);
    // The casts keep the two's complement bits. A negative BMP height means rows stored from the
    // top, so -50000 still declares 50000 rows, whereas a negative width declares nothing.
    put(&b, static_cast<std::uint32_t>(width), 4, false);
    put(&b, static_cast<std::uint32_t>(height), 4, false);
    put(&b, 1, 2, false);
    put(&b, 24, 2, false);
    // The info header has 16 bytes so far; these 24 bring it to the 40 it declares, and 14 + 40 =
    // 54 is the pixel offset given above.
    for (int i = 0; i < 24; ++i) b.push_back(0);
    return b;
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before a
// reader opens it. An empty vector still creates the file, which the empty.png case needs.
void write(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The two limits are separate: 20000 x 2 breaks only the side limit, 8192 x 4096 = 33554432 only
// the pixel limit.
const std::string kTooLarge = "larger than any frame (at most 16777216 pixels, 16384 on a side)";

TEST(FrameImage, HeaderThatNoFrameCanHaveIsRefusedBeforeDecoding)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::string problem;
    };
    Bytes jpegWithoutFrame = jpegHeader(10, 10);
    // 20 bytes are the start marker (2), the APP0 marker (2) and its whole segment (16). The frame
    // header is dropped and a start-of-scan marker put in its place, so the scan begins before any
    // size was declared.
    jpegWithoutFrame.resize(20);
    for (unsigned char c : {0xFF, 0xDA}) jpegWithoutFrame.push_back(c);
    Bytes fuzzFound = text("/://\x19");
    fuzzFound.resize(120, 0xB9);
    Bytes cutPng = pngHeader(10, 10);
    // 8 signature bytes, 4 of length and 4 of chunk type leave 2 of the 4 width bytes.
    cutPng.resize(18);
    // In loop.jpg the segment length is 0, less than the 2 bytes it occupies itself, so a scanner
    // adding it would not move past the segment. In endless.pgm the width does not fit 64 bits;
    // the message shows it held at 2^40 = 1099511627776. The content of tiff.png decides, not its
    // extension.
    const std::vector<Case> cases = {
        {"huge.png", pngHeader(100000, 100000), "its header declares a 100000 x 100000 image, " + kTooLarge},
        {"wide.png", pngHeader(20000, 2), "its header declares a 20000 x 2 image, " + kTooLarge},
        {"pixels.png", pngHeader(8192, 4096), "its header declares a 8192 x 4096 image, " + kTooLarge},
        {"zero.png", pngHeader(0, 10), "its header declares no size"},
        {"cut.png", cutPng, "its header is cut short"},
        {"huge.jpg", jpegHeader(60000, 60000), "its header declares a 60000 x 60000 image, " + kTooLarge},
        {"noframe.jpg", jpegWithoutFrame, "its header declares no size"},
        {"cut.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "its header is cut short"},
        {"loop.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0x00}, "its header is not a sequence of JPEG segments"},
        {"huge.bmp", bmpHeader(50000, -50000), "its header declares a 50000 x 50000 image, " + kTooLarge},
        {"negative.bmp", bmpHeader(-5, 5), "its header declares no size"},
        {"huge.pgm", text("P5\n# made by hand\n70000 70000\n255\n"),
         "its header declares a 70000 x 70000 image, " + kTooLarge},
        {"endless.pgm", text("P2\n99999999999999999999999 3\n255\n"),
         "its header declares a 1099511627776 x 3 image, " + kTooLarge},
        {"nosize.pgm", text("P5\nwide high\n255\n"), "its header declares no size"},
        {"tiff.png", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, "it is not a PNG, JPEG, BMP or Netpbm image"},
        // Found by fuzzing: 120 bytes for which the image library allocates
        // more than 500 MB before it gives up.
        {"found.png", fuzzFound, "it is not a PNG, JPEG, BMP or Netpbm image"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write(path, c.bytes);
        EXPECT_EQ(frameHeaderProblem(path), c.problem);
        EXPECT_TRUE(readFrameImage(path, cv::IMREAD_GRAYSCALE).empty());
    }
}

TEST(FrameImage, FramesOfEveryFormatReadAsTheImageLibraryReadsThem)
{
    TempDir dir;
    cv::Mat grey(48, 64, CV_8U);
    cv::randu(grey, 0, 256);
    for (const char* name : {"frame.png", "frame.jpg", "frame.bmp", "frame.pgm", "frame.ppm"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        // This shares grey's pixels. For the PPM, merge needs three channels and so gives image a
        // new buffer, leaving grey untouched.
        cv::Mat image = grey;
        if (std::string(name) == "frame.ppm") cv::merge(std::vector<cv::Mat>{grey, grey, grey}, image);
        ASSERT_TRUE(cv::imwrite(path, image));
        EXPECT_EQ(frameHeaderProblem(path), "");
        const cv::Mat read = readFrameImage(path, cv::IMREAD_GRAYSCALE);
        // The reference is the same file decoded by the library, not grey itself, because JPEG
        // does not give back the exact pixels.
        const cv::Mat expected = cv::imread(path, cv::IMREAD_GRAYSCALE);
        // Asserted, since the norm below needs two images of one size.
        ASSERT_EQ(read.size(), grey.size());
        EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0.0);
    }
}

// The reasons run from the file system (missing, directory, empty) to the content, and a header
// problem is passed on word for word.
TEST(FrameImage, ProblemOfAFileThatIsNoImageIsTheFilesOwn)
{
    TempDir dir;
    write(dir.file("notes.png"), text("not an image\n"));
    write(dir.file("empty.png"), Bytes());
    write(dir.file("huge.png"), pngHeader(100000, 100000));
    EXPECT_EQ(frameImageProblem(dir.file("missing.png")), "No such file or directory");
    EXPECT_EQ(frameImageProblem(dir.str()), "it is a directory");
    EXPECT_EQ(frameImageProblem(dir.file("empty.png")), "it is empty");
    EXPECT_EQ(frameImageProblem(dir.file("notes.png")), "it is not an image the image library knows");
    EXPECT_EQ(frameImageProblem(dir.file("huge.png")), "its header declares a 100000 x 100000 image, " + kTooLarge);
    EXPECT_TRUE(readFrameImage(dir.str(), cv::IMREAD_GRAYSCALE).empty());
}

}  // namespace
