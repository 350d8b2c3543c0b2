#include "player/AVPlayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "player/Decoder.h"

extern "C" {
#include <libavutil/opt.h>
}

#include "media/IOSDec.h"
#include "player/ProtocolAccess.h"

namespace {

const char kFlushData[] = "FLUSH";
const char kEofData[] = "EOF";

constexpr int kStateTimerInterval = 50; // ms

std::vector<TAVPlayer*>* GPlayers = nullptr;
TCriticalSection* GInterruptLock = nullptr;
TCriticalSection* GAudioFeedLock = nullptr;

} // namespace

bool (*HardwareDecodeTest)(AVCodecContext* ctx) = [](AVCodecContext* ctx) { return CanHardwareDecode(ctx); };

std::vector<TAVPlayer*>& Players() { return *GPlayers; }
TCriticalSection& InterruptLock() { return *GInterruptLock; }
TCriticalSection& AudioFeedLock() { return *GAudioFeedLock; }

void AVPlayerUnitStartUp()
{
    if (!GAudioFeedLock)
        GAudioFeedLock = new TCriticalSection();
    if (!GInterruptLock)
        GInterruptLock = new TCriticalSection();
    if (!GPlayers)
        GPlayers = new std::vector<TAVPlayer*>();
    AudioSessionSetUp();
}

void AVPlayerUnitShutDown()
{
    // Players still alive are closed; their owners free them.
    if (GPlayers)
        for (TAVPlayer* player : std::vector<TAVPlayer*>(*GPlayers))
            if (player->Playing())
                player->CloseMovie();
    CloseAudioDevice(true);
}

TAVPlayer::TAVPlayer(TComponent* AOwner) : TComponent(AOwner)
{
    Players().push_back(this);
    InitPlayer();
}

void TAVPlayer::InitPlayer()
{
    AVLibInitialize();
    av_init_packet(&FFlushPkt);
    FFlushPkt.data = reinterpret_cast<uint8_t*>(const_cast<char*>(kFlushData));
    av_init_packet(&FEofPkt);
    FEofPkt.data = reinterpret_cast<uint8_t*>(const_cast<char*>(kEofData));
    FStateTimer = std::make_unique<TTimer>(nullptr);
    FStateTimer->SetEnabled(false);
    FStateTimer->SetInterval(kStateTimerInterval);
    FStateTimer->OnTimer = [this](TObject* Sender) { StateTimerHandler(Sender); };
    newTaskId = UIBackgroundTaskInvalid;
    bgTaskId = UIBackgroundTaskInvalid;
}

TAVPlayer::~TAVPlayer()
{
    // Views holding this player let go of it while it is still whole.
    Destroying();
    auto& players = Players();
    players.erase(std::remove(players.begin(), players.end(), this), players.end());

    // An open still running on its own thread uses every part of the player.
    FinishOpenThread();
    if (Playing())
        CloseMovie();
    FStateTimer.reset();
    FPresenter.UnRegisterViews();
    av_dict_free(&format_opts);
    av_dict_free(&codec_opts);
}

void TAVPlayer::Log(int level, const std::string& text)
{
    if (level <= AV_LOG_ERROR)
        SetLastErrorMessage(text);
    if (OnLog)
        OnLog(this, level, text);
}

int TAVPlayer::GetLevel() { return LogLevelToAVLevel(FLogLevel); }

std::string TAVPlayer::LastErrorMessage() const
{
    TLockGuard lock(FLastErrorLock);
    return FInputFailure.empty() ? FLastErrorMessage : FInputFailure;
}

void TAVPlayer::SetLastErrorMessage(const std::string& text)
{
    TLockGuard lock(FLastErrorLock);
    FLastErrorMessage = text;
}

void TAVPlayer::SetInputFailure(const std::string& text)
{
    // Logged first: the line replaces the last error, which the failure then keeps.
    Log(AV_LOG_ERROR, text);
    TLockGuard lock(FLastErrorLock);
    FInputFailure = text;
}

void TAVPlayer::ResetLastError()
{
    TLockGuard lock(FLastErrorLock);
    FLastErrorMessage.clear();
    FInputFailure.clear();
}

void TAVPlayer::NotifyPlaybackFinished() { FPlaybackFinished = true; }

