// The audio feed: the player's sound as the mixer's thread takes it, one
// device buffer at a time, from the sample queue through the resampler, with
// the sync against the master clock and the start of each segment's sound
// where its picture is. Owned by its player.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "player/FrameQueue.h"
#include "rtl/Sync.h"
#include "rtl/ThreadSafety.h"

class TAVPlayer;

// An audio format.
struct TAudioParams {
    int freq = 0;
    int channels = 0;
    int64_t channel_layout = 0;
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int frame_size = 0;
    int bytes_per_sec = 0;
};

// Taken by every player's audio feed on the mixer's thread, and by whoever
// changes what the feed reads.
TCriticalSection& AudioFeedLock();

// The shared output device. Opening and closing it, and the count of output
// opens since it was opened (0 while it is closed), go under this lock.
TCriticalSection& AudioDeviceLock();

class TAudioFeed {
public:
    explicit TAudioFeed(TAVPlayer& Player) : P(Player) {}
    ~TAudioFeed();
    TAudioFeed(const TAudioFeed&) = delete;
    TAudioFeed& operator=(const TAudioFeed&) = delete;

    // Forgets the last playback's feed: its segment sync, its block.
    void Reset();

    // The audio component's open, for sound of the Source format: the
    // device format and the sync's constants, then the output.
    void SetupAudioOutput(const TAudioParams& Source);
    // A mixer channel playing the feed, on the shared device.
    void OpenAudioOutput();
    void CloseAudioOutput();
    static void MixerEffectCallback(int chan, void* stream, int len, void* udata) noexcept;
    static void MixerEffectDone(int chan, void* udata) noexcept;

    void FillAudio(uint8_t* stream, int len) REQUIRES(AudioFeedLock());
    int FetchAudioFrame() REQUIRES(AudioFeedLock());
    int CorrectAudioSamples(int nb_samples) REQUIRES(AudioFeedLock());
    void FreeResampler() REQUIRES(AudioFeedLock());
    bool AudioWaitsForPicture() REQUIRES(AudioFeedLock());
    bool SoundLeavesItsTimeLine() REQUIRES(AudioFeedLock());
    // The segment's last picture has been shown: none is coming to start the sound with.
    bool PicturesOver() const;
    enum class TCatchUp { Play, Drop, Wait };
    TCatchUp CatchUpWithPicture(const TVideoFrame* af) REQUIRES(AudioFeedLock());

    // A stream switch: what is left of the block under way is not heard, and
    // the new stream's sound starts where the picture is by then.
    void SilenceRestOfBlock();
    void CatchUpFromNow();

    // Set up by the component's open before the channel plays, and read-only
    // while it plays: the device format and the sync's constants.
    TAudioParams audio_tgt;
    int FAudioHWBufSize = 0;
    double audio_diff_threshold = 0;
    double audio_diff_avg_coef = 0;
    uint8_t chunk_buffer[1024] = {};
    void* chunk_movie GUARDED_BY(AudioDeviceLock()) = nullptr; // the mixer chunk
    int mix_movie_channel GUARDED_BY(AudioDeviceLock()) = -1;
    // The feed's own.
    TAudioParams audio_src GUARDED_BY(AudioFeedLock());
    SwrContext* FSwrCtx GUARDED_BY(AudioFeedLock()) = nullptr;
    double audio_clock GUARDED_BY(AudioFeedLock()) = 0;
    std::atomic<int> audio_clock_serial{-1}; // also reset by the open while the feed runs
    double audio_diff_cum GUARDED_BY(AudioFeedLock()) = 0;
    int audio_diff_avg_count GUARDED_BY(AudioFeedLock()) = 0;
    uint8_t* FAudioBuf GUARDED_BY(AudioFeedLock()) = nullptr;
    unsigned FAudioBufSize GUARDED_BY(AudioFeedLock()) = 0;
    int audio_buf_index GUARDED_BY(AudioFeedLock()) = 0;
    uint8_t* FAudioBuf1 GUARDED_BY(AudioFeedLock()) = nullptr;
    unsigned audio_buf1_size GUARDED_BY(AudioFeedLock()) = 0;
    uint8_t FSilenceBuf[1024] = {};
    // The frame whose samples FAudioBuf may point into: the block outlives the
    // fill that fetched it, and a flush of sampq must not free it.
    struct TFrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    std::unique_ptr<AVFrame, TFrameFree> FAudioFrame GUARDED_BY(AudioFeedLock()){av_frame_alloc()};
    std::atomic<int> audio_write_buf_size{0};
    std::atomic<int64_t> FAudioCallbackTime{0};
    std::atomic<bool> FAudioOutputReleased{false}; // an interruption closed the output of a paused player
    std::atomic<bool> FAudioFeedFailed{false};     // a failed fill was reported; cleared by the next good one
    // Audio-start sync (see the engine's words: catch-up, ear bytes, align).
    // The feed holds a new segment's sound, or a rebuilt graph's, until its
    // picture is on screen, up to a limit; then it starts the sound where that
    // picture is. Reset by each open of the audio component.
    struct TAudioStartSync {
        int wait_serial GUARDED_BY(AudioFeedLock()) = -1; // the segment whose picture it waits for
        int64_t wait_start GUARDED_BY(AudioFeedLock()) = 0; // since when, microseconds
        bool catch_up GUARDED_BY(AudioFeedLock()) = false;  // its next frame is put where the picture is
        bool line_wait GUARDED_BY(AudioFeedLock()) = false; // it waits for a picture of the rebuilt video graph
        // The mixer hands each device buffer to the fill in pieces, in order:
        // how much of the buffer the pieces before this one took, and the ear
        // bytes before the next byte the fill writes.
        int fill_pos GUARDED_BY(AudioFeedLock()) = 0;
        int ear_bytes GUARDED_BY(AudioFeedLock()) = 0;
        int buf_skip GUARDED_BY(AudioFeedLock()) = 0; // bytes of the fetched block already past when it starts
        // The sound of a new segment starts with its picture, so it is heard a
        // device latency behind it: the first clock after the catch-up asks
        // the pictures to move onto it once (align_with_master).
        bool clock_restarted GUARDED_BY(AudioFeedLock()) = false;
        std::atomic<bool> align_with_master{false}; // taken by the refresh thread
        std::atomic<bool> graph_rebuilt{false};     // the audio thread rebuilt for new filters: a new time line
        void Reset() REQUIRES(AudioFeedLock());
    };
    TAudioStartSync FAudioStart;

private:
    TAVPlayer& P;
};
