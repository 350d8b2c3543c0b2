// Playback clocks. A clock reads as no time (NaN) while the serial it was set
// with is not the current serial of the queue it follows.
#pragma once

#include <atomic>

#include "rtl/Sync.h"

struct TClockState {
    double pts = 0;          // value at the last update, seconds
    double pts_drift = 0;    // pts minus the system time of the last update
    double last_updated = 0; // system time of the last update
    double speed = 1.0;
    int serial = -1;
    bool paused = false;
};

// Several threads set and read a clock: its fields change together under a
// small lock, so no reader sees a value torn between two updates.
class TClock {
public:
    TClockState Read() const
    {
        TLockGuard lock(FLock);
        return FState;
    }
    // A packet queue's serial, or the clock's own serial when null was given
    // to InitClock.
    const std::atomic<int>* queue_serial() const { return FQueueSerial.load(); }
    const std::atomic<int>* OwnSerial() const { return &FOwnSerial; }

private:
    friend double GetClock(const TClock& c);
    friend void SetClockAt(TClock& c, double pts, int serial, double time);
    friend void InitClock(TClock& c, const std::atomic<int>* queue_serial);
    friend void SetClockSpeed(TClock& c, double speed);
    friend void SetClockPaused(TClock& c, bool paused);

    mutable TMutex FLock;
    TClockState FState GUARDED_BY(FLock);
    std::atomic<int> FOwnSerial{-1}; // mirrors FState.serial for clocks on their own serial
    std::atomic<const std::atomic<int>*> FQueueSerial{nullptr};
};

// Seconds of a monotonic clock (av_gettime_relative); tests may replace it.
using TClockTimeSource = double (*)();
double ClockNow();
void SetClockTimeSource(TClockTimeSource source); // null restores the real clock

double GetClock(const TClock& c);
void SetClockAt(TClock& c, double pts, int serial, double time);
void SetClock(TClock& c, double pts, int serial);
// queue_serial null: the clock follows its own serial and is always valid.
void InitClock(TClock& c, const std::atomic<int>* queue_serial);
void SetClockSpeed(TClock& c, double speed);
void SetClockPaused(TClock& c, bool paused);
void FollowSlaveClock(TClock& c, const TClock& slave);
