#include "Decoder.h"
#include "Threads.h"

int64_t ValidChannelLayout(int64_t layout, int channels)
{
    if (layout && av_get_channel_layout_nb_channels(static_cast<uint64_t>(layout)) == channels)
        return layout;
    return 0;
}

void TAVAudioThread::Execute()
{
    AVFrame* frame = av_frame_alloc();
    // Frames are taken from the decoder until its queue is aborted; the
    // filter graph and the sample queue come with the audio path.
    while (FPlayer->auddec->decode_frame(frame, nullptr) >= 0)
        av_frame_unref(frame);
    av_frame_free(&frame);
}

int TAVPlayer::ConfigureAudioFilters(bool)
{
    return 0; // the graph comes with the audio path
}
