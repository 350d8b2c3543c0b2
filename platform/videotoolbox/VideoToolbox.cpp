#include "videotoolbox/VideoToolbox.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace {

struct CFStringHolder {
    explicit CFStringHolder(const char* text) : Ref(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8)) {}
    ~CFStringHolder() { CFRelease(Ref); }
    CFStringRef Ref;
};

template <class T> const T* ValueOf(CFDictionaryRef dict, const char* key)
{
    CFStringHolder name(key);
    return dynamic_cast<const T*>(static_cast<CFTypeRef>(CFDictionaryGetValue(dict, name.Ref)));
}

int32_t IntOf(CFDictionaryRef dict, const void* keyAddress, int32_t fallback)
{
    if (!keyAddress)
        return fallback;
    auto* number = dynamic_cast<CFNumberRef>(
        static_cast<CFTypeRef>(CFDictionaryGetValue(dict, *static_cast<const CFStringRef*>(keyAddress))));
    int32_t value;
    return CFNumberGetValue(number, kCFNumberSInt32Type, &value) ? value : fallback;
}

// One row of U and one of V into a row of U/V pairs.
void InterleaveRow(const uint8_t* u, const uint8_t* v, uint8_t* out, int width)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < width; x++) {
        out[2 * x] = u[x];
        out[2 * x + 1] = v[x];
    }
}

// The picture shown is the decoder's crop window of its coded-size buffer;
// where the buffer is larger, black. Every pixel of the buffer is written.
void CopyPicture(const AVFrame& src, int width, int height, CVPixelBufferRef dst)
{
    const int left = static_cast<int>(src.crop_left) & ~1, top = static_cast<int>(src.crop_top) & ~1;
    const uint8_t* srcY = src.data[0] + static_cast<ptrdiff_t>(top) * src.linesize[0] + left;
    const uint8_t* srcU = src.data[1] + static_cast<ptrdiff_t>(top / 2) * src.linesize[1] + left / 2;
    const uint8_t* srcV = src.data[2] + static_cast<ptrdiff_t>(top / 2) * src.linesize[2] + left / 2;
    uint8_t* y = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(dst, 0));
    uint8_t* uv = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(dst, 1));
    const size_t yRow = CVPixelBufferGetBytesPerRowOfPlane(dst, 0), uvRow = CVPixelBufferGetBytesPerRowOfPlane(dst, 1);
    const int dstW = static_cast<int>(CVPixelBufferGetWidth(dst)), dstH = static_cast<int>(CVPixelBufferGetHeight(dst));
    const int w = std::min(width, dstW), h = std::min(height, dstH);
    for (int row = 0; row < dstH; row++) {
        uint8_t* out = y + row * yRow;
        const int copied = row < h ? w : 0;
        if (copied)
            std::memcpy(out, srcY + row * src.linesize[0], copied);
        std::memset(out + copied, 16, dstW - copied);
    }
    const int chromaW = static_cast<int>(CVPixelBufferGetWidthOfPlane(dst, 1));
    const int chromaH = static_cast<int>(CVPixelBufferGetHeightOfPlane(dst, 1));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int row = 0; row < chromaH; row++) {
        uint8_t* out = uv + row * uvRow;
        const int copied = row < ch ? cw : 0;
        if (copied)
            InterleaveRow(srcU + row * src.linesize[1], srcV + row * src.linesize[2], out, copied);
        std::memset(out + 2 * copied, 128, 2 * (chromaW - copied));
    }
}

VTDecompressionTestHooks GHooks;

// From this size on one thread is too slow for twice the speed, and frame
// threads pay for the pictures they hold back (up to 1080p they would only
// delay the first picture).
constexpr int64_t kFrameThreadPixels = 2560 * 1440;
// Below this one thread keeps up many times over; threads would only cost
// the session's start.
constexpr int64_t kSliceThreadPixels = 1280 * 720;
// Frames whose picture never came (a packet without one) are forgotten
// beyond this many.
constexpr size_t kMaxPending = 64;

} // namespace

void VTDecompressionTestHooks::Reset()
{
    CreateStatus = 0;
    NextDecodeStatus = 0;
    DropPictures = 0;
    DeliverFormat = 0;
    DeliverWidth = 0;
    DeliverHeight = 0;
    ExtraOutputs = 0;
    FrameThreadPixels = 0;
    SessionsCreated = 0;
    PicturesDelivered = 0;
    FrameThreadSessions = 0;
}

VTDecompressionTestHooks& VTTestHooks() { return GHooks; }

