/*
 * Turns the bytes of a PCD file into a pcl::PCLPointCloud2 with a sensor origin and orientation,
 * refusing input whose parts do not agree. parse runs parseHeader first; the resulting Header
 * holds the field offsets, point step, point count and start of the body, and steers the reading
 * of the ascii, binary or compressed body. The three encodings end in the same layout, point after
 * point. The declared size is checked against the body's length before the point buffer is
 * allocated. Padding fields named "_" shape that layout but are not listed in the cloud.
 * readRegularFile is a separate step that fetches a file's bytes.
 */
#include "io/PcdFile.h"
#include "io/Lzf.h"
#include "util/ReadableFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <vector>


namespace pcdfile {

namespace {

// Limits that no cloud of ours comes near and that keep every product below
// 2^63: fields per point, values per field, bytes per point.
constexpr std::size_t kMaxFields = 4096;
constexpr std::uint64_t kMaxCount = 1u << 20;
// Under 2^31 points of at most 2^20 bytes keep a body's size below 2^51, and one field adds at
// most 8 x 2^20 = 2^23 bytes to an offset before the sum is checked.
constexpr std::uint64_t kMaxPointStep = 1u << 20;
// Point indices are signed 32-bit in the cloud library.
constexpr std::uint64_t kMaxPoints = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// LZF turns at most 3 input bytes into 264 output bytes.
constexpr std::uint64_t kMaxLzfExpansion = 88;

using Tokens = std::vector<std::string_view>;

// `why` may be null. The false result lets callers refuse and return in one statement.
bool fail(std::string* why, const std::string& reason)
{
    if (why) *why = reason;
    return false;
}

// The words are views into `line`, valid as long as the text behind it. Counting '\r' as a
// separator makes lines ending in CR LF read like the others. No word is empty, so parseHeader can
// look at words[0][0].
Tokens splitWords(std::string_view line)
{
    Tokens words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The cloud library reads every number of a file with an optional plus sign
// ("+1.5", "+7"); from_chars takes only a minus.  One plus before anything
// but another sign is dropped.
std::string_view withoutPlus(std::string_view token)
{
    // "+7" becomes "7", while "+-7" and a lone "+" keep their plus and fail in the conversion.
    if (token.size() > 1 && token[0] == '+' && token[1] != '+' && token[1] != '-')
        return token.substr(1);
    return token;
}

// A whole token as a decimal integer: digits, with a minus sign only when
// `T` is signed.
template <typename T>
bool toInteger(std::string_view token, T* value)
{
    token = withoutPlus(token);
    // For an unsigned `T` a minus stays among the digits and fails the test below; a lone "-"
    // leaves no digits and fails too.
    const std::string_view digits =
        std::is_signed_v<T> && !token.empty() && token[0] == '-' ? token.substr(1) : token;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
        return false;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), *value);
    // With the characters already checked, what can still fail here is a value out of range for
    // `T`.
    return result.ec == std::errc() && result.ptr == token.data() + token.size();
}

bool toUnsigned(std::string_view token, std::uint64_t* value) { return toInteger(token, value); }

// Takes a token only when it is used up to its last character: "3x" fails, as does "1.5" for an
// integer type or "300" for an 8-bit one. For floating types from_chars also accepts "nan" and
// "inf", so callers that need finite values must test for them.
template <typename T>
bool toNumber(std::string_view token, T* value)
{
    token = withoutPlus(token);
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    std::from_chars_result result;
    if constexpr (std::is_floating_point_v<T>)
        result = std::from_chars(token.data(), end, *value, std::chars_format::general);
    else
        result = std::from_chars(token.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end;
}

// One entry of the FIELDS line and its place in the point: `count` values of `size` bytes each,
// starting `offset` bytes into the point.
struct FieldSpec {
    std::string name;
    unsigned size = 0;
    char type = 0;
    std::uint64_t count = 1;
    std::uint64_t offset = 0;
    std::uint8_t datatype = 0;
};

// Returns 0 for a letter and size that do not go together; parseHeader refuses such a field.
std::uint8_t datatypeOf(char type, unsigned size)
{
    using F = pcl::PCLPointField;
    switch (type) {
    case 'F': return size == 4 ? F::FLOAT32 : size == 8 ? F::FLOAT64 : 0;
    case 'I': return size == 1 ? F::INT8 : size == 2 ? F::INT16 : size == 4 ? F::INT32 : size == 8 ? F::INT64 : 0;
    case 'U': return size == 1 ? F::UINT8 : size == 2 ? F::UINT16 : size == 4 ? F::UINT32 : size == 8 ? F::UINT64 : 0;
    default: return 0;
    }
}

enum class Encoding { ascii, binary, compressed };

// True when the point has bytes, every field lies within it and no two named
// fields share a byte.  Only padding that steps back can break this.
bool fieldsFitTheirPoint(const std::vector<FieldSpec>& fields, std::uint64_t pointStep)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> named;
    for (const FieldSpec& field : fields) {
        const std::uint64_t end = field.offset + field.size * field.count;
        // Padding may overlap other fields, but it too must end within the point.
        if (end > pointStep) return false;
        if (field.name != "_") named.emplace_back(field.offset, end);
    }
    // Sorted by start, comparing neighbours is enough: if none of them overlap, the ends rise
    // along with the starts. [0, 4) and [4, 8) pass; [0, 8) and [4, 8) do not.
    std::sort(named.begin(), named.end());
    for (std::size_t i = 1; i < named.size(); ++i) {
        if (named[i].first < named[i - 1].second) return false;
    }
    return pointStep > 0;
}

// What the body readers need to know. parseHeader fills it as it goes, so after a failure it may
// be half filled.
struct Header {
    std::vector<FieldSpec> fields;
    std::uint64_t pointStep = 0;
    std::uint64_t width = 0;
    // Stays 1 when the header has no HEIGHT line.
    std::uint64_t height = 1;
    std::uint64_t points = 0;
    Encoding encoding = Encoding::ascii;
    std::size_t bodyStart = 0;
    // Three numbers of position, then a quaternion with w first, the order in which parse hands
    // them to Eigen. The default is no shift and no rotation.
    float viewpoint[7] = {0, 0, 0, 1, 0, 0, 0};
};

// Works in two stages. The loop collects lines in whatever order they come until DATA, which ends
// the header; after it the lists are checked against each other and the fields laid out. The
// second stage has to wait for DATA, because the encoding decides whether a negative COUNT is
// allowed.
bool parseHeader(const char* data, std::size_t size, Header* header, std::string* why)
{
    const std::string_view text(data, size);
    Tokens fieldNames, columnNames, sizes, types, counts;
    std::set<std::string> seen;
    bool hasFields = false, hasColumns = false, hasWidth = false, hasPoints = false, hasData = false;
    std::uint64_t declaredPoints = 0;

    std::size_t pos = 0;
    while (!hasData) {
        if (pos >= size) return fail(why, "the header ends before its DATA line");
        const std::size_t eol = text.find('\n', pos);
        // A line needs its newline, even a DATA line at the very end of the file.
        if (eol == std::string_view::npos)
            return fail(why, "the header ends before its DATA line");
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        const Tokens words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;

        const std::string key(words[0]);
        const Tokens values(words.begin() + 1, words.end());
        // With repeated keys refused, no later line can override a value already taken.
        if (!seen.insert(key).second) return fail(why, "more than one " + key + " line");

        if (key == "VERSION") {
            static const std::set<std::string_view> known = {"0.5", ".5", "0.6", ".6", "0.7", ".7"};
            if (values.size() != 1 || !known.count(values[0])) return fail(why, "unknown VERSION");
        } else if (key == "FIELDS") {
            fieldNames = values;
            hasFields = true;
        } else if (key == "COLUMNS") {  // the older name of FIELDS
            columnNames = values;
            hasColumns = true;
        } else if (key == "SIZE") {
            sizes = values;
        } else if (key == "TYPE") {
            types = values;
        } else if (key == "COUNT") {
            counts = values;
        } else if (key == "WIDTH" || key == "HEIGHT" || key == "POINTS") {
            std::uint64_t value = 0;
            if (values.size() != 1 || !toUnsigned(values[0], &value) || value > UINT32_MAX)
                return fail(why, key + " is not a number of points");
            if (key == "WIDTH") { header->width = value; hasWidth = true; }
            if (key == "HEIGHT") header->height = value;
            if (key == "POINTS") { declaredPoints = value; hasPoints = true; }
        } else if (key == "VIEWPOINT") {
            if (values.size() != 7) return fail(why, "VIEWPOINT needs 7 numbers");
            for (int i = 0; i < 7; ++i) {
                // The conversion accepts "nan" and "inf", hence the extra test.
                if (!toNumber(values[i], &header->viewpoint[i]) || !std::isfinite(header->viewpoint[i]))
                    return fail(why, "VIEWPOINT holds something other than finite numbers");
            }
        } else if (key == "DATA") {
            if (values.size() != 1) return fail(why, "DATA names no encoding");
            if (values[0] == "ascii") header->encoding = Encoding::ascii;
            else if (values[0] == "binary") header->encoding = Encoding::binary;
            else if (values[0] == "binary_compressed") header->encoding = Encoding::compressed;
            else return fail(why, "unknown DATA encoding");
            hasData = true;
        } else {
            return fail(why, "unknown header line " + key);
        }
    }
    // Just past the newline of the DATA line, where the body's first byte lies.
    header->bodyStart = pos;

    // COLUMNS stands in for a missing FIELDS; when both are there they must agree. With neither,
    // the list stays empty and is refused next.
    if (!hasFields) fieldNames = columnNames;
    else if (hasColumns && columnNames != fieldNames) return fail(why, "FIELDS and COLUMNS differ");
    if (fieldNames.empty()) return fail(why, "no FIELDS");
    if (fieldNames.size() > kMaxFields) return fail(why, "too many FIELDS");
    if (sizes.size() != fieldNames.size() || types.size() != fieldNames.size())
        return fail(why, "SIZE and TYPE do not list one entry per field");
    // Without a COUNT line a field has one value.
    if (!counts.empty() && counts.size() != fieldNames.size())
        return fail(why, "COUNT does not list one entry per field");
    if (!hasWidth) return fail(why, "no WIDTH");

    std::set<std::string_view> names;
    std::uint64_t offset = 0;
    // Lays the fields out one behind the other: four fields of SIZE 4 and COUNT 1 get offsets 0,
    // 4, 8 and 12, and the point step becomes 16.
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        FieldSpec field;
        field.name = std::string(fieldNames[i]);
        const bool padding = field.name == "_";
        // Padding may be listed many times; other names must be unique.
        if (!padding && !names.insert(fieldNames[i]).second)
            return fail(why, "field " + field.name + " listed twice");
        std::uint64_t fieldSize = 0;
        // The limit is tested before the value is narrowed to unsigned, where 4294967300 would
        // turn into 4.
        if (!toUnsigned(sizes[i], &fieldSize) || fieldSize > 8 || types[i].size() != 1)
            return fail(why, "bad SIZE or TYPE of field " + field.name);
        field.size = static_cast<unsigned>(fieldSize);
        field.type = types[i][0];
        field.datatype = datatypeOf(field.type, field.size);
        if (field.datatype == 0) return fail(why, "bad SIZE or TYPE of field " + field.name);
        // A signed copy of the limit: compared with the unsigned constant, a negative count would
        // be converted to a huge number.
        const std::int64_t maxCount = kMaxCount;
        std::int64_t count = 1;
        if (!counts.empty() &&
            (!toInteger(counts[i], &count) || count == 0 || count > maxCount || count < -maxCount))
            return fail(why, "bad COUNT of field " + field.name);
        if (count < 0) {
            // The library's binary writer pads the points of a cloud whose
            // fields are not in memory order with a negative COUNT that steps
            // back to the next field's offset.
            if (!padding || header->encoding != Encoding::binary)
                return fail(why, "bad COUNT of field " + field.name);
            // Example with fields of SIZE 1 for padding and 4 for x and y: padding 8 puts x at 8
            // to 12, padding -12 returns to 0, y takes 0 to 4, and padding 8 brings the offset
            // back to 12, the point step.
            const std::uint64_t back = field.size * static_cast<std::uint64_t>(-count);
            if (back > offset) return fail(why, "padding steps back before the start of the point");
            offset -= back;
            // A step back leaves no FieldSpec; it just moves the next field's offset.
            continue;
        }
        field.count = static_cast<std::uint64_t>(count);
        field.offset = offset;
        offset += field.size * field.count;
        // Checked after every addition, so the offset cannot creep towards an overflow over
        // thousands of fields.
        if (offset > kMaxPointStep) return fail(why, "points too large");
        header->fields.push_back(field);
    }
    // The offset after the last field, not the furthest one reached: if padding steps back and
    // nothing fills up the point again, fields reach beyond it and the check below refuses them.
    header->pointStep = offset;
    if (!fieldsFitTheirPoint(header->fields, header->pointStep))
        return fail(why, "fields overlap or reach beyond the point");

