/*
 * Formats text, passes it to one process-wide listener, and keeps the verbosity switch for chatter
 * and the library consoles. Calls to the listener and its replacement share one mutex, so they
 * never overlap. The switch starts undecided and follows the environment until setVerbose() fixes
 * it.
 */
#include "util/Say.h"

#include <pcl/console/print.h>

#include <opencv2/core/utils/logger.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The one listener of the process, and the lock that keeps a call to it from
// overlapping its replacement.
struct ListenerSlot {
    std::mutex lock;
    SayListener listener;
};

std::string formattedList(const char* format, va_list args)
{
    // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the real
    // pass.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own: "abc" has length 3
    // and needs 4.
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

// 0 or 1 once set; until then the environment decides.
std::atomic<int> s_verbose{-1};

ListenerSlot& listenerSlot()
{
    static ListenerSlot slot;
    return slot;
}

}  // namespace

void setSayListener(SayListener listener)
{
    ListenerSlot& slot = listenerSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.listener = std::move(listener);
}

void tellSayListener(FILE* stream, const char* format, va_list args)
{
    ListenerSlot& slot = listenerSlot();
    // Held during the call, so a listener that said something would lock the same mutex again on
    // its own thread.
    std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.listener) return;
    const std::string text = formattedList(format, args);
    if (!text.empty()) slot.listener(stream, text);
}

std::string formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formattedList(format, args);
    va_end(args);
    return text;
}

bool verboseByEnvironment()
{
    const char* value = std::getenv("SORVEL_VERBOSE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool verbose()
{
    const int state = s_verbose.load();
    return state < 0 ? verboseByEnvironment() : state == 1;
}

void setVerbose(bool on)
{
    s_verbose = on ? 1 : 0;
    quietLibraryConsoles();
}

void chatter(const char* format, ...)
{
    if (!verbose()) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void quietLibraryConsoles()
{
    const bool on = verbose();
    pcl::console::setVerbosityLevel(on ? pcl::console::L_INFO : pcl::console::L_ERROR);
    cv::utils::logging::setLogLevel(on ? cv::utils::logging::LOG_LEVEL_WARNING : cv::utils::logging::LOG_LEVEL_ERROR);
}

void takeVerboseOption(int* argc, char** argv)
{
    int kept = 1;
    bool asked = false;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0)
            asked = true;
        else
            argv[kept++] = argv[i];
    }
    // With argc 3 and prog, --verbose, a, the loop moves a to slot 1 and leaves kept at 2, so slot
    // 2 becomes null. With argc 0, kept is still 1, a slot outside the list.
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
    if (asked)
        setVerbose(true);
    else
        quietLibraryConsoles();
}
