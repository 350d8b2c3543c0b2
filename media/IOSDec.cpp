// The "videotoolbox" H.264 decoder: each packet goes to a VideoToolbox
// session and is decoded before the call returns; the session's output
// callback copies every picture into an FFmpeg frame and keeps it in a list
// sorted by pts, from which each call hands out at most one.
#include "IOSDec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "IOSDecGlue.h"
#include "corefoundation/CoreFoundation.h"
#include "coremedia/CoreMedia.h"
#include "corevideo/CoreVideo.h"
#include "foundation/NSAutoreleasePool.h"
#include "videotoolbox/VideoToolbox.h"

// The codec record is registered through FFmpeg's deprecated run-time API.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr OSType kCodecTypeAVC1 = 0x61766331; // 'avc1'
constexpr OSType kPixelFormat420v = 875704438; // '420v', NV12 in video range

// A gap in pts (time-base units) from which a picture waits for earlier ones,
// and the number of waiting frames that forces the lowest out anyway.
constexpr int64_t kReorderGap = 10;
constexpr size_t kReorderDepth = 10;

struct VTContext {
    AVCodecContext* avctx = nullptr;
    CVPixelBufferRef pixel_buffer_ref = nullptr;
    VTDecompressionSessionRef m_vt_session = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t linesize = 0;
    CMVideoFormatDescriptionRef m_fmt_desc = nullptr;
    bool m_convert_bytestream = false;
    bool m_convert_3byteTo4byteNALSize = false;
    bool refresh_request = false;
    bool recovery_drop_packet = false;
    bool refresh_session = false;
    bool idr_based_identified = true;
    bool dealloced = false;
    int64_t next_frame_pts = AV_NOPTS_VALUE;
    const char* m_pformat_name = nullptr;
    std::vector<AVFrame*> frames; // ascending pts
    AVFrame* curFrame = nullptr;
    AVFrame* prevFrame = nullptr;
    bool curFrameListed = false; // curFrame has gone into frames
};

VTContext* ContextOf(AVCodecContext* avctx) { return static_cast<VTContext*>(avctx->priv_data); }

// Releases a CoreFoundation value at the end of the scope.
template <class T> struct CFHolder {
    T Ref = nullptr;
    CFHolder() = default;
    explicit CFHolder(T ref) : Ref(ref) {}
    ~CFHolder() { CFRelease(Ref); }
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
};

