#include "io/Lzf.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lzf {

namespace {

// Bits of the table of last positions, indexed by a hash of the three bytes
// found there.  Chosen by measurement (bench_pcdwriter): against 2^14 and
// 2^15 entries, 2^16 finds a few more matches, and every byte a match covers
// is not searched, so it is also the fastest on a frame's clouds.
constexpr int kHashBits = 16;
// After 2^kSkipShift positions without a match the search steps over two
// bytes at a time, then three, ...; a match found resets the step.  Fields
// that do not compress (the float mantissas of normals and curvatures) then
// pass at a fraction of the cost.  Measured on the four files of six real
// frames (processor time of compress alone): a step after 4 misses takes
// 25 % less time than after 16 (35 against 47 ms a frame) for 3.4 % more
// bytes, which keeps --compact's processor time within that of plain files;
// after 2 misses 36 % less for 7 % more, after 8 12 % less for 1.4 % more.
constexpr int kSkipShift = 2;

constexpr std::size_t kMaxDistance = 8192;  // 13 bits of distance - 1
constexpr std::size_t kMinLength = 3;
constexpr std::size_t kMaxLength = 264;     // 2 + 7 + 255
constexpr std::size_t kMaxLiterals = 32;

std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The first three bytes at p, of four readable there, in one load.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr std::uint32_t kFirstThree = 0xffffff00u;
#else
constexpr std::uint32_t kFirstThree = 0x00ffffffu;
#endif
std::uint32_t triple(const std::uint8_t* p) { return load32(p) & kFirstThree; }

std::uint32_t hashOf(std::uint32_t bytes) { return (bytes * 2654435761u) >> (32 - kHashBits); }

// Bytes that p and q have in common from their start, at most `limit`.
std::size_t commonLength(const std::uint8_t* p, const std::uint8_t* q, std::size_t limit)
{
    std::size_t length = 0;
    while (length + 8 <= limit) {
        const std::uint64_t differ = load64(p + length) ^ load64(q + length);
        if (differ != 0) {
            // The first differing byte: the lowest one in memory order.
            const std::uint8_t* a = p + length;
            const std::uint8_t* b = q + length;
            while (*a == *b) ++a, ++b;
            return length + static_cast<std::size_t>(a - (p + length));
        }
        length += 8;
    }
    while (length < limit && p[length] == q[length])
        ++length;
    return length;
}

// Writes in[0, count) as literal runs of at most 32 bytes.
std::uint8_t* putLiterals(const std::uint8_t* in, std::size_t count, std::uint8_t* out)
{
    while (count > 0) {
        const std::size_t run = std::min(count, kMaxLiterals);
        *out++ = static_cast<std::uint8_t>(run - 1);
        std::memcpy(out, in, run);
        out += run;
        in += run;
        count -= run;
    }
    return out;
}

// Writes a back reference of `length` (3..264) bytes from `distance`
// (1..8192) back.
std::uint8_t* putReference(std::size_t length, std::size_t distance, std::uint8_t* out)
{
    const std::size_t len = length - 2, off = distance - 1;
    if (len < 7) {
        *out++ = static_cast<std::uint8_t>((len << 5) | (off >> 8));
    } else {
        *out++ = static_cast<std::uint8_t>((7 << 5) | (off >> 8));
        *out++ = static_cast<std::uint8_t>(len - 7);
    }
    *out++ = static_cast<std::uint8_t>(off);
    return out;
}

}  // namespace

std::size_t compress(const std::uint8_t* in, std::size_t size, std::uint8_t* out)
{
    std::uint8_t* const start = out;
    std::size_t anchor = 0;  // the first byte not yet written
    if (size >= 4) {
        // Positions in the input; 0, the table's start, is a position like
        // any other and is checked like any other.  The last three bytes are
        // never searched from: they go out as literals.
        std::vector<std::uint32_t> last(std::size_t(1) << kHashBits, 0);
        const std::size_t lastHashed = size - 4;
        std::size_t ip = 0, misses = 0;
        while (ip <= lastHashed) {
            const std::uint32_t bytes = triple(in + ip);
            std::uint32_t& slot = last[hashOf(bytes)];
            const std::size_t ref = slot;
            slot = static_cast<std::uint32_t>(ip);
            const std::size_t distance = ip - ref;
            if (distance - 1 < kMaxDistance && triple(in + ref) == bytes) {
                const std::size_t limit = std::min(kMaxLength, size - ip);
                const std::size_t length =
                    kMinLength + commonLength(in + ip + kMinLength, in + ref + kMinLength, limit - kMinLength);
                out = putLiterals(in + anchor, ip - anchor, out);
                out = putReference(length, distance, out);
                ip += length;
                anchor = ip;
                misses = 0;
                // The match's last position is worth remembering: repeated
                // content goes on from there.
                if (ip - 1 <= lastHashed)
                    last[hashOf(triple(in + ip - 1))] = static_cast<std::uint32_t>(ip - 1);
            } else {
                ip += 1 + (misses++ >> kSkipShift);
            }
        }
    }
    out = putLiterals(in + anchor, size - anchor, out);
    return static_cast<std::size_t>(out - start);
}

bool decompress(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize)
{
    std::size_t ip = 0, op = 0;
    while (ip < inSize) {
        std::size_t ctrl = in[ip++];
        if (ctrl < 32) {  // a run of ctrl + 1 literal bytes
            const std::size_t length = ctrl + 1;
            if (length > inSize - ip || length > outSize - op) return false;
            std::memcpy(out + op, in + ip, length);
            ip += length;
            op += length;
        } else {  // a back reference
            std::size_t length = ctrl >> 5;
            if (length == 7) {
                if (ip >= inSize) return false;
                length += in[ip++];
            }
            length += 2;
            if (ip >= inSize) return false;
            const std::size_t distance = ((ctrl & 0x1f) << 8) + in[ip++] + 1;
            if (distance > op || length > outSize - op) return false;
            if (distance >= length) {
                std::memcpy(out + op, out + op - distance, length);
            } else {  // overlaps its own output: repeats the last `distance` bytes
                for (std::size_t i = 0; i < length; ++i)
                    out[op + i] = out[op + i - distance];
            }
            op += length;
        }
    }
    return op == outSize;
}

}  // namespace lzf
