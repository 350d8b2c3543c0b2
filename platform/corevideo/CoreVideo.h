// Pixel buffers: one plane, or the two planes of bi-planar 4:2:0 (luma, then
// interleaved Cb/Cr). Their pixels are reachable only while the base address
// is locked. The buffer attribute keys are exported by the framework: the
// pixel-format key here, the others only through FrameworkSymbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "corefoundation/CoreFoundation.h"

using CVReturn = int32_t;
using CVOptionFlags = uint64_t;

constexpr CVReturn kCVReturnSuccess = 0;
constexpr CVReturn kCVReturnInvalidArgument = -6661;
constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
constexpr CVReturn kCVReturnInvalidSize = -6681;

constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076; // '420v'
constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;                       // 'BGRA'

constexpr const char* kCoreVideoFrameworkPath = "/System/Library/Frameworks/CoreVideo.framework/CoreVideo";

extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;

class CVPixelBufferObject final : public CFObject {
public:
    struct Plane {
        size_t Width, Height, BytesPerRow, Offset;
    };
    CVPixelBufferObject(OSType format, size_t width, size_t height);

    const OSType Format;
    const size_t Width, Height;
    std::vector<Plane> Planes; // one for a packed format
    std::unique_ptr<uint8_t[]> Pixels; // as allocated: the maker writes them
    std::atomic<int> LockCount{0};
};
using CVPixelBufferRef = CVPixelBufferObject*;
using CVImageBufferRef = CVPixelBufferRef;

// Formats: '420v' and 'BGRA'. Rows are padded to 64 bytes. The pixels are not
// initialised.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);
void CVPixelBufferRelease(CVPixelBufferRef texture);

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer); // 0 when not planar
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

// Null unless the base address is locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

// Locks nest; an unlock without a lock fails.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags unlockFlags);