void SetValue(CFMutableDictionaryRef dict, const char* key, CFTypeRef value)
{
    CFHolder<CFStringRef> name(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    CFDictionarySetValue(dict, name.Ref, value);
}

void SetInt(CFMutableDictionaryRef dict, CFStringRef key, int32_t value)
{
    CFHolder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
    CFDictionarySetValue(dict, key, number.Ref);
}

CFMutableDictionaryRef NewDictionary()
{
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// An 'avc1' description carrying the avcC record; null on failure.
CMVideoFormatDescriptionRef CreateFormatDescription(int32_t width, int32_t height, const uint8_t* avcC,
                                                    size_t size)
{
    CFHolder<CFMutableDictionaryRef> extensions(NewDictionary());
    CFHolder<CFMutableDictionaryRef> aspect(NewDictionary());
    CFHolder<CFMutableDictionaryRef> atoms(NewDictionary());
    CFHolder<CFStringRef> left(CFStringCreateWithCString(kCFAllocatorDefault, "left", kCFStringEncodingUTF8));
    CFHolder<CFDataRef> record(CFDataCreate(kCFAllocatorDefault, avcC, static_cast<CFIndex>(size)));
    CFHolder<CFStringRef> horizontal(
        CFStringCreateWithCString(kCFAllocatorDefault, "HorizontalSpacing", kCFStringEncodingUTF8));
    CFHolder<CFStringRef> vertical(
        CFStringCreateWithCString(kCFAllocatorDefault, "VerticalSpacing", kCFStringEncodingUTF8));

    SetValue(extensions.Ref, "CVImageBufferChromaLocationBottomField", left.Ref);
    SetValue(extensions.Ref, "CVImageBufferChromaLocationTopField", left.Ref);
    SetValue(extensions.Ref, "FullRangeVideo", kCFBooleanFalse);
    SetInt(aspect.Ref, horizontal.Ref, 0);
    SetInt(aspect.Ref, vertical.Ref, 0);
    SetValue(extensions.Ref, "CVPixelAspectRatio", aspect.Ref);
    SetValue(atoms.Ref, "avcC", record.Ref);
    SetValue(extensions.Ref, "SampleDescriptionExtensionAtoms", atoms.Ref);

    CMVideoFormatDescriptionRef description = nullptr;
    if (CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCodecTypeAVC1, width, height, extensions.Ref,
                                       &description) != noErr)
        return nullptr;
    return description;
}

void VTDecompressionOutput(void* decompressionOutputRefCon, void* sourceFrameRefCon, OSStatus status,
                           VTDecodeInfoFlags infoFlags, CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                           CMTime presentationDuration);

// The attribute keys come from CoreVideo by name, as the framework exports them.
CFStringRef CoreVideoKey(const char* name)
{
    const void* address = FrameworkSymbol(kCoreVideoFrameworkPath, name);
    return address ? *static_cast<const CFStringRef*>(address) : nullptr;
}

void CreateSession(VTContext* ctx)
{
    CFHolder<CFMutableDictionaryRef> attributes(NewDictionary());
    SetInt(attributes.Ref, kCVPixelBufferPixelFormatTypeKey, static_cast<int32_t>(kPixelFormat420v));
    if (CFStringRef key = CoreVideoKey("kCVPixelBufferWidthKey"))
        SetInt(attributes.Ref, key, ctx->width);
    if (CFStringRef key = CoreVideoKey("kCVPixelBufferHeightKey"))
        SetInt(attributes.Ref, key, ctx->height);
    const VTDecompressionOutputCallbackRecord callback{VTDecompressionOutput, ctx};
    VTDecompressionSessionRef session = nullptr;
    if (VTDecompressionSessionCreate(kCFAllocatorDefault, ctx->m_fmt_desc, nullptr, attributes.Ref, &callback,
                                     &session) != noErr)
        session = nullptr;
    ctx->m_vt_session = session;
}

void DestroySession(VTContext* ctx)
{
    if (ctx->m_vt_session) {
        VTDecompressionSessionInvalidate(ctx->m_vt_session);
        CFRelease(ctx->m_vt_session);
        ctx->m_vt_session = nullptr;
    }
}

void RebuildSession(VTContext* ctx)
{
    DestroySession(ctx);
    CreateSession(ctx);
}

void FreeFrames(VTContext* ctx)
{
    for (AVFrame*& frame : ctx->frames)
        av_frame_free(&frame);
    ctx->frames.clear();
}

// The bytes of one packet as VideoToolbox takes them: NAL units behind 4-byte
// big-endian lengths. Converted bytes are owned here.
struct PacketBytes {
    const uint8_t* Data = nullptr;
    int Size = 0;
    uint8_t* Owned = nullptr;
    ~PacketBytes() { av_free(Owned); }
};

bool Widen3ByteLengths(AVIOContext* pb, const uint8_t* data, int size)
{
    int offset = 0;
    while (offset < size) {
        if (size - offset < 3)
            return false;
        const uint32_t length = AV_RB24(data + offset);
        offset += 3;
        if (length > static_cast<uint32_t>(size - offset))
            return false;
        avio_wb32(pb, length);
        avio_write(pb, data + offset, static_cast<int>(length));
        offset += static_cast<int>(length);
    }
    return true;
}

bool PrepareBytes(const VTContext* ctx, const AVPacket* pkt, PacketBytes& bytes)
{
    if (!ctx->m_convert_bytestream && !ctx->m_convert_3byteTo4byteNALSize) {
        bytes.Data = pkt->data;
        bytes.Size = pkt->size;
        return true;
    }
    AVIOContext* pb = nullptr;
    if (avio_open_dyn_buf(&pb) < 0)
        return false;
    bool ok;
    if (ctx->m_convert_bytestream)
        ok = lumevo_avc_parse_nal_units(pb, pkt->data, pkt->size) > 0;
    else
        ok = Widen3ByteLengths(pb, pkt->data, pkt->size);
    bytes.Size = avio_close_dyn_buf(pb, &bytes.Owned);
    bytes.Data = bytes.Owned;
    return ok && bytes.Size > 0;
}

bool HoldsIDR(const uint8_t* data, int size)
{
    if (!data || size < 5)
        return false;
    int64_t offset = 0;
    while (size - offset >= 5) {
        if ((data[offset + 4] & 0x1F) == 5)
            return true;
        const int64_t length = AV_RB32(data + offset);
        if (length > size - offset - 4)
            break;
        offset += 4 + length;
    }
    return false;
}

// 0 on success, -1 on failure.
int DecodePacket(VTContext* ctx, const PacketBytes& bytes)
{
    if (ctx->refresh_request) {
        RebuildSession(ctx);
        ctx->refresh_request = false;
    }
    if (!ctx->m_vt_session)
        return -1;
    CMBlockBufferRef block = nullptr;
    if (CMBlockBufferCreateWithMemoryBlock(kCFAllocatorDefault, const_cast<uint8_t*>(bytes.Data), bytes.Size,
                                           kCFAllocatorNull, nullptr, 0, bytes.Size, 0, &block) != noErr)
        return -1;
    CMSampleBufferRef sample = nullptr;
    const OSStatus created = CMSampleBufferCreate(kCFAllocatorDefault, block, true, nullptr, nullptr,
                                                  ctx->m_fmt_desc, 1, 0, nullptr, 0, nullptr, &sample);
    CFRelease(block);
    if (created != noErr)
        return -1;
    CFHolder<CMSampleBufferRef> holder(sample);

    const OSStatus status = VTDecompressionSessionDecodeFrame(ctx->m_vt_session, sample, 0, ctx, nullptr);
    if (status == kVTInvalidSessionErr)
        ctx->refresh_session = true;
    else if (status == kVTVideoDecoderMalfunctionErr)
        ctx->recovery_drop_packet = true;
    if (status != noErr)
        return -1;
    return VTDecompressionSessionWaitForAsynchronousFrames(ctx->m_vt_session) == noErr ? 0 : -1;
}

// pts arithmetic that cannot overflow: a missing pts stays missing.
int64_t PtsAfter(int64_t pts, int64_t duration)
{
    int64_t next;
    if (pts == AV_NOPTS_VALUE || __builtin_add_overflow(pts, duration, &next) || next == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    return next;
}

bool MayWaitForEarlier(const VTContext* ctx, const AVFrame* head)
{
    if (head->pts == AV_NOPTS_VALUE || ctx->next_frame_pts == AV_NOPTS_VALUE)
        return false;
    int64_t gap;
    if (__builtin_sub_overflow(head->pts, ctx->next_frame_pts, &gap))
        gap = head->pts > ctx->next_frame_pts ? INT64_MAX : INT64_MIN;
    return gap >= kReorderGap && ctx->frames.size() <= kReorderDepth;
}

int HandOut(VTContext* ctx, AVFrame* out, int* got_frame, int64_t next_pts)
{
    AVFrame* frame = ctx->frames.front();
    ctx->frames.erase(ctx->frames.begin());
    ctx->prevFrame = frame;
    ctx->next_frame_pts = next_pts;
    const int ret = av_frame_ref(out, frame);
    *got_frame = ret >= 0;
    return ret;
}

void CopyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytesPerRow, int rows)
{
    if (!dst || !src || rows <= 0)
        return;
    if (dstStride == srcStride)
        std::memcpy(dst, src, static_cast<size_t>(dstStride) * rows);
    else
        av_image_copy_plane(dst, dstStride, src, srcStride, bytesPerRow, rows);
}

// A fresh buffer for curFrame at the codec context's (new) size, keeping its
// timing; false leaves curFrame as it was.
bool ReallocateCurFrame(VTContext* ctx)
{
    AVFrame* fresh = av_frame_alloc();
    if (!fresh || lumevo_get_buffer(ctx->avctx, fresh) < 0) {
        av_frame_free(&fresh);
        return false;
    }
    av_frame_copy_props(fresh, ctx->curFrame);
    av_frame_free(&ctx->curFrame);
    ctx->curFrame = fresh;
    return true;
}

void TakePicture(VTContext* ctx, CVImageBufferRef imageBuffer)
{
    const bool planar = CVPixelBufferIsPlanar(imageBuffer);
    ctx->width = static_cast<int32_t>(planar ? CVPixelBufferGetWidthOfPlane(imageBuffer, 0)
                                             : CVPixelBufferGetWidth(imageBuffer));
    ctx->height = static_cast<int32_t>(planar ? CVPixelBufferGetHeightOfPlane(imageBuffer, 0)
                                              : CVPixelBufferGetHeight(imageBuffer));
    ctx->linesize = static_cast<int32_t>(planar ? CVPixelBufferGetBytesPerRowOfPlane(imageBuffer, 0)
                                                : CVPixelBufferGetBytesPerRow(imageBuffer));
    if (lumevo_set_dimensions(ctx->avctx, ctx->width, ctx->height) < 0)
        return;
    AVFrame* frame = ctx->curFrame;
    // The frame was sized for the context before this picture: a picture of
    // another size gets a buffer of its own size.
    if ((frame->width != ctx->width || frame->height != ctx->height) && !ReallocateCurFrame(ctx))
        return;
    frame = ctx->curFrame;

    ctx->pixel_buffer_ref = CVPixelBufferRetain(imageBuffer);
    if (CVPixelBufferLockBaseAddress(ctx->pixel_buffer_ref, 0) != kCVReturnSuccess) {
        CVPixelBufferRelease(ctx->pixel_buffer_ref);
        ctx->pixel_buffer_ref = nullptr;
        return;
    }
    const auto* luma = static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(imageBuffer, 0)
                                                          : CVPixelBufferGetBaseAddress(imageBuffer));
    const auto* chroma =
        static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(imageBuffer, 1) : nullptr);
    const int chromaStride = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(imageBuffer, 1));
    const int chromaRows = std::min<int>((ctx->height + 1) / 2,
                                         static_cast<int>(CVPixelBufferGetHeightOfPlane(imageBuffer, 1)));
    CopyPlane(frame->data[0], frame->linesize[0], luma, ctx->linesize, ctx->width, ctx->height);
    CopyPlane(frame->data[1], frame->linesize[1], chroma, chromaStride, (ctx->width + 1) / 2 * 2, chromaRows);
    CVPixelBufferUnlockBaseAddress(ctx->pixel_buffer_ref, 0);
    CVPixelBufferRelease(ctx->pixel_buffer_ref);
    ctx->pixel_buffer_ref = nullptr;

    // Values compared, not subtracted: pts are 64-bit and may be missing.
    auto at = std::upper_bound(ctx->frames.begin(), ctx->frames.end(), frame,
                               [](const AVFrame* a, const AVFrame* b) { return a->pts < b->pts; });
    ctx->frames.insert(at, frame);
    ctx->curFrameListed = true;
}

