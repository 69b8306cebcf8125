// The range image's file: the YAML text made here is byte for byte what the
// image library writes for the same matrix, compressed files hold that text,
// and whatever is not made here is still the library's own.
#include "io/RangeImageFile.h"
#include "file_size_limit.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

// The reference side of the comparisons. With MEMORY nothing reaches the disk; the name only
// serves to pick the format by its extension, so the default gives plain YAML and "f.json" gives
// JSON.
std::string libraryText(const cv::Mat& matrix, const std::string& name = "range.yml")
{
    cv::FileStorage storage(name, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    storage << "img25" << matrix;
    return storage.releaseAndGetString();
}

// The side under test. EXPECT is used because ASSERT returns without a value and so cannot stand
// in a function that returns a string.
std::string madeText(const cv::Mat& matrix)
{
    std::string text;
    EXPECT_TRUE(rangeImageYaml(matrix, &text));
    return text;
}

std::string contentOf(const std::string& file)
{
    // Binary mode keeps line ends and compressed bytes as they are on disk, which a byte for byte
    // comparison needs. A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string gunzipped(const std::string& packed)
{
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a bare
    // zlib stream fails here.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string text;
    char chunk[1 << 16];
    // next_in may be declared without const, hence the cast; inflate only reads the input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    // Each round refills the chunk and appends only the part inflate used, 65536 less what is left
    // in avail_out. The loop ends on anything but Z_OK: Z_STREAM_END for a whole member, or an
    // error for damaged or cut-off input, which the check after the loop reports.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - stream.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "one gzip member and nothing after it";
    inflateEnd(&stream);
    return text;
}

float fromBits(std::uint32_t bits)
{
    float value;
    // Copying the bytes avoids the undefined behaviour of reading an integer through a float
    // pointer.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The same floats, bit for bit, where both are numbers; NaN where one is.
bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != CV_32F || b.type() != CV_32F) return false;
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j) {
            const float x = a.at<float>(i, j), y = b.at<float>(i, j);
            // NaN never equals itself, so it is matched by kind, with its sign and payload
            // ignored. Numbers are compared by their bytes, which tells 0 from -0 where == would
            // not.
            if (std::isnan(x) != std::isnan(y) || (!std::isnan(x) && std::memcmp(&x, &y, sizeof x) != 0))
                return false;
        }
    return true;
}

// Floats from a fixed seed: any bit pattern, and values spread over every
// magnitude of a range (centimetres to kilometres) and beyond.
cv::Mat randomFloats(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
    // The ends go past the normal floats on purpose: 1e-40 is subnormal, and a mantissa of 5 with
    // exponent 38 overflows to infinity.
    std::uniform_int_distribution<int> exponent(-40, 38);
    cv::Mat matrix(rows, cols, CV_32F);
    for (int i = 0; i < rows * cols; ++i) {
        float value = 0.0f;
        // The standard distributions may give other values on another standard library even with
        // the same seed. The tests do not depend on them, as both texts are made from the same
        // matrix.
        switch (rng() % 4) {
        case 0: value = fromBits(static_cast<std::uint32_t>(rng())); break;
        case 1: value = mantissa(rng) * std::pow(10.0f, static_cast<float>(exponent(rng))); break;
        case 2: value = static_cast<float>(rng() % 100000) / 1000.0f; break;  // metres, as ranges are
        // Whole numbers from -1000 to 1000. The remainder becomes an int before the subtraction,
        // as unsigned arithmetic would wrap below zero.
        default: value = static_cast<float>(static_cast<int>(rng() % 2001) - 1000); break;
        }
        // A single index walks the matrix row by row. One more draw flips the sign about half the
        // time, so a zero can also become -0.
        matrix.at<float>(i) = (rng() & 1) != 0 ? -value : value;
    }
    return matrix;
}

// What a frame's range image holds: distances in metres, 0 at the origin and
// rows of unmatched pixels (NaN); written as text it reads back the same.
cv::Mat rangeWithGaps(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> metres(0.5f, 200.0f);
    cv::Mat range(rows, cols, CV_32F);
    // About one element in fifty is 0; the rest lie between 0.5 and 200.
    for (int i = 0; i < rows * cols; ++i) range.at<float>(i) = rng() % 50 == 0 ? 0.0f : metres(rng);
    // Rows 0, 4, 8 and so on are overwritten after the fill, so the text starts with NaN. row()
    // shares the matrix's data, so setTo changes range itself.
    for (int i = 0; i < rows; i += 4) range.row(i).setTo(std::numeric_limits<float>::quiet_NaN());
    return range;
}

