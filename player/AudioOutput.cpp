#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <SDL.h>
#include <SDL_mixer.h>

#include "audiotoolbox/AudioSession.h"
#include "player/AVPlayer.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

// The shared device's format.
constexpr int kDeviceRate = 44100;
constexpr int kDeviceChannels = 2;
constexpr int64_t kDeviceLayout = AV_CH_LAYOUT_STEREO;
constexpr int kDeviceSamples = 1024; // sample frames per device buffer
constexpr Uint32 kSDLSubsystems = SDL_INIT_TIMER | SDL_INIT_AUDIO;

constexpr double kNoSyncThreshold = 10.0; // seconds apart before the average restarts
constexpr int kAudioDiffAvgNb = 20;       // differences summed before any correction
constexpr int kSampleCorrectionPercentMax = 10;
// Microseconds the sound waits for the first picture: a large picture's
// decoder takes a second or more to start on a busy machine, and the first
// picture then waits for the ones after it.
constexpr int64_t kFirstPictureWait = 3000000;
constexpr double kCatchUpPrecision = 0.003; // seconds of silence below which the sound starts at once

// The device can be open with no output counted yet, when the first output
// open failed after it.
int GAudioOpenCount GUARDED_BY(AudioDeviceLock()) = 0;
bool GDeviceOpen GUARDED_BY(AudioDeviceLock()) = false;
bool GSDLStarted GUARDED_BY(AudioDeviceLock()) = false; // our SDL subsystems are up

bool InBackground() { return SharedApplication().applicationState() == UIApplicationStateBackground; }

std::string SDLFailure(const char* format) { return Format(format, SDL_GetError()); }

void OpenSharedDevice() REQUIRES(AudioDeviceLock())
{
    if (!InBackground()) {
        if (!GSDLStarted) {
            if (SDL_InitSubSystem(kSDLSubsystems) != 0)
                throw Exception(SDLFailure("Could not init SDL:%s"));
            GSDLStarted = true;
        }
        const UInt32 category = kAudioSessionCategory_MediaPlayback;
        AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, sizeof category, &category);
        AudioSessionSetActive(true);
    }
    // No changes allowed: SDL converts to whatever the hardware runs at, so
    // the engine's 44100 Hz stereo keeps its pitch and pace everywhere.
    if (Mix_OpenAudioDevice(kDeviceRate, AUDIO_S16LSB, kDeviceChannels, kDeviceSamples, nullptr, 0) < 0)
        throw Exception(SDLFailure("SDL_OpenAudio:%s"));
    GDeviceOpen = true;
}

} // namespace

TCriticalSection& AudioDeviceLock()
{
    static TCriticalSection lock;
    return lock;
}

int AudioOpenCount()
{
    TLockGuard lock(AudioDeviceLock());
    return GAudioOpenCount;
}

void CloseAudioDevice(bool StopSDL)
{
    TLockGuard lock(AudioDeviceLock());
    if (GDeviceOpen)
        Mix_CloseAudio();
    GDeviceOpen = false;
    GAudioOpenCount = 0;
    // Only what we started: the app's window lives on SDL's video.
    if (StopSDL && GSDLStarted) {
        SDL_QuitSubSystem(kSDLSubsystems);
        GSDLStarted = false;
    }
}

TAudioFeed::~TAudioFeed()
{
    TLockGuard feed(AudioFeedLock()); // no fill runs any more; the buffer is the feed's
    av_freep(&FAudioBuf1);
}

void TAudioFeed::Reset()
{
    TLockGuard feed(AudioFeedLock());
    FAudioStart.Reset();
    FAudioBufSize = 0;
    audio_buf_index = 0;
    audio_clock_serial = -1;
}

void TAudioFeed::SilenceRestOfBlock()
{
    TLockGuard feed(AudioFeedLock());
    if (FAudioBuf && audio_buf_index < static_cast<int>(FAudioBufSize))
        std::memset(FAudioBuf + audio_buf_index, 0, FAudioBufSize - audio_buf_index);
}

