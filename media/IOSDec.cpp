// The "videotoolbox" H.264 decoder: each packet goes to a VideoToolbox
// session and is decoded before the call returns; the session's output
// callback copies every picture into an FFmpeg frame and keeps it in a list
// in display order (by pts, or by picture order count for packets without
// one), from which each call hands out at most one.
#include "media/IOSDec.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "corefoundation/CoreFoundation.h"
#include "coremedia/CoreMedia.h"
#include "corevideo/CoreVideo.h"
#include "foundation/NSAutoreleasePool.h"
#include "media/IOSDecGlue.h"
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

// A picture waiting to go out, with its place in display order.
struct HeldFrame {
    AVFrame* Frame;
    int64_t Order;
};

// Where pictures of packets without pts stand in display order: their
// picture order count, counted on from each IDR.
struct PictureOrder {
    AVCodecParserContext* Parser = nullptr;
    AVCodecContext* Context = nullptr; // the parser's, with the avcC record
    int64_t Epoch = 0;

    ~PictureOrder()
    {
        av_parser_close(Parser);
        avcodec_free_context(&Context);
    }
};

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
    std::vector<HeldFrame> frames; // display order
    AVFrame* curFrame = nullptr;
    AVFrame* prevFrame = nullptr;
    bool curFrameListed = false; // curFrame has gone into frames
    int64_t curOrder = 0;        // curFrame's place in display order

    // The dts of the listed pictures in decode order: the k-th picture out
    // takes the k-th when it has no pts, so that its best-effort times rise
    // in display order.
    std::deque<int64_t> decodedDts;
    bool handedOut = false;       // a picture went out since the open or the flush
    int64_t lastOutPts = AV_NOPTS_VALUE;
    int64_t frameStep = 0;        // pts between pictures, for packets without a duration
    // After a recovery, pictures before the key frame in display order were
    // made without their references; none with a lower order goes out, nor
    // the pictures a recovery point counts before it is whole again.
    int64_t recoveryOrder = INT64_MIN;
    int64_t recoveryFrames = 0;
    bool dropPicture = false; // the picture being decoded is one of those
    std::vector<uint8_t> avcC;      // the record the session decodes with
    PictureOrder pictureOrder;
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
    for (HeldFrame& held : ctx->frames)
        av_frame_free(&held.Frame);
    ctx->frames.clear();
    ctx->decodedDts.clear();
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

// What the NAL units of a packet (4-byte lengths) say of it as an entry point.
struct EntryPoint {
    bool IDR = false;
    // An SEI recovery point: the pictures are whole again after this many
    // (0: from this one on, an open GOP's I-frame; more with intra refresh).
    int64_t RecoveryFrames = -1;
};

// The recovery frame count of a recovery point among the SEI messages of one
// SEI NAL unit, emulation prevention removed; -1 for none.
int64_t RecoveryPointOf(const uint8_t* nal, int64_t size)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(static_cast<size_t>(size));
    for (int64_t i = 1, zeros = 0; i < size; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    size_t at = 0;
    auto number = [&](uint32_t& value) {
        value = 0;
        while (at < rbsp.size() && rbsp[at] == 0xFF)
            value += 255, at++;
        if (at >= rbsp.size())
            return false;
        value += rbsp[at++];
        return true;
    };
    uint32_t type, length;
    while (at < rbsp.size() && rbsp[at] != 0x80 && number(type) && number(length)) {
        if (length > rbsp.size() - at)
            return -1;
        if (type == 6 && length > 0) {
            nal_bitstream bs;
            nal_bs_init(&bs, rbsp.data() + at, length);
            return nal_bs_read_ue(&bs); // recovery_frame_cnt
        }
        at += length;
    }
    return -1;
}