    // Both factors are bounded before they are multiplied, so the product stays below 2^62; the
    // product then has to meet the same limit. A WIDTH of 0 passes and gives a cloud without
    // points.
    if (header->width > kMaxPoints || header->height > kMaxPoints)
        return fail(why, "WIDTH or HEIGHT beyond a point index");
    header->points = header->width * header->height;
    if (hasPoints && declaredPoints != header->points)
        return fail(why, "WIDTH x HEIGHT differs from POINTS");
    if (header->points > kMaxPoints) return fail(why, "too many points");
    return true;
}

// A value of one field from an ascii token, stored at `out` in the host's
// byte order.  Colours packed into a float field may be written as the
// integer of their bits.
bool parseValue(std::string_view token, const FieldSpec& field, char* out)
{
    using F = pcl::PCLPointField;
    // Copies bytes because `out` need not be aligned for the value's type. Returning true lets it
    // end a chain of conditions.
    auto store = [out](auto value) {
        std::memcpy(out, &value, sizeof value);
        return true;
    };
    switch (field.datatype) {
    case F::FLOAT32: {
        std::uint64_t packed = 0;
        // "16711680" in a float field named rgb is stored as the bits 0xFF0000, not as the float
        // 16711680.0. A token with a point or an exponent is no integer and is read as a float
        // below.
        if ((field.name == "rgb" || field.name == "rgba") && toUnsigned(token, &packed))
            return packed <= UINT32_MAX && store(static_cast<std::uint32_t>(packed));
        float value = 0;
        return toNumber(token, &value) && store(value);
    }
    case F::FLOAT64: { double v = 0; return toNumber(token, &v) && store(v); }
    case F::INT8: { std::int8_t v = 0; return toNumber(token, &v) && store(v); }
    case F::UINT8: { std::uint8_t v = 0; return toNumber(token, &v) && store(v); }
    case F::INT16: { std::int16_t v = 0; return toNumber(token, &v) && store(v); }
    case F::UINT16: { std::uint16_t v = 0; return toNumber(token, &v) && store(v); }
    case F::INT32: { std::int32_t v = 0; return toNumber(token, &v) && store(v); }
    case F::UINT32: { std::uint32_t v = 0; return toNumber(token, &v) && store(v); }
    case F::INT64: { std::int64_t v = 0; return toNumber(token, &v) && store(v); }
    case F::UINT64: { std::uint64_t v = 0; return toNumber(token, &v) && store(v); }
    default: return false;
    }
}