TEST(RangeImageYaml, EachKindOfFloatIsWrittenAsTheLibraryWritesIt)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float value;
    };
    // The values sit on edges of the number formatting. Floats next to 2^31 are 128 below and 256
    // above, so those cases straddle the range of int. The ties are exact in binary: at nine
    // digits 1048576.125 lies midway and goes to 1048576.12, while 1048576.375 goes to 1048576.38,
    // the even last digit each time.
    const Case cases[] = {
        {"zero", 0.0f},
        {"negative zero", -0.0f},
        {"one", 1.0f},
        {"minus one", -1.0f},
        {"a whole number", 123456.0f},
        {"the largest whole float with a unit step", 16777216.0f},
        {"the largest float below 2^31", 2147483520.0f},
        {"int's lowest", -2147483648.0f},
        {"2^31, past int", 2147483648.0f},
        {"-2^31 - 256, past int", -2147483904.0f},
        {"a whole number far past int", 1e10f},
        {"the largest float", std::numeric_limits<float>::max()},
        {"the lowest float", std::numeric_limits<float>::lowest()},
        {"the smallest normal float", std::numeric_limits<float>::min()},
        {"a subnormal float", 1e-40f},
        {"the smallest subnormal", std::numeric_limits<float>::denorm_min()},
        {"the largest subnormal", fromBits(0x007fffffu)},
        {"a half", 0.5f},
        {"one and a half", 1.5f},
        {"a tenth", 0.1f},
        {"a third", 1.0f / 3.0f},
        {"a range in metres", 12.345678f},
        {"a negative fraction", -7.25e-3f},
        {"a tie in the ninth digit, to even below", 1048576.125f},
        {"a tie in the ninth digit, to even above", 1048576.375f},
        {"a tie of a negative number", -1048577.625f},
        {"just below a power of ten", std::nextafter(1e-3f, 0.0f)},
        {"just above a power of ten", std::nextafter(1e-3f, 1.0f)},
        {"just below ten", std::nextafter(10.0f, 0.0f)},
        {"just below 1e11", std::nextafter(1e11f, 0.0f)},
        {"just above 1e-30", std::nextafter(1e-30f, 1.0f)},
        {"quiet NaN", std::numeric_limits<float>::quiet_NaN()},
        {"negative NaN", -std::numeric_limits<float>::quiet_NaN()},
        {"NaN with a payload", fromBits(0x7fa00001u)},
        {"infinity", inf},
        {"minus infinity", -inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scalar holds doubles, and every float that is a number survives the trip to double
        // and back unchanged.
        const cv::Mat matrix(1, 1, CV_32F, cv::Scalar(c.value));
        EXPECT_EQ(madeText(matrix), libraryText(matrix));
    }
}