void TAVPlayer::StateTimerHandler(TObject*)
{
    if (!FPlaybackFinished)
        return;
    // Each end of input is reported at most once, and only while playing.
    if (!Playing()) {
        FPlaybackFinished = false;
        return;
    }
    // The end marker comes long before the frames queued ahead of it are
    // played: a caller that replays at the end would cut them off.
    if (!QueuedPlaybackDone())
        return;
    FPlaybackFinished = false;
    if (OnPlaybackFinished)
        OnPlaybackFinished(this);
}

bool TAVPlayer::QueuedPlaybackDone()
{
    if (OpenInProgress())
        return false;
    if (!FComponentLock.TryAcquire())
        return false; // a switch is under way: its new stream has to end too
    TLockGuard components(FComponentLock, kAdoptLock);
    if (FVideo.viddec && FVideo.FStream) {
        // The last picture was taken for showing and has been handed to the views.
        if (FPlayedOut.video_drained_serial != FVideo.FVideoQ->Serial() || FVideo.pictq->nb_remaining() > 0 ||
            FPlayedOut.pictures_presented != FPlayedOut.pictures_taken)
            return false;
    }
    if (FAudio.auddec && FAudio.FStream) {
        // The feed marks a frame taken before it leaves the queue.
        if (FPlayedOut.audio_drained_serial != FAudio.FAudioQ->Serial() || FAudio.sampq->nb_remaining() > 0 ||
            !FPlayedOut.feed_silent)
            return false;
    }
    return true;
}

std::string TAVPlayer::VideoFilters() const
{
    TLockGuard lock(FFilterLock);
    return FVideoFilters;
}

void TAVPlayer::SetVideoFilters(const std::string& Value)
{
    TLockGuard lock(FFilterLock);
    if (Value == FVideoFilters)
        return;
    FVideoFilters = Value;
    FVideoFiltersChanged = true;
}

std::string TAVPlayer::AudioFilters() const
{
    TLockGuard lock(FFilterLock);
    return FAudioFilters;
}

void TAVPlayer::SetAudioFilters(const std::string& Value)
{
    TLockGuard lock(FFilterLock);
    if (Value == FAudioFilters)
        return;
    FAudioFilters = Value;
    FAudioFiltersChanged = true;
}

void TAVPlayer::SetVolume(double Value)
{
    // No number is no volume: the mixer would turn it into an undefined level.
    if (!std::isnan(Value))
        FVolume = std::clamp(Value, 0.0, 1.0);
}

void TAVPlayer::SetCoverImage(const TBitmap& Value) { FPresenter.SetCoverImage(Value); }

int64_t TAVPlayer::PlayRangeStart() const
{
    if (FStartTime != AV_NOPTS_VALUE)
        return FStartTime;
    if (FIc && FIc->start_time != AV_NOPTS_VALUE)
        return FIc->start_time;
    return 0;
}

double TAVPlayer::Position()
{
    // An input still being opened is not there yet.
    return OpenInProgress() ? 0 : PlayingPosition();
}

bool TAVPlayer::PositionKnown() const
{
    if (OpenInProgress() || FSeek.FSeekReq)
        return false;
    return !std::isnan(PositionClock());
}

double TAVPlayer::PositionClock(TAVClock* Kind) const
{
    TAVClock kind = MasterSyncType();
    double m = MasterClock();
    if (std::isnan(m) && FVideo.HasMovingPictures()) {
        kind = clVideo;
        m = GetClock(vidclk);
    }
    if (std::isnan(m) && FAudio.FStream) {
        kind = clAudio;
        m = GetClock(audclk);
    }
    if (Kind)
        *Kind = kind;
    return m;
}

double TAVPlayer::TimeLineRate(TAVClock Kind) const
{
    // The external clock follows the pictures, or else the sound.
    if (Kind == clExternal)
        Kind = FVideo.HasMovingPictures() ? clVideo : clAudio;
    const double rate = Kind == clVideo ? FVideo.FVideoLineRate.load() : 1 / FAudio.FAudioLine.tempo.load();
    return std::isfinite(rate) && rate > 0 ? rate : 1;
}

bool TAVPlayer::SegmentStarted() const
{
    const bool shown = FVideo.HasMovingPictures() && vidclk.Read().serial == FVideo.FVideoQ->Serial();
    const bool heard = FAudio.FStream && FAudio.FAudioQ && audclk.Read().serial == FAudio.FAudioQ->Serial();
    return shown || heard;
}

