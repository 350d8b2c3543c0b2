// The "videotoolbox" H.264 decoder: each packet goes to a VideoToolbox
// session, which decodes it asynchronously; the session's output callback
// copies every picture, whenever it comes, into an FFmpeg frame and keeps it
// in a list in display order (by pts, or by picture order count for packets
// without one), from which each call hands out at most one. The end of the
// input waits for the pictures still being decoded.
#include "media/IOSDec.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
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
// and the number of waiting frames that forces the lowest out anyway. Where
// pictures last fewer than twice the gap, half a picture takes its place: a
// picture still to come leaves a gap of a whole one, and less is rounding.
constexpr int64_t kReorderGap = 10;
constexpr size_t kReorderDepth = 10;
// Frames sent whose picture has not come; beyond this many the oldest are
// taken as never coming (a packet that made none).
constexpr size_t kMaxPending = 64;

using Bytes = std::vector<uint8_t>;

// A picture waiting to go out, with its place in display order.
struct HeldFrame {
    AVFrame* Frame;
    int64_t Order;
};

// A frame sent to the session whose picture has not come yet. Its buffers
// are had when it is sent, so that pictures coming together (at the end of
// the input) need no memory that the decoding before them did not.
struct PendingPicture {
    uintptr_t Id;   // its sourceFrameRefCon
    AVFrame* Frame; // owned; with its packet's timing
    int64_t Order;  // its place in display order
    bool Drop;      // made without its references: never handed out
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
    AVFrame* prevFrame = nullptr;
    // The frames on their way through the session, in decode order; the
    // output callback may run on a thread of the session's, so these, frames
    // and decodedDts are touched under the lock.
    std::deque<PendingPicture> pending;
    uintptr_t nextId = 1;
    std::mutex lock;

    // The dts of the listed pictures in decode order: the k-th picture out
    // takes the k-th when it has no pts, so that its best-effort times rise
    // in display order.
    std::deque<int64_t> decodedDts;
    bool handedOut = false;       // a picture went out since the open or the flush
    int64_t lastOutPts = AV_NOPTS_VALUE;
    int64_t frameStep = 0;        // pts between pictures, for packets without a duration
    int64_t expectedStep = 0;     // the step next_frame_pts was reckoned with
    // After a recovery, pictures before the key frame in display order were
    // made without their references; none with a lower order goes out, nor
    // the pictures a recovery point counts before it is whole again.
    int64_t recoveryOrder = INT64_MIN;
    int64_t recoveryFrames = 0;
    Bytes avcC;              // the record the session decodes with
    Bytes sps;               // the last SPS seen, in the record or in band
    int32_t formatWidth = 0; // the picture size of the format description
    int32_t formatHeight = 0;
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

// Under the lock.
void ClearPending(VTContext* ctx)
{
    for (PendingPicture& picture : ctx->pending)
        av_frame_free(&picture.Frame);
    ctx->pending.clear();
}

// The pictures held and the frames still on their way.
void FreeFrames(VTContext* ctx)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    for (HeldFrame& held : ctx->frames)
        av_frame_free(&held.Frame);
    ctx->frames.clear();
    ctx->decodedDts.clear();
    ClearPending(ctx);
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
    // Parameter sets in band (NAL units with their header byte).
    const uint8_t* Sps = nullptr;
    int64_t SpsSize = 0;
    std::vector<std::pair<const uint8_t*, int64_t>> Pps;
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
        if (type == 7 && !found.Sps && length > 1) {
            found.Sps = data + offset + 4;
            found.SpsSize = length;
        }
        if (type == 8 && length > 1)
            found.Pps.emplace_back(data + offset + 4, length);
        offset += 4 + length;
    }
    return found;
}

// 0 on success, -1 on failure. The picture comes to the output callback with
// the given reference, during this call or a later one.
int DecodePacket(VTContext* ctx, const PacketBytes& bytes, uintptr_t id)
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

    // Asynchronous: a session that decodes on several frames at once hands
    // each picture out some packets later.
    const OSStatus status =
        VTDecompressionSessionDecodeFrame(ctx->m_vt_session, sample, kVTDecodeFrame_EnableAsynchronousDecompression,
                                          reinterpret_cast<void*>(id), nullptr);
    if (status == kVTInvalidSessionErr)
        ctx->refresh_session = true;
    else if (status == kVTVideoDecoderMalfunctionErr)
        ctx->recovery_drop_packet = true;
    return status == noErr ? 0 : -1;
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
    const int64_t step = ctx->expectedStep;
    return gap >= (step > 0 && step < 2 * kReorderGap ? (step + 1) / 2 : kReorderGap);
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
    ctx->expectedStep = frame->pkt_duration > 0 ? frame->pkt_duration : ctx->frameStep;
    ctx->next_frame_pts = PtsAfter(frame->pts, ctx->expectedStep);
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