class Session final : public VTDecompressionSessionObject {
public:
    Session(CMVideoFormatDescriptionRef format, VTDecompressionOutputCallbackRecord output,
                                 int width, int height)
        : Format(static_cast<CMFormatDescriptionRef>(CFRetain(format)))
        , Output(output)
        , Width(width)
        , Height(height)
    {
    }
    ~Session() override
    {
        Invalidate();
        CFRelease(Format);
    }

    OSStatus Open(const uint8_t* avcC, size_t size)
    {
        AvcC.assign(avcC, avcC + size);
        Allocated = av_frame_alloc();
        Discarded = av_frame_alloc();
        Packet = av_packet_alloc();
        if (!Allocated || !Discarded || !Packet)
            return kVTCouldNotFindVideoDecoderErr;
        return OpenDecoder(false);
    }

    // Decodes asynchronously from now on.
    bool FrameThreaded() const { return FrameThreads; }

    OSStatus Decode(const CMBlockBufferObject& data, void* sourceFrameRefCon, VTDecodeFrameFlags flags)
    {
        if (!Decoder)
            return kVTInvalidSessionErr;
        if (const OSStatus forced = GHooks.NextDecodeStatus.exchange(0))
            return forced;
        if (!Started) {
            // Nothing decoded yet, so the decoder can still be opened on frame threads.
            Started = true;
            const int64_t from = GHooks.FrameThreadPixels ? GHooks.FrameThreadPixels.load() : kFrameThreadPixels;
            if ((flags & kVTDecodeFrame_EnableAsynchronousDecompression) && int64_t{Width} * Height >= from) {
                if (const OSStatus opened = OpenDecoder(true))
                    return opened;
                GHooks.FrameThreadSessions++;
            }
        }
        if (!Stage(data))
            return kVTVideoDecoderMalfunctionErr;
        if (FrameThreads)
            return DecodeLater(sourceFrameRefCon);
        av_frame_unref(Allocated);
        const int sent = avcodec_send_packet(Decoder, Packet);
        av_packet_unref(Packet);
        // Pictures leave FFmpeg in display order, late; they are taken as
        // they are made instead, so only drop FFmpeg's own output.
        while (avcodec_receive_frame(Decoder, Discarded) >= 0)
            av_frame_unref(Discarded);
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return kVTVideoDecoderBadDataErr;
        if (!Allocated->buf[0])
            return noErr;
        if (!Takes(*Allocated))
            return kVTVideoDecoderUnsupportedDataFormatErr;
        Deliver(*Allocated, Decoder->width, Decoder->height, sourceFrameRefCon, 0);
        av_frame_unref(Allocated);
        return noErr;
    }

    OSStatus WaitForAsynchronousFrames()
    {
        if (!Decoder)
            return kVTInvalidSessionErr;
        if (!FrameThreads)
            return noErr;
        // Draining ends FFmpeg's stream: the flush lets it take packets again.
        avcodec_send_packet(Decoder, nullptr);
        DeliverDecoded();
        avcodec_flush_buffers(Decoder);
        Pending.clear();
        return noErr;
    }

    void Invalidate()
    {
        Pending.clear();
        avcodec_free_context(&Decoder);
        av_frame_free(&Allocated);
        av_frame_free(&Discarded);
        av_packet_free(&Packet);
        av_buffer_unref(&Staging);
        CVPixelBufferRelease(Kept);
        Kept = nullptr;
    }

    bool Valid() const { return Decoder != nullptr; }

private:
    struct PendingFrame {
        int64_t Sequence;
        void* SourceFrameRefCon;
    };

