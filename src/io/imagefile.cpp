/*
 * Judges image files by their first bytes, so that an oversized or foreign picture is turned away
 * before OpenCV decodes it, and puts the reason into words. declaredSize picks a parser by the
 * magic bytes, the parser returns a DeclaredSize, and headerProblem holds that size against the
 * frame limits; an empty string means no problem was found. The public functions take a path, open
 * the file anew and share no state between calls.
 */
#include "io/imagefile.h"
#include "util/ReadableFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

namespace {

// Also a marker: frameImageProblem compares against this text to learn that nothing more exact was
// found, so imageFileProblem must return it unchanged.
const char* const kUndecodable = "the image library cannot decode it";

// `count` bytes at `offset`, all of them or false.
bool readExactly(const ReadableFile& file, std::int64_t offset, std::size_t count, unsigned char* buffer)
{
    return file.readAt(offset, count, buffer) == count;
}

std::uint32_t bigEndian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

std::uint32_t littleEndian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// The size a header declares, or why it declares none.
struct DeclaredSize {
    long long width = 0, height = 0;
    const char* problem = nullptr;
};

DeclaredSize sized(long long width, long long height) { return {width, height, nullptr}; }
DeclaredSize unsized(const char* problem) { return {0, 0, problem}; }

const char* const kCutShort = "its header is cut short";

DeclaredSize pngSize(const ReadableFile& file)
{
    // Eight signature bytes, the first chunk's length, its name at 12, then width at 16 and height
    // at 20: 24 bytes in all.
    unsigned char h[24];
    if (!readExactly(file, 0, sizeof h, h)) return unsized(kCutShort);
    if (std::memcmp(h + 12, "IHDR", 4) != 0) return unsized("its header does not start with the image's size");
    return sized(bigEndian(h + 16, 4), bigEndian(h + 20, 4));
}

// The first frame header (SOFn) of a JPEG file, found by walking its segments.
DeclaredSize jpegSize(const ReadableFile& file)
{
    // Bounds the walk on a damaged file; a fill byte uses up a round too.
    constexpr int kMostSegments = 1000;  // a camera's file has a few dozen before its frame
    std::int64_t at = 2;
    for (int segment = 0; segment < kMostSegments; ++segment) {
        unsigned char marker[2];
        if (!readExactly(file, at, 2, marker)) return unsized(kCutShort);
        if (marker[0] != 0xFF) return unsized("its header is not a sequence of JPEG segments");
        if (marker[1] == 0xFF) {  // fill byte before a marker
            at += 1;
            continue;
        }
        at += 2;
        const unsigned m = marker[1];
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a length
        if (m == 0xD9 || m == 0xDA) return unsized("its header declares no size");
        unsigned char length[2];
        if (!readExactly(file, at, 2, length)) return unsized(kCutShort);
        // C4, C8 and CC lie in the same range but are no frame headers.
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            unsigned char f[5];
            if (!readExactly(file, at + 2, sizeof f, f)) return unsized(kCutShort);
            // The frame holds a precision byte, then height before width: 08 01 77 04 D9 is 1241
            // wide and 375 high.
            return sized(bigEndian(f + 3, 2), bigEndian(f + 1, 2));
        }
        const std::uint32_t bytes = bigEndian(length, 2);
        // The length counts its own two bytes and `at` stands on them: a length of 16 at offset 4
        // puts the next marker at 20. Less than 2 would not even cover the length itself.
        if (bytes < 2) return unsized("its header is not a sequence of JPEG segments");
        at += bytes;
    }
    return unsized("its header has too many segments before the image's size");
}

DeclaredSize bmpSize(const ReadableFile& file)
{
    unsigned char h[26];
    if (!readExactly(file, 0, 18, h)) return unsized(kCutShort);
    const std::uint32_t infoSize = littleEndian(h + 14, 4);
    if (infoSize == 12) {  // the oldest header: 16-bit sizes
        if (!readExactly(file, 18, 4, h + 18)) return unsized(kCutShort);
        return sized(littleEndian(h + 18, 2), littleEndian(h + 20, 2));
    }
    if (!readExactly(file, 18, 8, h + 18)) return unsized(kCutShort);
    // 32-bit signed sizes; a negative height is a picture stored top row first.
    const long long width = static_cast<std::int32_t>(littleEndian(h + 18, 4));
    // Bytes 89 FE FF FF are -375 and give 375. The value is widened before llabs, so the most
    // negative 32-bit height has a magnitude too; a negative width stays negative and
    // headerProblem refuses it.
    const long long height = static_cast<std::int32_t>(littleEndian(h + 22, 4));
    return sized(width, std::llabs(height));
}

