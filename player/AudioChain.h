// The audio chain: the selected audio stream's packets, decoder, filter
// graph and decoded frames, up to the sample queue the feed plays from.
#pragma once

#include <atomic>
#include <memory>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "player/AudioFeed.h"
#include "player/FrameQueue.h"
#include "player/StreamChain.h"

class TAudioChain final : public TStreamChain {
public:
    explicit TAudioChain(TAVPlayer& Player);
    ~TAudioChain() override;

    // Also the last playback's time line, skip and output failure.
    void Reset() override;

    TAVPacketQueue* PacketQueue() const override { return FAudioQ.get(); }
    TDecoder* Decoder() const override;
    bool OpenDecoder() override;
    // What is left of the block under way is not heard either.
    void CloseDecoder() override;
    void StartDecoder() override;
    // The demuxer has read ahead of playback, and the new stream's packets
    // before its read position were never queued: they are read again, and
    // what lies before the position is not played.
    double Restart(double Position) override;

    int ConfigureAudioFilters(bool ForceOutputFormat);
    void FreeAudioFilterGraph();
    // A time the graph put out, on the time line of the pictures' speed.
    double AudioGraphTime(double out) const;
    void FlushSampleQueue();

    std::unique_ptr<TAVPacketQueue> FAudioQ;
    std::unique_ptr<TFrameQueue> sampq;
    std::unique_ptr<TDecoder> auddec;
    std::atomic<AVCodecContext*> FAudioCodecCtx{nullptr};
    // Why the sound output could not be opened, when it could not. Opening threads.
    std::string FAudioOutputFailure;

    // The audio thread's graph.
    AVFilterGraph* agraph = nullptr;
    AVFilterContext* in_audio_filter = nullptr;
    AVFilterContext* out_audio_filter = nullptr;
    TAudioParams audio_filter_src;
    // The audio graph's time line: the tempo of its "atempo" chain and the
    // first time it was fed, which "atempo" counts its output from, and the
    // serial it was built for. Audio thread, and the component's open; the
    // main thread reads the tempo.
    struct TAudioTimeLine {
        std::atomic<double> tempo{1.0};
        double start = 0;
        bool started = false;
        int serial = -1;
        void Reset();
    };
    TAudioTimeLine FAudioLine;
    // Audio of that serial that ends before the time (seconds) is decoded
    // and not played: a switched stream goes on from the position. Written by
    // the read thread before it starts the audio thread.
    struct TAudioSkip {
        int serial = -1;
        double until = 0;
        void Reset() { *this = {}; }
    };
    TAudioSkip FAudioSkip;
};
