#include "Decoder.h"
#include "Threads.h"

void TAVSubtitleThread::Execute()
{
    NameThreadForDebugging("lumevo-subtitle");
    AVSubtitle sub{};
    // Subtitles are taken from the decoder until its queue is aborted; their
    // queueing and display come with the subtitle path.
    while (FPlayer->subdec->decode_frame(nullptr, &sub) >= 0)
        avsubtitle_free(&sub);
}

void TAVPlayer::DrainSubtitleQueue()
{
    if (!subpq)
        return;
    TFrameQueue::TReadGuard guard(*subpq);
    while (subpq->nb_remaining() > 0)
        subpq->next();
}
