// The one way the library and the dialog speak to the user: a printf-style
// line on standard output (or, for the reason of a failure, on standard
// error), flushed at once so that it keeps its place among the libraries' own
// diagnostics; and the same formatting into a string.
#ifndef SORVEL_SAY_H
#define SORVEL_SAY_H

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

// A printf-style text as a string, whatever its length.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Someone else who wants every text said, besides the terminal: the dialog's
// message pane. The listener gets each text as printed (a line, or a piece of
// one), with the stream it went to, after the terminal has it. Texts are said
// on any thread, so it is called on the thread that says them, one at a time;
// it must not say anything itself. An empty listener removes the one in place,
// and once that returns no call to the old one is running or will come.
using SayListener = std::function<void(FILE* stream, const std::string& text)>;
void setSayListener(SayListener listener);
// Hands a text just printed to the listener, if there is one.
void tellSayListener(FILE* stream, const char* format, va_list args);

// Whether chatter is printed: off unless the program was started with
// --verbose (which calls setVerbose(true)) or SORVEL_VERBOSE is set to
// anything but empty or "0". setVerbose overrides the environment.
bool verbose();
void setVerbose(bool on);
// What SORVEL_VERBOSE alone asks for.
bool verboseByEnvironment();

// What only someone looking into the program wants: point counts of each
// step, timings of each stage, sizes and dumps. Printed on standard output
// when verbose() holds, never handed to the listener, and dropped otherwise.
void chatter(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The libraries' own consoles (clouds, images) kept to their errors unless
// verbose() holds, when they say what they say by default; called again by
// setVerbose.
void quietLibraryConsoles();

// The commands' --verbose: every one is taken out of argv (the other
// arguments keep their order) and *argc follows; one turns verbose() on. The
// libraries' consoles are set either way.
void takeVerboseOption(int* argc, char** argv);

namespace {

inline void sayOn(FILE* stream, const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
    tellSayListener(stream, format, again);
    va_end(again);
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
