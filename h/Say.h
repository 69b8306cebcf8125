// The one way the library and the dialog speak to the user: a printf-style
// line on standard output (or, for the reason of a failure, on standard
// error), flushed at once so that it keeps its place among the libraries' own
// diagnostics; and the same formatting into a string.
#ifndef SORVEL_SAY_H
#define SORVEL_SAY_H

#include <cstdarg>
#include <cstdio>
#include <string>

// A printf-style text as a string, whatever its length.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace {

inline void sayOn(FILE* stream, const char* format, va_list args)
{
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    sayOn(stdout, format, args);
    va_end(args);
}

// What the user needs to know to act on a failure (which file, and why), on
// standard error.
void explain(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void explain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    sayOn(stderr, format, args);
    va_end(args);
}

}  // namespace

#endif  // SORVEL_SAY_H