// The frame sent with that reference, taken out of the list of those on
// their way (the caller owns its frame); false for a reference not (or no
// longer) there.
bool TakePending(VTContext* ctx, uintptr_t id, PendingPicture& picture)
{
    const auto it = std::find_if(ctx->pending.begin(), ctx->pending.end(),
                                 [&](const PendingPicture& p) { return p.Id == id; });
    if (it == ctx->pending.end())
        return false;
    picture = *it;
    ctx->pending.erase(it);
    return true;
}

// A fresh buffer for the frame at the codec context's (new) size, keeping
// its timing; false leaves the frame as it was.
bool Reallocate(VTContext* ctx, AVFrame*& frame)
{
    AVFrame* fresh = av_frame_alloc();
    if (!fresh || lumevo_get_buffer(ctx->avctx, fresh) < 0) {
        av_frame_free(&fresh);
        return false;
    }
    av_frame_copy_props(fresh, frame);
    av_frame_free(&frame);
    frame = fresh;
    return true;
}

// Copies the picture into its frame, at its own size, and lists it; the
// frame is then the list's, or freed.
void TakePicture(VTContext* ctx, PendingPicture& picture, CVImageBufferRef imageBuffer)
{
    const bool planar = CVPixelBufferIsPlanar(imageBuffer);
    ctx->width = static_cast<int32_t>(planar ? CVPixelBufferGetWidthOfPlane(imageBuffer, 0)
                                             : CVPixelBufferGetWidth(imageBuffer));
    ctx->height = static_cast<int32_t>(planar ? CVPixelBufferGetHeightOfPlane(imageBuffer, 0)
                                              : CVPixelBufferGetHeight(imageBuffer));
    ctx->linesize = static_cast<int32_t>(planar ? CVPixelBufferGetBytesPerRowOfPlane(imageBuffer, 0)
                                                : CVPixelBufferGetBytesPerRow(imageBuffer));
    AVFrame*& frame = picture.Frame;
    // The frame was sized for the context before this picture: a picture of
    // another size gets a buffer of its own size.
    if (lumevo_set_dimensions(ctx->avctx, ctx->width, ctx->height) < 0 ||
        ((frame->width != ctx->width || frame->height != ctx->height) && !Reallocate(ctx, frame))) {
        av_frame_free(&frame);
        return;
    }

    ctx->pixel_buffer_ref = CVPixelBufferRetain(imageBuffer);
    if (CVPixelBufferLockBaseAddress(ctx->pixel_buffer_ref, 0) != kCVReturnSuccess) {
        CVPixelBufferRelease(ctx->pixel_buffer_ref);
        ctx->pixel_buffer_ref = nullptr;
        av_frame_free(&frame);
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

    const int64_t dts = frame->pkt_dts;
    try {
        // Room first: once the dts is in, the picture goes in too.
        ctx->frames.reserve(ctx->frames.size() + 1);
        // Pictures may come in display order: their dts are kept in decode order.
        ctx->decodedDts.insert(std::upper_bound(ctx->decodedDts.begin(), ctx->decodedDts.end(), dts), dts);
    } catch (...) {
        av_frame_free(&frame); // out of memory for the list: the picture is lost
        throw;
    }
    // Values compared, not subtracted: they are 64-bit.
    const HeldFrame held{frame, picture.Order};
    auto at = std::upper_bound(ctx->frames.begin(), ctx->frames.end(), held,
                               [](const HeldFrame& a, const HeldFrame& b) { return a.Order < b.Order; });
    ctx->frames.insert(at, held);
    frame = nullptr;
}

void VTDecompressionOutput(void* decompressionOutputRefCon, void* sourceFrameRefCon, OSStatus status,
                           VTDecodeInfoFlags infoFlags, CVImageBufferRef imageBuffer, CMTime, CMTime)
{
    NSAutoreleasePool pool;
    auto* ctx = static_cast<VTContext*>(decompressionOutputRefCon);
    if (!ctx)
        return;
    try {
        std::lock_guard<std::mutex> guard(ctx->lock);
        if (ctx->dealloced || ctx->refresh_session)
            return;
        // Each frame's picture is taken once: a second one for it finds no frame.
        PendingPicture picture;
        if (!TakePending(ctx, reinterpret_cast<uintptr_t>(sourceFrameRefCon), picture))
            return;
        if (status != noErr || !imageBuffer || CVPixelBufferGetPixelFormatType(imageBuffer) != kPixelFormat420v ||
            (infoFlags & kVTDecodeInfo_FrameDropped) || picture.Drop) {
            av_frame_free(&picture.Frame);
            return;
        }
        TakePicture(ctx, picture, imageBuffer);
    } catch (...) {
        // Out of memory: the picture is lost.
    }
}

// The SPS and PPS NAL units of an avcC record, in its order.
std::vector<Bytes> ParameterSetsOf(const Bytes& avcC, bool pps)
{
    std::vector<Bytes> sets;
    size_t at = 5;
    for (int kind = 0; kind < 2 && at < avcC.size(); kind++) {
        const int count = avcC[at++] & (kind == 0 ? 0x1F : 0xFF);
        for (int i = 0; i < count && at + 2 <= avcC.size(); i++) {
            const size_t length = AV_RB16(avcC.data() + at);
            if (length > avcC.size() - at - 2)
                return sets;
            if (kind == static_cast<int>(pps))
                sets.emplace_back(avcC.begin() + at + 2, avcC.begin() + at + 2 + length);
            at += 2 + length;
        }
    }
    return sets;
}

// The picture size an SPS gives (its NAL unit, header byte first): the
// macroblocks less the crop; 0 x 0 when it makes no sense.
std::pair<int64_t, int64_t> PictureSizeOf(const uint8_t* sps, int64_t size)
{
    sps_info_struct info{};
    int level = 0, profile = 0;
    bool interlaced = false;
    int32_t refs = 0;
    ParseSPS(sps + 1, static_cast<size_t>(size - 1), &level, &profile, &interlaced, &refs, &info);
    // Profiles without a chroma format are 4:2:0.
    const bool hasChroma = info.profile_idc == 100 || info.profile_idc == 110 || info.profile_idc == 122 ||
                           info.profile_idc == 244 || info.profile_idc == 44 || info.profile_idc == 83 ||
                           info.profile_idc == 86;
    const uint64_t chroma = hasChroma ? info.chroma_format_idc : 1;
    const uint64_t fields = 2 - std::min<uint64_t>(info.frame_mbs_only_flag, 1);
    const bool oneUnit = chroma == 0 || chroma == 3 || info.separate_colour_plane_flag;
    const uint64_t unitX = oneUnit ? 1 : 2, unitY = (chroma == 1 ? 2 : 1) * fields;
    const uint64_t width = (std::min<uint64_t>(info.pic_width_in_mbs_minus1, 1023) + 1) * 16;
    const uint64_t height = (std::min<uint64_t>(info.pic_height_in_map_units_minus1, 1023) + 1) * 16 * fields;
    uint64_t cropX = 0, cropY = 0;
    if (info.frame_cropping_flag) {
        cropX = (std::min<uint64_t>(info.frame_crop_left_offset, 1 << 16) +
                 std::min<uint64_t>(info.frame_crop_right_offset, 1 << 16)) * unitX;
        cropY = (std::min<uint64_t>(info.frame_crop_top_offset, 1 << 16) +
                 std::min<uint64_t>(info.frame_crop_bottom_offset, 1 << 16)) * unitY;
    }
    if (cropX >= width || cropY >= height)
        return {0, 0};
    return {static_cast<int64_t>(width - cropX), static_cast<int64_t>(height - cropY)};
}

// An avcC record of the packet's parameter sets (its PPS, or else the
// record's); empty on failure.
Bytes RecordOf(const VTContext* ctx, const EntryPoint& entry)
{
    Bytes annexB;
    auto add = [&](const uint8_t* nal, size_t size) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), nal, nal + size);
    };
    add(entry.Sps, static_cast<size_t>(entry.SpsSize));
    if (!entry.Pps.empty())
        for (const auto& [nal, size] : entry.Pps)
            add(nal, static_cast<size_t>(size));
    else
        for (const Bytes& pps : ParameterSetsOf(ctx->avcC, true))
            add(pps.data(), pps.size());
    AVIOContext* pb = nullptr;
    if (avio_open_dyn_buf(&pb) < 0)
        return {};
    const int written = lumevo_isom_write_avcc(pb, annexB.data(), static_cast<int>(annexB.size()));
    uint8_t* avcC = nullptr;
    const int size = avio_close_dyn_buf(pb, &avcC);
    Bytes record;
    if (written >= 0 && size > 0)
        record.assign(avcC, avcC + size);
    av_free(avcC);
    return record;
}

