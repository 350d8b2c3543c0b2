// Reference-counted values (strings, numbers, booleans, data, dictionaries)
// as the hardware decoder builds its format descriptions and attributes, and
// the look-up of a framework's exported constants by name. Retain and release
// are thread-safe; a value is immutable once made, except a dictionary while
// its maker fills it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using OSStatus = int32_t;
using OSType = uint32_t;
using CFIndex = long;

constexpr OSStatus noErr = 0;

// Every value derives from this; a new value has one reference.
class CFObject {
public:
    CFObject();
    virtual ~CFObject();
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

private:
    friend const CFObject* CFRetain(const CFObject*);
    friend void CFRelease(const CFObject*);
    friend CFIndex CFGetRetainCount(const CFObject*);
    friend const CFObject* CFMakeConstant(const CFObject*);
    mutable std::atomic<CFIndex> FRefs{1};
};

class CFStringObject;
class CFNumberObject;
class CFBooleanObject;
class CFDataObject;
class CFDictionaryObject;
class CFAllocatorObject;

using CFTypeRef = const CFObject*;
using CFStringRef = const CFStringObject*;
using CFNumberRef = const CFNumberObject*;
using CFBooleanRef = const CFBooleanObject*;
using CFDataRef = const CFDataObject*;
using CFDictionaryRef = const CFDictionaryObject*;
using CFMutableDictionaryRef = CFDictionaryObject*;
using CFAllocatorRef = const CFAllocatorObject*;

// Null retains and releases nothing. CFRetain returns its argument.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
// Strings by their text, other values by identity.
bool CFEqual(CFTypeRef a, CFTypeRef b);

// kCFAllocatorDefault (null) allocates as usual; kCFAllocatorNull, given as a
// block allocator, means the memory stays its owner's and is never freed.
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
extern const CFAllocatorRef kCFAllocatorNull;

// --- strings -------------------------------------------------------------------
using CFStringEncoding = uint32_t;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

class CFStringObject final : public CFObject {
public:
    explicit CFStringObject(std::string text) : Text(std::move(text)) {}
    const std::string Text;
};

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// The text, valid while the string lives; null for another encoding.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);

// --- numbers and booleans ------------------------------------------------------
enum CFNumberType : CFIndex { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

class CFNumberObject final : public CFObject {
public:
    explicit CFNumberObject(int64_t value) : Value(value) {}
    const int64_t Value;
};

// valuePtr points at a value of theType.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType theType, const void* valuePtr);
// False, with nothing written, for null or a value that does not fit theType.
bool CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

class CFBooleanObject final : public CFObject {
public:
    explicit CFBooleanObject(bool value) : Value(value) {}
    const bool Value;
};

// Live for the whole process; retaining and releasing them is harmless.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef boolean);

// --- data ----------------------------------------------------------------------
class CFDataObject final : public CFObject {
public:
    CFDataObject(const uint8_t* bytes, CFIndex length) : Bytes(bytes, bytes + length) {}
    const std::vector<uint8_t> Bytes;
};

// A copy of the bytes.
CFDataRef CFDataCreate(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex length);
const uint8_t* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

// --- dictionaries ----------------------------------------------------------------
// The one kind of callbacks there is: keys and values are retained while held.
struct CFDictionaryKeyCallBacks {};
struct CFDictionaryValueCallBacks {};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

class CFDictionaryObject final : public CFObject {
public:
    ~CFDictionaryObject() override;
    std::vector<std::pair<CFTypeRef, CFTypeRef>> Entries; // retained, in insertion order
};

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// Replaces the value of an equal key; null keys and values are refused.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
// Not retained for the caller; null when absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);

// --- frameworks ------------------------------------------------------------------
// The address of a constant that a framework exports, looked up by the
// framework's path and the constant's name (as a dynamic loader would);
// null when either is unknown.
const void* FrameworkSymbol(const char* frameworkPath, const char* name);
// Called by a framework's own unit to publish a constant.
void RegisterFrameworkSymbol(const char* frameworkPath, const char* name, const void* address);

// Makes value a process-wide constant: never freed, not counted below.
CFTypeRef CFMakeConstant(CFTypeRef value);

// Test hook: the values alive now, the process-wide constants not counted.
CFIndex CFLiveObjectCount();
