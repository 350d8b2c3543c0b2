// A player whose engine state tests may set and read.
#pragma once

#include "AVPlayer.h"
#include "Decoder.h"

class TTestPlayer : public TAVPlayer {
public:
    TTestPlayer() : TAVPlayer(nullptr) {}

    using TAVPlayer::AdjustExternalClockSpeed;
    using TAVPlayer::ClearStepFlag;
    using TAVPlayer::FrameDelayForSync;
    using TAVPlayer::FrameDuration;
    using TAVPlayer::MasterClock;
    using TAVPlayer::MasterSyncType;
    using TAVPlayer::StateTimerHandler;
    using TAVPlayer::TogglePause;
    using TAVPlayer::UpdateVideoClock;

    using TAVPlayer::audclk;
    using TAVPlayer::auddec;
    using TAVPlayer::extclk;
    using TAVPlayer::FAudioIdxList;
    using TAVPlayer::FAudioQ;
    using TAVPlayer::FAudioStream;
    using TAVPlayer::FAudioStreamChanged;
    using TAVPlayer::FAudioStreamIndex;
    using TAVPlayer::FEofPkt;
    using TAVPlayer::FFlushPkt;
    using TAVPlayer::FOpenThread;
    using TAVPlayer::FPlaybackFinished;
    using TAVPlayer::FReadPauseReturn;
    using TAVPlayer::frame_timer;
    using TAVPlayer::FSavedPosition;
    using TAVPlayer::FStep;
    using TAVPlayer::FSubtitleStreamChanged;
    using TAVPlayer::FVideoFiltersChanged;
    using TAVPlayer::FVideoIdxList;
    using TAVPlayer::FVideoQ;
    using TAVPlayer::FVideoStream;
    using TAVPlayer::FVideoStreamChanged;
    using TAVPlayer::FVideoStreamIndex;
    using TAVPlayer::max_frame_duration;
    using TAVPlayer::vidclk;
};
