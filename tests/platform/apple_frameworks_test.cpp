/*
 * Exercises the CoreFoundation, CoreMedia, CoreVideo and VideoToolbox layers: retain counts in
 * dictionaries and numbers, nested autorelease pools, block, sample and pixel buffers, and
 * decompression session creation. The tests that allocate record CFLiveObjectCount at the start
 * and compare it at the end, so any object left unreleased shows up as a count mismatch.
 * VTTestHooks injects a status into session creation, and it is reset before and after use so
 * later tests start clean.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "corefoundation/CoreFoundation.h"
#include "coremedia/CoreMedia.h"
#include "corevideo/CoreVideo.h"
#include "foundation/NSAutoreleasePool.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

// Follows the Create rule: the caller owns the returned string and must CFRelease it.
CFStringRef Str(const char* text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

TEST(CoreFoundation, DictionariesHoldTheirKeysAndValues)
{
    const CFIndex live = CFLiveObjectCount();
    // The CFType callbacks make the dictionary retain its keys and values and release them on
    // replacement or destruction, which the retain counts below depend on.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = Str("Width");
    int32_t v = 1920;
    CFNumberRef first = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    CFDictionarySetValue(dict, key, first);
    // One reference comes from CFNumberCreate and one from the dictionary.
    EXPECT_EQ(CFGetRetainCount(first), 2);
    // An equal key, another object: the value is replaced and the old one let go.
    CFStringRef same = Str("Width");
    v = 1280;
    CFNumberRef second = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    // Keys compare by value, so this replaces the entry under the existing key, and the dictionary
    // drops its hold on first.
    CFDictionarySetValue(dict, same, second);
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    EXPECT_EQ(CFGetRetainCount(first), 1);
    int32_t out = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict, key)), kCFNumberSInt32Type, &out));
    EXPECT_EQ(out, 1280);
    // A key of another type matches nothing and yields null rather than failing.
    EXPECT_EQ(CFDictionaryGetValue(dict, kCFBooleanTrue), nullptr);
    for (CFTypeRef ref : {CFTypeRef(key), CFTypeRef(same), CFTypeRef(first), CFTypeRef(second)})
        CFRelease(ref);
    // Five objects were created and four references dropped: first and same are freed, while the
    // dictionary still holds key and second, giving live + 3.
    EXPECT_EQ(CFLiveObjectCount(), live + 3) << "the dictionary, and the key and value it holds";
    CFRelease(dict);
    EXPECT_EQ(CFLiveObjectCount(), live);

    // 2^40 needs more than 32 bits, so the 32-bit conversion below must report loss by returning
    // false.
    int64_t big = int64_t{1} << 40;
    CFNumberRef wide = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &big);
    EXPECT_FALSE(CFNumberGetValue(wide, kCFNumberSInt32Type, &out)) << "does not fit 32 bits";
    CFRelease(wide);
    CFRelease(kCFBooleanFalse); // constants outlive any release
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));

    // FrameworkSymbol returns the address of the exported constant, not its value, hence the
    // dereference; an unknown name or framework path yields null.
    const void* address = FrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferWidthKey");
    ASSERT_NE(address, nullptr);
    EXPECT_NE(*static_cast<const CFStringRef*>(address), nullptr);
    EXPECT_EQ(FrameworkSymbol(kCoreVideoFrameworkPath, "kCVNoSuchKey"), nullptr);
    EXPECT_EQ(FrameworkSymbol("/System/Library/Frameworks/Other.framework/Other", "kCVPixelBufferWidthKey"), nullptr);
}

TEST(CoreFoundation, AutoreleasePoolsReleaseAtTheirEnd)
{
    // Each pool releases what was autoreleased while it was innermost: 2 extra objects inside
    // inner, 1 after inner ends, 0 after outer.
    const CFIndex live = CFLiveObjectCount();
    {
        NSAutoreleasePool outer;
        EXPECT_TRUE(NSAutoreleasePool::Autorelease(Str("outer")));
        {
            NSAutoreleasePool inner;
            EXPECT_TRUE(NSAutoreleasePool::Autorelease(Str("inner")));
            EXPECT_EQ(CFLiveObjectCount(), live + 2);
        }
        EXPECT_EQ(CFLiveObjectCount(), live + 1);
    }
    EXPECT_EQ(CFLiveObjectCount(), live);
    // With no pool open, Autorelease reports false and the string is not left alive, as the
    // unchanged count shows.
    EXPECT_FALSE(NSAutoreleasePool::Autorelease(Str("no pool")));
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST(CoreMediaAndVideo, BuffersWrapAndLock)
{
    uint8_t bytes[16] = {};
    CMBlockBufferRef block = nullptr;
    // kCFAllocatorDefault would make the buffer free the caller's bytes, so it is refused;
    // kCFAllocatorNull leaves them with the caller.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, 16, kCFAllocatorDefault, nullptr, 0, 16, 0, &block),
              kCMBlockBufferBadCustomBlockSourceErr)
        << "only memory that stays the caller's";
    // Offset 8 plus length 9 ends at 17, past the 16-byte block.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, 16, kCFAllocatorNull, nullptr, 8, 9, 0, &block),
              kCMBlockBufferBadLengthParameterErr);
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, 16, kCFAllocatorNull, nullptr, 0, 16, 0, &block),
              noErr);
    EXPECT_EQ(block->Data, bytes) << "not copied";
    CMSampleBufferRef sample = nullptr;
    // The sample retains the block, so releasing the local reference below keeps the data
    // reachable.
    ASSERT_EQ(CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, nullptr, 1, 0, nullptr, 0, nullptr, &sample),
              noErr);
    CFRelease(block);
    EXPECT_EQ(CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(sample)), 16u) << "held by the sample";
    CFRelease(sample);

    CVPixelBufferRef picture = nullptr;
    // For 4:2:0 bi-planar, the chroma plane is half size rounded up: (321+1)/2 = 161 wide,
    // (241+1)/2 = 121 high, with interleaved Cb/Cr pairs needing at least 161*2 = 322 bytes per
    // row.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 321, 241, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &picture),
              kCVReturnSuccess);
    EXPECT_TRUE(CVPixelBufferIsPlanar(picture));
    EXPECT_EQ(CVPixelBufferGetPlaneCount(picture), 2u);
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(picture, 1), 161u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(picture, 1), 121u);
    EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(picture, 1), 322u);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(picture, 0), nullptr) << "pixels only while locked";
    EXPECT_EQ(CVPixelBufferLockBaseAddress(picture, 0), kCVReturnSuccess);
    uint8_t* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 1));
    ASSERT_NE(chroma, nullptr);
    std::memset(chroma, 128, CVPixelBufferGetBytesPerRowOfPlane(picture, 1) * 121); // the whole plane is there
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(picture, 0), kCVReturnSuccess);
    EXPECT_NE(CVPixelBufferUnlockBaseAddress(picture, 0), kCVReturnSuccess) << "not locked";
    CVPixelBufferRelease(picture);

    // 32BGRA is 4 bytes per pixel, so 64*4 = 256 bytes per row; plane queries on a non-planar
    // buffer give 0.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_32BGRA, nullptr, &picture), kCVReturnSuccess);
    EXPECT_FALSE(CVPixelBufferIsPlanar(picture));
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(picture, 0), 0u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(picture), 256u);
    CVPixelBufferRelease(picture);
}

TEST(VideoToolbox, SessionsNeedAnAvcCAndNV12)
{
    const CFIndex live = CFLiveObjectCount();
    VTTestHooks().Reset();
    CMVideoFormatDescriptionRef noRecord = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_H264, 320, 240, nullptr, &noRecord), noErr);
    const VTDecompressionOutputCallbackRecord callback{
        [](void*, void*, OSStatus, VTDecodeInfoFlags, CVImageBufferRef, CMTime, CMTime) {}, nullptr};
    // Non-null on entry, so the check below proves a failed create clears it.
    VTDecompressionSessionRef session = reinterpret_cast<VTDecompressionSessionRef>(1);
    // A format description created without extensions has no avcC record, so creation is refused.
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, noRecord, nullptr, nullptr, &callback, &session), kVTParameterErr);
    EXPECT_EQ(session, nullptr);
    // The injected status wins over the parameter check, showing the hook is consulted first.
    VTTestHooks().CreateStatus = kVTCouldNotFindVideoDecoderErr;
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, noRecord, nullptr, nullptr, &callback, &session),
              kVTCouldNotFindVideoDecoderErr);
    VTTestHooks().Reset();
    // A null session is rejected before any frame handling.
    EXPECT_EQ(VTDecompressionSessionDecodeFrame(nullptr, nullptr, 0, nullptr, nullptr), kVTInvalidSessionErr);
    CFRelease(noRecord);
    EXPECT_EQ(CFLiveObjectCount(), live);
}

} // namespace
