#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "player/Decoder.h"
#include "player/Threads.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace {

constexpr double kNoSyncThreshold = 10.0; // seconds

struct TInOutOwner {
    AVFilterInOut* p = nullptr;
    ~TInOutOwner() { avfilter_inout_free(&p); }
};

// Rows of interleaved U/V pairs into a U and a V plane.
void SplitChroma(const uint8_t* uv, int uvStride, uint8_t* u, uint8_t* v, int stride, int width, int height)
{
    for (int y = 0; y < height; y++) {
        const uint8_t* in = uv + static_cast<ptrdiff_t>(y) * uvStride;
        uint8_t* outU = u + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* outV = v + static_cast<ptrdiff_t>(y) * stride;
        int x = 0;
#if defined(__SSE2__)
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; x + 16 <= width; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + x),
                             _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outV + x),
                             _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
#endif
        for (; x < width; x++) {
            outU[x] = in[2 * x];
            outV[x] = in[2 * x + 1];
        }
    }
}

// Turns NV12 pictures into YUV420P ones that share their luma: only the
// chroma is copied, into planes from a pool of its own.
class TNV12Splitter {
public:
    TNV12Splitter() = default;
    TNV12Splitter(const TNV12Splitter&) = delete;
    TNV12Splitter& operator=(const TNV12Splitter&) = delete;
    // Buffers still out are freed when they come back.
    ~TNV12Splitter() { av_buffer_pool_uninit(&FPool); }

    // False when no buffer could be had; Frame is then unchanged.
    bool Split(AVFrame* Frame);

private:
    AVBufferPool* FPool = nullptr;
    int FPoolSize = 0;
};

bool TNV12Splitter::Split(AVFrame* Frame)
{
    const int width = (Frame->width + 1) / 2, height = (Frame->height + 1) / 2;
    // Rows as aligned as a decoder's, so the converter's vector loads stay inside.
    const int stride = FFALIGN(width, 64);
    const int size = 2 * stride * height + AV_INPUT_BUFFER_PADDING_SIZE;
    if (size != FPoolSize) {
        av_buffer_pool_uninit(&FPool);
        FPool = av_buffer_pool_init(size, av_buffer_alloc);
        FPoolSize = FPool ? size : 0;
    }
    int slot = 0;
    while (slot < AV_NUM_DATA_POINTERS && Frame->buf[slot])
        slot++;
    AVBufferRef* planes = FPool && slot < AV_NUM_DATA_POINTERS ? av_buffer_pool_get(FPool) : nullptr;
    if (!planes)
        return false;
    uint8_t* u = planes->data;
    uint8_t* v = u + static_cast<ptrdiff_t>(stride) * height;
    SplitChroma(Frame->data[1], Frame->linesize[1], u, v, stride, width, height);
    // The NV12 buffers stay referenced: the luma is read from them.
    Frame->buf[slot] = planes;
    Frame->data[1] = u;
    Frame->data[2] = v;
    Frame->linesize[1] = Frame->linesize[2] = stride;
    Frame->format = AV_PIX_FMT_YUV420P;
    return true;
}

} // namespace

int ConfigureFilterGraph(AVFilterGraph* Graph, const std::string& Filters, AVFilterContext* Source,
                         AVFilterContext* Sink)
{
    const unsigned before = Graph->nb_filters;
    TInOutOwner outputs, inputs;
    if (!Trim(Filters).empty()) {
        outputs.p = avfilter_inout_alloc();
        inputs.p = avfilter_inout_alloc();
        if (!outputs.p || !inputs.p)
            throw Exception("Could not allocate the filter graph ends");
        outputs.p->name = av_strdup("in");
        outputs.p->filter_ctx = Source;
        outputs.p->pad_idx = 0;
        outputs.p->next = nullptr;
        inputs.p->name = av_strdup("out");
        inputs.p->filter_ctx = Sink;
        inputs.p->pad_idx = 0;
        inputs.p->next = nullptr;
        if (avfilter_graph_parse_ptr(Graph, Filters.c_str(), &inputs.p, &outputs.p, nullptr) < 0)
            throw Exception(Format("Parse Graph Failed with Filter %s", Filters.c_str()));
    } else if (avfilter_link(Source, 0, Sink, 0) < 0) {
        throw Exception("line filter failed");
    }
    // The parsed filters go first, so they are configured ahead of the ends.
    const unsigned added = Graph->nb_filters - before;
    for (unsigned i = 0; i < added; i++)
        std::swap(Graph->filters[i], Graph->filters[i + before]);
    const int ret = avfilter_graph_config(Graph, nullptr);
    if (ret < 0)
        throw Exception("config graph failed");
    return ret;
}

