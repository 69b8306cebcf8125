/*
 * Hands printf-style messages, as finished text, to one replaceable listener, and formats text for
 * callers that want the string itself. Both paths use the same two-pass formatter.
 */
#include "Say.h"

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
    va_list measure;
    // Formatting uses up a va_list, so the measuring pass runs on a copy and leaves args for the
    // writing pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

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
    // Held during the listener's call as well, so a listener must not call setSayListener or it
    // would wait for itself.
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