double TAVPlayer::MediaPosition()
{
    const double base = PlayRangeStart() / 1000000.0;
    {
        TLockGuard lock(FSeek.FSeekLock);
        if (FSeek.FSeekReq)
            return (FSeek.FNextSeek ? FSeek.FNextSeek->pos : FSeek.FSeekPos.load()) / 1000000.0 - base;
    }
    const AVStream* st = FVideo.FStream;
    double t = st && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? FPresenter.FShownMediaTime.load()
                                                                      : std::numeric_limits<double>::quiet_NaN();
    // "atempo" puts the sound's clock at media time / tempo.
    if (std::isnan(t))
        t = MasterClock() * (MasterSyncType() == clAudio ? FAudio.FAudioLine.tempo.load() : 1.0);
    // A seek just taken has set the external clock to its target.
    if (std::isnan(t))
        t = GetClock(extclk);
    return std::isnan(t) ? 0 : std::max(t - base, 0.0);
}

double TAVPlayer::PlayingPosition()
{
    TAVClock kind;
    const double m = PositionClock(&kind);
    // No clock runs: the start, also of a range that starts far from 0.
    if (std::isnan(m))
        return 0;
    // The clock's time line runs from the start to the end at its own rate.
    const double rate = TimeLineRate(kind);
    const double p = m - rate * PlayRangeStart() / 1000000.0;
    const double duration = FDuration;
    const double upper = duration >= 0 ? rate * duration : std::numeric_limits<double>::max();
    const double r = p < upper ? p : upper;
    return r > 0 ? r : 0;
}

void TAVPlayer::SetPosition(double Value)
{
    // A time that is no number is no place to go.
    if (!OpenInProgress() && std::isfinite(Value))
        SeekPosition(Value);
}

namespace {

// Seconds as microseconds, within what the seek window's arithmetic takes.
int64_t ClampedMicroseconds(double seconds)
{
    constexpr double kLimit = static_cast<double>(INT64_MAX / 4);
    return static_cast<int64_t>(std::clamp(seconds * 1000000, -kLimit, kLimit));
}

} // namespace

void TAVPlayer::SeekPosition(double Value, bool Backward)
{
    if (!FIc)
        return;
    // The target is media time; so must be the place the move is measured
    // from, not a speed filter's time line. Both count from the range's
    // start (never before it), and become the input's times below.
    double cur = MediaPosition();
    const double base = PlayRangeStart() / 1000000.0;
    const double target = Value + base;
    cur += base;
    // A move of -2 us makes the read thread's window end at the target.
    const int64_t pos = ClampedMicroseconds(target);
    const int64_t rel = Backward ? -2 : pos - ClampedMicroseconds(cur);
    RequestSeek(pos, rel);
}

int TAVPlayer::VideoWidth() { return FVideo.VideoSize().first; }

int TAVPlayer::VideoHeight() { return FVideo.VideoSize().second; }

double TAVPlayer::VideoFrameRate() const
{
    // A failing open frees its input on its own thread.
    if (OpenInProgress())
        return 0;
    const AVStream* st = FVideo.FStream;
    return st ? av_q2d(st->r_frame_rate) : 0;
}

int TAVPlayer::ProgramCount() const
{
    TLockGuard lock(FInputInfoLock);
    return static_cast<int>(FInputInfo.programs.size());
}

void TAVPlayer::SetProgramIndex(int Value)
{
    std::vector<std::pair<int, AVMediaType>> streams;
    {
        TLockGuard lock(FInputInfoLock);
        if (Value < 0 || Value >= static_cast<int>(FInputInfo.programs.size()))
            return;
        streams = FInputInfo.programs[Value].streams;
    }
    int a = -1, v = -1, t = -1;
    for (const auto& [n, type] : streams) {
        switch (type) {
        case AVMEDIA_TYPE_AUDIO: a = FAudio.IndexOf(n); break;
        case AVMEDIA_TYPE_VIDEO: v = FVideo.IndexOf(n); break;
        case AVMEDIA_TYPE_SUBTITLE: t = FSubtitle.IndexOf(n); break;
        default: break;
        }
    }
    // A kind the program lacks keeps its current stream: -1 is no switch target.
    if (a >= 0)
        SetAudioStreamIndex(a);
    if (v >= 0)
        SetVideoStreamIndex(v);
    if (t >= 0)
        SetSubtitleStreamIndex(t);
}