int SetIntListOption(void* Obj, const char* Name, const void* List, int ElementSize, int64_t Terminator, int Flags)
{
    const unsigned count = av_int_list_length_for_size(ElementSize, List, static_cast<uint64_t>(Terminator));
    if (static_cast<double>(count) > 2147483647.0 / ElementSize)
        return AVERROR(EINVAL);
    return av_opt_set_bin(Obj, Name, static_cast<const uint8_t*>(List), static_cast<int>(count * ElementSize),
                          Flags);
}

class TAVVideoThread::TRun {
public:
    TRun(TAVPlayer& Player, TVideoChain& Chain)
        : p(Player), v(Chain), frameRate(av_guess_frame_rate(p.FIc, v.FStream, nullptr))
    {
        v.FFilterDelays.Reset();
    }
    void Run(AVFrame* frame);

private:
    // The next decoded picture; false when the queue was aborted.
    bool Receive(AVFrame* frame, bool& got);
    // NV12 reaches RGBA through swscale's generic scaler, at several times
    // the cost of its direct road from YUV420P: the graph gets the picture
    // as YUV420P, which costs a split of the chroma. Without memory for it,
    // the picture is dropped (false).
    bool SplitNV12(AVFrame* frame);
    // A graph that did not build holds its frame until playback has passed
    // it, so the sound plays on, the stream keeps its place and its end
    // comes; true when new filters take it.
    bool WaitOutFailedGraph(AVFrame* frame);
    // A new size, format or filter text builds a new graph; false when it
    // does not build.
    bool RebuildGraph(AVFrame* frame);
    // Through the graph into the picture queue; false when the queue was aborted.
    bool FilterAndQueue(AVFrame* frame);

    TAVPlayer& p;
    TVideoChain& v;
    AVRational frameRate;
    int lastWidth = 0, lastHeight = 0, lastFormat = -2;
    bool noGraph = false;
    int queuedSerial = -1; // the serial of the last picture queued
    TNV12Splitter nv12;
};

