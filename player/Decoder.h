// TDecoder: one opened codec context joined to the packet queue of its stream
// kind. decode_frame gives the kind's decoder thread the next frame (or
// subtitle) of the current playback segment.
#pragma once

#include <atomic>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "rtl/Classes.h"
#include "rtl/Sync.h"
#include "rtl/Thread.h"

class TAVPlayer;
class TAVPacketQueue;
class TFrameQueue;

class TDecoder : public TObject {
public:
    // Takes ownership of Aavctx; the queue and the condition stay the caller's.
    TDecoder(TAVPlayer* APlayer, AVCodecContext* Aavctx, TAVPacketQueue* Aqueue,
             TConditionVariableCS* Aempty_queue_cond);
    ~TDecoder() override;

    // Ties the (not yet started) decoder thread and starts the queue.
    void start(std::unique_ptr<TThread> AThread);
    // 1: frame or sub holds new output; 0: the codec is drained for the
    // current serial; -1: the queue was aborted.
    int decode_frame(AVFrame* frame, AVSubtitle* sub);
    // Wakes the thread through fq, waits for it to end and flushes the queue.
    // The caller aborts the packet queue first.
    void abort(TFrameQueue* fq);

    TThread* Thread() const { return FThread.get(); }

    TAVPlayer* FPlayer;
    AVPacket pkt{};
    TAVPacketQueue* queue;
    AVCodecContext* avctx;
    int pkt_serial = -1;
    std::atomic<int> finished{0}; // also read by the read thread
    int packet_pending = 0;
    TConditionVariableCS* empty_queue_cond;
    int64_t start_pts = AV_NOPTS_VALUE;
    AVRational start_pts_tb{0, 1};
    int64_t next_pts = 0;
    AVRational next_pts_tb{0, 1};
    // Packets a video decoder took since it last gave a frame or was flushed.
    int packets_without_frame = 0;

private:
    // Packets a video decoder takes without a frame before its stream counts
    // as giving none.
    int NoFrameLimit() const;

    std::unique_ptr<TThread> FThread;
};