// "P1" to "P6": width and height as decimal numbers after the magic, between
// white space and comments that run from '#' to the end of the line.
DeclaredSize netpbmSize(const ReadableFile& file)
{
    // A header that does not end within these 4096 bytes, through long comments for instance,
    // counts as cut short.
    unsigned char text[4096];
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(sizeof text), file.size()));
    if (!readExactly(file, 0, length, text)) return unsized(kCutShort);
    std::size_t at = 2;
    long long values[2];
    for (long long& value : values) {
        for (;;) {
            if (at >= length) return unsized(kCutShort);
            if (text[at] == '#') {
                while (at < length && text[at] != '\n' && text[at] != '\r') ++at;
            } else if (std::strchr(" \t\r\n\v\f", text[at]) != nullptr && text[at] != 0) {
                ++at;
            } else {
                break;
            }
        }
        if (text[at] < '0' || text[at] > '9') return unsized("its header declares no size");
        // Held at 2^40, so a long run of digits cannot overflow and still lies far beyond the side
        // limit.
        value = 0;
        for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at)
            value = std::min(value * 10 + (text[at] - '0'), 1LL << 40);
        // Digits that reach the end of the text may go on beyond it, so a byte must follow each
        // number.
        if (at >= length) return unsized(kCutShort);
    }
    return sized(values[0], values[1]);
}

DeclaredSize declaredSize(const ReadableFile& file)
{
    unsigned char magic[8];
    const std::int64_t size = file.size();
    if (size < 2 || !readExactly(file, 0, 2, magic)) return unsized(kCutShort);
    if (magic[0] == 0xFF && magic[1] == 0xD8) return jpegSize(file);
    if (magic[0] == 'B' && magic[1] == 'M') return bmpSize(file);
    if (magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') return netpbmSize(file);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && readExactly(file, 0, 8, magic) && std::memcmp(magic, png, 8) == 0) return pngSize(file);
    return unsized("it is not a PNG, JPEG, BMP or Netpbm image");
}

std::string headerProblem(const ReadableFile& file)
{
    const DeclaredSize size = declaredSize(file);
    if (size.problem) return size.problem;
    if (size.width <= 0 || size.height <= 0) return "its header declares no size";
    // The sides are tested first, which keeps the product at 2^28 or less. 4096 x 4096 is exactly
    // 2^24 and passes; 5000 x 4000 is 20,000,000 and does not.
    if (size.width > kFrameMaxSide || size.height > kFrameMaxSide ||
        size.width * size.height > kFrameMaxPixels) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "its header declares a %lld x %lld image, larger than any frame "
                      "(at most %lld pixels, %d on a side)",
                      size.width, size.height, kFrameMaxPixels, kFrameMaxSide);
        return text;
    }
    return "";
}

}  // namespace

// Call it after a read has failed: a sound file that OpenCV recognises also ends at kUndecodable,
// since nothing is decoded here.
std::string imageFileProblem(const std::string& path)
{
    const ReadableFile file(path);
    if (!file.ok()) return file.why();
    if (file.size() == 0) return "it is empty";
    try {
        if (!cv::haveImageReader(path)) return "it is not an image the image library knows";
    } catch (const cv::Exception&) {
        return "it is not an image the image library knows";
    }
    return kUndecodable;
}

std::string frameHeaderProblem(const std::string& path)
{
    const ReadableFile file(path);
    if (!file.ok() || file.size() == 0) return "";
    return headerProblem(file);
}

std::string frameImageProblem(const std::string& path)
{
    const std::string problem = imageFileProblem(path);
    // Only the undecodable case gains from the header's reason; the other problems already say
    // more.
    if (problem != kUndecodable) return problem;
    const std::string header = frameHeaderProblem(path);
    return header.empty() ? problem : header;
}

cv::Mat readFrameImage(const std::string& path, int flags)
{
    {
        const ReadableFile file(path);
        if (!file.ok() || !headerProblem(file).empty()) return cv::Mat();
    }
    return cv::imread(path, flags);
}
