#include "util/AvailableMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "util/Say.h"

namespace {

const std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

std::size_t pageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// The process's address space and data (with its stack), in bytes: the first
// and sixth fields of /proc/self/statm, in pages. Zero when it cannot be read.
void processSizes(std::size_t* addressSpace, std::size_t* data)
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
    if (!(statm >> size >> resident >> shared >> text >> lib >> dataPages))
        size = dataPages = 0;
    *addressSpace = size * pageSize();
    *data = dataPages * pageSize();
}

// What the soft limit on `resource` leaves beside `held` bytes.
std::size_t leftUnderLimit(int resource, std::size_t held)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UNLIMITED;
    const std::size_t cap = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, UNLIMITED));
    return cap > held ? cap - held : 0;
}

// MemAvailable counts the page cache the kernel can drop; without it, the
// free pages alone.
std::size_t machineAvailable()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kiloBytes = 0;
    std::string unit;
    while (meminfo >> key >> kiloBytes) {
        if (key == "MemAvailable:")
            return static_cast<std::size_t>(kiloBytes) * 1024;
        std::getline(meminfo, unit);
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<std::size_t>(pages) * pageSize() : UNLIMITED;
}

}  // namespace

std::size_t availableMemory()
{
    std::size_t addressSpace = 0, data = 0;
    processSizes(&addressSpace, &data);
    return std::min({leftUnderLimit(RLIMIT_AS, addressSpace), leftUnderLimit(RLIMIT_DATA, data),
                     machineAvailable()});
}

std::string memoryText(std::size_t bytes, Rounding rounding)
{
    // Whole steps of the last digit shown: tenths of a GB, MB, kB.
    const auto steps = [&](std::size_t step) {
        const std::size_t whole = bytes / step;
        return rounding == Rounding::Up && bytes % step != 0 ? whole + 1 : whole;
    };
    if (bytes >= 1000000000) {
        const std::size_t tenths = steps(100000000);
        return formatted("%zu.%zu GB", tenths / 10, tenths % 10);
    }
    if (bytes >= 1000000)
        return formatted("%zu MB", steps(1000000));
    return formatted("%zu kB", steps(1000));
}