void TAVVideoThread::TRun::Run(AVFrame* frame)
{
    while (!p.FAbortRequest) {
        bool got = false;
        if (!Receive(frame, got))
            return;
        if (!got || !SplitNV12(frame))
            continue;
        if (noGraph && !WaitOutFailedGraph(frame))
            continue;
        if ((frame->width != lastWidth || frame->height != lastHeight || frame->format != lastFormat || noGraph ||
             p.FVideoFiltersChanged) &&
            !RebuildGraph(frame))
            continue;
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(p.FIc, v.FStream, frame);
        // Untagged HD (x264's default) is BT.709, as players and browsers
        // take it; the graph's conversion follows the frame's matrix.
        if (frame->colorspace == AVCOL_SPC_UNSPECIFIED && (frame->width > 1024 || frame->height > 576))
            frame->colorspace = AVCOL_SPC_BT709;
        // The source announces the aligned width, which a picture of
        // another width never matches; size and format changes rebuild the
        // graph above, so the source's own check would only warn per frame.
        // The pictures drawn go back to the graph's pool before it needs a buffer.
        v.FreeReleasedPictures();
        if (frame->pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(frame->pts, v.FStream.load()->time_base, v.GraphTimeBase());
        if (av_buffersrc_add_frame_flags(v.VideoGraphSource(), frame, AV_BUFFERSRC_FLAG_NO_CHECK_FORMAT) < 0)
            return;
        if (!FilterAndQueue(frame))
            return;
    }
}

bool TAVVideoThread::TRun::Receive(AVFrame* frame, bool& got)
{
    const int ret = v.GetVideoFrame(frame);
    if (ret < 0)
        return false;
    got = ret > 0;
    if (!got && v.viddec->finished == v.viddec->pkt_serial) {
        if (queuedSerial != v.viddec->pkt_serial)
            v.FVideoBlankSerial = v.viddec->pkt_serial;
        p.FPlayedOut.video_drained_serial = v.viddec->pkt_serial;
    }
    return true;
}

bool TAVVideoThread::TRun::SplitNV12(AVFrame* frame)
{
    if (frame->format == AV_PIX_FMT_NV12 && p.FRGBMode && !nv12.Split(frame)) {
        av_frame_unref(frame);
        return false;
    }
    return true;
}

bool TAVVideoThread::TRun::WaitOutFailedGraph(AVFrame* frame)
{
    v.FVideoBlankSerial = v.viddec->pkt_serial;
    while (!p.FVideoFiltersChanged && !p.FAbortRequest && !v.FVideoQ->AbortRequest() &&
           v.FVideoQ->Serial() == v.viddec->pkt_serial && !v.PlaybackPassed(frame))
        TThread::Sleep(10);
    if (p.FVideoFiltersChanged)
        return true;
    av_frame_unref(frame);
    return false;
}

bool TAVVideoThread::TRun::RebuildGraph(AVFrame* frame)
{
    // New filters put the pictures on a new time line ("setpts"): none of
    // the old graph's stays queued.
    if (p.FVideoFiltersChanged && !noGraph)
        v.FlushPictureQueue();
    // Cleared first: a text set during the build is built next. One build
    // serves a new size and a new text at once.
    p.FVideoFiltersChanged = false;
    try {
        v.ConfigureVideoFilters(frame);
        noGraph = false;
        // New filters may change the rate too: no duration of the old graph's.
        frameRate = av_buffersink_get_frame_rate(v.VideoGraphSink());
    } catch (const std::exception& e) {
        v.FreeVideoFilterGraph();
        noGraph = true;
        p.ReportPlaybackError(e.what());
        v.FVideoBlankSerial = v.viddec->pkt_serial;
        av_frame_unref(frame);
        return false;
    }
    lastWidth = frame->width;
    lastHeight = frame->height;
    lastFormat = frame->format;
    return true;
}

bool TAVVideoThread::TRun::FilterAndQueue(AVFrame* frame)
{
    for (;;) {
        v.frame_last_returned_time = ClockNow();
        const int ret = av_buffersink_get_frame_flags(v.VideoGraphSink(), frame, 0);
        if (ret < 0) {
            if (ret == AVERROR_EOF)
                v.viddec->finished = v.viddec->pkt_serial;
            return true;
        }
        v.frame_last_filter_delay = ClockNow() - v.frame_last_returned_time;
        if (std::fabs(v.frame_last_filter_delay) > 1.0)
            v.frame_last_filter_delay = 0;
        // Pictures made before their clock started paid for the start (fresh
        // buffers): they say nothing about the pictures after it.
        if (v.viddec->pkt_serial == p.vidclk.Read().serial && p.FPresenter.FShownSinceFlush)
            v.FFilterDelays.Add(v.frame_last_filter_delay);
        else
            v.FFilterDelays.Reset();
        const AVRational tb = av_buffersink_get_time_base(v.VideoGraphSink());
        const double duration = frameRate.num && frameRate.den ? av_q2d(AVRational{frameRate.den, frameRate.num}) : 0;
        const double pts =
            frame->pts == AV_NOPTS_VALUE ? std::numeric_limits<double>::quiet_NaN() : frame->pts * av_q2d(tb);
        // The decoder put its time into best_effort_timestamp too, which the
        // filters carry through unchanged.
        if (!std::isnan(pts) && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            v.FFilterTimeMap.Add(frame->best_effort_timestamp * av_q2d(v.FStream.load()->time_base), pts,
                                 v.viddec->pkt_serial);
            if (const double rate = v.FFilterTimeMap.Rate(); !std::isnan(rate))
                v.FVideoLineRate = rate;
        }
        const int queued = v.QueuePicture(frame, pts, duration, frame->pkt_pos, v.viddec->pkt_serial);
        av_frame_unref(frame);
        if (queued < 0)
            return false;
        queuedSerial = v.viddec->pkt_serial;
    }
}

void TAVVideoThread::Execute()
{
    NameThreadForDebugging("lumevo-video");
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return;
    struct TFrameOwner {
        AVFrame*& frame;
        ~TFrameOwner() { av_frame_free(&frame); }
    } owner{frame};
    TRun(*FPlayer, FPlayer->FVideo).Run(frame);
}

int TVideoChain::GetVideoFrame(AVFrame* Frame)
{
    const int got = viddec->decode_frame(Frame, nullptr);
    if (got <= 0)
        return got < 0 ? -1 : 0;

    if (FInputStream.hwaccel_retrieve_data && Frame->format == FInputStream.hwaccel_pix_fmt) {
        if (FInputStream.hwaccel_retrieve_data(FVideoCodecCtx, Frame) < 0)
            throw Exception("init hardware acceleration failed");
    }
    FInputStream.hwaccel_retrieved_pix_fmt = static_cast<AVPixelFormat>(Frame->format);

    FDecodedRGBA = Frame->format == AV_PIX_FMT_RGBA;

    if (P.FFrameDrop && Frame->pts != AV_NOPTS_VALUE) {
        // The master clock runs on the filtered time line ("setpts"): compare there.
        const double dpts = FFilterTimeMap.Map(Frame->pts * av_q2d(FStream.load()->time_base), viddec->pkt_serial);
        const double diff = dpts - P.MasterClock();
        if (!std::isnan(diff) && std::fabs(diff) < kNoSyncThreshold && diff - FFilterDelays.Median() < 0 &&
            viddec->pkt_serial == P.vidclk.Read().serial && P.FPresenter.FShownSinceFlush &&
            FVideoQ->NbPackets() > 0) {
            av_frame_unref(Frame);
            return 0;
        }
    }
    return got;
}

bool TVideoChain::PlaybackPassed(const AVFrame* Frame) const
{
    if (P.FPaused)
        return false;
    TAVClock kind;
    const double clock = P.PositionClock(&kind);
    if (std::isnan(clock)) {
        // The sound is about to start, unless it has none left to give.
        return !P.FAudio.FStream || P.FPlayedOut.audio_drained_serial == P.FAudio.FAudioQ->Serial();
    }
    if (Frame->pts == AV_NOPTS_VALUE)
        return true;
    return Frame->pts * av_q2d(FStream.load()->time_base) <= clock / P.TimeLineRate(kind);
}

AVFilterContext* TVideoChain::InsertFilter(const char* Name, const char* Args, AVFilterContext* Last)
{
    AVFilterContext* filter = nullptr;
    const std::string instance = std::string("lumevo_") + Name;
    if (avfilter_graph_create_filter(&filter, avfilter_get_by_name(Name), instance.c_str(), Args, nullptr,
                                     video_graph) < 0)
        return nullptr;
    if (avfilter_link(filter, 0, Last, 0) < 0)
        return nullptr;
    return filter;
}

void TVideoChain::TFilterDelays::Add(double delay)
{
    values[next] = delay;
    next = (next + 1) % kCount;
    count = std::min(count + 1, kCount);
}

double TVideoChain::TFilterDelays::Median() const
{
    if (count < kEnough)
        return 0;
    double sorted[kCount];
    std::copy(values, values + count, sorted);
    std::nth_element(sorted, sorted + count / 2, sorted + count);
    return sorted[count / 2];
}

void TVideoChain::TFilterTimeMap::Add(double in, double out, int Serial)
{
    if (serial != Serial) {
        serial = Serial;
        in0 = in;
        out0 = out;
    }
    in1 = in;
    out1 = out;
}

double TVideoChain::TFilterTimeMap::Rate() const
{
    if (serial < 0)
        return std::numeric_limits<double>::quiet_NaN();
    // Points far enough apart give the rate; a single point does not tell a
    // "setpts" speed, and guessing 1 would put a slowed picture early or late.
    const double span = in1 - in0;
    if (!(span > 0.1))
        return std::numeric_limits<double>::quiet_NaN();
    const double rate = (out1 - out0) / span;
    return rate > 0 ? rate : std::numeric_limits<double>::quiet_NaN();
}

double TVideoChain::TFilterTimeMap::Map(double in, int Serial) const
{
    if (serial != Serial)
        return std::numeric_limits<double>::quiet_NaN();
    const double rate = Rate();
    return std::isnan(rate) ? rate : out1 + (in - in1) * rate;
}

namespace {

// Ticks of at most a millisecond stay as they are; coarser ones are split
// into ticks of 1/90000 s or less, exactly (a whole number of them a tick).
AVRational FinerTimeBase(AVRational tb)
{
    if (tb.num <= 0 || tb.den <= 0 || av_q2d(tb) <= 0.001)
        return tb;
    const int64_t split = static_cast<int64_t>(std::ceil(av_q2d(tb) * 90000));
    if (split > std::numeric_limits<int>::max() / tb.den)
        return tb;
    return AVRational{tb.num, tb.den * static_cast<int>(split)};
}

} // namespace

void TVideoChain::ConfigureVideoFilters(AVFrame* Frame)
{
    FFilterTimeMap.Reset();
    {
        // VideoWidth reads the graph from other threads.
        TLockGuard lock(FVideoGraphLock);
        avfilter_graph_free(&video_graph);
        filt_src = filt_out = nullptr;
        video_graph = avfilter_graph_alloc();
        if (!video_graph)
            throw Exception("Can not create filter");
        video_graph->scale_sws_opts = av_strdup(Format("flags=%d", TAVPlayer::FSwsFlags).c_str());

        const int srcFormat = FInputStream.hwaccel_retrieve_data ? FInputStream.hwaccel_retrieved_pix_fmt
                                                                 : Frame->format;
        AVStream* st = FStream;
        const AVRational sar = st->codecpar->sample_aspect_ratio;
        FGraphTimeBase = FinerTimeBase(st->time_base);
        std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                                  AlignedWidth(Frame->width), Frame->height, srcFormat, FGraphTimeBase.num,
                                  FGraphTimeBase.den, sar.num, sar.den > 1 ? sar.den : 1);
        const AVRational fr = av_guess_frame_rate(P.FIc, st, nullptr);
        if (fr.num && fr.den)
            args += Format(":frame_rate=%d/%d", fr.num, fr.den);

        AVFilterContext* src = nullptr;
        if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "lumevo_buffer", args.c_str(), nullptr,
                                         video_graph) < 0)
            throw Exception("Can not create filter");
        filt_src = src;

        int sinkFormat;
        if (srcFormat == AV_PIX_FMT_MEDIACODEC)
            sinkFormat = AV_PIX_FMT_MEDIACODEC;
        else if (P.FRGBMode)
            sinkFormat = AV_PIX_FMT_RGBA;
        else if (srcFormat == AV_PIX_FMT_NV12 && !P.FForceYv12)
            sinkFormat = AV_PIX_FMT_NV12;
        else
            sinkFormat = AV_PIX_FMT_YUV420P;

        AVFilterContext* sink = nullptr;
        if (avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "lumevo_buffersink", nullptr,
                                         nullptr, video_graph) < 0)
            throw Exception("Can not create buffersink filter");
        filt_out = sink;
        const int formats[] = {sinkFormat, -1};
        if (SetIntListOption(filt_out, "pix_fmts", formats, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN) < 0)
            throw Exception("Can not create pix format filter");

        AVFilterContext* last = filt_out;
        if (srcFormat != AV_PIX_FMT_MEDIACODEC) {
            const double theta = GetStreamRotation(st);
            if (std::fabs(theta - 90) < 1) {
                last = InsertFilter("transpose", "clock", last);
            } else if (std::fabs(theta - 180) < 1) {
                last = InsertFilter("hflip", nullptr, last);
                if (last)
                    last = InsertFilter("vflip", nullptr, last);
            } else if (std::fabs(theta - 270) < 1) {
                last = InsertFilter("transpose", "cclock", last);
            } else if (std::fabs(theta) > 1) {
                char angle[64];
                // A point as the decimal separator, whatever the locale.
                std::snprintf(angle, sizeof angle, "%.2f*PI/180", theta);
                for (char* c = angle; *c; c++)
                    if (*c == ',')
                        *c = '.';
                last = InsertFilter("rotate", angle, last);
            }
            // Never build around a filter that could not be made.
            if (!last)
                throw Exception("Can not create rotation filter");
        }
        try {
            ConfigureFilterGraph(video_graph, P.VideoFilters(), filt_src, last);
        } catch (...) {
            // A text that does not parse frees every filter of the graph, the
            // ends too: nothing may reach them once the lock is let go.
            avfilter_graph_free(&video_graph);
            filt_src = filt_out = nullptr;
            throw;
        }
    }
    TThread::Synchronize(TThread::CurrentThread(), [this] { P.FPresenter.ResizeViews(); });
}

