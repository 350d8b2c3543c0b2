// Autorelease pools: a value handed to Autorelease is released when the
// innermost pool of the calling thread ends. Pools nest per thread.
#pragma once

#include <vector>

#include "corefoundation/CoreFoundation.h"

class NSAutoreleasePool {
public:
    NSAutoreleasePool();
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool&) = delete;
    NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;

    // Releases what was handed to this pool so far; the pool stays.
    void drain();

    // False, and the value is released at once, when the thread has no pool.
    static bool Autorelease(CFTypeRef value);

private:
    std::vector<CFTypeRef> FValues;
    NSAutoreleasePool* FOuter;
};
