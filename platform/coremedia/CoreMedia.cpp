/*
 * Builds the three wrappers that carry one compressed picture. A format description holds the
 * codec, the size and an optional extensions dictionary. A block buffer points into caller memory
 * without copying, and a sample buffer ties the two together. Each holder retains what it points
 * to in its constructor and releases it in its destructor, so a caller may release its own
 * references once creation succeeds. Creation calls report bad arguments by status and leave the
 * output untouched.
 */
#include "coremedia/CoreMedia.h"

// CFRetain accepts null, so a description without extensions is allowed.
CMFormatDescriptionObject::CMFormatDescriptionObject(CMVideoCodecType codecType, int32_t width, int32_t height,
                                                     CFDictionaryRef extensions)
    : CodecType(codecType)
    , Dimensions{width, height}
    , Extensions(static_cast<CFDictionaryRef>(CFRetain(extensions)))
{
}

CMFormatDescriptionObject::~CMFormatDescriptionObject() { CFRelease(Extensions); }

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width, int32_t height,
                                        CFDictionaryRef extensions, CMVideoFormatDescriptionRef* formatDescriptionOut)
{
    // Zero or negative dimensions are refused; the codec type is not checked.
    if (!formatDescriptionOut || width <= 0 || height <= 0)
        return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = new CMFormatDescriptionObject(codecType, width, height, extensions);
    return noErr;
}

CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) { return desc ? desc->CodecType : 0; }

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc)
{
    return desc ? desc->Dimensions : CMVideoDimensions{0, 0};
}

CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc) { return desc ? desc->Extensions : nullptr; }

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef blockAllocator, const void* customBlockSource,
                                            size_t offsetToData, size_t dataLength, CMBlockBufferFlags,
                                            CMBlockBufferRef* blockBufferOut)
{
    if (!blockBufferOut || !memoryBlock)
        return kCMBlockBufferBadPointerParameterErr;
    // Only caller-owned memory with no custom source is accepted, and the block buffer has no
    // destructor that frees the block.
    if (blockAllocator != kCFAllocatorNull || customBlockSource)
        return kCMBlockBufferBadCustomBlockSourceErr;
    // The tests run in this order so the subtraction cannot wrap. With blockLength 100, offset 90
    // and dataLength 20, 20 > 10 is refused; an offset of 120 is caught by the first test.
    if (offsetToData > blockLength || dataLength > blockLength - offsetToData)
        return kCMBlockBufferBadLengthParameterErr;
    *blockBufferOut = new CMBlockBufferObject(static_cast<const uint8_t*>(memoryBlock) + offsetToData, dataLength);
    return noErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer) { return theBuffer ? theBuffer->Length : 0; }

CMSampleBufferObject::CMSampleBufferObject(CMBlockBufferRef dataBuffer, CMFormatDescriptionRef format,
                                           CMItemCount numSamples)
    : DataBuffer(static_cast<CMBlockBufferRef>(CFRetain(dataBuffer)))
    , Format(static_cast<CMFormatDescriptionRef>(CFRetain(format)))
    , NumSamples(numSamples)
{
}

CMSampleBufferObject::~CMSampleBufferObject()
{
    CFRelease(DataBuffer);
    CFRelease(Format);
}

OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef dataBuffer, bool dataReady,
                              CMSampleBufferMakeDataReadyCallback, void*, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount, const CMSampleTimingInfo*, CMItemCount,
                              const size_t*, CMSampleBufferRef* sampleBufferOut)
{
    // Only data already marked ready is taken, with at least one sample. A null format description
    // is allowed and held as null, and the timing and size arrays are ignored.
    if (!sampleBufferOut || !dataBuffer || !dataReady || numSamples < 1)
        return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = new CMSampleBufferObject(dataBuffer, formatDescription, numSamples);
    return noErr;
}

// The result is returned without a retain and is valid while the sample buffer holds it.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf) { return sbuf ? sbuf->DataBuffer : nullptr; }

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf)
{
    return sbuf ? sbuf->Format : nullptr;
}
