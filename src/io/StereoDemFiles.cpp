// Elevation maps on disk: the plain binary map file (also the format of the
// labelling results), the "myMat" persistence file, and the drawing of a map
// as a mesh over the left image.
#include "stereo/Stereo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "io/AtomicFile.h"
#include "util/ColourBar.h"
#include "terrain/operations.h"
#include "io/MatFileText.h"
#include "util/ReadableFile.h"
#include "util/Say.h"

namespace {

// Bytes of one map element: six 32-bit floats.
constexpr long long kElementBytes = 6 * 4;
constexpr long long kHeaderBytes = 2 * 4;

// The extension(s) of a file name ("a.yml.gz" gives ".yml.gz"); the
// persistence files choose their format by it.
std::string extensionOf(const std::string& fileName)
{
    const std::size_t slash = fileName.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = fileName.find('.', base + 1);
    return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

// Writes a file so that it appears under fileName complete or not at all
// (see writeFileAtomically). The temporary file's name keeps the extension,
// by which the persistence files choose their format.
bool writeAtomically(const std::string& fileName, const std::function<bool(const std::string&)>& fill)
{
    std::string why;
    return writeFileAtomically(fileName, fill, &why, extensionOf(fileName));
}

// Writes all of the blocks, flushes them to the disk and closes the file;
// false on any short write or failed close.
bool writeBlocks(const std::string& fileName, const void* header, std::size_t headerBytes,
                 const void* data, std::size_t dataBytes)
{
    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(header, 1, headerBytes, file) == headerBytes;
    if (ok && dataBytes > 0) ok = std::fwrite(data, 1, dataBytes, file) == dataBytes;
    ok = ok && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

// Reports a map file that is not one and empties the target.
int rejectMap(const std::string& fileName, const char* why, cv::Mat* mat)
{
    say("Error reading file: %s (%s)\n", fileName.c_str(), why);
    *mat = cv::Mat();
    return -1;
}

// True when a matrix node lists as many values as its rows, columns and
// channels promise. The library allocates the matrix from rows and cols
// before it reads the values, so a short file could otherwise claim any size.
bool holdsWholeMatrix(const cv::FileNode& node)
{
    const cv::FileNode rows = node["rows"], cols = node["cols"], dt = node["dt"], data = node["data"];
    if (!rows.isInt() || !cols.isInt() || !dt.isString() || !data.isSeq()) return false;
    const std::string type = dt.string();
    std::size_t digits = 0;
    while (digits < type.size() && std::isdigit(static_cast<unsigned char>(type[digits]))) ++digits;
    if (digits > 3 || type.size() != digits + 1) return false;
    const long long channels = digits == 0 ? 1 : std::stoll(type.substr(0, digits));
    const long long r = static_cast<int>(rows), c = static_cast<int>(cols);
    if (r < 0 || c < 0 || channels < 1 || channels > CV_CN_MAX) return false;
    return r * c * channels == static_cast<long long>(data.size());
}

}  // namespace

int Stereo::saveDemToBinFile(cv::Mat mat, std::string binFile)
{
    if (!mat.empty() && (mat.dims != 2 || mat.elemSize1() != 4)) {
        say("Error writing file: %s (a map holds 32-bit values in rows and columns)\n",
            binFile.c_str());
        return -1;
    }
    // The block is written as it lies in memory: a map that is a view into a
    // larger matrix is made continuous first.
    const cv::Mat data = mat.isContinuous() ? mat : mat.clone();
    const std::int32_t header[2] = {data.rows, data.cols};
    const std::size_t dataBytes = data.total() * data.elemSize();
    const bool written = writeAtomically(binFile, [&](const std::string& tmpName) {
        return writeBlocks(tmpName, header, sizeof header, data.data, dataBytes);
    });
    if (!written) {
        say("Error writing file: %s\n", binFile.c_str());
        return -1;
    }
    return 0;
}

int Stereo::readDemFromBinFile(std::string binFile, cv::Mat* mat, std::string* reason)
{
    // The reason goes to the caller when it asks for it, else into the line.
    const auto reject = [&](const std::string& why) {
        if (reason == nullptr) return rejectMap(binFile, why.c_str(), mat);
        *reason = why;
        *mat = cv::Mat();
        return -1;
    };
    // Non-blocking, so that a pipe given as the map is refused instead of
    // waiting for a writer; the flag changes nothing for a regular file.
    ReadableFile opened(binFile);
    if (opened.problem() == ReadableFile::Problem::CannotOpen) {
        if (reason != nullptr) return reject(opened.why());
        say("Error reading file: %s\n", binFile.c_str());
        *mat = cv::Mat();
        return -1;
    }
    // The header is checked against the length before anything is allocated:
    // the map must fill the file exactly, with no missing and no extra bytes.
    if (!opened.ok()) return reject("not a regular file");
    const long long fileBytes = opened.size();
    FILE* file = opened.releaseToStream("rb");
    if (!file) return reject("cannot be read");
    std::int32_t header[2];
    if (fileBytes < kHeaderBytes || std::fread(header, sizeof header, 1, file) != 1) {
        std::fclose(file);
        return reject("shorter than the 8-byte header");
    }
    const std::int32_t rows = header[0], cols = header[1];
    if (rows < 0 || cols < 0) {
        std::fclose(file);
        return reject("negative row or column count");
    }
    const long long cells = static_cast<long long>(rows) * cols;
    const long long payload = fileBytes - kHeaderBytes;
    if (cells > payload / kElementBytes || cells * kElementBytes != payload) {
        std::fclose(file);
        char why[160];
        if (cells > payload / kElementBytes)
            std::snprintf(why, sizeof why, "a header of %d x %d cells promises more than its %lld bytes",
                          rows, cols, fileBytes);
        else
            std::snprintf(why, sizeof why, "a header of %d x %d cells needs %lld bytes, not %lld",
                          rows, cols, kHeaderBytes + cells * kElementBytes, fileBytes);
        return reject(why);
    }

    cv::Mat loaded = cv::Mat::zeros(rows, cols, CV_32FC(6));
    const std::size_t dataBytes = static_cast<std::size_t>(payload);
    const bool complete = dataBytes == 0 || std::fread(loaded.data, 1, dataBytes, file) == dataBytes;
    std::fclose(file);
    if (!complete) return reject("the data could not be read whole");
    *mat = loaded;
    return 0;
}

int Stereo::saveMatToXmlFile(cv::Mat mat, std::string xmlFile)
{
    const bool written = writeAtomically(xmlFile, [&](const std::string& tmpName) {
        try {
            cv::FileStorage storage(tmpName, cv::FileStorage::WRITE);
            if (!storage.isOpened()) return false;
            storage << "myMat" << mat;
            storage.release();
            return true;
        } catch (const cv::Exception&) {
            return false;
        }
    });
    if (!written) {
        say("Error writing file: %s\n", xmlFile.c_str());
        return -1;
    }
    return 0;
}

int Stereo::readMatFromXmlFile(std::string xmlFile, cv::Mat* mat)
{
    // The library's parser only gets text in the shape it writes: it loops for
    // ever on some malformed files.
    std::string text, why;
    if (!readMatFileText(xmlFile, &text, &why) || !isMatFileText(text, &why))
        return rejectMap(xmlFile, why.c_str(), mat);
    cv::Mat loaded;
    try {
        cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = storage["myMat"];
        if (!storage.isOpened() || !node.isMap() || !holdsWholeMatrix(node))
            return rejectMap(xmlFile, "its rows, cols and dt do not match its data", mat);
        node >> loaded;
    } catch (const std::exception&) {  // the parser also throws the standard library's
        return rejectMap(xmlFile, "the image library cannot read its matrix", mat);
    }
    *mat = loaded;
    return 0;
}

namespace {

// Pixel of a map element: channels 0 and 1 truncated to integers. A position
// that is not a number or lies beyond any sensible image has no pixel.
bool elementPixel(const cv::Mat& dem, int r, int c, cv::Point* pixel)
{
    constexpr float kFar = 1e9f;
    const cv::Vec6f& e = dem.at<cv::Vec6f>(r, c);
    if (!(std::fabs(e[0]) < kFar) || !(std::fabs(e[1]) < kFar)) return false;
    *pixel = cv::Point(static_cast<int>(e[0]), static_cast<int>(e[1]));
    return true;
}

}  // namespace

cv::Mat Stereo::demMeasuredCells(const cv::Mat& demFull)
{
    if (demFull.empty()) return cv::Mat();
    cv::Mat counts;
    cv::extractChannel(demFull, counts, DEM_COUNT_CHANNEL);
    cv::Mat measured = counts > 0;
    if (cv::countNonZero(measured) == 0) measured.setTo(255);
    return measured;
}

cv::Mat Stereo::drawDEM(const cv::Mat& demFull, const cv::Mat& imgIn)
{
    // The left image is grey; a colour one is drawn on as it is.
    cv::Mat colour;
    if (imgIn.type() == CV_8UC3)
        colour = imgIn.clone();
    else
        cv::cvtColor(imgIn, colour, cv::COLOR_GRAY2BGR);
    if (!demFull.empty() && demFull.type() != CV_32FC(6))
        CV_Error(cv::Error::StsUnsupportedFormat, "a map has six 32-bit float channels");
    const cv::Mat measured = demMeasuredCells(demFull);
    auto vertex = [&](int r, int c, cv::Point* pixel) {
        return measured.at<uchar>(r, c) != 0 && elementPixel(demFull, r, c, pixel);
    };
    const cv::Scalar blue(255, 0, 0);
    const int dr[5] = {0, 0, 1, 1, 0};
    const int dc[5] = {0, 1, 1, 0, 0};
    for (int r = 0; r + 1 < demFull.rows; ++r) {
        for (int c = 0; c + 1 < demFull.cols; ++c) {
            for (int k = 0; k < 4; ++k) {
                cv::Point from, to;
                if (vertex(r + dr[k], c + dc[k], &from) && vertex(r + dr[k + 1], c + dc[k + 1], &to))
                    cv::line(colour, from, to, blue, 1, cv::LINE_8, 0);
            }
        }
    }
    return colour;
}

bool Stereo::demHeightRange(const cv::Mat& demFull, double* low, double* high)
{
    if (demFull.empty() || demFull.type() != CV_32FC(6)) return false;
    const cv::Mat measured = demMeasuredCells(demFull);
    bool any = false;
    for (int r = 0; r < demFull.rows; ++r)
        for (int c = 0; c < demFull.cols; ++c) {
            const float height = demFull.at<cv::Vec6f>(r, c)[4];
            if (!measured.at<uchar>(r, c) || !std::isfinite(height)) continue;
            if (!any || height < *low) *low = height;
            if (!any || height > *high) *high = height;
            any = true;
        }
    return any;
}

cv::Mat Stereo::demView(const cv::Mat& demFull, const cv::Mat& imgIn, double scaleLow, double scaleHigh)
{
    cv::Mat picture = drawDEM(demFull, imgIn);
    double low = 0.0, high = 0.0;
    if (!demHeightRange(demFull, &low, &high)) return picture;
    if (std::isfinite(scaleLow) && std::isfinite(scaleHigh) && scaleLow < scaleHigh) {
        low = scaleLow;
        high = scaleHigh;
    }

    const int dotRadius = 2;
    const ColourScale jet = jetScale();
    const cv::Mat measured = demMeasuredCells(demFull);
    for (int r = 0; r < demFull.rows; ++r)
        for (int c = 0; c < demFull.cols; ++c) {
            cv::Point pixel;
            if (!measured.at<uchar>(r, c) || !elementPixel(demFull, r, c, &pixel)) continue;
            const cv::Vec3b colour = colourOf(jet, demFull.at<cv::Vec6f>(r, c)[4], low, high);
            cv::circle(picture, pixel, dotRadius, cv::Scalar(colour[0], colour[1], colour[2]), cv::FILLED,
                       cv::LINE_8);
        }
    return withColourBar(picture, jet, low, high, "m");
}

int Stereo::showDEM(cv::Mat demFull, cv::Mat imgIn, std::string windName, double low, double high)
{
    try {
        showImageWindow(windName, demView(demFull, imgIn, low, high));
    } catch (const cv::Exception& e) {
        say("Exception in %s at line %d\n", e.func.c_str(), e.line);
        return -1;
    }
    return 0;
}

int Stereo::updateDEM(cv::Mat demZ, cv::Mat* demFull)
{
    if (demZ.type() != CV_32FC1 || demFull->type() != CV_32FC(6) || demZ.size() != demFull->size()) {
        say("updateDEM: the heights (%d x %d) do not fit the map (%d x %d)\n", demZ.rows, demZ.cols,
            demFull->rows, demFull->cols);
        return -1;
    }
    for (int r = 0; r < demZ.rows; ++r) {
        for (int c = 0; c < demZ.cols; ++c) {
            cv::Vec6f& e = demFull->at<cv::Vec6f>(r, c);
            const float z = demZ.at<float>(r, c);
            int u = 0, v = 0;
            demPixel(e[2], e[3], z, &u, &v);
            e[0] = static_cast<float>(u);
            e[1] = static_cast<float>(v);
            e[4] = z;
        }
    }
    return 0;
}