std::string TAVPlayer::GetProgramName(int index)
{
    TLockGuard lock(FInputInfoLock);
    if (index < 0 || index >= static_cast<int>(FInputInfo.programs.size()))
        return "";
    return FInputInfo.programs[index].name;
}

URLContext* TAVPlayer::GetProtocol()
{
    // The open builds the input on its own thread.
    if (OpenInProgress() || !FIc || !FIc->pb)
        return nullptr;
    return lumevo_io_url_context(FIc->pb);
}

namespace {

std::string ProtocolOption(void* priv, const char* name)
{
    if (!priv)
        return "";
    uint8_t* value = nullptr;
    if (av_opt_get(priv, name, 0, &value) < 0 || !value)
        return "";
    std::string text(reinterpret_cast<char*>(value));
    av_free(value);
    return text;
}

} // namespace

std::string TAVPlayer::GetShoutcastMetaHeader()
{
    TLockGuard lock(FInputInfoLock);
    return FInputInfo.icyHeaders;
}

std::string TAVPlayer::GetShoutcastMeta()
{
    TLockGuard lock(FInputInfoLock);
    return FInputInfo.icyPacket;
}

void TAVPlayer::PublishInputInfo()
{
    // Compared in place: most reads change nothing, and then nothing is allocated.
    TLockGuard lock(FInputInfoLock);
    auto& programs = FInputInfo.programs;
    programs.resize(FIc->nb_programs);
    for (unsigned i = 0; i < FIc->nb_programs; i++) {
        const AVProgram* program = FIc->programs[i];
        const AVDictionaryEntry* e = av_dict_get(program->metadata, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        const char* name = e && e->value ? e->value : "";
        if (programs[i].name != name)
            programs[i].name = name;
        auto& streams = programs[i].streams;
        streams.resize(program->nb_stream_indexes);
        for (unsigned k = 0; k < program->nb_stream_indexes; k++) {
            const int n = static_cast<int>(program->stream_index[k]);
            const AVMediaType type =
                n >= 0 && n < static_cast<int>(FIc->nb_streams) ? FIc->streams[n]->codecpar->codec_type
                                                                : AVMEDIA_TYPE_UNKNOWN;
            streams[k] = {n, type};
        }
    }
    if (FIcyOptions) {
        FInputInfo.icyHeaders = ProtocolOption(FIcyOptions, "icy_metadata_headers");
        FInputInfo.icyPacket = ProtocolOption(FIcyOptions, "icy_metadata_packet");
    }
}

void TAVPlayer::TPlayedOut::Reset()
{
    video_drained_serial = -1;
    audio_drained_serial = -1;
    pictures_taken = 0;
    pictures_presented = 0;
    feed_silent = true;
}

void TAVPlayer::Pause()
{
    TLockGuard lock(FPauseLock);
    if (FPaused)
        return;
    TogglePause();
    FStep = 0;
}

void TAVPlayer::Play()
{
    if (FPaused)
        RestoreAudioOutput();
    TLockGuard lock(FPauseLock);
    // A step under way that found nothing to show (at the end, say) would
    // pause the playing that follows: Play cancels it.
    if (FPaused)
        TogglePause();
    FStep = 0;
}

void TAVPlayer::StepForward()
{
    if (FPaused)
        RestoreAudioOutput();
    TLockGuard lock(FPauseLock);
    if (FPaused)
        TogglePause();
    int marks = 0;
    if (FVideo.FStream)
        marks |= kVideoStepMark;
    if (FAudio.FStream)
        marks |= kAudioStepMark;
    FStep.fetch_or(marks);
}

void TAVPlayer::CreatePacketQueues()
{
    FVideo.FVideoQ = std::make_unique<TAVPacketQueue>(&FFlushPkt, &FEofPkt);
    FAudio.FAudioQ = std::make_unique<TAVPacketQueue>(&FFlushPkt, &FEofPkt);
    FSubtitle.FSubtitleQ = std::make_unique<TAVPacketQueue>(&FFlushPkt, &FEofPkt);
}

void TAVPlayer::AbortPacketQueues()
{
    for (TStreamChain* chain : Chains())
        if (TAVPacketQueue* q = chain->PacketQueue())
            q->Abort();
}

bool TAVPlayer::KindDisabled(TStreamKind Kind) const
{
    switch (Kind) {
    case skVideo: return FDisableVideo;
    case skAudio: return FDisableAudio;
    default: return FDisableSubtitle;
    }
}
