#ifndef SORVEL_LZF_H
#define SORVEL_LZF_H

#include <cstddef>
#include <cstdint>

// LZF, the byte-oriented LZ77 format of the cloud library's compressed PCD
// files.  A stream is a sequence of
//   literal runs:    a control byte 0..31, then control + 1 bytes as they are;
//   back references: a control byte whose top 3 bits hold length - 2 (7: one
//                    more byte follows and adds to it) and whose low 5 bits
//                    the high bits of the 13-bit distance - 1, then its low
//                    byte.
// A reference copies 3 to 264 bytes from 1 to 8192 bytes back, and may
// overlap the bytes it writes.
namespace lzf {

// The most bytes compress() can write for `size` input bytes: data that does
// not compress at all costs one control byte per 32 literals.
inline std::size_t compressBound(std::size_t size) { return size + size / 32 + 2; }

// Compresses `size` bytes at `in` into `out`, which must hold
// compressBound(size) bytes, in one pass.  Returns the bytes written (0 for
// no input).
std::size_t compress(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

// Decompresses a whole stream, never reading or writing outside either
// buffer.  True when it decompresses to exactly outSize bytes.
bool decompress(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize);

}  // namespace lzf

#endif  // SORVEL_LZF_H
