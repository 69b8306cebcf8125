#include "io/RangeImageFile.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include <libdeflate.h>

#include "io/AtomicFile.h"

namespace {

// The library's YAML emitter: the matrix's map is indented by 3, the data
// list goes on lines indented by 7, and an element goes to a new line when
// it would end past column 71.
constexpr int kWrapMargin = 71;
constexpr char kContinuation[] = "\n       ";
constexpr int kContinuationIndent = 7;

// The longest element: "-1.23456789e+38" (15 characters).
constexpr int kLongestElement = 15;

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* twoDigits(char* out, unsigned value)
{
    std::memcpy(out, kDigitPairs + 2 * value, 2);
    return out + 2;
}

// The decimal digits of `value`.
char* decimal(char* out, std::uint32_t value)
{
    char reversed[10];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = reversed[--n];
    return out;
}

// 10^n for n in [-30, 53], correctly rounded: what scales any normal float
// to nine digits before the point.
constexpr int kLowestPower = -30;
const double kPowersOfTen[] = {
    1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19,
    1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,
    1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,
    1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,
    1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,
    1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,
    1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53};

// printf's "%.8e" of the float `value` (positive, normal, finite): nine
// significant digits of its exact value, rounded to nearest with ties to
// even. The product with a power of ten is within 3e-7 of the exact scaled
// value (two roundings of 2^-53 on less than 1e9), so it rounds the same
// way unless it lies that close to a half; those few go to the exact
// conversion of the standard library.
char* scientific(char* out, float value, int binaryExponent)
{
    // floor(log10(2^e)), the decimal exponent or one less.
    int exponent = (binaryExponent * 78913) >> 18;
    double scaled = static_cast<double>(value) * kPowersOfTen[8 - exponent - kLowestPower];
    double rounded = std::nearbyint(scaled);
    if (rounded >= 1e9) {
        ++exponent;
        scaled = static_cast<double>(value) * kPowersOfTen[8 - exponent - kLowestPower];
        rounded = std::nearbyint(scaled);
    }
    if (std::fabs(std::fabs(scaled - std::floor(scaled)) - 0.5) < 1e-5 || rounded < 1e8)
        return std::to_chars(out, out + kLongestElement, static_cast<double>(value),
                             std::chars_format::scientific, 8)
            .ptr;
    std::uint32_t digits = static_cast<std::uint32_t>(rounded);
    *out++ = static_cast<char>('0' + digits / 100000000);
    *out++ = '.';
    digits %= 100000000;
    out = twoDigits(out, digits / 1000000);
    out = twoDigits(out, digits / 10000 % 100);
    out = twoDigits(out, digits / 100 % 100);
    out = twoDigits(out, digits % 100);
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return twoDigits(out, static_cast<unsigned>(exponent < 0 ? -exponent : exponent));
}

// One element as the library writes a float: ".Nan", ".Inf" or "-.Inf"; a
// whole number within int's range as "%d." (negative zero as "0."); any
// other as "%.8e".
char* element(char* out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t biased = (bits >> 23) & 0xffu;
    if (biased == 0xffu) {
        const char* word = (bits & 0x7fffffu) != 0 ? ".Nan" : (bits >> 31) != 0 ? "-.Inf" : ".Inf";
        const std::size_t n = std::strlen(word);
        std::memcpy(out, word, n);
        return out + n;
    }
    if (value >= -2147483648.0f && value < 2147483648.0f) {
        const std::int32_t whole = static_cast<std::int32_t>(value);
        if (static_cast<float>(whole) == value) {
            if (whole < 0) *out++ = '-';
            out = decimal(out, whole < 0 ? 0u - static_cast<std::uint32_t>(whole)
                                         : static_cast<std::uint32_t>(whole));
            *out++ = '.';
            return out;
        }
    }
    if (biased == 0)  // subnormal
        return std::to_chars(out, out + kLongestElement, static_cast<double>(value),
                             std::chars_format::scientific, 8)
            .ptr;
    if ((bits >> 31) != 0) *out++ = '-';
    return scientific(out, std::fabs(value), static_cast<int>(biased) - 127);
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the library writes a file of this name as YAML: its format comes
// from the name (XML and JSON for their extensions, YAML otherwise), and a
// name with parameters after '?' is left to it altogether.
bool libraryWritesYaml(const std::string& fileName)
{
    if (fileName.find('?') != std::string::npos) return false;
    cv::FileStorage empty(fileName, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    return empty.isOpened() && empty.releaseAndGetString().rfind("%YAML", 0) == 0;
}

}  // namespace

bool rangeImageYaml(const cv::Mat& range, std::string* text)
{
    if (range.dims != 2 || range.empty() || range.type() != CV_32FC1) return false;
    std::string out = "%YAML:1.0\n---\nimg25: !!opencv-matrix\n   rows: " + std::to_string(range.rows) +
                      "\n   cols: " + std::to_string(range.cols) + "\n   dt: f\n   data: [";
    const std::size_t head = out.size();
    // Each element with its separator: ",", a new line and its indent.
    const std::size_t perElement = 1 + sizeof kContinuation - 1 + kLongestElement;
    out.resize(head + range.total() * perElement + 3);
    char* const begin = &out[0];
    char* at = begin + head;
    const char* lineStart = begin + out.rfind('\n', head) + 1;
    char piece[kLongestElement + 1];
    bool first = true;
    for (int i = 0; i < range.rows; ++i) {
        const float* row = range.ptr<float>(i);
        for (int j = 0; j < range.cols; ++j) {
            const int n = static_cast<int>(element(piece, row[j]) - piece);
            if (!first) *at++ = ',';
            first = false;
            if ((at - lineStart) + n > kWrapMargin) {
                std::memcpy(at, kContinuation, sizeof kContinuation - 1);
                at += sizeof kContinuation - 1;
                lineStart = at - kContinuationIndent;
            } else {
                *at++ = ' ';
            }
            std::memcpy(at, piece, static_cast<std::size_t>(n));
            at += n;
        }
    }
    std::memcpy(at, " ]\n", 3);
    at += 3;
    out.resize(static_cast<std::size_t>(at - begin));
    text->swap(out);
    return true;
}

bool gzipText(const std::string& text, int level, std::string* packed)
{
    libdeflate_compressor* const compressor = libdeflate_alloc_compressor(level);
    if (compressor == nullptr) return false;
    // Compressed into a buffer of the thread's own, kept from frame to frame
    // (fresh memory costs its page faults and clearing), then copied out.
    thread_local std::vector<char> out;
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor, text.size());
    if (out.size() < bound) out.resize(bound);
    const std::size_t written = libdeflate_gzip_compress(compressor, text.data(), text.size(), out.data(), bound);
    libdeflate_free_compressor(compressor);
    if (written == 0) return false;
    packed->assign(out.data(), written);
    return true;
}

bool writeRangeImage(const std::string& fileName, const cv::Mat& range, std::string* why)
{
    try {
        const bool compressed = endsWith(fileName, ".yml.gz");
        std::string text;
        if (libraryWritesYaml(fileName) && rangeImageYaml(range, &text)) {
            if (!compressed) return writeFileAtomically(fileName, text, why);
            std::string packed;
            if (!gzipText(text, kRangeImageGzipLevel, &packed)) {
                *why = fileName + ": the data cannot be compressed";
                return false;
            }
            return writeFileAtomically(fileName, packed, why);
        }
        // The image library compresses a file whose name ends in ".gz" by
        // itself, on disk only: it writes under a temporary name of that kind.
        if (compressed) {
            return writeFileAtomically(
                fileName,
                [&range](const std::string& path) {
                    cv::FileStorage storage(path, cv::FileStorage::WRITE);
                    if (!storage.isOpened()) return false;
                    storage << "img25" << range;
                    storage.release();
                    return true;
                },
                why, ".yml.gz");
        }
        cv::FileStorage storage(fileName, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        if (!storage.isOpened()) {
            *why = fileName + ": the image library cannot write it";
            return false;
        }
        storage << "img25" << range;
        return writeFileAtomically(fileName, storage.releaseAndGetString(), why);
    } catch (const std::exception& e) {
        *why = fileName + ": " + e.what();
        return false;
    }
}
