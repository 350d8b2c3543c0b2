// Video format descriptions, block buffers over caller memory and sample
// buffers: the wrapping that hands one compressed picture to a decompression
// session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corefoundation/CoreFoundation.h"

using CMVideoCodecType = OSType;
using CMItemCount = CFIndex;

constexpr CMVideoCodecType kCMVideoCodecType_H264 = 0x61766331; // 'avc1'

// Statuses of the block-buffer calls.
constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
// Statuses of the format-description and sample-buffer calls.
constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;

struct CMTime {
    int64_t value;
    int32_t timescale;
    uint32_t flags;
    int64_t epoch;
};
constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};

struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};

class CMFormatDescriptionObject final : public CFObject {
public:
    CMFormatDescriptionObject(CMVideoCodecType codecType, int32_t width, int32_t height, CFDictionaryRef extensions);
    ~CMFormatDescriptionObject() override;
    const CMVideoCodecType CodecType;
    const CMVideoDimensions Dimensions;
    const CFDictionaryRef Extensions; // retained; may be null
};
using CMFormatDescriptionRef = const CMFormatDescriptionObject*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;

// The description keeps a reference to extensions.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc);
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc);

class CMBlockBufferObject final : public CFObject {
public:
    CMBlockBufferObject(const uint8_t* data, size_t length) : Data(data), Length(length) {}
    const uint8_t* const Data; // borrowed
    const size_t Length;
};
using CMBlockBufferRef = const CMBlockBufferObject*;
using CMBlockBufferFlags = uint32_t;

// Wraps offsetToData..offsetToData + dataLength of memoryBlock without
// copying. Only caller-owned memory is taken: blockAllocator must be
// kCFAllocatorNull, and the memory must outlive the buffer.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef blockAllocator, const void* customBlockSource,
                                            size_t offsetToData, size_t dataLength, CMBlockBufferFlags flags,
                                            CMBlockBufferRef* blockBufferOut);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

class CMSampleBufferObject final : public CFObject {
public:
    CMSampleBufferObject(CMBlockBufferRef dataBuffer, CMFormatDescriptionRef format, CMItemCount numSamples);
    ~CMSampleBufferObject() override;
    const CMBlockBufferRef DataBuffer;    // retained
    const CMFormatDescriptionRef Format;  // retained
    const CMItemCount NumSamples;
};
using CMSampleBufferRef = const CMSampleBufferObject*;
using CMSampleBufferMakeDataReadyCallback = OSStatus (*)(CMSampleBufferRef sbuf, void* makeDataReadyRefcon);

// A sample buffer keeps references to dataBuffer and formatDescription. Only
// ready data is taken; timing and size entries are not kept.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer, bool dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
                              CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
