// The player's worker threads. Each keeps its player and runs one loop until
// the player's abort flag (or, for decoder threads, its aborted queue) ends it.
#pragma once

#include "player/AVPlayer.h"

// Runs one open procedure; created running.
class TAVOpenThread : public TThread {
public:
    explicit TAVOpenThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

// Demultiplexes the input into the packet queues; created running.
class TAVReadThread : public TThread {
public:
    explicit TAVReadThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

    // Whether the packet lies within the play range (start and end in
    // microseconds, AV_NOPTS_VALUE for none; duration in seconds). A packet
    // without a time stamp counts as in range.
    static bool InPlayRange(const AVPacket& pkt, const AVStream* st, int64_t rangeStart, int64_t rangeEnd,
                            double duration);

protected:
    void Execute() override;

private:
    // The read thread's steps, in the order of a pass. Whether the pass ends
    // here, paused on an input that cannot be read while paused.
    bool FollowPause();
    void TakeSeek();
    // After a seek that landed inside a group of pictures with its first key
    // frame beyond the target, seeks again earlier, no lower than lower. The
    // time of the key frame the pictures start with when the landing is not
    // on one, else AV_NOPTS_VALUE.
    int64_t LandBeforeTarget(int64_t target, int64_t lower, int64_t upper, int flags);
    // Reads on from here to the key frame the pictures would start with: the
    // last one at or before target, else the first after it (microseconds;
    // AV_NOPTS_VALUE: none within reach). Whether the first video packet read
    // is a key frame goes to landedOnKey; with keyLandingEnds nothing more is
    // read then. atEnd: the input ended first.
    int64_t KeyFrameToStartAt(int64_t target, bool keyLandingEnds, bool& landedOnKey, bool& atEnd);
    // A cover picture, queued once after each open, seek or switch.
    void QueueAttachments();
    // Whether the queues hold enough for now: the read waits.
    bool QueuesFull();
    // A read that gave no packet, ret its error: whether the thread reads on.
    bool ReadFailed(int ret);
    // Into the queue of its kind, when it is of a selected stream in the range.
    void QueuePacket(AVPacket& pkt);
    void PushEofPacket();
    // A null packet into the queue of each selected stream: its decoder gives
    // up the frames it holds.
    void DrainDecoders();
    void SwitchStreams();
    // Opens a switched kind's new stream; false when there is none to open.
    bool OpenSwitched(TStreamChain& chain, int index);
    // A switched kind's new stream is read again from an earlier place
    // (seconds); the other kinds go on after the packets already queued.
    void ReadAgainFrom(double from, int switchedKind);
    // Whether the packet of that kind was queued before the input was read again.
    bool AlreadyQueued(int kind, const AVPacket& pkt);

    bool last_pkt_in_range = false;
    // After a landing inside a group of pictures, the video packets before
    // this key frame's time are left out (microseconds; AV_NOPTS_VALUE: none).
    int64_t FVideoKeyAt = AV_NOPTS_VALUE;
    // And the sound that ends before it.
    int64_t FAudioKeyAt = AV_NOPTS_VALUE;
    TAVPlayer* FPlayer;
    int infinite_buffer = -1;
    bool FEof = false;          // the end was reached and marked in the queues
    int64_t FFailingSince = 0;  // since when reads fail with nothing read between
    // The kind of the last audio or video packet queued (subtitles leave it
    // as it is), for the queue that takes the end marker.
    enum TLastPacket { lpNone = 0, lpAudio = 1, lpVideo = 2 };
    TLastPacket FLastPktType = lpNone;

    // Per kind: the packet queued last since the kind's queue was flushed,
    // and, after the input was read again for a switch, the packet up to
    // which the kind's packets are queued already. Stream -1: none.
    struct TQueuedMark {
        int stream = -1;
        int64_t dts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE, pos = -1;
    };
    TQueuedMark FLastQueued[kStreamKinds];
    TQueuedMark FQueuedUpTo[kStreamKinds];
    // The last seek carried out, while its segment may not have begun to play.
    std::optional<TAVPlayer::TSeekRequest::TTarget> FLastSeek;
};

// Paces pictures against the master clock and hands them to the main thread;
// created running.
class TAVRefreshThread : public TThread {
public:
    explicit TAVRefreshThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

// Decoder threads: created suspended by the stream components, started by the
// read thread.
class TAVVideoThread : public TThread {
public:
    explicit TAVVideoThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    class TRun; // one run: what it keeps between pictures, and its steps
    TAVPlayer* FPlayer;
};

class TAVAudioThread : public TThread {
public:
    explicit TAVAudioThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

class TAVSubtitleThread : public TThread {
public:
    explicit TAVSubtitleThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};
