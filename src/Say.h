// The one way the library speaks to the user: a printf-style line on standard
// output, flushed at once so that it keeps its place among the libraries' own
// diagnostics.
#ifndef SORVEL_SAY_H
#define SORVEL_SAY_H

#include <cstdarg>
#include <cstdio>

namespace {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace

#endif  // SORVEL_SAY_H
