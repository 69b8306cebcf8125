// The verbose switch: where chatter goes, what turns it on, and the
// libraries' own consoles that follow it.
#include "util/Say.h"

#include <pcl/console/print.h>

#include <opencv2/core/utils/logger.hpp>

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The environment variable and the verbose switch belong to the whole process, so both are reset
// after each test to keep one from affecting the next.
class VerboseTest : public testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("SORVEL_VERBOSE");
        setVerbose(false);
    }
};

TEST_F(VerboseTest, EnvironmentTurnsItOnWithAnyValueButEmptyOrZero)
{
    struct Case {
        const char* value;  // nullptr: not set
        bool on;
    };
    // The value is compared as text and not as a number: "0" leaves it off, but "00" turns it on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
    for (const Case& c : cases) {
        if (c.value == nullptr)
            unsetenv("SORVEL_VERBOSE");
        else
            setenv("SORVEL_VERBOSE", c.value, 1);
        EXPECT_EQ(verboseByEnvironment(), c.on) << (c.value ? c.value : "(not set)");
    }
}

TEST_F(VerboseTest, ChatterReachesStandardOutputOnlyWhenVerbose)
{
    const std::string line = "input = 12 pts\n";
    for (bool on : {false, true}) {
        setVerbose(on);
        testing::internal::CaptureStdout();
        chatter("input = %d pts\n", 12);
        say("saved: %s\n", "/tmp/x.pcd");
        // The say() line is expected in both passes; only the chatter() line depends on the
        // switch.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), (on ? line : std::string()) + "saved: /tmp/x.pcd\n") << on;
    }
}

TEST_F(VerboseTest, ChatterNeverReachesTheListener)
{
    std::vector<std::string> heard;
    setSayListener([&heard](FILE*, const std::string& text) { heard.push_back(text); });
    // Verbose is on so that the chatter is really printed; otherwise its absence from the listener
    // would prove nothing.
    setVerbose(true);
    testing::internal::CaptureStdout();
    chatter("simpleVis = %d pts\n", 3);
    say("saved: %s\n", "a.pcd");
    testing::internal::GetCapturedStdout();
    // The listener holds a reference to the local vector and must be removed before that goes out
    // of scope.
    setSayListener(nullptr);
    EXPECT_EQ(heard, std::vector<std::string>({"saved: a.pcd\n"}));
}

// The commands' --verbose is taken out wherever it stands; the other
// arguments keep their order for the command's own parser.
TEST_F(VerboseTest, VerboseOptionIsTakenOutOfTheCommandLine)
{
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> left;
        bool on;
    };
    // Only the exact word "--verbose" is taken, however often it occurs. "--verbose=1" and "-v"
    // stay for the command's parser and turn nothing on.
    const Case cases[] = {
        {{"sorvel-eval", "/data"}, {"sorvel-eval", "/data"}, false},
        {{"sorvel-eval", "--verbose", "/data"}, {"sorvel-eval", "/data"}, true},
        {{"sorvel-batch", "--jobs", "2", "/data", "--verbose"}, {"sorvel-batch", "--jobs", "2", "/data"}, true},
        {{"sorvel-label", "--verbose", "--verbose"}, {"sorvel-label"}, true},
        {{"sorvel-import", "--verbose=1", "-v"}, {"sorvel-import", "--verbose=1", "-v"}, false},
    };
    for (const Case& c : cases) {
        // An earlier case may have left the switch on, which would spoil the cases that expect it
        // off.
        setVerbose(false);
        std::vector<std::string> storage = c.given;
        std::vector<char*> argv;
        // The pointers lead into the strings of storage, which must therefore stay unchanged in
        // size while argv is in use.
        for (std::string& a : storage) argv.push_back(&a[0]);
        // A command's argv ends with a null pointer, and the shortened one must too: when five
        // arguments become four, argv[4] is null.
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        takeVerboseOption(&argc, argv.data());
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left) << c.given.size();
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(verbose(), c.on) << c.given.size();
    }
}

TEST_F(VerboseTest, LibraryConsolesKeepToTheirErrorsUnlessVerbose)
{
    for (bool on : {false, true}) {
        setVerbose(on);
        EXPECT_EQ(pcl::console::isVerbosityLevelEnabled(pcl::console::L_INFO), on);
        EXPECT_TRUE(pcl::console::isVerbosityLevelEnabled(pcl::console::L_ERROR));
        // OpenCV's levels rise with the amount of output, and warning is the one just above error.
        // Quiet therefore means a level below warning.
        EXPECT_EQ(cv::utils::logging::getLogLevel() >= cv::utils::logging::LOG_LEVEL_WARNING, on);
    }
}

}  // namespace