void TAudioFeed::CatchUpFromNow()
{
    TLockGuard feed(AudioFeedLock());
    FAudioStart.catch_up = true;
    FAudioStart.wait_start = av_gettime_relative();
}

void TAudioFeed::SetupAudioOutput(const TAudioParams& Source)
{
    if (Source.freq <= 0 || Source.channels <= 0)
        throw Exception("Invalid sample rate or channel count");
    if (AVStream* st = P.FAudio.FStream)
        st->discard = AVDISCARD_DEFAULT;
    audio_diff_avg_coef = std::exp(std::log(0.01) / kAudioDiffAvgNb);
    std::memset(chunk_buffer, 0, sizeof chunk_buffer);

    audio_tgt.fmt = AV_SAMPLE_FMT_S16;
    audio_tgt.freq = kDeviceRate;
    audio_tgt.channel_layout = kDeviceLayout;
    audio_tgt.channels = kDeviceChannels;
    audio_tgt.frame_size = av_samples_get_buffer_size(nullptr, kDeviceChannels, 1, AV_SAMPLE_FMT_S16, 1);
    audio_tgt.bytes_per_sec = av_samples_get_buffer_size(nullptr, kDeviceChannels, kDeviceRate, AV_SAMPLE_FMT_S16, 1);
    // The device buffer as opened: with no changes allowed SDL keeps our
    // 1024 sample frames, whatever the hardware runs underneath.
    FAudioHWBufSize = kDeviceSamples * std::max(audio_tgt.frame_size, 0);
    if (audio_tgt.bytes_per_sec <= 0 || audio_tgt.frame_size <= 0)
        throw Exception("av_samples_get_buffer_size failed");
    audio_diff_threshold = static_cast<double>(FAudioHWBufSize) / audio_tgt.bytes_per_sec;
    // The last stream's clock means nothing to this one.
    audio_clock_serial = -1;
    OpenAudioOutput();
}

void TAudioFeed::OpenAudioOutput()
{
    if (!P.FAudio.FStream)
        return;
    TLockGuard lock(AudioDeviceLock());
    if (!GDeviceOpen)
        OpenSharedDevice();
    Mix_Chunk* chunk = Mix_QuickLoad_RAW(chunk_buffer, sizeof chunk_buffer);
    if (!chunk)
        throw Exception(SDLFailure("no chunk movie avaiable:%s"));
    chunk_movie = chunk;
    const int channel = Mix_PlayChannelTimed(-1, chunk, -1, -1);
    if (channel < 0) {
        const std::string message = SDLFailure("no free channel avaiable:%s");
        Mix_FreeChunk(chunk);
        chunk_movie = nullptr;
        throw Exception(message);
    }
    mix_movie_channel = channel;
    {
        // A channel is mixed from the start of the next device buffer.
        TLockGuard feed(AudioFeedLock());
        FAudioStart.fill_pos = 0;
    }
    Mix_RegisterEffect(channel, &TAudioFeed::MixerEffectCallback, &TAudioFeed::MixerEffectDone, this);
    GAudioOpenCount++;
    FAudioOutputReleased = false;
}

void TAVPlayer::RestoreAudioOutput()
{
    if (!FFeed.FAudioOutputReleased || !FAudio.FStream)
        return;
    try {
        FFeed.OpenAudioOutput();
        FInterrupted = false;
    } catch (const std::exception& e) {
        // Playing goes on without sound rather than failing the call.
        Log(AV_LOG_ERROR, e.what());
    }
}

void TAudioFeed::CloseAudioOutput()
{
    if (!P.FAudio.FStream)
        return;
    TLockGuard lock(AudioDeviceLock());
    if (mix_movie_channel >= 0) {
        // Returns once no fill of the channel runs.
        if (Mix_UnregisterEffect(mix_movie_channel, &TAudioFeed::MixerEffectCallback) == 0)
            throw Exception(SDLFailure("Can not unregister audio mixer:%s"));
        Mix_HaltChannel(mix_movie_channel);
        mix_movie_channel = -1;
    }
    if (chunk_movie) {
        Mix_FreeChunk(static_cast<Mix_Chunk*>(chunk_movie));
        chunk_movie = nullptr;
    }
    // After the mixer calls above: the fills run inside the mixer's lock.
    TLockGuard feed(AudioFeedLock());
    FreeResampler();
}

