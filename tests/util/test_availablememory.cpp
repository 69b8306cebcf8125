/*
 * Checks availableMemory() against figures read independently from /proc, first with no limits and
 * then under lowered RLIMIT_AS and RLIMIT_DATA, and checks how memoryText() rounds. The limit test
 * measures the process first, then lowers a soft limit through a scoped object and asks for the
 * available memory while that object lives. Tests skip themselves where the machine, its limits or
 * the build would make the figures meaningless.
 */
#include "util/AvailableMemory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The machine's available memory as the kernel reports it.
std::size_t memAvailable()
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kiloBytes = 0;
        // sscanf returns 1 only when the label matches and a number follows, so the other lines of
        // the file are passed over.
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kiloBytes) == 1)
            return kiloBytes * 1024;
    }
    // Zero stands for "not found"; the first test asserts against it before comparing.
    return 0;
}

// The process's address space and data, from /proc/self/statm (pages).
void processSizes(std::size_t* addressSpace, std::size_t* data)
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, skip = 0, dataPages = 0;
    // The first field is the total size and the sixth is data plus stack; the four between them
    // are read only to be dropped.
    statm >> size >> skip >> skip >> skip >> skip >> dataPages;
    *addressSpace = size * sysconf(_SC_PAGESIZE);
    *data = dataPages * sysconf(_SC_PAGESIZE);
}

// Lowers a soft limit for the life of the object.
class SoftLimit
{
public:
    SoftLimit(int resource, rlim_t bytes) : m_resource(resource)
    {
        getrlimit(resource, &m_old);
        // Copying the old limits keeps the hard limit unchanged, so the destructor may raise the
        // soft limit again without privileges.
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        m_set = setrlimit(resource, &lowered) == 0;
    }
    ~SoftLimit() { setrlimit(m_resource, &m_old); }
    bool set() const { return m_set; }

private:
    int m_resource;
    rlimit m_old{};
    bool m_set = false;
};

}  // namespace

TEST(AvailableMemory, IsWhatTheMachineHasWithoutLimits)
{
    rlimit as{}, data{};
    getrlimit(RLIMIT_AS, &as);
    getrlimit(RLIMIT_DATA, &data);
    if (as.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "the test runs under a memory limit";
    const double machine = static_cast<double>(memAvailable());
    ASSERT_GT(machine, 0.0);
    // Other processes change the figure between the two readings.
    EXPECT_NEAR(static_cast<double>(availableMemory()), machine, 0.05 * machine);
}

// A limit counts what the process holds already: 200 MB above its present
// size leave about 200 MB.
TEST(AvailableMemory, IsWhatALimitLeavesBesideWhatTheProcessHolds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' reserved address space makes the process's size meaningless";
#endif
    const std::size_t room = 200u * 1000 * 1000;
    // The machine must have clearly more than the limit leaves, or its own figure could be the
    // smaller one and the limit would not show.
    if (memAvailable() < 2 * room)
        GTEST_SKIP() << "the machine has less than 400 MB available";
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        SCOPED_TRACE(resource == RLIMIT_AS ? "address space" : "data");
        std::size_t addressSpace = 0, data = 0;
        processSizes(&addressSpace, &data);
        // The limit ends with each pass, so the address space limit is lifted before the data
        // limit is tried. With 50 MB of data held, the data limit becomes 250 MB.
        const SoftLimit limit(resource, (resource == RLIMIT_AS ? addressSpace : data) + room);
        ASSERT_TRUE(limit.set());
        const std::size_t available = availableMemory();
        EXPECT_LE(available, room);
        // The process may grow a little between the two readings; up to 1 MB of that is tolerated.
        EXPECT_GE(available, room - 1000u * 1000);
    }
    // Beyond the limit already, nothing is left.
    std::size_t addressSpace = 0, data = 0;
    processSizes(&addressSpace, &data);
    // The kernel accepts a limit below present use; it refuses further growth but takes nothing
    // away.
    const SoftLimit below(RLIMIT_DATA, data / 2);
    ASSERT_TRUE(below.set());
    EXPECT_EQ(availableMemory(), 0u);
}

TEST(AvailableMemory, TextRoundsANeedUpAndAnOfferDown)
{
    struct Case {
        std::size_t bytes;
        Rounding rounding;
        const char* text;
    };
    // The unit follows the unrounded bytes: 999999999 rounded up stays "1000 MB" and does not
    // become "1.0 GB". Gigabytes keep one decimal, so 3.726 GB gives 3.8 up and 3.7 down, while
    // smaller units are whole numbers.
    const Case cases[] = {
        {3726000000u, Rounding::Up, "3.8 GB"},   {3726000000u, Rounding::Down, "3.7 GB"},
        {3000000000u, Rounding::Down, "3.0 GB"}, {3000000000u, Rounding::Up, "3.0 GB"},
        {2999999999u, Rounding::Down, "2.9 GB"}, {999999999u, Rounding::Up, "1000 MB"},
        {616500000u, Rounding::Down, "616 MB"},  {616500000u, Rounding::Up, "617 MB"},
        {1000000u, Rounding::Down, "1 MB"},      {999999u, Rounding::Down, "999 kB"},
        {1u, Rounding::Up, "1 kB"},              {0u, Rounding::Down, "0 kB"},
        {123456789012u, Rounding::Up, "123.5 GB"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(memoryText(k.bytes, k.rounding), k.text) << k.bytes;
}
