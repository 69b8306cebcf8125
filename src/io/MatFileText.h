// The text of a "myMat" persistence file, checked before the image library's
// parser sees it: that parser loops for ever on some malformed files, so it
// only ever gets text in the exact shape it writes a single matrix in.
#ifndef SORVEL_MATFILETEXT_H
#define SORVEL_MATFILETEXT_H

#include <string>

// The largest persistence text read (after unpacking a compressed file).
constexpr long long kMatFileMaxText = 256LL << 20;

// Reads a regular file whole, unpacking it when it is gzip-compressed, into
// *text; false (and *why) when it cannot be read or is larger than
// kMatFileMaxText.
bool readMatFileText(const std::string& path, std::string* text, std::string* why);

// Whether `text` is one matrix under the node "myMat", as the image library
// writes it in XML, YAML or JSON: the header, the node, "rows", "cols", "dt"
// and "data" once each, numbers in the data, and nothing else. *why says what
// is wrong otherwise.
bool isMatFileText(const std::string& text, std::string* why);

#endif  // SORVEL_MATFILETEXT_H