    OSStatus OpenDecoder(bool frameThreads)
    {
        avcodec_free_context(&Decoder);
        const AVCodec* h264 = avcodec_find_decoder_by_name("h264");
        Decoder = h264 ? avcodec_alloc_context3(h264) : nullptr;
        if (!Decoder)
            return kVTCouldNotFindVideoDecoderErr;
        Decoder->extradata = static_cast<uint8_t*>(av_mallocz(AvcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!Decoder->extradata)
            return kVTCouldNotFindVideoDecoderErr;
        std::memcpy(Decoder->extradata, AvcC.data(), AvcC.size());
        Decoder->extradata_size = static_cast<int>(AvcC.size());
        // Slice threads finish each picture within its packet's call; frame
        // threads hand it out some packets later.
        Decoder->thread_count = frameThreads || int64_t{Width} * Height >= kSliceThreadPixels ? 0 : 1;
        Decoder->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
        Decoder->opaque = this;
        // The pictures of slice threads are taken as they are made, in decode order.
        if (!frameThreads)
            Decoder->get_buffer2 = GetBuffer;
        // Pictures come whole, with their crop window, which the copy applies exactly.
        Decoder->apply_cropping = 0;
        FrameThreads = frameThreads;
        if (avcodec_open2(Decoder, h264, nullptr) < 0) {
            avcodec_free_context(&Decoder);
            return kVTCouldNotFindVideoDecoderErr;
        }
        return noErr;
    }

    static bool Takes(const AVFrame& picture)
    {
        return picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P;
    }

    // Sends the staged packet to the frame threads, marked by a sequence
    // number in its pts, and hands out the pictures that are done.
    OSStatus DecodeLater(void* sourceFrameRefCon)
    {
        Packet->pts = ++Sequence;
        Pending.push_back({Sequence, sourceFrameRefCon});
        if (Pending.size() > kMaxPending)
            Pending.pop_front();
        int sent;
        while ((sent = avcodec_send_packet(Decoder, Packet)) == AVERROR(EAGAIN))
            if (!DeliverDecoded())
                break;
        av_packet_unref(Packet);
        // Not taken: no picture comes for it. An error of the frame threads
        // may be an earlier packet's; a picture that is not made just never comes.
        if (sent == AVERROR(EAGAIN))
            Pending.pop_back();
        DeliverDecoded();
        return noErr;
    }

    // The pictures that FFmpeg's frame threads have finished, each to the
    // callback with its frame's reference; false when there was none.
    bool DeliverDecoded()
    {
        bool any = false;
        while (avcodec_receive_frame(Decoder, Discarded) >= 0) {
            any = true;
            auto it = std::find_if(Pending.begin(), Pending.end(),
                                   [&](const PendingFrame& f) { return f.Sequence == Discarded->pts; });
            if (it != Pending.end()) {
                void* refCon = it->SourceFrameRefCon;
                Pending.erase(it);
                const AVFrame& f = *Discarded;
                if (Takes(f))
                    Deliver(f, f.width - static_cast<int>(f.crop_left + f.crop_right),
                            f.height - static_cast<int>(f.crop_top + f.crop_bottom), refCon,
                            kVTDecodeInfo_Asynchronous);
                else
                    Output.decompressionOutputCallback(Output.decompressionOutputRefCon, refCon,
                                                       kVTVideoDecoderUnsupportedDataFormatErr,
                                                       kVTDecodeInfo_Asynchronous, nullptr, kCMTimeInvalid,
                                                       kCMTimeInvalid);
            }
            av_frame_unref(Discarded);
        }
        return any;
    }

    // The sample's bytes as the decoder reads them, padded past their end,
    // in a buffer kept from one packet to the next.
    bool Stage(const CMBlockBufferObject& data)
    {
        if (data.Length > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            return false;
        const int size = static_cast<int>(data.Length);
        const int needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
        if (!Staging || Staging->size < needed || !av_buffer_is_writable(Staging)) {
            av_buffer_unref(&Staging);
            // Room to spare: key frames come larger than the ones between.
            Staging = av_buffer_alloc(needed <= INT_MAX / 2 ? 2 * needed : needed);
            if (!Staging)
                return false;
        }
        std::memcpy(Staging->data, data.Data, data.Length);
        std::memset(Staging->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        Packet->buf = av_buffer_ref(Staging);
        if (!Packet->buf)
            return false;
        Packet->data = Staging->data;
        Packet->size = size;
        return true;
    }

    // A buffer for the next picture: the last one again once nobody else
    // holds it, else a new one.
    CVPixelBufferRef PictureBuffer(OSType format, int width, int height)
    {
        if (Kept && CFGetRetainCount(Kept) == 1 && CVPixelBufferGetPixelFormatType(Kept) == format &&
            CVPixelBufferGetWidth(Kept) == static_cast<size_t>(width) &&
            CVPixelBufferGetHeight(Kept) == static_cast<size_t>(height))
            return Kept;
        CVPixelBufferRef fresh = nullptr;
        if (CVPixelBufferCreate(nullptr, width, height, format, nullptr, &fresh) != kCVReturnSuccess)
            return nullptr;
        CVPixelBufferRelease(Kept);
        Kept = fresh;
        return Kept;
    }

    static int GetBuffer(AVCodecContext* c, AVFrame* frame, int flags)
    {
        const int ret = avcodec_default_get_buffer2(c, frame, flags);
        auto* self = static_cast<Session*>(c->opaque);
        if (ret >= 0) {
            av_frame_unref(self->Allocated);
            av_frame_ref(self->Allocated, frame);
        }
        return ret;
    }

    void Deliver(const AVFrame& decoded, int decodedWidth, int decodedHeight, void* sourceFrameRefCon,
                 VTDecodeInfoFlags info)
    {
        const OSType format = GHooks.DeliverFormat ? GHooks.DeliverFormat.load()
                                                   : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        const int width = GHooks.DeliverWidth ? GHooks.DeliverWidth.load() : Width;
        const int height = GHooks.DeliverHeight ? GHooks.DeliverHeight.load() : Height;
        CVPixelBufferRef picture = PictureBuffer(format, width, height);
        if (!picture)
            return;
        if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
            CVPixelBufferLockBaseAddress(picture, 0);
            CopyPicture(decoded, decodedWidth, decodedHeight, picture);
            CVPixelBufferUnlockBaseAddress(picture, 0);
        }
        int drops = GHooks.DropPictures.load();
        while (drops > 0 && !GHooks.DropPictures.compare_exchange_weak(drops, drops - 1)) {
        }
        if (drops > 0)
            info |= kVTDecodeInfo_FrameDropped;
        const int calls = 1 + std::max(0, GHooks.ExtraOutputs.load());
        for (int i = 0; i < calls; i++) {
            GHooks.PicturesDelivered++;
            Output.decompressionOutputCallback(Output.decompressionOutputRefCon, sourceFrameRefCon, noErr, info,
                                               picture, kCMTimeInvalid, kCMTimeInvalid);
        }
    }

    const CMFormatDescriptionRef Format;
    const VTDecompressionOutputCallbackRecord Output;
    const int Width, Height;
    std::vector<uint8_t> AvcC;
    AVCodecContext* Decoder = nullptr;
    bool Started = false;      // a frame has been decoded
    bool FrameThreads = false;
    int64_t Sequence = 0;      // of the last frame sent to the frame threads
    std::deque<PendingFrame> Pending; // frames on the frame threads, in decode order
    AVFrame* Allocated = nullptr; // the picture of the packet being decoded
    AVFrame* Discarded = nullptr; // a picture out of FFmpeg
    AVPacket* Packet = nullptr;
    AVBufferRef* Staging = nullptr;
    CVPixelBufferRef Kept = nullptr; // the last picture's buffer
};

OSStatus VTDecompressionSessionCreate(CFAllocatorRef, CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef, CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut)
{
    if (!decompressionSessionOut || !videoFormatDescription || !outputCallback ||
        !outputCallback->decompressionOutputCallback)
        return kVTParameterErr;
    *decompressionSessionOut = nullptr;
    if (const OSStatus forced = GHooks.CreateStatus.load())
        return forced;
    if (CMFormatDescriptionGetMediaSubType(videoFormatDescription) != kCMVideoCodecType_H264)
        return kVTCouldNotFindVideoDecoderErr;
    auto* atoms = ValueOf<CFDictionaryObject>(CMFormatDescriptionGetExtensions(videoFormatDescription),
                                              "SampleDescriptionExtensionAtoms");
    auto* avcC = ValueOf<CFDataObject>(atoms, "avcC");
    if (!avcC || CFDataGetLength(avcC) < 7)
        return kVTParameterErr;

    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(videoFormatDescription);
    const CFDictionaryRef attrs = destinationImageBufferAttributes;
    const int32_t format = IntOf(attrs, &kCVPixelBufferPixelFormatTypeKey,
                                 static_cast<int32_t>(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange));
    if (static_cast<OSType>(format) != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
        return kVTPixelTransferNotSupportedErr;
    const int32_t width = IntOf(attrs, FrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferWidthKey"), size.width);
    const int32_t height =
        IntOf(attrs, FrameworkSymbol(kCoreVideoFrameworkPath, "kCVPixelBufferHeightKey"), size.height);
    if (width <= 0 || height <= 0)
        return kVTParameterErr;

    auto* session = new Session(videoFormatDescription, *outputCallback, width, height);
    if (const OSStatus status = session->Open(CFDataGetBytePtr(avcC), CFDataGetLength(avcC))) {
        CFRelease(session);
        return status;
    }
    GHooks.SessionsCreated++;
    *decompressionSessionOut = session;
    return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut)
{
    if (infoFlagsOut)
        *infoFlagsOut = 0;
    auto* own = static_cast<Session*>(session);
    if (!own || !own->Valid())
        return kVTInvalidSessionErr;
    CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sampleBuffer);
    if (!data)
        return kVTParameterErr;
    const OSStatus status = own->Decode(*data, sourceFrameRefCon, decodeFlags);
    if (infoFlagsOut && own->FrameThreaded())
        *infoFlagsOut = kVTDecodeInfo_Asynchronous;
    return status;
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session)
{
    return session ? static_cast<Session*>(session)->WaitForAsynchronousFrames() : kVTInvalidSessionErr;
}

void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session)
{
    if (session)
        static_cast<Session*>(session)->Invalidate();
}
