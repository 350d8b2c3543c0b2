/*
 * Pulls packets from its packet queue, feeds them to the codec, and hands out decoded frames or
 * subtitles through decode_frame. Packets from a serial older than the queue's are discarded. A
 * flush packet resets the codec and the running audio time, and the EOF packet tells the player
 * that playback finished. start hands over the decoding thread, and abort wakes the frame queue,
 * waits for that thread and flushes the packets left.
 */
#include "player/Decoder.h"

#include <algorithm>

#include "media/avlib.h"
#include "player/AVPacketQue.h"
#include "player/AVPlayer.h"
#include "player/FrameQueue.h"

// The decoder takes ownership of the codec context; the destructor frees it.
TDecoder::TDecoder(TAVPlayer* APlayer, AVCodecContext* Aavctx, TAVPacketQueue* Aqueue,
                   TConditionVariableCS* Aempty_queue_cond)
    : FPlayer(APlayer), queue(Aqueue), avctx(Aavctx), empty_queue_cond(Aempty_queue_cond)
{
}

TDecoder::~TDecoder()
{
    av_packet_unref(&pkt);
    avcodec_free_context(&avctx);
}

// Keeps the thread so abort can wait for it, then starts the packet queue.
void TDecoder::start(std::unique_ptr<TThread> AThread)
{
    FThread = std::move(AThread);
    queue->Start();
}

// Returns 1 when a frame or subtitle is ready, 0 when the codec reached its end for the current
// serial, and -1 when the queue aborts or Get fails.
int TDecoder::decode_frame(AVFrame* frame, AVSubtitle* sub)
{
    int ret = AVERROR(EAGAIN);

    for (;;) {
        AVPacket local;

        if (queue->Serial() == pkt_serial) {
            do {
                if (queue->AbortRequest())
                    return -1;
                switch (avctx->codec_type) {
                case AVMEDIA_TYPE_VIDEO:
                    ret = avcodec_receive_frame(avctx, frame);
                    if (ret >= 0) {
                        // Video frames take the decoder's best-effort timestamp as pts.
                        frame->pts = frame->best_effort_timestamp;
                        packets_without_frame = 0;
                    }
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ret = avcodec_receive_frame(avctx, frame);
                    if (ret >= 0) {
                        // Audio pts is rescaled to 1/sample_rate units; a frame without pts
                        // continues where the last one ended, so pts 1000 with 1024 samples makes
                        // the next frame 2024.
                        const AVRational tb{1, frame->sample_rate};
                        if (frame->pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(frame->pts, avctx->pkt_timebase, tb);
                        else if (next_pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(next_pts, next_pts_tb, tb);
                        if (frame->pts != AV_NOPTS_VALUE) {
                            next_pts = frame->pts + frame->nb_samples;
                            next_pts_tb = tb;
                        }
                    }
                    break;
                default:
                    break; // a subtitle's outcome was set when its packet was decoded
                }
                // Flushing after EOF lets the codec accept packets again after a later seek or
                // flush.
                if (ret == AVERROR_EOF) {
                    finished = pkt_serial;
                    avcodec_flush_buffers(avctx);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
            } while (ret != AVERROR(EAGAIN));
        }

        // The next packet of the current serial.
        do {
            // An empty queue wakes whatever waits on the empty-queue condition.
            if (queue->NbPackets() == 0)
                empty_queue_cond->Release();
            // A packet the codec refused before is sent again ahead of any new one.
            if (packet_pending) {
                av_packet_move_ref(&local, &pkt);
                packet_pending = 0;
            } else if (queue->Get(&local, 1, &pkt_serial) < 0)
                return -1;
            if (queue->Serial() == pkt_serial)
                break;
            av_packet_unref(&local); // from before a seek
        } while (true);

        // The EOF and flush markers are recognised by their data pointer; only video and audio
        // decoders report the end.
        if (local.data && local.data == queue->EofPkt()->data) {
            if (avctx->codec_type == AVMEDIA_TYPE_VIDEO || avctx->codec_type == AVMEDIA_TYPE_AUDIO)
                FPlayer->NotifyPlaybackFinished();
            continue;
        }
        if (local.data && local.data == queue->FlushPkt()->data) {
            avcodec_flush_buffers(avctx);
            finished = 0;
            packets_without_frame = 0;
            // After a flush, audio without timestamps counts on from the start pts again.
            next_pts = start_pts;
            next_pts_tb = start_pts_tb;
            continue;
        }

        if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            int got = 0;
            // A subtitle decoded for a serial that has ended since was never
            // handed out: the decoder would overwrite it without freeing it.
            avsubtitle_free(sub);
            ret = avcodec_decode_subtitle2(avctx, sub, &got, &local);
            if (ret < 0)
                ret = AVERROR(EAGAIN);
            else {
                // A drain packet that produced a subtitle is kept pending, so the next call drains
                // again.
                if (got && !local.data) {
                    // Drain again for any further subtitle.
                    packet_pending = 1;
                    av_packet_move_ref(&pkt, &local);
                }
                // Got maps to 0, which the receive loop above turns into a return of 1; no
                // subtitle from a drain packet means EOF.
                ret = got ? 0 : (local.data ? AVERROR(EAGAIN) : AVERROR_EOF);
            }
        } else if (avctx->codec_type == AVMEDIA_TYPE_VIDEO || avctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            // EAGAIN means the codec must give out frames first; the packet is kept and sent once
            // receiving returns EAGAIN.
            if (avcodec_send_packet(avctx, &local) == AVERROR(EAGAIN)) {
                packet_pending = 1;
                av_packet_move_ref(&pkt, &local);
            } else if (avctx->codec_type == AVMEDIA_TYPE_VIDEO && local.data &&
                       ++packets_without_frame == NoFrameLimit()) {
                // More than any decoder holds back: damaged, or no picture in it.
                FPlayer->FVideo.FVideoBlankSerial = pkt_serial;
            }
        }
        // After a move the local packet is already empty, so this unref changes nothing then.
        av_packet_unref(&local);
    }
}

int TDecoder::NoFrameLimit() const
{
    // A frame-threaded decoder holds one picture a thread, reordering up to
    // 16 more; the hardware decoder's display order holds some too.
    return 2 * (16 + std::max(avctx->thread_count, 1));
}

void TDecoder::abort(TFrameQueue* fq)
{
    // Waking the frame queue first lets a thread blocked on it get out before the wait.
    fq->signal();
    if (queue && FThread) {
        if (TThreadLoggers* loggers = ThreadLoggers())
            loggers->Remove(FThread->ThreadID());
        FThread->WaitFor();
        FThread.reset();
    }
    if (queue)
        queue->Flush();
}
