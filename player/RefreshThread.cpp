#include "Threads.h"

void TAVRefreshThread::Execute()
{
    // Presentation passes come with the video path; until then the thread
    // only lives as long as the playback.
    while (!FPlayer->FAbortRequest)
        TThread::Sleep(FPlayer->FAudioStream && !FPlayer->FVideoStream ? 20 : 5);
}

void TAVPlayer::ApplyCoverSize()
{
    for (IAVView* view : FViewList)
        view->SetSize(FCoverImage.Width(), FCoverImage.Height());
}
