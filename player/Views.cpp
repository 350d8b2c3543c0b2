#include "AVPlayer.h"

void TAVPlayer::RegisterView(IAVView* AView)
{
    std::lock_guard lock(FMutex);
    FViewList.push_back(AView);
    const int width = VideoWidth(), height = VideoHeight();
    if (width > 0 && height > 0)
        AView->SetSize(AlignedWidth(width), height);
}

void TAVPlayer::UnRegisterView(IAVView* AView)
{
    std::lock_guard lock(FMutex);
    auto it = std::find(FViewList.begin(), FViewList.end(), AView);
    if (it != FViewList.end())
        FViewList.erase(it);
}
