#include <cctype>
#include <cstring>
#include <limits>

#include "player/Decoder.h"
#include "player/ProtocolAccess.h"
#include "player/Threads.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace {

constexpr double kMaxFrameDuration = 10.0; // seconds

// Enters the calling thread in the thread-to-logger map for a scope.
class TLoggerScope {
public:
    explicit TLoggerScope(IAVLogger* logger) : FId(TThread::CurrentThreadId())
    {
        if (TThreadLoggers* loggers = ThreadLoggers())
            loggers->Add(FId, logger);
    }
    ~TLoggerScope()
    {
        if (TThreadLoggers* loggers = ThreadLoggers())
            loggers->Remove(FId);
    }
    TLoggerScope(const TLoggerScope&) = delete;
    TLoggerScope& operator=(const TLoggerScope&) = delete;

private:
    uint32_t FId;
};

void StopThread(std::unique_ptr<TThread>& thread)
{
    if (!thread)
        return;
    if (TThreadLoggers* loggers = ThreadLoggers())
        loggers->Remove(thread->ThreadID());
    thread->WaitFor();
    thread.reset();
}

bool IsBlank(const std::string& s) { return Trim(s).empty(); }

bool StartsWithNoCase(const char* s, const char* prefix)
{
    return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

void TAVOpenThread::Execute()
{
    NameThreadForDebugging("lumevo-open");
    FPlayer->DoOpenMovie();
}

void TAVPlayer::OpenMovie(const std::string& AMovie, bool Paused, bool Block)
{
    // Also an asynchronous open still running: it is cancelled and undone.
    CloseMovie();
    while (Playing())
        TThread::Sleep(50);
    FAbortRequest = false;
    // An end, an error and what was presented of the previous input belong
    // to that input, and a Pause or a seek asked for while nothing was open
    // to no input.
    FPlaybackFinished = false;
    FPresented = false;
    ResetLastError();
    ResetPlaybackState();
    FMovie = AMovie;
    FOpenSettings.inputFormat = FInputFormat;
    FOpenSettings.options.Assign(FOptions);
    FInitPaused = Paused;
    FBlockOpen = Block;
    if (Block)
        DoOpenMovie();
    else {
        // Held in FOpenThread before it runs: a failing open looks itself up there.
        auto thread = std::make_unique<TAVOpenThread>(this);
        TThread* open = thread.get();
        FOpenThread = std::move(thread);
        open->AfterConstruction();
    }
    FStateTimer->SetEnabled(true);
}

void TAVPlayer::DoOpenMovie()
{
    try {
        {
            TLoggerScope logging(&FLogSink);
            FFormat = nullptr;
            const std::string& format = FOpenSettings.inputFormat;
            if (!Trim(format).empty())
                FFormat = av_find_input_format(format.c_str());
            newTaskId = UIBackgroundTaskInvalid;
            if (!OpenStreams())
                throw Exception("Failed to initialize Video!");
            if (FInitPaused)
                Pause();
            // Cancelled by a close or another open: undone below, unreported.
            if (FAbortRequest)
                throw Exception("The open was cancelled");

            TThread::Synchronize(TThread::CurrentThread(), [this] { DoStart(); });
            if (FAudio.FStreamIndex >= 0)
                newTaskId = SharedApplication().beginBackgroundTaskWithExpirationHandler(nullptr);
            EndBackgroundTask();
            bgTaskId = newTaskId;
        }
        if (FInitPaused)
            StepForward();
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const bool cancelled = FAbortRequest;
        // Whatever the failed open built goes, so the player is as after a close.
        ReleaseInput();
        if (!FBlockOpen && cancelled) {
            FBlockOpen = true;
            return;
        }
        if (FBlockOpen) {
            FBlockOpen = true;
            throw Exception("Failed to open the file:" + message + " " + LastErrorMessage());
        }
        SetLastErrorMessage(IsBlank(message) ? "Failed to open the video" : message);
        TThread::Synchronize(TThread::CurrentThread(), [this] { DoConnectionError(); });
    }
    FBlockOpen = true;
}

bool TAVPlayer::OpenStreams()
{
    CreatePacketQueues();
    FVideo.pictq = std::make_unique<TFrameQueue>(FVideo.FVideoQ.get(), 4, 1);
    FSubtitle.subpq = std::make_unique<TFrameQueue>(FSubtitle.FSubtitleQ.get(), 16, 0);
    FAudio.sampq = std::make_unique<TFrameQueue>(FAudio.FAudioQ.get(), 9, 1);

    av_dict_free(&format_opts);
    const TStringList& options = FOpenSettings.options;
    for (int i = 0; i < options.Count(); i++)
        RouteOption(options.Names(i).c_str(), options.ValueFromIndex(i).c_str());

    FIc = avformat_alloc_context();
    if (!FIc)
        throw Exception("Could not allocate the input");
    FIc->interrupt_callback.callback = &TAVPlayer::InterruptCallback;
    FIc->interrupt_callback.opaque = this;
    if (const int err = avformat_open_input(&FIc, FMovie.c_str(), FFormat, &format_opts); err != 0) {
        // A missing file, a directory or an unknown scheme fail without a
        // line of FFmpeg's: its code is then the reason the caller reads. An
        // input that no format takes keeps the bare text, which says so.
        if (err != AVERROR_INVALIDDATA && IsBlank(LastErrorMessage())) {
            char reason[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(err, reason, sizeof reason);
            SetLastErrorMessage(reason);
        }
        throw Exception(Format("Can not open file %s with error!", FMovie.c_str()));
    }
    if (const AVDictionaryEntry* t = av_dict_get(format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw Exception(Format("Option %s not found!", t->key));
    av_format_inject_global_side_data(FIc);

    AVDictionary** opts = StreamInfoOptions(FIc, codec_opts);
    const unsigned n = FIc->nb_streams;
    const int err = avformat_find_stream_info(FIc, opts);
    if (opts) {
        for (unsigned i = 0; i < n; i++)
            av_dict_free(&opts[i]);
        av_free(opts);
    }
    if (err < 0)
        return false;

    if (FIc->pb)
        FIc->pb->eof_reached = 0;
    max_frame_duration = kMaxFrameDuration;
    if (FStartTime != AV_NOPTS_VALUE) {
        int64_t ts = FStartTime;
        if (FIc->start_time != AV_NOPTS_VALUE)
            ts += FIc->start_time;
        avformat_seek_file(FIc, -1, INT64_MIN, ts, INT64_MAX, 0);
    }
    FIsRealTime = IsRealtimeInput(FIc);
    // The play range is known before the read thread tests packets against it.
    const int64_t start = FStartTime != AV_NOPTS_VALUE ? FStartTime.load() : 0;
    const int64_t end = FEndTime != AV_NOPTS_VALUE ? FEndTime.load() : FIc->duration;
    FInfinite = FIc->duration == AV_NOPTS_VALUE;
    // In floating point: an unknown end gives a negative length, not a wrapped one.
    FDuration = (static_cast<double>(end) - static_cast<double>(start)) / 1000000.0;
    continue_read_thread = std::make_unique<TConditionVariableCS>();

    // The streams chosen, by their numbers; then positions in the kinds' lists.
    std::atomic<int>& video = FVideo.FStreamIndex;
    std::atomic<int>& audio = FAudio.FStreamIndex;
    std::atomic<int>& subtitle = FSubtitle.FStreamIndex;
    if (!FDisableVideo)
        video = av_find_best_stream(FIc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (!FDisableAudio)
        audio = av_find_best_stream(FIc, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
    if (!FDisableSubtitle && !FDisableVideo)
        subtitle = av_find_best_stream(FIc, AVMEDIA_TYPE_SUBTITLE, -1, audio >= 0 ? audio.load() : video.load(),
                                       nullptr, 0);
    for (unsigned i = 0; i < FIc->nb_streams; i++) {
        AVStream* st = FIc->streams[i];
        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (!FDisableVideo)
                FVideo.AddStream(st, static_cast<int>(i));
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (!FDisableAudio)
                FAudio.AddStream(st, static_cast<int>(i));
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            FSubtitle.AddStream(st, static_cast<int>(i));
            break;
        default:
            break;
        }
    }
    if (audio < 0 && video < 0)
        throw Exception("Could not open codecs");

    if (video < 0) {
        video = -1;
        subtitle = -1; // no subtitles without video
    } else if (!FVideo.OpenDecoder())
        FVideo.DropStream();
    if (audio < 0)
        audio = -1;
    else if (!FAudio.OpenDecoder())
        FAudio.DropStream();
    // An input of which nothing can be seen or heard would open and stall;
    // a cover alone is no more than a still picture of the sound.
    if (!FAudio.auddec && (!FVideo.viddec || !FVideo.HasMovingPictures()))
        throw Exception(FAudio.FAudioOutputFailure.empty() ? "Could not open codecs" : FAudio.FAudioOutputFailure);
    if (subtitle < 0)
        subtitle = -1;
    else if (!FSubtitle.OpenDecoder())
        FSubtitle.DropStream();

    RefreshMetadatas();
    if (void* priv = lumevo_url_priv_data(lumevo_io_url_context(FIc->pb)))
        if (av_opt_find(priv, "icy_metadata_packet", nullptr, 0, 0))
            FIcyOptions = priv;
    PublishInputInfo();
    TThread::Synchronize(TThread::CurrentThread(), [this] { FPresenter.ApplyCoverSize(); });
    InitClock(vidclk, FVideo.FVideoQ->SerialPtr());
    InitClock(audclk, FAudio.FAudioQ->SerialPtr());
    InitClock(extclk, nullptr);

    // Held by the player before they run.
    FRefreshThread = std::make_unique<TAVRefreshThread>(this);
    FReadThread = std::make_unique<TAVReadThread>(this);
    UpdatePlaying();
    if (TThreadLoggers* loggers = ThreadLoggers()) {
        loggers->Add(FReadThread->ThreadID(), &FLogSink);
        loggers->Add(FRefreshThread->ThreadID(), &FLogSink);
    }
    FRefreshThread->AfterConstruction();
    FReadThread->AfterConstruction();
    return true;
}

int TAVPlayer::RouteOption(const char* name, const char* value)
{
    auto route = [&](const AVClass* cls, AVDictionary** dict) {
        const AVOption* o = FindOptionWithFlags(&cls, name, nullptr, 0,
                                                AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        if (o)
            av_dict_set(dict, name, value, o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
    };
    route(avcodec_get_class(), &codec_opts);
    route(avformat_get_class(), &format_opts);
    return 0;
}

int TAVPlayer::InterruptCallback(void* opaque) noexcept
{
    auto* player = static_cast<TAVPlayer*>(opaque);
    TLockGuard lock(InterruptLock());
    const int64_t now = av_gettime_relative();
    const int64_t readTime = player->FReadTime;
    if (player->FAbortRequest)
        return 1;
    if (readTime != 0 && now - readTime > static_cast<int64_t>(player->FTimeout) * 1000000) {
        player->FReadTimedOut = true;
        return 1;
    }
    return 0;
}

bool TAVPlayer::IsRealtimeInput(AVFormatContext* ic)
{
    const char* name = ic->iformat ? ic->iformat->name : "";
    if (!strcasecmp(name, "rtp") || !strcasecmp(name, "rtsp") || !strcasecmp(name, "sdp"))
        return true;
    if (ic->pb) {
        const std::string url = CStrToString(ic->url ? ic->url : "", 1023);
        if (StartsWithNoCase(url.c_str(), "rtp:") || StartsWithNoCase(url.c_str(), "udp:"))
            return true;
    }
    return false;
}

void TAVPlayer::RefreshMetadatas()
{
    TStringList lines;
    if (FIc)
        AddMetadata(lines, FIc->metadata);
    for (TStreamChain* chain : Chains())
        if (AVStream* st = chain->FStream)
            AddMetadata(lines, st->metadata);
    TLockGuard lock(FInputInfoLock);
    FMetadatas.Assign(lines);
}

void TAVPlayer::AddMetadata(TStringList& Lines, AVDictionary* dict)
{
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        Lines.Add(std::string(e->key) + "=" + e->value);
}

TStringList TAVPlayer::Metadatas() const
{
    TLockGuard lock(FInputInfoLock);
    TStringList copy;
    copy.Assign(FMetadatas);
    return copy;
}

bool TAVPlayer::CloseMovie()
{
    // Before anything is looked at: a running open owns the player's state.
    FinishOpenThread();
    if (!Playing())
        return true;
    ReleaseInput();
    return true;
}

void TAVPlayer::FinishOpenThread()
{
    if (!FOpenThread)
        return;
    // Its input's blocking calls end through the interrupt callback, and an
    // open cancelled that way tears down what it built.
    if (!FOpenThread->Finished())
        FAbortRequest = true;
    FOpenThread->WaitFor();
    FOpenThread.reset();
}

void TAVPlayer::ResetPlaybackState()
{
    FStep = 0;
    FPaused = false;
    FLastPaused = false;
    FSeek.Reset();
    // Position reads no time until the next input sets a clock.
    InitClock(extclk, nullptr);
    {
        TLockGuard lock(FInputInfoLock);
        FInputInfo = {};
    }
    FIcyOptions = nullptr;
    FPlayedOut.Reset();
    for (TStreamChain* chain : Chains())
        chain->Reset();
    FFeed.Reset();
    FPresenter.Reset();
}

void TAVPlayer::ReleaseInput()
{
    TLoggerScope logging(&FLogSink);

    FAbortRequest = true;
    StopThread(FReadThread);
    StopThread(FRefreshThread);
    UpdatePlaying();
    AbortPacketQueues();
    for (TStreamChain* chain : Chains())
        chain->CloseDecoder();

    // Nothing may read the freed queues' serials through the clocks.
    InitClock(audclk, nullptr);
    InitClock(vidclk, nullptr);
    FAudio.FAudioQ.reset();
    FVideo.FVideoQ.reset();
    FSubtitle.FSubtitleQ.reset();
    TThread::Synchronize(TThread::CurrentThread(), [this] { FPresenter.ClearViews(); });
    FVideo.pictq.reset();
    FSubtitle.subpq.reset();
    FAudio.sampq.reset();
    continue_read_thread.reset();

    for (TStreamChain* chain : Chains())
        chain->ClearStreams();
    FVideo.FreeVideoFilterGraph();
    av_dict_free(&format_opts);
    if (FIc)
        avformat_close_input(&FIc);

    ResetPlaybackState();

    // In the background the task keeps the audio session alive.
    if (SharedApplication().applicationState() != UIApplicationStateBackground) {
        EndBackgroundTask();
        bgTaskId = UIBackgroundTaskInvalid;
    }
}

void TAVPlayer::EndBackgroundTask()
{
    if (bgTaskId != UIBackgroundTaskInvalid)
        SharedApplication().endBackgroundTask(bgTaskId);
}

void TAVPlayer::DoStart()
{
    if (OnStart)
        OnStart(this);
}

void TAVPlayer::DoConnectionError()
{
    if (OnConnectionError)
        OnConnectionError(this, LastErrorMessage());
}

void TAVPlayer::ReportPlaybackError(const std::string& message)
{
    if (AV_LOG_ERROR <= GetLevel())
        TAVPlayer::Log(AV_LOG_ERROR, message);
    else
        SetLastErrorMessage(message);
    // A close in progress wants nothing more of this playback.
    if (FAbortRequest)
        return;
    TThread::Synchronize(TThread::CurrentThread(), [this, message] {
        if (OnPlaybackError)
            OnPlaybackError(this, message);
    });
}
