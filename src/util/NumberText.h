// Numbers given as text on a command line. Each parser takes the whole text
// or nothing (leading white space aside, as strtol and strtod allow it): a
// number with anything after it, an empty text, or a number beyond what the
// type holds is refused and leaves *value as it was.
#ifndef SORVEL_NUMBERTEXT_H
#define SORVEL_NUMBERTEXT_H

#include <string>
#include <vector>

// A decimal integer within [lo, hi].
bool parseInteger(const std::string& text, long lo, long hi, long* value);
bool parseInteger(const std::string& text, int lo, int hi, int* value);

// A number within [lo, hi]; not a number (NaN) never is.
bool parseReal(const std::string& text, double lo, double hi, double* value);

// Any number strtod reads, infinities and NaN included.
bool parseAnyReal(const std::string& text, double* value);

// A CSV field, quoted when it holds a separator or a quote.
std::string csvField(const std::string& text);

// The fields of one CSV line, unquoted.
std::vector<std::string> csvFields(const std::string& line);

#endif  // SORVEL_NUMBERTEXT_H
