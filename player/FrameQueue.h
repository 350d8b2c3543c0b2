// The ring of decoded frames between one decoder thread and its consumer.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "player/AVPacketQue.h"
#include "rtl/Classes.h"
#include "rtl/Sync.h"

struct TVideoFrame {
    AVFrame* frame = nullptr; // allocated with the queue; holds a reference while occupied
    AVSubtitle sub{};
    AVSubtitleRect** subrects = nullptr; // copies of sub's rectangles, if any were made
    int serial = 0;
    double pts = 0;      // seconds
    // A picture's time as decoded, before filters ("setpts") retimed it:
    // the time line of the subtitles. Seconds.
    double decoded_pts = 0;
    double duration = 0; // seconds
    int64_t pos = 0;     // byte position of the frame's packet
    AVFrame* bmp = nullptr; // the picture for the views; owned by the presentation, freed with the queue
    int width = 0;
    int height = 0;
};
using PVideoFrame = TVideoFrame*;

// One writer (the decoder thread: peek_writable, fill, push) and one reader
// (peek..., next). Waits end when the packet queue pktq is aborted.
//
// Reader lock: the reader holds a TReadGuard around each peek...use...next
// sequence, and flush takes it too, so a flush from another thread never runs
// inside a read or releases a frame the reader is still using. Never call a
// blocking peek_readable, or flush, while holding it; take it before Mutex().
class TFrameQueue : public TObject {
public:
    static constexpr int FRAME_QUEUE_SIZE = 16;

    class TReadGuard {
    public:
        explicit TReadGuard(TFrameQueue& q) : FQueue(q) { FQueue.FReadLock.Acquire(); }
        ~TReadGuard() { FQueue.FReadLock.Release(); }
        TReadGuard(const TReadGuard&) = delete;
        TReadGuard& operator=(const TReadGuard&) = delete;

    private:
        TFrameQueue& FQueue;
    };

    // Amax_size is limited to FRAME_QUEUE_SIZE; Akeep_last 1 keeps the frame
    // shown last until the next release.
    TFrameQueue(TAVPacketQueue* Apktq, int Amax_size, int Akeep_last);
    ~TFrameQueue() override;
    TFrameQueue(const TFrameQueue&) = delete;
    TFrameQueue& operator=(const TFrameQueue&) = delete;

    [[nodiscard]] TReadGuard ReaderLock() { return TReadGuard(*this); }

    void unref_item(TVideoFrame* vp);
    // Wakes a thread waiting in peek_writable or peek_readable.
    void signal();

    // Reader side.
    TVideoFrame* peek();      // the next frame to show
    TVideoFrame* peek_next(); // the one after it
    TVideoFrame* peek_last(); // the frame shown last (the next one if none was)
    TVideoFrame* peek_readable(bool block);
    void next();
    int nb_remaining() const; // unshown frames
    // The queue is full and its writer waits with the next frame.
    bool WriterWaits() const { return writer_waiting.load() && size.load() >= max_size; }
    int64_t last_pos() const; // -1 unless the frame shown last is of the current serial

    // Writer side.
    TVideoFrame* peek_writable(); // null once pktq is aborted
    void push();

    // Any thread but the reader: drops every unshown frame; a keep_last queue
    // keeps its newest one as the frame shown last.
    void flush();

    TMutex& Mutex() RETURN_CAPABILITY(mutex) { return mutex; }
    TAVPacketQueue* Pktq() const { return pktq.load(); }
    void SetPktq(TAVPacketQueue* value) { pktq.store(value); }
    int RindexShown() const { return rindex_shown.load(); }
    int RindexPosition() const { return rindex.load(); }
    int MaxSize() const { return max_size; }
    int KeepLast() const { return keep_last; }
    TVideoFrame* Slot(int index) { return &queue[index]; }

private:
    TVideoFrame queue[FRAME_QUEUE_SIZE];
    // Reader state; flush changes it too, under FReadLock. Atomic so that the
    // unlocked reads of nb_remaining stay defined.
    std::atomic<int> rindex{0};
    int windex = 0; // writer only
    std::atomic<int> size{0}; // changed under mutex only
    const int max_size;
    const int keep_last;
    std::atomic<int> rindex_shown{0};
    std::atomic<bool> writer_waiting{false};
    TMutex mutex;
    TConditionVariableMutex cond;
    std::atomic<TAVPacketQueue*> pktq; // not owned
    TMutex FReadLock;
};