bool readAscii(std::string_view body, const Header& header, std::vector<std::uint8_t>* data,
               std::string* why)
{
    // Values per point, padding included, so ascii lines must supply values for padding too. At
    // least 1, as parseHeader refuses a point without bytes, so the division below is defined.
    // With 3 values, the 11 characters of "1 2 3", a newline and "4 5 6" allow (11 + 1) / 2 / 3 =
    // 2 points; the added 1 stands for the last line's missing newline.
    std::uint64_t values = 0;
    for (const FieldSpec& field : header.fields)
        values += field.count;
    // Every value takes at least one character and one separator: a body too
    // short for the declared points is refused before anything is allocated.
    if (header.points > (body.size() + 1) / 2 / values)
        return fail(why, "the ascii body is too short for POINTS");
    data->assign(header.points * header.pointStep, 0);

    std::uint64_t point = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t eol = body.find('\n', pos);
        // The last line may lack its newline.
        if (eol == std::string_view::npos) eol = body.size();
        const Tokens words = splitWords(body.substr(pos, eol - pos));
        pos = eol + 1;
        if (words.empty()) continue;
        // Has to come before `out` is computed, which would otherwise point past the buffer.
        if (point == header.points) return fail(why, "the ascii body holds more points than POINTS");
        if (words.size() != values)
            return fail(why, "ascii point " + std::to_string(point) + " has the wrong number of values");
        char* out = reinterpret_cast<char*>(data->data() + point * header.pointStep);
        // Runs on across the fields of a point; the word count checked above keeps it within
        // `words`.
        std::size_t word = 0;
        for (const FieldSpec& field : header.fields) {
            for (std::uint64_t c = 0; c < field.count; ++c, ++word) {
                if (!parseValue(words[word], field, out + field.offset + c * field.size))
                    return fail(why, "ascii point " + std::to_string(point) + " holds a value that is not a number of its field");
            }
        }
        ++point;
    }
    // More points were refused in the loop, so this catches a body that ends early.
    if (point != header.points) return fail(why, "the ascii body holds fewer points than POINTS");
    return true;
}

