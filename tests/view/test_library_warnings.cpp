// The viewer library's deprecation notices stay off standard error; its
// other warnings still reach it, without colour codes.
#include <gtest/gtest.h>

#include <vtkObject.h>

#include <algorithm>

#include <string>

#include "view/LibraryWarnings.h"

namespace {

std::string stderrOf(void (*warn)()) {
    testing::internal::CaptureStderr();
    warn();
    return testing::internal::GetCapturedStderr();
}

TEST(LibraryWarnings, DeprecationNoticesAreDroppedOtherWarningsPassPlain) {
    keepLibraryDeprecationsOffStderr();
    keepLibraryDeprecationsOffStderr();  // a second call changes nothing

    const std::string deprecation = stderrOf([] {
        vtkGenericWarningMacro(<< "vtkOpenGLPolyDataMapper::GetVertexShaderCode was deprecated for VTK 9.0 and will "
                                  "be removed in a future version.  Use vtkOpenGLShaderProperty instead.");
    });
    EXPECT_EQ(deprecation, "");

    const std::string other = stderrOf([] { vtkGenericWarningMacro(<< "the render window has no display"); });
    EXPECT_NE(other.find("the render window has no display"), std::string::npos) << other;
    EXPECT_EQ(other.find('\x1b'), std::string::npos) << other;
    EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 1) << other;
}

}  // namespace
