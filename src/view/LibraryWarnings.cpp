#include "view/LibraryWarnings.h"

#include <vtkLogger.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The library's own wording: "vtkX::Y was deprecated for VTK 9.0 and will be
// removed in a future version."
bool isDeprecationNotice(const char* message)
{
    return message != nullptr && std::strstr(message, " was deprecated for ") != nullptr;
}

void passOnToStderr(void* /*unused*/, const vtkLogger::Message& message)
{
    if (isDeprecationNotice(message.message))
        return;
    std::fprintf(stderr, "%s%s%s%s\n", message.preamble, message.indentation, message.prefix, message.message);
    std::fflush(stderr);
}

}  // namespace

void keepLibraryDeprecationsOffStderr()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        // The logger's own standard-error output goes; this callback takes
        // its place for warnings and worse.
        vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_OFF);
        vtkLogger::AddCallback("sorvel-stderr", passOnToStderr, nullptr, vtkLogger::VERBOSITY_WARNING);
    });
}
