// A player whose engine state tests may set and read.
#pragma once

#include <functional>
#include <string>

#include "player/AVPlayer.h"
#include "player/Decoder.h"

// Re-exports protected members of TAVPlayer through using-declarations, so tests can set the
// engine's state and call its internal steps directly instead of going through the public playback
// calls.
class TTestPlayer : public TAVPlayer {
public:
    TTestPlayer() : TAVPlayer(nullptr) {}

    // The feed's mixer channel, -1 for none.
    int MixChannel()
    {
        // The channel is read while holding AudioDeviceLock(), so the read is ordered with any
        // change to the feed made under that same lock.
        TLockGuard lock(AudioDeviceLock());
        return FFeed.mix_movie_channel;
    }

    using TAVPlayer::AdjustExternalClockSpeed;
    using TAVPlayer::ClearStepFlag;
    using TAVPlayer::FrameDelayForSync;
    using TAVPlayer::FrameDuration;
    using TAVPlayer::MasterClock;
    using TAVPlayer::MasterSyncType;
    using TAVPlayer::StateTimerHandler;
    using TAVPlayer::TogglePause;
    using TAVPlayer::EndStep;
    using TAVPlayer::UpdatePlaying;
    using TAVPlayer::OpenStreams;
    using TAVPlayer::IsRealtimeInput;
    using TAVPlayer::FSeek;
    using TAVPlayer::kAudioStepMark;
    using TAVPlayer::kVideoStepMark;
    using TAVPlayer::FMovie;
    using TAVPlayer::OpenInProgress;
    using TAVPlayer::UpdateVideoClock;
    using TAVPlayer::SetInputFailure;
    using TAVPlayer::FPlayedOut;

    using TAVPlayer::Chains;
    using TAVPlayer::FFeed;
    using TAVPlayer::FVideo;
    using TAVPlayer::FAudio;
    using TAVPlayer::FSubtitle;
    using TAVPlayer::FPresenter;
    using TAVPlayer::audclk;
    using TAVPlayer::FAbortRequest;
    using TAVPlayer::FClockType;
    using TAVPlayer::FInterrupted;
    using TAVPlayer::FPaused;
    using TAVPlayer::extclk;
    using TAVPlayer::FEofPkt;
    using TAVPlayer::FFlushPkt;
    using TAVPlayer::FOpenThread;
    using TAVPlayer::FPlaybackFinished;
    using TAVPlayer::FReadPauseReturn;
    using TAVPlayer::FSavedPosition;
    using TAVPlayer::FStep;
    using TAVPlayer::FVideoFiltersChanged;
    using TAVPlayer::max_frame_duration;
    using TAVPlayer::vidclk;
};

// Streams of a format context of their own, standing for an open input's.
class StreamHolder {
public:
    // The format context belongs to this holder, and avformat_free_context frees it together with
    // the streams added to it. A stream from Add is therefore valid only while its holder lives.
    StreamHolder() : FIc(avformat_alloc_context()) {}
    ~StreamHolder() { avformat_free_context(FIc); }
    AVStream* Add(AVCodecID id, AVMediaType type)
    {
        // Only the codec id and media type are filled in; every other codec parameter keeps the
        // default that avformat_new_stream gives it.
        AVStream* st = avformat_new_stream(FIc, nullptr);
        st->codecpar->codec_id = id;
        st->codecpar->codec_type = type;
        return st;
    }

private:
    AVFormatContext* FIc;
};

// The message of the Exception f raises, or "" when it raises none.
inline std::string ErrorOf(const std::function<void()>& f)
{
    // Only Exception is caught. Any other exception thrown by f propagates into the test and fails
    // it there.
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    // Reached only when f returned normally.
    return "";
}