EntryPoint ScanPacket(const uint8_t* data, int size)
{
    EntryPoint found;
    if (!data || size < 5)
        return found;
    int64_t offset = 0;
    while (size - offset >= 5) {
        const int64_t length = AV_RB32(data + offset);
        const int type = data[offset + 4] & 0x1F;
        if (type == 5)
            found.IDR = true;
        if (length > size - offset - 4)
            break;
        if (type == 6)
            found.RecoveryFrames = std::max(found.RecoveryFrames, RecoveryPointOf(data + offset + 4, length));
        offset += 4 + length;
    }
    return found;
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

// Whether the lowest picture held may still have an earlier one to come.
bool MayWaitForEarlier(const VTContext* ctx, const AVFrame* head)
{
    if (!ctx->handedOut || ctx->frames.size() > kReorderDepth)
        return false;
    // Without a pts its place is known only among the pictures held.
    if (head->pts == AV_NOPTS_VALUE)
        return true;
    if (ctx->next_frame_pts == AV_NOPTS_VALUE)
        return false;
    int64_t gap;
    if (__builtin_sub_overflow(head->pts, ctx->next_frame_pts, &gap))
        gap = head->pts > ctx->next_frame_pts ? INT64_MAX : INT64_MIN;
    return gap >= kReorderGap;
}

// Hands out the lowest picture held; the next one is expected one picture
// after it.
int HandOut(VTContext* ctx, AVFrame* out, int* got_frame)
{
    AVFrame* frame = ctx->frames.front().Frame;
    ctx->frames.erase(ctx->frames.begin());
    // A picture with a pts carries no dts: FFmpeg's best-effort time is then
    // its pts, whatever order it came out in.
    frame->pkt_dts = frame->pts == AV_NOPTS_VALUE ? ctx->decodedDts.front() : AV_NOPTS_VALUE;
    ctx->decodedDts.pop_front();
    ctx->prevFrame = frame;
    ctx->handedOut = true;
    if (frame->pts != AV_NOPTS_VALUE) {
        int64_t step;
        if (ctx->lastOutPts != AV_NOPTS_VALUE && !__builtin_sub_overflow(frame->pts, ctx->lastOutPts, &step) &&
            step > 0)
            ctx->frameStep = step;
        ctx->lastOutPts = frame->pts;
    }
    ctx->next_frame_pts = PtsAfter(frame->pts, frame->pkt_duration > 0 ? frame->pkt_duration : ctx->frameStep);
    const int ret = av_frame_ref(out, frame);
    *got_frame = ret >= 0;
    return ret;
}

// The place in display order of the picture of a packet without pts.
int64_t PictureOrderOf(VTContext* ctx, const PacketBytes& bytes, bool idr)
{
    PictureOrder& order = ctx->pictureOrder;
    if (!order.Parser) {
        order.Parser = av_parser_init(AV_CODEC_ID_H264);
        order.Context = avcodec_alloc_context3(nullptr);
        if (!order.Parser || !order.Context)
            throw std::bad_alloc();
        order.Parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        order.Context->extradata =
            static_cast<uint8_t*>(av_mallocz(ctx->avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!order.Context->extradata)
            throw std::bad_alloc();
        std::memcpy(order.Context->extradata, ctx->avcC.data(), ctx->avcC.size());
        order.Context->extradata_size = static_cast<int>(ctx->avcC.size());
    }
    if (idr)
        order.Epoch++;
    uint8_t* parsed = nullptr;
    int parsedSize = 0;
    av_parser_parse2(order.Parser, order.Context, &parsed, &parsedSize, bytes.Data, bytes.Size, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    return order.Epoch * (int64_t{1} << 32) + order.Parser->output_picture_number;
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

    // Values compared, not subtracted: they are 64-bit.
    const HeldFrame held{frame, ctx->curOrder};
    auto at = std::upper_bound(ctx->frames.begin(), ctx->frames.end(), held,
                               [](const HeldFrame& a, const HeldFrame& b) { return a.Order < b.Order; });
    ctx->decodedDts.push_back(frame->pkt_dts);
    ctx->frames.insert(at, held);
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
    // A picture made without its references.
    if (ctx->dropPicture || ctx->curOrder < ctx->recoveryOrder)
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
                ctx->avcC = std::move(avcC);
            } else if (AV_RB32(extradata) == 1 || AV_RB24(extradata) == 1) {
                ctx->m_convert_bytestream = true;
                AVIOContext* pb = nullptr;
                if (avio_open_dyn_buf(&pb) >= 0) {
                    const int written = lumevo_isom_write_avcc(pb, extradata, avctx->extradata_size);
                    uint8_t* avcC = nullptr;
                    const int avcCSize = avio_close_dyn_buf(pb, &avcC);
                    if (written >= 0 && avcCSize > 0) {
                        ctx->m_fmt_desc = CreateFormatDescription(ctx->width, ctx->height, avcC, avcCSize);
                        ctx->avcC.assign(avcC, avcC + avcCSize);
                    }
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
        // End of input: what is still held goes out, in display order.
        if (ctx->frames.empty())
            return 0;
        av_frame_free(&ctx->prevFrame);
        return HandOut(ctx, out, got_frame);
    }

    // Key frames are found in the bytes as VideoToolbox gets them: an IDR, or
    // a recovery point.
    PacketBytes bytes;
    if (!PrepareBytes(ctx, avpkt, bytes))
        return -1;
    const EntryPoint entry = ScanPacket(bytes.Data, bytes.Size);
    if (entry.IDR)
        ctx->idr_based_identified = true;
    const bool key = ctx->idr_based_identified ? entry.IDR || entry.RecoveryFrames >= 0
                                               : (avpkt->flags & AV_PKT_FLAG_KEY) != 0;
    // The key frame that ends a recovery: the pictures after it in decode
    // order but before it in display order (an open GOP's leading pictures)
    // refer to pictures that were never decoded.
    const bool endsRecovery = key && ctx->recovery_drop_packet;
    if (key) {
        if (!endsRecovery)
            ctx->recoveryOrder = INT64_MIN;
        else
            ctx->recoveryFrames = entry.IDR ? 0 : std::max<int64_t>(entry.RecoveryFrames, 0);
        ctx->recovery_drop_packet = false;
    }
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

    ctx->curOrder = avpkt->pts != AV_NOPTS_VALUE ? avpkt->pts : PictureOrderOf(ctx, bytes, entry.IDR);
    if (endsRecovery)
        ctx->recoveryOrder = ctx->curOrder;
    // Counted in pictures decoded: with intra refresh each is a reference.
    ctx->dropPicture = ctx->recoveryFrames > 0;
    if (ctx->dropPicture)
        ctx->recoveryFrames--;
    const int decoded = DecodePacket(ctx, bytes);
    AVFrame* cur = std::exchange(ctx->curFrame, nullptr);
    if (!ctx->curFrameListed)
        av_frame_free(&cur);
    if (decoded < 0)
        return -1;

    if (ctx->frames.empty() || MayWaitForEarlier(ctx, ctx->frames.front().Frame))
        return 0;
    return HandOut(ctx, out, got_frame);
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

// After a flush (a seek) the next packets may need pictures that were never
// decoded: they are dropped until a key frame, as after a failed session.
void VTFlush(AVCodecContext* avctx)
{
    VTContext* ctx = ContextOf(avctx);
    ctx->refresh_request = true;
    FreeFrames(ctx);
    ctx->next_frame_pts = AV_NOPTS_VALUE;
    ctx->handedOut = false;
    ctx->lastOutPts = AV_NOPTS_VALUE;
    ctx->recovery_drop_packet = true;
    ctx->recoveryOrder = INT64_MIN;
    ctx->recoveryFrames = 0;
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
    // Each picture carries a dts of the decoder's choosing (HandOut), not
    // that of the packet whose call handed it out: after a single picture out
    // of order, FFmpeg's best-effort time would follow those dts.
    codec.caps_internal = lumevo_codec_cap_sets_pkt_dts();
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