void TVideoChain::FreeVideoFilterGraph()
{
    TLockGuard lock(FVideoGraphLock);
    avfilter_graph_free(&video_graph);
    filt_out = nullptr;
    filt_src = nullptr;
}

int TVideoChain::QueuePicture(AVFrame* Frame, double Pts, double Duration, int64_t Pos, int Serial)
{
    TVideoFrame* vp = pictq->peek_writable();
    if (!vp)
        return -1;
    FSar = TSar{Frame->sample_aspect_ratio.num, Frame->sample_aspect_ratio.den};
    const auto [w, height] = VideoSize();
    const int width = AlignedWidth(w);
    if (vp->width != width || vp->height != height) {
        vp->width = width;
        vp->height = height;
    }
    av_frame_free(&vp->bmp);
    vp->bmp = av_frame_clone(Frame);
    vp->pts = Pts;
    const AVStream* st = FStream;
    vp->decoded_pts = Frame->best_effort_timestamp != AV_NOPTS_VALUE && st
                          ? Frame->best_effort_timestamp * av_q2d(st->time_base)
                          : Pts;
    vp->duration = Duration;
    vp->pos = Pos;
    vp->serial = Serial;
    pictq->push();
    return 0;
}

void TVideoChain::Reset()
{
    TStreamChain::Reset();
    FDecoderWidth = 0;
    FDecoderHeight = 0;
    FVideoLineRate = std::numeric_limits<double>::quiet_NaN();
    FVideoBlankSerial = -1;
}

bool TVideoChain::HasMovingPictures() const
{
    const AVStream* st = FStream;
    return st && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && FVideoQ;
}

std::pair<int, int> TVideoChain::VideoSize()
{
    if (FStreamIndex == -1)
        return {0, 0};
    {
        TLockGuard lock(FVideoGraphLock);
        if (filt_out && filt_out->nb_inputs > 0 && filt_out->inputs[0])
            return {filt_out->inputs[0]->w, filt_out->inputs[0]->h};
    }
    return {FDecoderWidth.load(), FDecoderHeight.load()};
}

void TVideoChain::FlushPictureQueue()
{
    pictq->flush();
    P.FPresenter.PicturesFlushed();
}

void TVideoChain::ReleasePicture(AVFrame*& Frame)
{
    TLockGuard lock(FReleasedLock);
    FReleasedPictures.push_back(Frame);
    Frame = nullptr;
}

void TVideoChain::FreeReleasedPictures()
{
    std::vector<AVFrame*> released;
    {
        TLockGuard lock(FReleasedLock);
        released.swap(FReleasedPictures);
    }
    for (AVFrame*& f : released)
        av_frame_free(&f);
}