// The body starts with two 32-bit sizes, compressed then uncompressed, and the LZF stream follows
// at byte 8.
bool readCompressed(std::string_view body, const Header& header, std::vector<std::uint8_t>* data,
                    std::string* why)
{
    std::uint32_t compressedSize = 0, uncompressedSize = 0;
    if (body.size() < 8) return fail(why, "the compressed body has no sizes");
    std::memcpy(&compressedSize, body.data(), 4);
    std::memcpy(&uncompressedSize, body.data() + 4, 4);
    // Computed in 64 bits and compared with the 32-bit size from the file, so a cloud of 4 GiB or
    // more cannot match.
    const std::uint64_t expected = header.points * header.pointStep;
    // The library pads its compressed files to a whole number of pages; the
    // padding is not read.
    if (compressedSize > body.size() - 8)
        return fail(why, "the compressed size exceeds the file's length");
    if (uncompressedSize != expected)
        return fail(why, "the uncompressed size differs from POINTS x point size");
    // 1000 compressed bytes can yield at most 88000. Testing this first keeps a tiny file from
    // causing a large allocation. The product is taken in 64 bits and cannot overflow.
    if (expected > kMaxLzfExpansion * compressedSize)
        return fail(why, "the compressed body is too short for its uncompressed size");

    // The body holds each field of all points in turn; points hold theirs in turn.
    std::vector<std::uint8_t> columns(expected);
    if (!lzf::decompress(reinterpret_cast<const std::uint8_t*>(body.data()) + 8, compressedSize,
                       columns.data(), columns.size()))
        return fail(why, "the compressed body does not decompress to its declared size");
    data->assign(expected, 0);
    // Not reset between fields: it walks through the whole buffer once. For two points with fields
    // x and y, x0 x1 y0 y1 becomes x0 y0 x1 y1. Negative COUNT is refused for this encoding, so
    // the field sizes add up to the point step and the walk ends exactly at the buffer's end.
    const std::uint8_t* column = columns.data();
    for (const FieldSpec& field : header.fields) {
        const std::size_t fieldBytes = field.size * field.count;
        for (std::uint64_t i = 0; i < header.points; ++i, column += fieldBytes)
            std::memcpy(data->data() + i * header.pointStep + field.offset, column, fieldBytes);
    }
    return true;
}

