// The bytes the process's allocator hands out at the moment, to compare an
// estimate of memory with what a piece of work really allocates.
#ifndef SORVEL_TESTS_HEAP_IN_USE_H
#define SORVEL_TESTS_HEAP_IN_USE_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here: GCC does not install the sanitizers' interface headers.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

inline std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocator replaces malloc's and keeps its own count.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks in the arenas and blocks mapped on their own (large arrays).
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

#endif