TEST(RangeImageYaml, MatricesOfEveryShapeAreWrittenAsTheLibraryWritesThem)
{
    // Kept in a variable because a case below takes a 17 by 9 window of it. The window shares this
    // data, with rows 250 floats apart, so code that ran straight through memory would write the
    // wrong elements.
    const cv::Mat wide = randomFloats(40, 250, 11);
    struct Case {
        const char* what;
        cv::Mat matrix;
    };
    const Case cases[] = {
        {"one element", randomFloats(1, 1, 1)},
        {"one row", randomFloats(1, 300, 2)},
        {"one column", randomFloats(300, 1, 3)},
        {"a small block", randomFloats(3, 7, 4)},
        {"ten thousand elements", wide},
        {"a part of a larger matrix (rows not adjacent)", wide(cv::Rect(3, 5, 17, 9))},
        {"ranges: metres and unmatched pixels", rangeWithGaps(30, 40, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(madeText(c.matrix), libraryText(c.matrix));
    }
}

TEST(RangeImageYaml, OtherMatricesAreLeftToTheLibrary)
{
    struct Case {
        const char* what;
        cv::Mat matrix;
    };
    // Sizes for a 2 by 3 by 4 matrix, which has no valid rows and cols (both are -1).
    const int sizes[] = {2, 3, 4};
    const Case cases[] = {
        {"empty", cv::Mat()},
        {"double", cv::Mat(2, 2, CV_64F, cv::Scalar(1.5))},
        {"three channels", cv::Mat(2, 2, CV_32FC3, cv::Scalar(1.5, 2.5, 3.5))},
        {"bytes", cv::Mat(2, 2, CV_8U, cv::Scalar(7))},
        {"three dimensions", cv::Mat(3, sizes, CV_32F, cv::Scalar(1.5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The preset text shows that a refusal leaves the caller's string untouched.
        std::string text = "kept";
        EXPECT_FALSE(rangeImageYaml(c.matrix, &text));
        EXPECT_EQ(text, "kept");
    }
}

// Every name and matrix gives the file the library would write: the text
// made here for YAML, the library's own for other formats and kinds.
TEST(WriteRangeImage, TheFileHoldsWhatTheLibraryWritesForTheName)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const cv::Mat range = randomFloats(20, 30, 6);
    struct Case {
        const char* name;
        cv::Mat matrix;
        // The expected beginning is spelled out so that the format is checked by itself, not only
        // through the library's output for the same name.
        const char* starts;
    };
    const Case cases[] = {
        {"f.yml", range, "%YAML:1.0\n---\nimg25: !!opencv-matrix\n"},
        {"f.yaml", range, "%YAML:1.0\n---\nimg25: !!opencv-matrix\n"},
        {"img25.png", range, "%YAML:1.0\n---\nimg25: !!opencv-matrix\n"},
        {"f.xml", range, "<?xml"},
        {"f.json", range, "{"},
        {"d.yml", cv::Mat(4, 5, CV_64F, cv::Scalar(0.25)), "%YAML:1.0\n---\nimg25: !!opencv-matrix\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // ASSERT, since without a written file the checks below would only add noise.
        ASSERT_TRUE(writeRangeImage(dir.file(c.name), c.matrix, &why)) << why;
        const std::string written = contentOf(dir.file(c.name));
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" test.
        EXPECT_EQ(written.rfind(c.starts, 0), 0u) << written.substr(0, 40);
        // The name goes along so the library picks its format from the same extension; "img25.png"
        // is the case where an extension of no storage format gives YAML.
        EXPECT_EQ(written, libraryText(c.matrix, c.name));
    }
}

TEST(WriteRangeImage, CompressedFileHoldsThePlainTextAndReadsBack)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const cv::Mat range = rangeWithGaps(50, 60, 7);
    std::string why;
    ASSERT_TRUE(writeRangeImage(dir.file("f.yml.gz"), range, &why)) << why;
    const std::string packed = contentOf(dir.file("f.yml.gz"));
    ASSERT_GE(packed.size(), 2u);
    // The two bytes every gzip file begins with.
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
    // libraryText keeps its default name here, so the reference is the uncompressed text.
    EXPECT_EQ(gunzipped(packed), libraryText(range));
    EXPECT_LT(packed.size(), libraryText(range).size() / 2);

    // The library's own reader opens the compressed file, a check that does not go through
    // gunzipped().
    cv::FileStorage storage(dir.file("f.yml.gz"), cv::FileStorage::READ);
    ASSERT_TRUE(storage.isOpened());
    cv::Mat back;
    storage["img25"] >> back;
    // Nine significant digits are enough to restore any float exactly, so a comparison by bits is
    // fair.
    EXPECT_TRUE(sameValues(back, range));
}

// A write that fails (here as on a full disk) is reported with the system's
// reason and leaves the file there as it was, plain or compressed.
TEST(WriteRangeImage, AFailedWriteKeepsTheOldFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const cv::Mat range = randomFloats(40, 50, 8);
    // The order matters to the count at the end: the directory is shared, so the second round
    // still finds "f.yml" beside its own file.
    for (const char* name : {"f.yml", "f.yml.gz"}) {
        SCOPED_TRACE(name);
        // The temporary stream closes at the end of the statement, so "old" is on disk before the
        // write is tried.
        std::ofstream(dir.file(name)) << "old";
        std::string why;
        {
            // The limit lives only in this block, around the one write that must fail. The text of
            // 2000 elements is longer than 1024 bytes.
            const FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.set());
            EXPECT_FALSE(writeRangeImage(dir.file(name), range, &why));
        }
        // EFBIG is the error for a write past the file size limit, so its text in the message
        // shows that the system's reason was passed on.
        EXPECT_NE(why.find(std::strerror(EFBIG)), std::string::npos) << why;
        EXPECT_EQ(contentOf(dir.file(name)), "old");
        // Counts the directory's entries, so a partial or temporary file left by the failed write
        // would make the number too high.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  name == std::string("f.yml") ? 1 : 2)
            << "nothing left behind";
    }
}

}  // namespace
