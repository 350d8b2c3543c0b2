/*
 * Implements pixel buffers whose single allocation holds every plane at a fixed offset, with each
 * row rounded up to 64 bytes. Creation checks format and size, and the constructor lays out the
 * planes and allocates pixels that are not initialised. The getters read that layout, answering
 * per-plane queries only for the bi-planar format. Base addresses are handed out only while an
 * atomic lock count is above zero. The attribute key strings are made constant during static
 * initialisation, and their addresses are registered for FrameworkSymbol.
 */
#include "corevideo/CoreVideo.h"

namespace {

// Rounds up to a multiple of 64: 100 gives 128, 64 stays 64 and 0 stays 0.
size_t PaddedRow(size_t bytes) { return (bytes + 63) / 64 * 64; }

CFStringRef ConstantString(const char* text)
{
    // The keys are made constant so that releases by code that looks them up never free them.
    return static_cast<CFStringRef>(CFMakeConstant(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8)));
}

const CFStringRef kCVPixelBufferWidthKey = ConstantString("Width");
const CFStringRef kCVPixelBufferHeightKey = ConstantString("Height");

// The keys are published as a loader would see them: the address of each
// exported variable.
[[maybe_unused]] const bool kPublished = [] {
    // Only addresses are stored, and those exist before the variables' initialisers run. That is
    // why the pixel-format key, defined further down, can already be registered here.
    RegisterFrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferPixelFormatTypeKey",
                            &kCVPixelBufferPixelFormatTypeKey);
    RegisterFrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferWidthKey", &kCVPixelBufferWidthKey);
    RegisterFrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferHeightKey", &kCVPixelBufferHeightKey);
    return true;
}();

const CVPixelBufferObject::Plane* PlaneOf(CVPixelBufferRef buffer, size_t index)
{
    // Returns null for a null or packed buffer or an index past the planes, so every per-plane
    // getter then returns 0 or null.
    return buffer && CVPixelBufferIsPlanar(buffer) && index < buffer->Planes.size() ? &buffer->Planes[index] : nullptr;
}

} // namespace

const CFStringRef kCVPixelBufferPixelFormatTypeKey = ConstantString("PixelFormatType");

CVPixelBufferObject::CVPixelBufferObject(OSType format, size_t width, size_t height)
    : Format(format)
    , Width(width)
    , Height(height)
{
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        // Chroma dimensions round up, so an odd size still covers its last column and row: 101x51
        // gives 51x26.
        const size_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        // A chroma row holds a Cb byte and a Cr byte per chroma sample, hence twice chromaWidth.
        const size_t lumaRow = PaddedRow(width), chromaRow = PaddedRow(chromaWidth * 2);
        // For 100x50, the luma row is 128 bytes at offset 0, and the chroma plane is 50x25 with a
        // 128-byte row at offset 6400, for 9600 bytes in all.
        Planes = {{width, height, lumaRow, 0}, {chromaWidth, chromaHeight, chromaRow, lumaRow * height}};
        Pixels = std::make_unique_for_overwrite<uint8_t[]>(lumaRow * height + chromaRow * chromaHeight);
    } else {
        // Any other format is packed at 4 bytes per pixel: a width of 100 gives a 448-byte row.
        Planes = {{width, height, PaddedRow(width * 4), 0}};
        Pixels = std::make_unique_for_overwrite<uint8_t[]>(Planes[0].BytesPerRow * height);
    }
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType, CFDictionaryRef,
                             CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    if (pixelFormatType != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
        pixelFormatType != kCVPixelFormatType_32BGRA)
        return kCVReturnInvalidPixelFormat;
    // Zero sizes and sizes over 16384 are refused before anything is allocated.
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return kCVReturnInvalidSize;
    *pixelBufferOut = new CVPixelBufferObject(pixelFormatType, width, height);
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture)
{
    // Returns the same pointer as non-const, which CFRetain's const result cannot give.
    CFRetain(texture);
    return texture;
}

void CVPixelBufferRelease(CVPixelBufferRef texture) { CFRelease(texture); }

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->Format : 0; }

bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer)
{
    return pixelBuffer && pixelBuffer->Format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer)
{
    return CVPixelBufferIsPlanar(pixelBuffer) ? pixelBuffer->Planes.size() : 0;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->Width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->Height : 0; }

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer)
{
    // Reads plane 0's row, which is the whole row for a packed buffer and the luma row for a
    // bi-planar one.
    return pixelBuffer ? pixelBuffer->Planes[0].BytesPerRow : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const auto* plane = PlaneOf(pixelBuffer, planeIndex);
    return plane ? plane->Width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const auto* plane = PlaneOf(pixelBuffer, planeIndex);
    return plane ? plane->Height : 0;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const auto* plane = PlaneOf(pixelBuffer, planeIndex);
    return plane ? plane->BytesPerRow : 0;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer)
{
    // Returns the whole allocation, which for a bi-planar buffer begins with the luma plane.
    return pixelBuffer && pixelBuffer->LockCount > 0 ? pixelBuffer->Pixels.get() : nullptr;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const auto* plane = PlaneOf(pixelBuffer, planeIndex);
    return plane && pixelBuffer->LockCount > 0 ? pixelBuffer->Pixels.get() + plane->Offset : nullptr;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags)
{
    if (!pixelBuffer)
        return kCVReturnInvalidArgument;
    // Each lock needs its own unlock before the addresses become null again.
    pixelBuffer->LockCount++;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags)
{
    if (!pixelBuffer)
        return kCVReturnInvalidArgument;
    int locks = pixelBuffer->LockCount.load();
    // Decrements only from a positive count. compare_exchange_weak reloads locks on failure, so a
    // racing change or a spurious failure just retries, and a count seen at zero ends the loop
    // without a write.
    while (locks > 0 && !pixelBuffer->LockCount.compare_exchange_weak(locks, locks - 1)) {
    }
    // locks holds the value before this call's decrement, so zero means there was no lock to undo.
    return locks > 0 ? kCVReturnSuccess : kCVReturnInvalidArgument;
}