void TAudioFeed::FreeResampler()
{
    swr_free(&FSwrCtx);
    // Without a resampler, audio_src must say "device format", or the next
    // frame in another format would be handed out unconverted.
    audio_src = audio_tgt;
}

void TAudioFeed::MixerEffectCallback(int, void* stream, int len, void* udata) noexcept
{
    auto* feed = static_cast<TAudioFeed*>(udata);
    try {
        TLockGuard lock(AudioFeedLock());
        feed->FillAudio(static_cast<uint8_t*>(stream), len);
        feed->FAudioFeedFailed = false;
    } catch (...) {
        std::memset(stream, 0, static_cast<size_t>(std::max(len, 0)));
        if (feed->FAudioFeedFailed.exchange(true))
            return; // reported once until a fill succeeds again
        try {
            try {
                throw;
            } catch (const std::exception& e) {
                feed->P.Log(AV_LOG_ERROR, std::string("Audio output failed: ") + e.what());
            } catch (...) {
                feed->P.Log(AV_LOG_ERROR, "Audio output failed");
            }
        } catch (...) {
            // An OnLog handler that raises as well: nothing more can be done here.
        }
    }
}

void TAudioFeed::MixerEffectDone(int, void*) noexcept {}

void TAudioFeed::FillAudio(uint8_t* stream, int len)
{
    if (P.FAudio.FStreamChanged) {
        std::memset(stream, 0, static_cast<size_t>(len));
        FAudioStart.fill_pos = FAudioHWBufSize > 0 ? (FAudioStart.fill_pos + len) % FAudioHWBufSize : 0;
        return;
    }
    FAudioCallbackTime = av_gettime_relative();
    const int piece = FAudioStart.fill_pos;
    if (FAudioHWBufSize > 0)
        FAudioStart.fill_pos = (piece + len) % FAudioHWBufSize;
    const int frameSize = audio_tgt.frame_size;
    if (frameSize <= 0) { // no output format yet
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    const int total = len;
    while (len > 0) {
        if (audio_buf_index >= static_cast<int>(FAudioBufSize)) {
            // A device buffer starts to be heard once the one before it has played.
            FAudioStart.ear_bytes = FAudioHWBufSize + piece + (total - len);
            const int size = FetchAudioFrame();
            audio_buf_index = 0;
            if (size < 0) {
                FAudioBuf = FSilenceBuf;
                FAudioBufSize = static_cast<unsigned>(sizeof FSilenceBuf / frameSize * frameSize);
            } else {
                FAudioBufSize = static_cast<unsigned>(size);
                audio_buf_index = std::min(FAudioStart.buf_skip, size);
            }
        }
        const int n = std::min(static_cast<int>(FAudioBufSize) - audio_buf_index, len);
        const uint8_t* source = FAudioBuf + audio_buf_index;
        if (FAudioBuf != FSilenceBuf && P.OnAudioBuffer)
            P.OnAudioBuffer(&P, const_cast<uint8_t*>(source), n);
        const double volume = P.FVolume;
        if (volume == 1.0) {
            std::memcpy(stream, source, static_cast<size_t>(n));
        } else {
            std::memset(stream, 0, static_cast<size_t>(n));
            // In the device format: SDL_MixAudio would use the legacy device's,
            // which SDL2_mixer never opens.
            SDL_MixAudioFormat(stream, source, AUDIO_S16LSB, static_cast<Uint32>(n),
                               static_cast<int>(std::nearbyint(volume * SDL_MIX_MAXVOLUME)));
        }
        stream += n;
        audio_buf_index += n;
        len -= n;
    }
    audio_write_buf_size = static_cast<int>(FAudioBufSize) - audio_buf_index;
    P.FPlayedOut.feed_silent = FAudioBuf == FSilenceBuf;
    // A fill that ends in silence for want of sound (the track ended before
    // the pictures, the decoder fell behind) leaves the clock running on from
    // the last sound: time passes while nothing is heard, and the pictures
    // keep their pace against it. Paused, it stands anyway.
    if (!P.FPlayedOut.feed_silent && SoundLeavesItsTimeLine()) {
        // This sound is on the old filters' time line ("atempo"): as the
        // master its clock would send the new line's pictures there. No
        // clock until the new graph's sound plays.
        SetClockAt(P.audclk, std::numeric_limits<double>::quiet_NaN(), audio_clock_serial,
                   FAudioCallbackTime / 1000000.0);
    } else if (!std::isnan(audio_clock) && !P.FPlayedOut.feed_silent) {
        // The end of this piece is heard one device buffer plus the part of
        // this buffer up to it from now: the same clock from every piece.
        SetClockAt(P.audclk,
                   audio_clock - static_cast<double>(FAudioHWBufSize + piece + total + audio_write_buf_size) /
                                     audio_tgt.bytes_per_sec,
                   audio_clock_serial, FAudioCallbackTime / 1000000.0);
        FollowSlaveClock(P.extclk, P.audclk);
        // A step's frame while paused is not the restart: the one after the resume is.
        if (FAudioStart.clock_restarted && !P.FPaused && P.FStep == 0) {
            FAudioStart.clock_restarted = false;
            FAudioStart.align_with_master = true;
        }
    }
}

void TAudioFeed::TAudioStartSync::Reset()
{
    wait_serial = -1;
    wait_start = 0;
    catch_up = false;
    line_wait = false;
    fill_pos = 0;
    ear_bytes = 0;
    buf_skip = 0;
    clock_restarted = false;
    align_with_master = false;
    graph_rebuilt = false;
}

bool TAudioFeed::PicturesOver() const
{
    return P.FVideo.HasMovingPictures() && P.FPlayedOut.video_drained_serial == P.FVideo.FVideoQ->Serial() &&
           P.FVideo.pictq->nb_remaining() == 0;
}

bool TAudioFeed::SoundLeavesItsTimeLine()
{
    // New filters are on their way: what plays meanwhile is the old graph's.
    return P.FVideo.HasMovingPictures() && (P.FAudioFiltersChanged || FAudioStart.graph_rebuilt);
}

bool TAudioFeed::AudioWaitsForPicture()
{
    TAudioStartSync& sync = FAudioStart;
    if (!P.FVideo.HasMovingPictures()) {
        sync.line_wait = false;
        return false;
    }
    const int64_t now = av_gettime_relative();
    const int serial = P.FVideo.FVideoQ->Serial();
    if (P.vidclk.Read().serial != serial && sync.wait_serial != serial) {
        sync.wait_serial = serial;
        sync.wait_start = now;
        sync.catch_up = true;
    }
    if (sync.graph_rebuilt.exchange(false)) {
        // New filters put the sound on a new time line ("atempo"); the
        // picture's may be changing with it ("setpts"). The old line's clock
        // tells nothing until the new sound plays.
        sync.line_wait = true;
        sync.wait_start = now;
        sync.catch_up = true;
        SetClock(P.audclk, std::numeric_limits<double>::quiet_NaN(), audio_clock_serial);
    }
    // No picture is coming for now: nothing to wait for.
    const bool waited =
        now - sync.wait_start >= kFirstPictureWait || P.FVideo.FVideoBlankSerial == serial || PicturesOver();
    if (P.vidclk.Read().serial != serial)
        return !waited; // no picture of this segment on screen yet
    if (sync.line_wait) {
        // A picture of the rebuilt graph, once the video thread took the new filters.
        if ((P.FVideoFiltersChanged || !P.FPresenter.FShownSinceFlush) && !waited)
            return true;
        sync.line_wait = false;
        // Past the last picture its clock runs on from there, on the old
        // filters' time line: the sound goes on from its own time.
        if (PicturesOver())
            sync.catch_up = false;
    }
    return false;
}

TAudioFeed::TCatchUp TAudioFeed::CatchUpWithPicture(const TVideoFrame* af)
{
    TAudioStartSync& sync = FAudioStart;
    sync.buf_skip = 0;
    if (!sync.catch_up)
        return TCatchUp::Play;
    // Following another clock, the sound is put where the picture's clock
    // stands when the next byte is heard. As the master it starts with the
    // picture, which then follows it.
    const double toEar =
        P.MasterSyncType() == clAudio ? 0 : static_cast<double>(sync.ear_bytes) / std::max(audio_tgt.bytes_per_sec, 1);
    // A step's picture stands while its clock runs on: its sound starts with
    // it, and plays at once when it begins later.
    const bool step = P.FStep != 0;
    const double clock = GetClock(P.vidclk);
    const double picture = (step && !std::isnan(clock) ? P.vidclk.Read().pts : clock) + toEar;
    const bool waited = av_gettime_relative() - sync.wait_start >= kFirstPictureWait;
    if (!std::isnan(af->pts) && !std::isnan(picture) && !waited) {
        // What the sound would have played while it waited is over.
        if (af->pts + af->duration <= picture)
            return TCatchUp::Drop;
        // Sound ahead of the picture starts when the picture gets there.
        if (af->pts - picture > kCatchUpPrecision && !step)
            return TCatchUp::Wait;
        // The frame's head is past already: it starts with the picture.
        if (picture > af->pts) {
            const int frames = static_cast<int>((picture - af->pts) * audio_tgt.freq);
            sync.buf_skip = frames * audio_tgt.frame_size;
        }
    }
    sync.catch_up = false;
    sync.clock_restarted = true;
    // The differences measured across the change say nothing about the new start.
    audio_diff_avg_count = 0;
    audio_diff_cum = 0;
    return TCatchUp::Play;
}

int TAudioFeed::FetchAudioFrame()
{
    if (P.FPaused || !P.FAudio.sampq || !FAudioFrame)
        return -1;
    // Sound that started before the first picture would have the pictures
    // dropped as late until they caught up.
    if (AudioWaitsForPicture())
        return -1;

    TFrameQueue::TReadGuard reading(*P.FAudio.sampq);
    TVideoFrame* af;
    for (;;) {
        af = P.FAudio.sampq->peek_readable(false);
        if (!af)
            return -1;
        if (af->serial == P.FAudio.FAudioQ->Serial()) {
            // A new segment's sound starts where the picture is, also when its
            // first picture came on screen before the feed looked (a block
            // was under way), and under the step of a seek while paused: a
            // transport stream's sound there starts up to a second early.
            TAudioStartSync& sync = FAudioStart;
            if (af->serial != audio_clock_serial && !sync.catch_up && P.FVideo.HasMovingPictures()) {
                sync.catch_up = true;
                sync.wait_start = av_gettime_relative();
            }
            const TCatchUp c = CatchUpWithPicture(af);
            if (c == TCatchUp::Wait)
                return -1; // silence, the frame stays queued
            if (c == TCatchUp::Play) {
                // Before the frame leaves the queue: the end check reads the
                // queue first, then this.
                P.FPlayedOut.feed_silent = false;
                P.FAudio.sampq->next();
                // The stepped frame is one of the current serial: after a seek
                // while paused it sets the audio clock at the new position.
                if (P.FStep != 0 && !P.FPaused)
                    P.EndStep(true);
                break;
            }
        }
        P.FAudio.sampq->next();
        if (P.FAbortRequest)
            return -1;
    }
    P.FPresented = true;

    // Ours from here: the block may be played after a flush has released the slot.
    const double pts = af->pts;
    const int serial = af->serial;
    av_frame_unref(FAudioFrame.get());
    av_frame_move_ref(FAudioFrame.get(), af->frame);
    const AVFrame* frame = FAudioFrame.get();
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int nb_samples = frame->nb_samples;

    const int data_size = av_samples_get_buffer_size(nullptr, frame->channels, nb_samples, format, 1);
    const int64_t layout =
        frame->channel_layout &&
                frame->channels == av_get_channel_layout_nb_channels(frame->channel_layout)
            ? static_cast<int64_t>(frame->channel_layout)
            : av_get_default_channel_layout(frame->channels);
    const int wanted = CorrectAudioSamples(nb_samples);

    if (format != audio_src.fmt || layout != audio_src.channel_layout || frame->sample_rate != audio_src.freq ||
        (wanted != nb_samples && !FSwrCtx)) {
        FreeResampler();
        FSwrCtx = swr_alloc_set_opts(nullptr, audio_tgt.channel_layout, audio_tgt.fmt, audio_tgt.freq, layout,
                                     format, frame->sample_rate, 0, nullptr);
        if (!FSwrCtx || swr_init(FSwrCtx) < 0) {
            swr_free(&FSwrCtx);
            return -1;
        }
        audio_src.channel_layout = layout;
        audio_src.channels = frame->channels;
        audio_src.freq = frame->sample_rate;
        audio_src.fmt = format;
    }

    int size;
    if (FSwrCtx) {
        const int out_count =
            static_cast<int>(static_cast<int64_t>(wanted) * audio_tgt.freq / frame->sample_rate + 256);
        const int out_size = av_samples_get_buffer_size(nullptr, audio_tgt.channels, out_count, audio_tgt.fmt, 0);
        if (out_size < 0)
            return -1;
        if (wanted != nb_samples &&
            swr_set_compensation(
                FSwrCtx, static_cast<int>(int64_t{wanted - nb_samples} * audio_tgt.freq / frame->sample_rate),
                static_cast<int>(int64_t{wanted} * audio_tgt.freq / frame->sample_rate)) < 0)
            return -1;
        av_fast_malloc(&FAudioBuf1, &audio_buf1_size, static_cast<size_t>(out_size));
        if (!FAudioBuf1)
            return -1;
        const int converted = swr_convert(FSwrCtx, &FAudioBuf1, out_count,
                                          const_cast<const uint8_t**>(frame->extended_data), nb_samples);
        if (converted < 0)
            return -1;
        if (converted == out_count) {
            // The output may have been cut short: start the resampler afresh.
            if (swr_init(FSwrCtx) < 0)
                FreeResampler();
        }
        FAudioBuf = FAudioBuf1;
        size = converted * audio_tgt.channels * av_get_bytes_per_sample(audio_tgt.fmt);
    } else {
        FAudioBuf = frame->data[0];
        size = data_size;
    }

    audio_clock = std::isnan(pts) ? std::numeric_limits<double>::quiet_NaN()
                                  : pts + static_cast<double>(nb_samples) / frame->sample_rate;
    // A new segment's sound starts after its picture, whether the feed had to wait for it or not.
    if (serial != audio_clock_serial)
        FAudioStart.clock_restarted = true;
    audio_clock_serial = serial;
    return size;
}

int TAudioFeed::CorrectAudioSamples(int nb_samples)
{
    // Past the last picture the video clock runs on by itself, on the time
    // line of the filters the picture was made with: nothing to follow.
    if (P.MasterSyncType() == clAudio || PicturesOver())
        return nb_samples;
    const double diff = GetClock(P.audclk) - P.MasterClock();
    if (std::isnan(diff) || std::fabs(diff) >= kNoSyncThreshold) {
        audio_diff_avg_count = 0;
        audio_diff_cum = 0;
        return nb_samples;
    }
    audio_diff_cum = diff + audio_diff_avg_coef * audio_diff_cum;
    if (audio_diff_avg_count < kAudioDiffAvgNb) {
        audio_diff_avg_count++;
        return nb_samples;
    }
    const double avg = audio_diff_cum * (1.0 - audio_diff_avg_coef);
    if (std::fabs(avg) < audio_diff_threshold)
        return nb_samples;
    const int wanted = nb_samples + static_cast<int>(diff * audio_src.freq);
    const int lowest = nb_samples * (100 - kSampleCorrectionPercentMax) / 100;
    const int highest = nb_samples * (100 + kSampleCorrectionPercentMax) / 100;
    return std::clamp(wanted, lowest, highest);
}
