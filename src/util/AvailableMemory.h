// How much memory the process can still allocate, asked before a large
// allocation so that a run that cannot fit is refused with a line instead of
// ending on an exception or the kernel's out-of-memory killer.
#ifndef SORVEL_AVAILABLEMEMORY_H
#define SORVEL_AVAILABLEMEMORY_H

#include <cstddef>
#include <string>

// The smallest of: what the address-space limit (RLIMIT_AS) leaves beside the
// address space the process holds, what the data limit (RLIMIT_DATA) leaves
// beside its data, and the memory the machine has available (MemAvailable).
// A limit that is not set or cannot be read does not count.
std::size_t availableMemory();

// An amount of memory for a message, in GB (one decimal), MB or kB as its
// size calls for. A need is rounded up and an offer down, so that a need
// beyond an offer never reads as the same amount.
enum class Rounding { Up, Down };
std::string memoryText(std::size_t bytes, Rounding rounding);

#endif  // SORVEL_AVAILABLEMEMORY_H