// Integer fields are passed over, and a cloud without points counts as finite.
bool allFloatsFinite(const pcl::PCLPointCloud2& cloud)
{
    for (const auto& field : cloud.fields) {
        if (field.name == "rgb" || field.name == "rgba") continue;  // packed colour bits
        // point_step is above 0 here because parseHeader refuses empty points.
        const std::size_t points = cloud.data.size() / cloud.point_step;
        for (std::size_t i = 0; i < points; ++i) {
            const std::uint8_t* at = cloud.data.data() + i * cloud.point_step + field.offset;
            for (std::uint32_t c = 0; c < field.count; ++c) {
                if (field.datatype == pcl::PCLPointField::FLOAT32) {
                    float v;
                    // Field offsets need not be multiples of the value's size, so the bytes are
                    // copied out instead of read through a cast pointer.
                    std::memcpy(&v, at + 4 * c, 4);
                    if (!std::isfinite(v)) return false;
                } else if (field.datatype == pcl::PCLPointField::FLOAT64) {
                    double v;
                    std::memcpy(&v, at + 8 * c, 8);
                    if (!std::isfinite(v)) return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// A bad header leaves *out as it was, but a bad body leaves its cloud reset or partly filled, so
// use *out after a true result only.
bool parse(const char* data, std::size_t size, Parsed* out, std::string* why)
{
    Header header;
    if (!parseHeader(data, size, &header, why)) return false;
    // A view into the caller's bytes; the cloud gets its own copy.
    const std::string_view body(data + header.bodyStart, size - header.bodyStart);

    pcl::PCLPointCloud2& cloud = out->cloud;
    // Clears what an earlier parse left in *out, since the fields below are appended.
    cloud = pcl::PCLPointCloud2();
    switch (header.encoding) {
    case Encoding::ascii:
        if (!readAscii(body, header, &cloud.data, why)) return false;
        break;
    case Encoding::binary: {
        // The library's writer leaves zeros after the points; they are not read.
        const std::uint64_t bytes = header.points * header.pointStep;
        if (body.size() < bytes) return fail(why, "the binary body is shorter than POINTS x point size");
        cloud.data.assign(body.begin(), body.begin() + bytes);
        break;
    }
    case Encoding::compressed:
        if (!readCompressed(body, header, &cloud.data, why)) return false;
        break;
    }

    // Fields keep the header's order, which need not be that of their offsets. Skipped padding
    // leaves gaps between offsets, while its bytes stay in the data.
    for (const FieldSpec& spec : header.fields) {
        if (spec.name == "_") continue;  // padding
        pcl::PCLPointField field;
        field.name = spec.name;
        // Offsets and counts are at most 2^20 after parseHeader, so narrowing them loses nothing.
        field.offset = static_cast<std::uint32_t>(spec.offset);
        field.datatype = spec.datatype;
        field.count = static_cast<std::uint32_t>(spec.count);
        cloud.fields.push_back(field);
    }
    cloud.width = static_cast<std::uint32_t>(header.width);
    cloud.height = static_cast<std::uint32_t>(header.height);
    cloud.point_step = static_cast<std::uint32_t>(header.pointStep);
    cloud.row_step = static_cast<std::uint32_t>(header.pointStep * header.width);
    cloud.is_bigendian = false;
    // Reads the data, fields and point_step, so it has to follow their assignment.
    cloud.is_dense = allFloatsFinite(cloud);

    const float* v = header.viewpoint;
    out->origin = Eigen::Vector4f(v[0], v[1], v[2], 0.0f);
    out->orientation = Eigen::Quaternionf(v[3], v[4], v[5], v[6]);
    return true;
}

bool readRegularFile(const std::string& fileName, std::size_t maxBytes, std::string* content,
                     std::string* why)
{
    const ReadableFile file(fileName);
    switch (file.problem()) {
    case ReadableFile::Problem::CannotOpen: return fail(why, "cannot open: " + file.why());
    // Empties *content; the other refusals leave it as the caller passed it.
    case ReadableFile::Problem::CannotStat: content->clear(); return fail(why, "cannot read the file");
    case ReadableFile::Problem::Directory:
    case ReadableFile::Problem::NotRegular: return fail(why, "not a regular file");
    case ReadableFile::Problem::None: break;
    }
    // Tested before the string is allocated at the file's size.
    if (static_cast<std::uint64_t>(file.size()) > maxBytes) return fail(why, "file too large");
    // The read is bounded by the length allocated here, so bytes appended to the file meanwhile
    // are left out.
    content->assign(static_cast<std::size_t>(file.size()), '\0');
    // A file that shrank meanwhile keeps what is there.
    content->resize(file.readAt(0, content->size(), &(*content)[0]));
    return true;
}

}  // namespace pcdfile
