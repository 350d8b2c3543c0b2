// The video chain: the selected video stream's packets, decoder, filter
// graph and decoded pictures, up to the picture queue the presenter paces.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "media/CmdUtils.h"
#include "player/FrameQueue.h"
#include "player/StreamChain.h"

class TVideoChain final : public TStreamChain {
public:
    explicit TVideoChain(TAVPlayer& Player);
    ~TVideoChain() override;

    // Also the last playback's sizes, rate and blank segment.
    void Reset() override;

    TAVPacketQueue* PacketQueue() const override { return FVideoQ.get(); }
    TDecoder* Decoder() const override;
    bool OpenDecoder() override;
    void CloseDecoder() override;
    void StartDecoder() override;
    // The new stream starts where playback is: a seek there.
    double Restart(double Position) override;
    void BeforeSwitch() override;

    // Whether the stream has moving pictures: not a cover picture.
    bool HasMovingPictures() const;
    // The filtered pictures' size once a graph exists, else the decoder's.
    std::pair<int, int> VideoSize();
    void FlushPictureQueue();

    // The video thread's steps. The next decoded picture of the segment: 1,
    // 0 for none (drained, dropped early), -1 when the queue was aborted.
    int GetVideoFrame(AVFrame* Frame);
    void ConfigureVideoFilters(AVFrame* Frame);
    // The time base the graph takes its pictures in: the stream's, made
    // finer when its ticks are coarse. "setpts" rounds its products to the
    // tick: at 3x on 1/25 s ticks, n / 3 gives two pictures out of three the
    // time of another, and the pictures ran at 1x. Video thread.
    AVRational GraphTimeBase() const { return FGraphTimeBase; }
    // Whether playback has gone past a decoded frame (of the video stream's
    // time base) that no graph can show: it is let go when it would have
    // been due. Also when no clock will ever run.
    bool PlaybackPassed(const AVFrame* Frame) const;
    void FreeVideoFilterGraph();
    int QueuePicture(AVFrame* Frame, double Pts, double Duration, int64_t Pos, int Serial);
    AVFilterContext* InsertFilter(const char* Name, const char* Args, AVFilterContext* Last)
        REQUIRES(FVideoGraphLock);
    // The graph's ends for the video thread, which alone replaces them and so
    // reads them without the lock.
    AVFilterContext* VideoGraphSource() const NO_THREAD_SAFETY_ANALYSIS { return filt_src; }
    AVFilterContext* VideoGraphSink() const NO_THREAD_SAFETY_ANALYSIS { return filt_out; }
    // A presented picture goes back to the video thread, which frees it.
    void ReleasePicture(AVFrame*& Frame);
    void FreeReleasedPictures();

    std::unique_ptr<TAVPacketQueue> FVideoQ;
    std::unique_ptr<TFrameQueue> pictq;
    std::unique_ptr<TDecoder> viddec;
    std::atomic<AVCodecContext*> FVideoCodecCtx{nullptr};
    InputStream FInputStream{}; // the hardware acceleration's hooks
    // The size the decoder opened with, for VideoWidth and VideoHeight until
    // the first picture's graph exists: the decoder thread changes its
    // context while they read.
    std::atomic<int> FDecoderWidth{0}, FDecoderHeight{0};

    AVFilterGraph* video_graph GUARDED_BY(FVideoGraphLock) = nullptr;
    AVFilterContext* filt_src GUARDED_BY(FVideoGraphLock) = nullptr;
    AVFilterContext* filt_out GUARDED_BY(FVideoGraphLock) = nullptr;
    // The video thread replaces the graph and its ends under it, other
    // threads read the sink's size under it.
    mutable TMutex FVideoGraphLock;
    double frame_last_returned_time = 0;
    double frame_last_filter_delay = 0;
    // How the graph maps decoded times onto the times it puts out ("setpts"
    // speeds): two points of the current graph and serial, first and latest.
    struct TFilterTimeMap {
        int serial = -1;
        double in0 = 0, out0 = 0, in1 = 0, out1 = 0;
        void Reset() { serial = -1; }
        void Add(double in, double out, int Serial);
        // The graph's time for a decoded time; NaN while unknown.
        double Map(double in, int Serial) const;
        // The graph's seconds per decoded second; NaN while unknown.
        double Rate() const;
    };
    TFilterTimeMap FFilterTimeMap;
    AVRational FGraphTimeBase{0, 1}; // video thread
    // The last rate the map knew, for Position on other threads; NaN before.
    std::atomic<double> FVideoLineRate{std::numeric_limits<double>::quiet_NaN()};
    // The filter delays of the last pictures. The early drop expects the next
    // picture to take their median: one slow conversion (a fresh buffer, a
    // moment without a core) says little about the next. None until a few
    // are known.
    struct TFilterDelays {
        static constexpr int kCount = 5;
        static constexpr int kEnough = 3;
        double values[kCount] = {};
        int count = 0, next = 0;
        void Reset() { count = next = 0; }
        void Add(double delay);
        double Median() const;
    };
    TFilterDelays FFilterDelays;
    std::atomic<bool> FDecodedRGBA{false}; // the decoder itself puts out RGBA; read by views
    // The segment (serial) of which the video gives no picture for now: its
    // decoder takes packets without giving one, drains without one, or its
    // filters do not build. The sound then starts without waiting for a
    // picture. Video thread; -1 for none.
    std::atomic<int> FVideoBlankSerial{-1};
    // Written by the video thread, read by views; 8-byte aligned so the atomic
    // needs no lock.
    struct alignas(8) TSar {
        int num = 0;
        int den = 1;
    };
    std::atomic<TSar> FSar{}; // of the last queued picture
    // Pictures drawn and done with, freed by the video thread before its next
    // conversion, so the graph's buffer pool has them back when it needs one.
    std::vector<AVFrame*> FReleasedPictures GUARDED_BY(FReleasedLock);
    TMutex FReleasedLock;
    AVFrame* FFrameRGB = nullptr; // owns no pixels: pointed at a mapped bitmap while DrawVideo copies
};
