/*
 * Tests the stopwatch's arithmetic, its two text forms and its log file. Most tests replace the
 * clock with a scripted one: times are queued first, then start() and each stop() take one from
 * the front, so results are exact and repeatable. The real clock is used only where the outcome
 * can be bounded or does not matter. Log tests write into a temporary directory and compare the
 * whole file or the captured standard output.
 */
#include "util/CpuTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A stopwatch whose clock returns the times it is given, in order.
class ScriptedStopwatch : public CpuTime
{
public:
    using CpuTime::CpuTime;

    // Readings must be queued before the start() or stop() that uses them, one for each call.
    void willRead(long seconds, long microseconds) { m_times.push_back(timeval{seconds, microseconds}); }

protected:
    timeval now() const override
    {
        EXPECT_FALSE(m_times.empty()) << "the clock was read more often than scripted";
        // front() on an empty deque is undefined, so after recording the failure a zero time is
        // returned and the test can go on.
        if (m_times.empty())
            return timeval{0, 0};
        const timeval t = m_times.front();
        m_times.pop_front();
        return t;
    }

private:
    // Mutable because now() is const yet uses up a reading.
    mutable std::deque<timeval> m_times;
};

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


}  // namespace

TEST(CpuTime, NewStopwatchReadsZero)
{
    CpuTime watch;
    EXPECT_EQ(watch.getHh(), 0);
    EXPECT_EQ(watch.getMm(), 0);
    EXPECT_EQ(watch.getSs(), 0.0);
    EXPECT_EQ(watch.getText(), "00:00:0.000000");
}

