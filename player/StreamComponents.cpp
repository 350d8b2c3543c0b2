#include <algorithm>
#include <limits>

#include "player/Decoder.h"
#include "player/Threads.h"

namespace {

// A codec context that is freed unless handed on.
struct TCodecContextOwner {
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ~TCodecContextOwner() { avcodec_free_context(&ctx); }
    AVCodecContext* release() { return std::exchange(ctx, nullptr); }
};

struct TDictOwner {
    AVDictionary* dict = nullptr;
    ~TDictOwner() { av_dict_free(&dict); }
};

} // namespace

// The shared first steps of a component open: the stream, a codec context
// filled from it, and the codec opened with the options that apply to it.
// Null when no decoder for the stream can be opened.
AVCodecContext* TAVPlayer::OpenComponentCodec(AVStream* st, bool video, bool refcounted)
{
    TCodecContextOwner owner;
    AVCodecContext* ctx = owner.ctx;
    if (!ctx)
        return nullptr;
    avcodec_parameters_to_context(ctx, st->codecpar);
    ctx->pkt_timebase = st->time_base;

    AVCodec* codec = nullptr;
    // Hardware H.264 decoding came with iOS 8.
    if (video && TOSVersion::Major() >= 8 && ctx->codec_id == AV_CODEC_ID_H264 && FHardwareAccelerated &&
        CanUseHardwareDecoder(ctx))
        codec = avcodec_find_decoder_by_name("videotoolbox");
    if (!codec)
        codec = avcodec_find_decoder(ctx->codec_id);
    if (!codec)
        return nullptr;
    ctx->codec_id = codec->id;
    ctx->thread_count = FThreadCount;

    TDictOwner opts;
    opts.dict = CodecOptionsFor(codec_opts, codec->id, false);
    if (!av_dict_get(opts.dict, "threads", nullptr, 0))
        av_dict_set(&opts.dict, "threads", "auto", 0);
    ctx->lowres = 0;
    if (refcounted)
        av_dict_set(&opts.dict, "refcounted_frames", "1", 0);

    int err = avcodec_open2(ctx, codec, &opts.dict);
    if (err < 0 && video) {
        // The hardware decoder may refuse a stream: retry with the built-in one.
        if (AVCodec* builtin = avcodec_find_decoder(ctx->codec_id))
            err = avcodec_open2(ctx, builtin, &opts.dict);
    }
    if (err < 0)
        return nullptr;
    if (const AVDictionaryEntry* t = av_dict_get(opts.dict, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw Exception(Format("Option %s not found!", t->key));
    st->discard = AVDISCARD_DEFAULT;
    return owner.release();
}

bool TAVPlayer::CanUseHardwareDecoder(AVCodecContext* ctx)
{
    // Without the test every stream decodes in software.
    return HardwareDecodeTest && HardwareDecodeTest(ctx);
}

TAVStreamProperties::TAVStreamProperties(AVStream* AStream) : FStream(AStream)
{
    if (const AVCodec* codec = avcodec_find_decoder(AStream->codecpar->codec_id)) {
        FCodecName = codec->name;
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(AStream->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
            FMetas.Add(std::string(e->key) + "=" + e->value);
    }
}

int TStreamChain::Count() const
{
    TLockGuard lock(FIndexListLock);
    return static_cast<int>(FIdxList.size());
}

TAVStreamPropertiesList TStreamChain::Properties() const
{
    TLockGuard lock(FIndexListLock);
    return FPropList;
}

int TStreamChain::StreamNumber() const
{
    TLockGuard lock(FIndexListLock);
    const int index = FStreamIndex;
    return index >= 0 && index < static_cast<int>(FIdxList.size()) ? FIdxList[index] : -1;
}

int TStreamChain::IndexOf(int n) const
{
    TLockGuard lock(FIndexListLock);
    auto it = std::find(FIdxList.begin(), FIdxList.end(), n);
    return it == FIdxList.end() ? -1 : static_cast<int>(it - FIdxList.begin());
}

void TStreamChain::AddStream(AVStream* st, int number)
{
    TLockGuard lock(FIndexListLock); // the counts are read meanwhile
    FPropList.push_back(std::make_shared<TAVStreamProperties>(st));
    FIdxList.push_back(number);
    if (FStreamIndex == number)
        FStreamIndex = static_cast<int>(FIdxList.size()) - 1;
}

void TStreamChain::DropStream()
{
    TLockGuard lock(FIndexListLock);
    const int i = FStreamIndex;
    if (i >= 0 && i < static_cast<int>(FIdxList.size()))
        FIdxList.erase(FIdxList.begin() + i);
    FStreamIndex = -1;
    FStream = nullptr;
}

void TStreamChain::ClearStreams()
{
    {
        TLockGuard lock(FIndexListLock);
        FIdxList.clear();
        FPropList.clear();
    }
    FStreamIndex = -1;
}

void TStreamChain::SetStreamIndex(int Value, bool FromNone)
{
    const std::string invalid = std::string("Invalid ") + FName + " Stream Index";
    if (P.OpenInProgress())
        throw Exception(invalid);
    const int current = FStreamIndex;
    if (Value == current)
        return;
    const int count = Count();
    // A target is an entry of the list, or -1 to turn the kind off.
    if ((!FromNone && (current < 0 || current >= count)) || Value < -1 || Value >= count)
        throw Exception(invalid);
    // The new stream starts where playback is, not where the demuxer has read to.
    P.FSavedPosition = P.MediaPosition();
    FStreamIndex = Value;
    FStreamChanged = true;
}

AVStream* TStreamChain::TakeSelectedStream()
{
    FStreamChanged = false;
    const int number = StreamNumber();
    if (number < 0)
        return nullptr;
    AVStream* st = P.FIc->streams[number];
    FStream = st;
    return st;
}

void TStreamChain::AttachThread(TDecoder& Decoder, std::unique_ptr<TThread> Thread)
{
    const uint32_t id = Thread->ThreadID();
    Decoder.start(std::move(Thread));
    P.UpdatePlaying();
    if (TThreadLoggers* loggers = ThreadLoggers())
        loggers->Add(id, &P.FLogSink);
}

void TStreamChain::ReleaseStream(bool Discard)
{
    if (AVStream* st = FStream; st && Discard)
        st->discard = AVDISCARD_ALL;
    FStream = nullptr;
    FStreamIndex = -1;
}

TVideoChain::TVideoChain(TAVPlayer& Player) : TStreamChain(Player, skVideo, "Video") {}

TVideoChain::~TVideoChain()
{
    FreeReleasedPictures();
    av_frame_free(&FFrameRGB);
}

TDecoder* TVideoChain::Decoder() const { return viddec.get(); }

bool TVideoChain::OpenDecoder()
{
    AVStream* st = TakeSelectedStream();
    if (!st)
        return false;
    FVideoCodecCtx = P.OpenComponentCodec(st, true, true);
    AVCodecContext* ctx = FVideoCodecCtx;
    if (!ctx)
        return false;
    FDecoderWidth = ctx->width;
    FDecoderHeight = ctx->height;
    viddec = std::make_unique<TDecoder>(&P, ctx, FVideoQ.get(), P.continue_read_thread.get());
    AttachThread(*viddec, std::make_unique<TAVVideoThread>(&P));
    P.queue_attachments_req = true;
    return true;
}

void TVideoChain::CloseDecoder()
{
    if (viddec) {
        viddec->abort(pictq.get());
        if (AVCodecContext* ctx = FVideoCodecCtx) {
            avcodec_close(ctx);
            if (FInputStream.hwaccel_uninit)
                FInputStream.hwaccel_uninit(ctx);
            FVideoCodecCtx = nullptr;
        }
        viddec.reset();
        P.UpdatePlaying();
    }
    FreeReleasedPictures();
    FDecodedRGBA = false;
    FDecoderWidth = 0;
    FDecoderHeight = 0;
    ReleaseStream(false);
}

void TVideoChain::StartDecoder()
{
    viddec->Thread()->Start();
    // The new stream's segment: its pictures replace the old one's.
    FVideoQ->Put(&P.FFlushPkt);
}

double TVideoChain::Restart(double Position)
{
    P.SeekPosition(Position - P.PlayRangeStart() / 1000000.0);
    return std::numeric_limits<double>::quiet_NaN();
}

void TVideoChain::BeforeSwitch() { FlushPictureQueue(); }

TAudioChain::TAudioChain(TAVPlayer& Player) : TStreamChain(Player, skAudio, "Audio") {}

TAudioChain::~TAudioChain() = default;

TDecoder* TAudioChain::Decoder() const { return auddec.get(); }

bool TAudioChain::OpenDecoder()
{
    AVStream* st = TakeSelectedStream();
    if (!st)
        return false;
    AVCodecContext* ctx = P.OpenComponentCodec(st, false, true);
    if (!ctx)
        return false;
    TCodecContextOwner owner;
    avcodec_free_context(&owner.ctx);
    owner.ctx = ctx;
    audio_filter_src.freq = ctx->sample_rate;
    audio_filter_src.channels = ctx->channels;
    audio_filter_src.channel_layout = ValidChannelLayout(static_cast<int64_t>(ctx->channel_layout), ctx->channels);
    audio_filter_src.fmt = ctx->sample_fmt;
    // A new stream: a time line of its own, and its sound starts as a segment's does.
    FAudioLine.Reset();
    if (ConfigureAudioFilters(false) < 0) {
        FreeAudioFilterGraph();
        return false;
    }
    TAudioFeed& feed = P.FFeed;
    {
        TLockGuard lock(AudioFeedLock()); // no fill of this player runs yet, but the state is the feed's
        feed.FAudioStart.Reset();
    }
    try {
        feed.SetupAudioOutput(audio_filter_src);
    } catch (const std::exception& e) {
        // No sound device: the picture still plays, on another clock, as
        // when the stream's decoder cannot be opened.
        FreeAudioFilterGraph();
        st->discard = AVDISCARD_ALL;
        FAudioOutputFailure = e.what();
        P.Log(AV_LOG_WARNING, std::string("Playing without sound: ") + e.what());
        return false;
    }
    {
        TLockGuard lock(AudioFeedLock());
        feed.audio_src = feed.audio_tgt;
    }

    FAudioCodecCtx = owner.release();
    auddec = std::make_unique<TDecoder>(&P, FAudioCodecCtx, FAudioQ.get(), P.continue_read_thread.get());
    const AVInputFormat* format = P.FIc->iformat;
    if ((format->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) && !format->read_seek) {
        auddec->start_pts = st->start_time;
        auddec->start_pts_tb = st->time_base;
    }
    AttachThread(*auddec, std::make_unique<TAVAudioThread>(&P));
    return true;
}

void TAudioChain::CloseDecoder()
{
    if (auddec) {
        auddec->abort(sampq.get());
        P.FFeed.CloseAudioOutput();
        auddec.reset();
        FAudioCodecCtx = nullptr;
        P.UpdatePlaying();
    }
    P.FFeed.SilenceRestOfBlock();
    // The demuxer stops delivering the closed stream.
    ReleaseStream(true);
}

void TAudioChain::StartDecoder() { auddec->Thread()->Start(); }

double TAudioChain::Restart(double Position)
{
    FAudioSkip = {FAudioQ->Serial(), Position};
    P.FFeed.CatchUpFromNow(); // the sound starts where the picture is by then
    return Position;
}

TSubtitleChain::TSubtitleChain(TAVPlayer& Player) : TStreamChain(Player, skSubtitle, "Subtitle") {}

TSubtitleChain::~TSubtitleChain() = default;

TDecoder* TSubtitleChain::Decoder() const { return subdec.get(); }

bool TSubtitleChain::OpenDecoder()
{
    AVStream* st = TakeSelectedStream();
    if (!st)
        return false;
    FSubtitleCodecCtx = P.OpenComponentCodec(st, false, false);
    if (!FSubtitleCodecCtx)
        return false;
    subdec = std::make_unique<TDecoder>(&P, FSubtitleCodecCtx, FSubtitleQ.get(), P.continue_read_thread.get());
    auto thread = std::make_unique<TAVSubtitleThread>(&P);
    FSubtitleThread = thread.get();
    AttachThread(*subdec, std::move(thread));
    return true;
}

void TSubtitleChain::CloseDecoder()
{
    if (subdec) {
        DrainSubtitleQueue();
        subdec->abort(subpq.get());
        DrainSubtitleQueue(); // what the thread queued while it stopped
        subdec.reset();
        FSubtitleCodecCtx = nullptr;
        FSubtitleThread = nullptr;
    }
    ReleaseStream(true);
}

void TSubtitleChain::StartDecoder() { FSubtitleThread->Start(); }

namespace {

// How far before the position a subtitle switch reads the new stream again,
// for the entry that is on screen there (seconds).
constexpr double kSubtitleLookBack = 30;

} // namespace

double TSubtitleChain::Restart(double Position) { return Position - kSubtitleLookBack; }