void VTDecompressionOutput(void* decompressionOutputRefCon, void*, OSStatus status, VTDecodeInfoFlags infoFlags,
                           CVImageBufferRef imageBuffer, CMTime, CMTime)
{
    NSAutoreleasePool pool;
    auto* ctx = static_cast<VTContext*>(decompressionOutputRefCon);
    if (!ctx || ctx->dealloced || ctx->refresh_session || status != noErr || !imageBuffer ||
        CVPixelBufferGetPixelFormatType(imageBuffer) != kPixelFormat420v || (infoFlags & kVTDecodeInfo_FrameDropped))
        return;
    // One picture per packet: a second one would list curFrame twice.
    if (!ctx->curFrame || ctx->curFrameListed)
        return;
    try {
        TakePicture(ctx, imageBuffer);
    } catch (...) {
        // Out of memory for the list: the picture is lost, curFrame is freed by the decode call.
    }
}

int VTInit(AVCodecContext* avctx)
{
    VTContext* ctx = new (avctx->priv_data) VTContext;
    ctx->width = avctx->width;
    ctx->height = avctx->height;
    ctx->next_frame_pts = AV_NOPTS_VALUE;

    bool ok = false;
    try {
        if (CanHardwareDecode(avctx)) {
            const uint8_t* extradata = avctx->extradata;
            const auto size = static_cast<size_t>(avctx->extradata_size);
            if (extradata[0] == 1) {
                // A private copy: the codec context's record stays as it is, for a
                // software decoder that may open it after us.
                std::vector<uint8_t> avcC(extradata, extradata + size);
                if (avcC[4] == 0xFE) {
                    avcC[4] = 0xFF;
                    ctx->m_convert_3byteTo4byteNALSize = true;
                }
                ctx->m_fmt_desc = CreateFormatDescription(ctx->width, ctx->height, avcC.data(), avcC.size());
            } else if (AV_RB32(extradata) == 1 || AV_RB24(extradata) == 1) {
                ctx->m_convert_bytestream = true;
                AVIOContext* pb = nullptr;
                if (avio_open_dyn_buf(&pb) >= 0) {
                    const int written = lumevo_isom_write_avcc(pb, extradata, avctx->extradata_size);
                    uint8_t* avcC = nullptr;
                    const int avcCSize = avio_close_dyn_buf(pb, &avcC);
                    if (written >= 0 && avcCSize > 0)
                        ctx->m_fmt_desc = CreateFormatDescription(ctx->width, ctx->height, avcC, avcCSize);
                    av_free(avcC);
                }
            }
            ctx->m_pformat_name = "vtb-h264";
            if (ctx->m_fmt_desc) {
                CreateSession(ctx);
                if (!ctx->m_vt_session) {
                    CFRelease(ctx->m_fmt_desc);
                    ctx->m_fmt_desc = nullptr;
                }
            }
            ok = ctx->m_vt_session != nullptr;
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        DestroySession(ctx);
        CFRelease(ctx->m_fmt_desc);
        ctx->~VTContext();
        return AVERROR(EIO);
    }
    avctx->pix_fmt = AV_PIX_FMT_NV12;
    return 0;
}

int VTDecodeCall(AVCodecContext* avctx, AVFrame* out, int* got_frame, AVPacket* avpkt)
{
    VTContext* ctx = ContextOf(avctx);
    *got_frame = 0;
    if (!avpkt || !avpkt->data || avpkt->size <= 0) {
        // End of input: what is still held goes out, lowest pts first.
        if (ctx->frames.empty())
            return 0;
        av_frame_free(&ctx->prevFrame);
        const AVFrame* head = ctx->frames.front();
        return HandOut(ctx, out, got_frame, PtsAfter(head->pts, head->pkt_duration));
    }

    // Key frames are found in the bytes as VideoToolbox gets them.
    PacketBytes bytes;
    if (!PrepareBytes(ctx, avpkt, bytes))
        return -1;
    const bool idr = HoldsIDR(bytes.Data, bytes.Size);
    if (idr)
        ctx->idr_based_identified = true;
    const bool key = ctx->idr_based_identified ? idr : (avpkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (key)
        ctx->recovery_drop_packet = false;
    if (ctx->recovery_drop_packet)
        return -1;

    ctx->avctx = avctx;
    av_frame_free(&ctx->prevFrame);
    ctx->curFrame = av_frame_alloc();
    if (!ctx->curFrame)
        return AVERROR(ENOMEM);
    if (const int err = lumevo_get_buffer(avctx, ctx->curFrame); err < 0) {
        av_frame_free(&ctx->curFrame);
        return err;
    }
    ctx->curFrame->pts = avpkt->pts;
    ctx->curFrame->pkt_pts = avpkt->pts;
    ctx->curFrame->pkt_dts = avpkt->dts;
    ctx->curFrame->pkt_duration = avpkt->duration;
    ctx->curFrameListed = false;

    if (ctx->refresh_session) {
        RebuildSession(ctx);
        ctx->recovery_drop_packet = true;
        ctx->refresh_session = false;
        av_frame_free(&ctx->curFrame);
        return -1;
    }

    const int decoded = DecodePacket(ctx, bytes);
    AVFrame* cur = std::exchange(ctx->curFrame, nullptr);
    if (!ctx->curFrameListed)
        av_frame_free(&cur);
    if (decoded < 0)
        return -1;

    if (ctx->frames.empty() || MayWaitForEarlier(ctx, ctx->frames.front()))
        return 0;
    return HandOut(ctx, out, got_frame, PtsAfter(avpkt->pts, avpkt->duration));
}

int VTDecode(AVCodecContext* avctx, void* data, int* got_frame, AVPacket* avpkt)
{
    try {
        return VTDecodeCall(avctx, static_cast<AVFrame*>(data), got_frame, avpkt);
    } catch (...) {
        *got_frame = 0;
        return AVERROR(ENOMEM);
    }
}

int VTClose(AVCodecContext* avctx)
{
    VTContext* ctx = ContextOf(avctx);
    DestroySession(ctx);
    ctx->dealloced = true;
    FreeFrames(ctx);
    CFRelease(ctx->m_fmt_desc);
    ctx->m_fmt_desc = nullptr;
    av_frame_free(&ctx->prevFrame);
    ctx->m_pformat_name = nullptr;
    ctx->~VTContext();
    return 0;
}

void VTFlush(AVCodecContext* avctx)
{
    VTContext* ctx = ContextOf(avctx);
    ctx->refresh_request = true;
    FreeFrames(ctx);
    ctx->next_frame_pts = AV_NOPTS_VALUE;
}

AVCodec MakeCodecRecord()
{
    AVCodec codec{};
    codec.name = "videotoolbox";
    codec.type = AVMEDIA_TYPE_VIDEO;
    codec.id = AV_CODEC_ID_H264;
    // The delay capability lets FFmpeg drain the pictures still held at the
    // end of the input.
    codec.capabilities = AV_CODEC_CAP_DR1 | AV_CODEC_CAP_DELAY;
    codec.priv_data_size = sizeof(VTContext);
    codec.init = VTInit;
    codec.decode = VTDecode;
    codec.close = VTClose;
    codec.flush = VTFlush;
    return codec;
}

} // namespace

AVCodec* VideoToolboxCodec()
{
    static AVCodec codec = MakeCodecRecord();
    return &codec;
}

void RegisterVideoToolboxCodec()
{
    AVCodec* codec = VideoToolboxCodec();
    // Appending a record twice would loop the codec chain.
    for (const AVCodec* c = av_codec_next(nullptr); c; c = av_codec_next(c))
        if (c == codec)
            return;
    avcodec_register(codec);
}
