#include "app/Memory.h"

#include <malloc.h>

void LimitFreedMemoryKept()
{
#ifdef __GLIBC__
    // Fixed thresholds: glibc would raise both to the size of each large
    // block freed, and then keep such blocks in the arenas.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void ReturnFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
