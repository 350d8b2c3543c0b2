/*
 * Each thread keeps a stack of pools linked through FOuter; autoreleased values go to the top pool
 * and are released when it drains.
 */
#include "foundation/NSAutoreleasePool.h"

namespace {
thread_local NSAutoreleasePool* GInnermost = nullptr;
}

NSAutoreleasePool::NSAutoreleasePool() : FOuter(GInnermost) { GInnermost = this; }

NSAutoreleasePool::~NSAutoreleasePool()
{
    drain();
    GInnermost = FOuter;
}

void NSAutoreleasePool::drain()
{
    // A release may autorelease more.
    while (!FValues.empty()) {
        std::vector<CFTypeRef> values;
        // Swapped out so that releases which autorelease again refill FValues safely.
        values.swap(FValues);
        for (CFTypeRef value : values)
            CFRelease(value);
    }
}

bool NSAutoreleasePool::Autorelease(CFTypeRef value)
{
    if (!GInnermost) {
        CFRelease(value);
        return false;
    }
    GInnermost->FValues.push_back(value);
    return true;
}
