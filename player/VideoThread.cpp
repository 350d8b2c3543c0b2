#include "Decoder.h"
#include "Threads.h"

void TAVVideoThread::Execute()
{
    AVFrame* frame = av_frame_alloc();
    // Pictures are taken from the decoder until its queue is aborted; the
    // filter graph and the picture queue come with the video path.
    while (FPlayer->viddec->decode_frame(frame, nullptr) >= 0)
        av_frame_unref(frame);
    av_frame_free(&frame);
}

void TAVPlayer::FreeVideoFilterGraph()
{
    std::lock_guard lock(FVideoGraphLock);
    avfilter_graph_free(&video_graph);
    filt_out = nullptr;
    filt_src = nullptr;
}
