/*
 * Implements reference-counted values on a CFObject base. Each constructor and destructor moves a
 * process-wide live count, and CFRetain and CFRelease move an atomic per-object count, deleting
 * the object when the last reference goes. CFMakeConstant lifts an object to a count no release
 * can reach and removes it from the live count; the allocator, boolean and CoreVideo key constants
 * are made this way. Strings compare by text in CFEqual, and dictionaries use that equality in a
 * linear scan over insertion-ordered pairs, retaining what they hold. A mutex-guarded map from
 * framework path and name to an address serves symbol look-ups.
 */
#include "corefoundation/CoreFoundation.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace {

// A function-local static is built on first call, so the counter exists before any static constant
// in another unit is constructed through it.
std::atomic<CFIndex>& LiveObjects()
{
    static std::atomic<CFIndex> count{0};
    return count;
}

// Constants hold this many references, so that no release frees them.
constexpr CFIndex kConstantRefs = std::numeric_limits<CFIndex>::max() / 2;


// Lock guards every read and write of Symbols.
struct FrameworkTable {
    std::mutex Lock;
    std::map<std::pair<std::string, std::string>, const void*> Symbols;
};

FrameworkTable& Frameworks()
{
    static FrameworkTable table;
    return table;
}

} // namespace

class CFAllocatorObject final : public CFObject {};

// Relaxed order is enough here because the count carries no other data with it; it is only read as
// a total.
CFObject::CFObject() { LiveObjects().fetch_add(1, std::memory_order_relaxed); }
CFObject::~CFObject() { LiveObjects().fetch_sub(1, std::memory_order_relaxed); }

CFTypeRef CFRetain(CFTypeRef cf)
{
    // Relaxed suffices for an increment, because the caller already holds a reference, so the
    // object cannot be freed at the same time.
    if (cf)
        cf->FRefs.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    // fetch_sub returns the old count, so 1 means this call dropped the last reference; acq_rel
    // makes every earlier holder's writes visible before the delete.
    if (cf && cf->FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete cf;
}

// Acquire: a holder that sees itself the last may use the value as the others
// released it.
CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? cf->FRefs.load(std::memory_order_acquire) : 0; }

CFTypeRef CFMakeConstant(CFTypeRef value)
{
    if (value) {
        value->FRefs.store(kConstantRefs, std::memory_order_relaxed);
        // The constructor counted this object as live, and constants are left out of
        // CFLiveObjectCount, so that count is undone here.
        LiveObjects().fetch_sub(1, std::memory_order_relaxed);
    }
    return value;
}

CFIndex CFLiveObjectCount() { return LiveObjects().load(std::memory_order_relaxed); }

bool CFEqual(CFTypeRef a, CFTypeRef b)
{
    // The same pointer, including two nulls, is equal without any type check.
    if (a == b)
        return true;
    // dynamic_cast yields null for a null or non-string argument, so anything but two strings with
    // equal text is unequal.
    auto* sa = dynamic_cast<CFStringRef>(a);
    auto* sb = dynamic_cast<CFStringRef>(b);
    return sa && sb && sa->Text == sb->Text;
}

const CFAllocatorRef kCFAllocatorNull = static_cast<CFAllocatorRef>(CFMakeConstant(new CFAllocatorObject));

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    // Only UTF-8 is accepted; the bytes up to the terminating NUL are copied without being
    // checked.
    if (!cStr || encoding != kCFStringEncodingUTF8)
        return nullptr;
    return new CFStringObject(cStr);
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding)
{
    return theString && encoding == kCFStringEncodingUTF8 ? theString->Text.c_str() : nullptr;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    if (!valuePtr)
        return nullptr;
    // The value is read with memcpy at the width theType names, so valuePtr need not be aligned.
    // Both widths are stored widened to int64_t, and an unknown type yields null.
    switch (theType) {
    case kCFNumberSInt32Type: {
        int32_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new CFNumberObject(v);
    }
    case kCFNumberSInt64Type: {
        int64_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new CFNumberObject(v);
    }
    }
    return nullptr;
}

bool CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    if (!number || !valuePtr)
        return false;
    if (theType == kCFNumberSInt64Type) {
        std::memcpy(valuePtr, &number->Value, sizeof number->Value);
        return true;
    }
    // A 32-bit read succeeds only if the stored value fits. For example, 3000000000 made from an
    // SInt64 is refused and valuePtr is left untouched.
    if (theType == kCFNumberSInt32Type && number->Value >= std::numeric_limits<int32_t>::min() &&
        number->Value <= std::numeric_limits<int32_t>::max()) {
        const auto v = static_cast<int32_t>(number->Value);
        std::memcpy(valuePtr, &v, sizeof v);
        return true;
    }
    return false;
}

const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(CFMakeConstant(new CFBooleanObject(true)));
const CFBooleanRef kCFBooleanFalse = static_cast<CFBooleanRef>(CFMakeConstant(new CFBooleanObject(false)));

bool CFBooleanGetValue(CFBooleanRef boolean) { return boolean && boolean->Value; }

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex length)
{
    // Null bytes are allowed only with length 0, which gives an empty data value.
    if (length < 0 || (!bytes && length > 0))
        return nullptr;
    return new CFDataObject(bytes, length);
}

const uint8_t* CFDataGetBytePtr(CFDataRef theData) { return theData ? theData->Bytes.data() : nullptr; }

CFIndex CFDataGetLength(CFDataRef theData) { return theData ? static_cast<CFIndex>(theData->Bytes.size()) : 0; }

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

CFDictionaryObject::~CFDictionaryObject()
{
    for (auto& [key, value] : Entries) {
        CFRelease(key);
        CFRelease(value);
    }
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*)
{
    auto* dict = new CFDictionaryObject;
    // Capacity only pre-sizes the vector; zero or negative reserves nothing.
    if (capacity > 0)
        dict->Entries.reserve(static_cast<size_t>(capacity));
    return dict;
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    auto* k = static_cast<CFTypeRef>(key);
    auto* v = static_cast<CFTypeRef>(value);
    if (!theDict || !k || !v)
        return;
    // The value is retained before the search, so setting the value an entry already holds cannot
    // free it between the release and the store.
    CFRetain(v);
    for (auto& entry : theDict->Entries)
        if (CFEqual(entry.first, k)) {
            CFRelease(entry.second);
            entry.second = v;
            return;
        }
    // A new key is retained alongside its value, and the destructor releases both.
    theDict->Entries.emplace_back(CFRetain(k), v);
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    if (!theDict || !key)
        return nullptr;
    for (const auto& [k, v] : theDict->Entries)
        if (CFEqual(k, static_cast<CFTypeRef>(key)))
            return v;
    return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    return theDict ? static_cast<CFIndex>(theDict->Entries.size()) : 0;
}

const void* FrameworkSymbol(const char* frameworkPath, const char* name)
{
    if (!frameworkPath || !name)
        return nullptr;
    FrameworkTable& table = Frameworks();
    // Look-up and registration take the same mutex, so a registration made during static
    // initialisation in another unit is seen whole.
    std::lock_guard lock(table.Lock);
    auto it = table.Symbols.find({frameworkPath, name});
    return it == table.Symbols.end() ? nullptr : it->second;
}

void RegisterFrameworkSymbol(const char* frameworkPath, const char* name, const void* address)
{
    FrameworkTable& table = Frameworks();
    std::lock_guard lock(table.Lock);
    // Registering the same path and name again overwrites the address.
    table.Symbols[{frameworkPath, name}] = address;
}
