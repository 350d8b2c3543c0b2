#include "player/Decoder.h"
#include "player/Threads.h"

namespace {

int StreamNumber(const std::vector<int>& list, int index)
{
    return index >= 0 && index < static_cast<int>(list.size()) ? list[index] : -1;
}

} // namespace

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

bool TAVPlayer::OpenVideoDecoder()
{
    FVideoStreamChanged = false;
    if (VideoStreamNumber() < 0)
        return false;
    AVStream* st = FIc->streams[VideoStreamNumber()];
    FVideoStream = st;
    FVideoCodecCtx = OpenComponentCodec(st, true, true);
    if (!FVideoCodecCtx)
        return false;
    FDecoderWidth = FVideoCodecCtx.load()->width;
    FDecoderHeight = FVideoCodecCtx.load()->height;
    viddec = std::make_unique<TDecoder>(this, FVideoCodecCtx, FVideoQ.get(), continue_read_thread.get());
    auto thread = std::make_unique<TAVVideoThread>(this);
    const uint32_t id = thread->ThreadID();
    viddec->start(std::move(thread));
    UpdatePlaying();
    if (TThreadLoggers* loggers = ThreadLoggers())
        loggers->Add(id, &FLogSink);
    queue_attachments_req = true;
    return true;
}

bool TAVPlayer::OpenAudioDecoder()
{
    FAudioStreamChanged = false;
    if (AudioStreamNumber() < 0)
        return false;
    AVStream* st = FIc->streams[AudioStreamNumber()];
    FAudioStream = st;
    AVCodecContext* ctx = OpenComponentCodec(st, false, true);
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
    {
        TLockGuard feed(AudioFeedLock()); // no fill of this player runs yet, but the state is the feed's
        FFeed.FAudioStart.Reset();
    }
    try {
        FFeed.SetupAudioOutput(audio_filter_src);
    } catch (const std::exception& e) {
        // No sound device: the picture still plays, on another clock, as
        // when the stream's decoder cannot be opened.
        FreeAudioFilterGraph();
        st->discard = AVDISCARD_ALL;
        FAudioOutputFailure = e.what();
        Log(AV_LOG_WARNING, std::string("Playing without sound: ") + e.what());
        return false;
    }
    {
        TLockGuard feed(AudioFeedLock());
        FFeed.audio_src = FFeed.audio_tgt;
    }

    FAudioCodecCtx = owner.release();
    auddec = std::make_unique<TDecoder>(this, FAudioCodecCtx, FAudioQ.get(), continue_read_thread.get());
    if ((FIc->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
        !FIc->iformat->read_seek) {
        auddec->start_pts = st->start_time;
        auddec->start_pts_tb = st->time_base;
    }
    auto thread = std::make_unique<TAVAudioThread>(this);
    const uint32_t id = thread->ThreadID();
    auddec->start(std::move(thread));
    UpdatePlaying();
    if (TThreadLoggers* loggers = ThreadLoggers())
        loggers->Add(id, &FLogSink);
    return true;
}

bool TAVPlayer::OpenSubtitleDecoder()
{
    FSubtitleStreamChanged = false;
    if (SubtitleStreamNumber() < 0)
        return false;
    AVStream* st = FIc->streams[SubtitleStreamNumber()];
    FSubtitleStream = st;
    FSubtitleCodecCtx = OpenComponentCodec(st, false, false);
    if (!FSubtitleCodecCtx)
        return false;
    subdec = std::make_unique<TDecoder>(this, FSubtitleCodecCtx, FSubtitleQ.get(), continue_read_thread.get());
    auto thread = std::make_unique<TAVSubtitleThread>(this);
    FSubtitleThread = thread.get();
    const uint32_t id = thread->ThreadID();
    subdec->start(std::move(thread));
    if (TThreadLoggers* loggers = ThreadLoggers())
        loggers->Add(id, &FLogSink);
    return true;
}

int TAVPlayer::VideoStreamNumber() const
{
    TLockGuard lock(FIndexListLock);
    return StreamNumber(FVideoIdxList, FVideoStreamIndex);
}

int TAVPlayer::AudioStreamNumber() const
{
    TLockGuard lock(FIndexListLock);
    return StreamNumber(FAudioIdxList, FAudioStreamIndex);
}

int TAVPlayer::SubtitleStreamNumber() const
{
    TLockGuard lock(FIndexListLock);
    return StreamNumber(FSubtitleIdxList, FSubtitleStreamIndex);
}

// The closes act on what is open, whatever the index says: a switch has
// already stored the new index, -1 included.
void TAVPlayer::CloseVideoDecoder()
{
    if (viddec) {
        viddec->abort(pictq.get());
        if (FVideoCodecCtx) {
            avcodec_close(FVideoCodecCtx);
            if (FInputStream.hwaccel_uninit)
                FInputStream.hwaccel_uninit(FVideoCodecCtx);
            FVideoCodecCtx = nullptr;
        }
        viddec.reset();
        UpdatePlaying();
    }
    FreeReleasedPictures();
    FDecodedRGBA = false;
    FDecoderWidth = 0;
    FDecoderHeight = 0;
    FVideoStream = nullptr;
    FVideoStreamIndex = -1;
}

void TAVPlayer::CloseAudioDecoder()
{
    if (auddec) {
        auddec->abort(sampq.get());
        FFeed.CloseAudioOutput();
        auddec.reset();
        FAudioCodecCtx = nullptr;
        UpdatePlaying();
    }
    // The demuxer stops delivering the closed stream.
    if (AVStream* st = FAudioStream)
        st->discard = AVDISCARD_ALL;
    FAudioStream = nullptr;
    FAudioStreamIndex = -1;
}

void TAVPlayer::CloseSubtitleDecoder()
{
    if (subdec) {
        DrainSubtitleQueue();
        subdec->abort(subpq.get());
        DrainSubtitleQueue(); // what the thread queued while it stopped
        subdec.reset();
        FSubtitleCodecCtx = nullptr;
        FSubtitleThread = nullptr;
    }
    if (AVStream* st = FSubtitleStream)
        st->discard = AVDISCARD_ALL;
    FSubtitleStream = nullptr;
    FSubtitleStreamIndex = -1;
}