// Parameter sets in band that give another picture size (encodes joined):
// the session's format cannot take them, so the old session's pictures go out
// and a new format description and session take over. False when they cannot
// be made; the packet is then refused.
bool FollowFormat(VTContext* ctx, AVCodecContext* avctx, const EntryPoint& entry)
{
    if (!entry.Sps || (ctx->sps.size() == static_cast<size_t>(entry.SpsSize) &&
                       std::equal(ctx->sps.begin(), ctx->sps.end(), entry.Sps)))
        return true;
    ctx->sps.assign(entry.Sps, entry.Sps + entry.SpsSize);
    const auto [width, height] = PictureSizeOf(entry.Sps, entry.SpsSize);
    if ((width == ctx->formatWidth && height == ctx->formatHeight) || width <= 0 || height <= 0)
        return true;
    const Bytes record = RecordOf(ctx, entry);
    if (record.empty())
        return false;
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    CMVideoFormatDescriptionRef description = CreateFormatDescription(w, h, record.data(), record.size());
    if (!description)
        return false;
    if (ctx->m_vt_session)
        VTDecompressionSessionWaitForAsynchronousFrames(ctx->m_vt_session);
    DestroySession(ctx);
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        ClearPending(ctx); // what the old session did not hand out never comes
    }
    CFRelease(ctx->m_fmt_desc);
    ctx->m_fmt_desc = description;
    ctx->avcC = record;
    ctx->width = ctx->formatWidth = w;
    ctx->height = ctx->formatHeight = h;
    lumevo_set_dimensions(avctx, w, h);
    ctx->refresh_request = false;
    CreateSession(ctx);
    return ctx->m_vt_session != nullptr;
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
            ctx->formatWidth = ctx->width;
            ctx->formatHeight = ctx->height;
            if (const std::vector<Bytes> sps = ParameterSetsOf(ctx->avcC, false); !sps.empty())
                ctx->sps = sps.front();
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
        // End of input: the pictures still being decoded come, then what is
        // held goes out, in display order.
        ctx->avctx = avctx;
        if (ctx->m_vt_session)
            VTDecompressionSessionWaitForAsynchronousFrames(ctx->m_vt_session);
        std::lock_guard<std::mutex> guard(ctx->lock);
        ClearPending(ctx);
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

    if (ctx->refresh_session) {
        RebuildSession(ctx);
        ctx->recovery_drop_packet = true;
        ctx->refresh_session = false;
        return -1;
    }
    if (!FollowFormat(ctx, avctx, entry))
        return -1;

    PendingPicture picture{};
    picture.Id = ctx->nextId++;
    picture.Frame = av_frame_alloc();
    if (!picture.Frame)
        return AVERROR(ENOMEM);
    if (const int err = lumevo_get_buffer(avctx, picture.Frame); err < 0) {
        av_frame_free(&picture.Frame);
        return err;
    }
    picture.Frame->pts = avpkt->pts;
    picture.Frame->pkt_pts = avpkt->pts;
    picture.Frame->pkt_dts = avpkt->dts;
    picture.Frame->pkt_duration = avpkt->duration;
    picture.Order = avpkt->pts != AV_NOPTS_VALUE ? avpkt->pts : PictureOrderOf(ctx, bytes, entry.IDR);
    if (endsRecovery)
        ctx->recoveryOrder = picture.Order;
    // Counted in pictures decoded: with intra refresh each is a reference.
    picture.Drop = ctx->recoveryFrames > 0 || picture.Order < ctx->recoveryOrder;
    if (ctx->recoveryFrames > 0)
        ctx->recoveryFrames--;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        try {
            ctx->pending.push_back(picture);
        } catch (...) {
            av_frame_free(&picture.Frame);
            throw;
        }
        if (ctx->pending.size() > kMaxPending) {
            av_frame_free(&ctx->pending.front().Frame);
            ctx->pending.pop_front();
        }
    }
    if (DecodePacket(ctx, bytes, picture.Id) < 0) {
        std::lock_guard<std::mutex> guard(ctx->lock);
        PendingPicture refused;
        if (TakePending(ctx, picture.Id, refused))
            av_frame_free(&refused.Frame);
        return -1;
    }

    std::lock_guard<std::mutex> guard(ctx->lock);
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