TEST(CpuTime, SplitsTheIntervalIntoHoursMinutesSeconds)
{
    struct Case {
        timeval start, end;
        int hh, mm;
        double ss;
        const char* text;
        const char* readable;  // as the messages show it
    };
    // From 50.5 s to 3776 s is 3725.5 s: 1 h, 2 min and 5.5 s. The readable form drops the seconds
    // once there are hours, so 10:59:59 reads "10 h 59 min", but it rounds below that: 59.999999 s
    // reads "1 min 00 s" and not "60.00 s". A negative interval is given in plain seconds.
    const Case cases[] = {
        {{1000, 0}, {1065, 250000}, 0, 1, 5.25, "00:01:5.250000", "1 min 05 s"},
        {{1000, 0}, {1000 + 100 * 3600, 0}, 100, 0, 0.0, "100:00:0.000000", "100 h 00 min"},
        {{50, 500000}, {3776, 0}, 1, 2, 5.5, "01:02:5.500000", "1 h 02 min"},
        {{7, 999000}, {7, 999123}, 0, 0, 0.000123, "00:00:0.000123", "0.00 s"},
        {{10, 900000}, {12, 100000}, 0, 0, 1.2, "00:00:1.200000", "1.20 s"},
        {{0, 0}, {59, 999999}, 0, 0, 59.999999, "00:00:59.999999", "1 min 00 s"},
        {{0, 0}, {3599 + 36000, 0}, 10, 59, 59.0, "10:59:59.000000", "10 h 59 min"},
        // A clock that went backwards: every field truncates toward zero.
        {{20, 0}, {18, 500000}, 0, 0, -1.5, "00:00:-1.500000", "-1.50 s"},
        {{3776, 0}, {50, 500000}, -1, -2, -5.5, "-1:-2:-5.500000", "-3725.50 s"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        ScriptedStopwatch watch;
        watch.willRead(k.start.tv_sec, k.start.tv_usec);
        watch.willRead(k.end.tv_sec, k.end.tv_usec);
        watch.start();
        watch.stop();
        EXPECT_EQ(watch.getHh(), k.hh);
        EXPECT_EQ(watch.getMm(), k.mm);
        // Seconds are compared with a tolerance because fractions such as 0.000123 have no exact
        // binary form.
        EXPECT_NEAR(watch.getSs(), k.ss, 1e-9);
        EXPECT_EQ(watch.getText(), k.text);
        EXPECT_EQ(watch.getReadableText(), k.readable);
    }
}

TEST(CpuTime, EachStopMeasuresFromTheLatestStart)
{
    ScriptedStopwatch watch;
    watch.willRead(100, 0);    // start
    watch.willRead(102, 0);    // stop
    // Stopping does not move the start: 110 is measured from 100 and gives 10 s, not the 8 s since
    // the previous stop.
    watch.willRead(110, 0);    // stop again, same start
    watch.willRead(200, 0);    // restart
    watch.willRead(200, 750000);
    watch.start();
    watch.stop();
    EXPECT_EQ(watch.getText(), "00:00:2.000000");
    watch.stop();
    EXPECT_EQ(watch.getText(), "00:00:10.000000");
    watch.start();
    watch.stop();
    EXPECT_EQ(watch.getText(), "00:00:0.750000");
}

TEST(CpuTime, RealClockMeasuresForwardWithinTheEnclosingInterval)
{
    timeval before{}, after{};
    CpuTime watch;
    // The outer readings enclose the stopwatch's own, so its result cannot exceed their difference
    // unless the clock is set back meanwhile.
    gettimeofday(&before, nullptr);
    watch.start();
    // Volatile keeps the compiler from removing the loop, which gives the clock something to
    // measure.
    volatile double sink = 0;
    for (int i = 0; i < 100000; ++i)
        sink = sink + i;
    watch.stop();
    gettimeofday(&after, nullptr);
    const double enclosing = (after.tv_sec - before.tv_sec) + (after.tv_usec - before.tv_usec) * 1e-6;
    // The three fields are parts of one interval and must be added up to compare it.
    const double measured = watch.getHh() * 3600.0 + watch.getMm() * 60.0 + watch.getSs();
    EXPECT_GE(measured, 0.0);
    EXPECT_LE(measured, enclosing + 1e-9);
}

TEST(CpuTime, LogAppendsOneLabelledLinePerStop)
{
    TempDir dir;
    const fs::path log = dir.path() / "timing.log";
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // stopwatch appends to the file.
    std::ofstream(log) << "earlier line\n";

    ScriptedStopwatch watch(log.string());
    watch.willRead(0, 0);
    watch.willRead(1, 0);
    watch.willRead(10, 0);
    watch.willRead(75, 250000);
    watch.start();
    EXPECT_EQ(watch.stop(std::string("A")), 0);
    watch.start();
    EXPECT_EQ(watch.stop(std::string("stage B")), 0);

    // The second interval runs from 10 s to 75.25 s, that is 65.25 s or 1 min 5.25 s. The older
    // line must survive.
    EXPECT_EQ(readFile(log), "earlier line\nA 00:00:1.000000\nstage B 00:01:5.250000\n");
}

TEST(CpuTime, LogCreatesAMissingFile)
{
    TempDir dir;
    const fs::path log = dir.path() / "new.log";
    ScriptedStopwatch watch(log.string());
    watch.willRead(5, 0);
    watch.willRead(5, 123);
    watch.start();
    // A successful write prints nothing; only a failed one is reported on standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(watch.stop(std::string("first")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(log), "first 00:00:0.000123\n");
}

TEST(CpuTime, UnwritableLogReportsAndKeepsTheMeasurement)
{
    TempDir dir;
    // Each path makes the write fail in a different way, and all must end in the same return value
    // and message.
    const std::string unwritable[] = {
        "",                                               // made without a log file
        (dir.path() / "missing" / "timing.log").string(), // directory does not exist
        dir.path().string(),                              // a directory, not a file
    };
    for (const std::string& path : unwritable) {
        SCOPED_TRACE(path);
        ScriptedStopwatch watch(path);
        watch.willRead(0, 0);
        watch.willRead(3725, 500000);
        watch.start();
        testing::internal::CaptureStdout();
        EXPECT_EQ(watch.stop(std::string("label")), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error writing CpuTime info\n");
        // The interval is still readable after the failed write: 3725.5 s is 1 h 2 min 5.5 s.
        EXPECT_EQ(watch.getText(), "01:02:5.500000");
    }
    // A failed write must not create the missing directory or leave a file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CpuTime, DefaultStopwatchHasNoLog)
{
    CpuTime watch;
    watch.start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(watch.stop(std::string("x")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error writing CpuTime info\n");
}
