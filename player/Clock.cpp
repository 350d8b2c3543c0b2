#include "player/Clock.h"

#include <cmath>
#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/time.h>
}

namespace {

double RealNow() { return av_gettime_relative() / 1000000.0; }

std::atomic<TClockTimeSource> GTimeSource{RealNow};

constexpr double kNoSyncThreshold = 10.0; // seconds apart before a follower jumps

} // namespace

double ClockNow() { return GTimeSource.load()(); }

void SetClockTimeSource(TClockTimeSource source) { GTimeSource.store(source ? source : RealNow); }

double GetClock(const TClock& c)
{
    const std::atomic<int>* queue = c.queue_serial();
    const TClockState s = c.Read();
    // A clock on its own serial is always current.
    if (!queue || (queue != c.OwnSerial() && queue->load() != s.serial))
        return std::numeric_limits<double>::quiet_NaN();
    if (s.paused)
        return s.pts;
    const double now = ClockNow();
    return s.pts_drift + now - (now - s.last_updated) * (1.0 - s.speed);
}

void SetClockAt(TClock& c, double pts, int serial, double time)
{
    TLockGuard lock(c.FLock);
    c.FState.pts = pts;
    c.FState.last_updated = time;
    c.FState.pts_drift = pts - time;
    c.FState.serial = serial;
    c.FOwnSerial.store(serial);
}

void SetClock(TClock& c, double pts, int serial) { SetClockAt(c, pts, serial, ClockNow()); }

void InitClock(TClock& c, const std::atomic<int>* queue_serial)
{
    {
        TLockGuard lock(c.FLock);
        c.FState.speed = 1.0;
        c.FState.paused = false;
    }
    c.FQueueSerial.store(queue_serial ? queue_serial : &c.FOwnSerial);
    SetClock(c, std::numeric_limits<double>::quiet_NaN(), -1);
}

void SetClockSpeed(TClock& c, double speed)
{
    // Re-anchored at its current value, so the new speed applies from now.
    const double value = GetClock(c);
    const double now = ClockNow();
    TLockGuard lock(c.FLock);
    c.FState.pts = value;
    c.FState.last_updated = now;
    c.FState.pts_drift = value - now;
    c.FState.speed = speed;
}

void SetClockPaused(TClock& c, bool paused)
{
    TLockGuard lock(c.FLock);
    c.FState.paused = paused;
}

void FollowSlaveClock(TClock& c, const TClock& slave)
{
    const double clock = GetClock(c);
    const double slaveClock = GetClock(slave);
    if (!std::isnan(slaveClock) && (std::isnan(clock) || std::fabs(clock - slaveClock) > kNoSyncThreshold))
        SetClock(c, slaveClock, slave.Read().serial);
}

// The player's clock choice and synchronisation.

#include "player/AVPlayer.h"

namespace {

constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1; // longer frames are not doubled to resync
constexpr double kExternalSpeedMin = 0.900;
constexpr double kExternalSpeedMax = 1.010;
constexpr double kExternalSpeedStep = 0.001;

} // namespace

TAVClock TAVPlayer::MasterSyncType() const
{
    switch (FClockType.load()) {
    case clVideo: {
        // A cover picture is shown once: its clock would stand still while
        // the audio plays.
        const AVStream* st = FVideo.FStream;
        return st && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? clVideo : clAudio;
    }
    case clAudio:
        return FAudio.FStream ? clAudio : clExternal;
    default:
        return clExternal;
    }
}

double TAVPlayer::MasterClock() const
{
    switch (MasterSyncType()) {
    case clAudio: return GetClock(audclk);
    case clVideo: return GetClock(vidclk);
    default: return GetClock(extclk);
    }
}

void TAVPlayer::UpdateVideoClock(double pts, int serial)
{
    SetClock(vidclk, pts, serial);
    FollowSlaveClock(extclk, vidclk);
}

double TAVPlayer::FrameDuration(const TVideoFrame* vp, const TVideoFrame* nextvp) const
{
    if (vp->serial != nextvp->serial)
        return 0;
    const double d = nextvp->pts - vp->pts;
    if (std::isnan(d) || d <= 0 || d > max_frame_duration)
        return vp->duration;
    return d;
}

double TAVPlayer::FrameDelayForSync(double delay) const
{
    if (MasterSyncType() == clVideo)
        return delay;
    const double diff = GetClock(vidclk) - MasterClock();
    const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
    if (std::isnan(diff) || std::fabs(diff) >= max_frame_duration)
        return delay;
    if (diff <= -threshold)
        return std::max(0.0, delay + diff);
    if (diff >= threshold && delay > kFrameDupThreshold)
        return delay + diff;
    if (diff >= threshold)
        return 2 * delay;
    return delay;
}

void TAVPlayer::AdjustExternalClockSpeed()
{
    const bool video = FVideo.FStreamIndex >= 0 && FVideo.FVideoQ;
    const bool audio = FAudio.FStreamIndex >= 0 && FAudio.FAudioQ;
    const double speed = extclk.Read().speed;
    if ((video && FVideo.FVideoQ->NbPackets() <= 2) || (audio && FAudio.FAudioQ->NbPackets() <= 2))
        SetClockSpeed(extclk, std::max(kExternalSpeedMin, speed - kExternalSpeedStep));
    else if ((video && FVideo.FVideoQ->NbPackets() > 10) || (audio && FAudio.FAudioQ->NbPackets() > 10))
        SetClockSpeed(extclk, std::min(kExternalSpeedMax, speed + kExternalSpeedStep));
    else if (!std::isnan(speed) && speed != 1.0)
        SetClockSpeed(extclk, speed + kExternalSpeedStep * (1.0 - speed) / std::fabs(1.0 - speed));
}

void TAVPlayer::TogglePause()
{
    // A read-modify-write of the pause state: one at a time.
    TLockGuard lock(FPauseLock);
    if (FPaused) {
        FPresenter.frame_timer += ClockNow() - vidclk.Read().last_updated;
        if (FReadPauseReturn != AVERROR(ENOSYS))
            SetClockPaused(vidclk, false);
        SetClock(vidclk, GetClock(vidclk), vidclk.Read().serial);
        // Held, it reads where it stopped; running on from its last fill it
        // would count the pause until the next fill sets it.
        SetClock(audclk, GetClock(audclk), audclk.Read().serial);
    }
    SetClock(extclk, GetClock(extclk), extclk.Read().serial);
    const bool paused = !FPaused;
    FPaused = paused;
    SetClockPaused(extclk, paused);
    SetClockPaused(vidclk, paused);
    SetClockPaused(audclk, paused);
}

bool TAVPlayer::ClearStepFlag(bool audio)
{
    // One atomic clearing each, so each side presents exactly one frame, and
    // only the side that takes the last mark away sees the step end.
    const int keep = audio ? kVideoStepMark : kAudioStepMark;
    if (audio ? !FAudio.FStream : !FVideo.FStream)
        return false;
    const int before = FStep.fetch_and(keep);
    return before != 0 && (before & keep) == 0;
}

void TAVPlayer::EndStep(bool audio)
{
    // Under the pause lock: a Play that cancels the step comes before or after, not between.
    TLockGuard lock(FPauseLock);
    if (!ClearStepFlag(audio))
        return;
    // A Pause in the meantime decided already.
    if (!FPaused)
        TogglePause();
}
