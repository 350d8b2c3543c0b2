// Decompression sessions. A session decodes H.264 from the avcC record in its
// format description's "SampleDescriptionExtensionAtoms", with FFmpeg's own
// decoder, one sample buffer of 4-byte length-prefixed NAL units at a time,
// and hands each picture to the output callback as a '420v' pixel buffer of
// the size the destination attributes ask for. The sample's bytes are read
// before VTDecompressionSessionDecodeFrame returns.
//
// The decoder runs on FFmpeg's slice threads: each picture then reaches the
// callback, in decode order, before VTDecompressionSessionDecodeFrame returns.
// Pictures of HD size or more, when the first frame is decoded with
// kVTDecodeFrame_EnableAsynchronousDecompression, are decoded on frame threads
// as well: they reach the callback later, in display order, during a later
// decode call or VTDecompressionSessionWaitForAsynchronousFrames, flagged
// kVTDecodeInfo_Asynchronous, each with its own frame's sourceFrameRefCon.
#pragma once

#include <atomic>
#include <cstdint>

#include "coremedia/CoreMedia.h"
#include "corevideo/CoreVideo.h"

constexpr OSStatus kVTParameterErr = -12902;
constexpr OSStatus kVTInvalidSessionErr = -12903;
constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;
constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
constexpr OSStatus kVTVideoDecoderUnsupportedDataFormatErr = -12910;
constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;

using VTDecodeFrameFlags = uint32_t;
constexpr VTDecodeFrameFlags kVTDecodeFrame_EnableAsynchronousDecompression = 1;
using VTDecodeInfoFlags = uint32_t;
constexpr VTDecodeInfoFlags kVTDecodeInfo_Asynchronous = 1;
constexpr VTDecodeInfoFlags kVTDecodeInfo_FrameDropped = 2;

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                               OSStatus status, VTDecodeInfoFlags infoFlags,
                                               CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                                               CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord {
    VTDecompressionOutputCallback decompressionOutputCallback;
    void* decompressionOutputRefCon;
};

// A session's state is the framework's own.
class VTDecompressionSessionObject : public CFObject {
protected:
    VTDecompressionSessionObject() = default;
};
using VTDecompressionSessionRef = VTDecompressionSessionObject*;

// Released with CFRelease.
OSStatus VTDecompressionSessionCreate(CFAllocatorRef allocator, CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification,
                                      CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut);
// The callback runs on the calling thread; the image buffer is the
// callback's to retain. With frame threads the picture of this frame may come
// at a later call.
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut);
// Hands out every picture still being decoded. A session on frame threads
// then starts afresh: the pictures after it need a key frame.
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);
// Ends decoding; later calls on the session fail with kVTInvalidSessionErr.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);

// Test hooks, read by every session; settable from any thread.
struct VTDecompressionTestHooks {
    std::atomic<OSStatus> CreateStatus{0};     // session creation fails with it while non-zero
    std::atomic<OSStatus> NextDecodeStatus{0}; // the next decode returns it without decoding, once
    std::atomic<int> DropPictures{0};          // the next pictures, this many, are flagged as dropped
    std::atomic<OSType> DeliverFormat{0};      // non-zero: pictures come in this pixel format
    std::atomic<int> DeliverWidth{0};          // non-zero: pictures come at this size,
    std::atomic<int> DeliverHeight{0};         //   the decoded one at their top left
    std::atomic<int> ExtraOutputs{0};          // further callbacks with the same picture
    std::atomic<int> FrameThreadPixels{0};     // non-zero: frame threads from pictures of this many pixels

    std::atomic<int> SessionsCreated{0};
    std::atomic<int> PicturesDelivered{0};
    std::atomic<int> FrameThreadSessions{0};   // sessions that went on to frame threads

    void Reset();
};
VTDecompressionTestHooks& VTTestHooks();
