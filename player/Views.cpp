/*
 * Player views are registered through the player's presenter, which keeps a mutex-guarded list of
 * views. When the video size is known, the presenter sizes a newly added view to the aligned video
 * width. TAVView links itself to one player and asks for free notification, so the player's
 * removal clears its pointer through ObjectFreed. DrawFrame copies RGBA pictures into the view's
 * bitmap. FitDestination uses DisplayRect to centre that bitmap in the view, scaled by the
 * stream's sample aspect ratio.
 */
#include <algorithm>
#include <cmath>

#include "player/AVPlayer.h"

extern "C" {
#include <libavutil/imgutils.h>
}

void TAVPlayer::RegisterView(IAVView* AView) { FPresenter.RegisterView(AView); }

void TAVPlayer::UnRegisterView(IAVView* AView) { FPresenter.UnRegisterView(AView); }

void TPresenter::RegisterView(IAVView* AView)
{
    TLockGuard lock(FMutex);
    FViewList.push_back(AView);
    // The view is sized only when both video dimensions are positive; otherwise its bitmap is left
    // as it is.
    const int width = P.VideoWidth(), height = P.VideoHeight();
    if (width > 0 && height > 0)
        AView->SetSize(AlignedWidth(width), height);
}

void TPresenter::UnRegisterView(IAVView* AView)
{
    TLockGuard lock(FMutex);
    auto it = std::find(FViewList.begin(), FViewList.end(), AView);
    if (it != FViewList.end())
        FViewList.erase(it);
}

void TPresenter::UnRegisterViews()
{
    TLockGuard lock(FMutex);
    FViewList.clear();
}

void DisplayRect(AVRational Sar, TRectF& R, const TRectF& Bounds)
{
    double aspect = Sar.num == 0 ? 0 : static_cast<double>(Sar.num) / Sar.den;
    // A zero or negative ratio is treated as square pixels.
    if (aspect <= 0)
        aspect = 1;
    const float boundsWidth = Bounds.Width(), boundsHeight = Bounds.Height();
    if (boundsWidth * boundsHeight == 0)
        return;
    // The pixel ratio is scaled by the picture's shape; for example, a 1/1 ratio on a 1920x1080
    // rectangle gives about 1.778.
    aspect = aspect * R.Width() / R.Height();
    float height = boundsHeight;
    // Widths and heights are rounded, then made even; for example, bounds of 1000x500 give a width
    // of 888 and a left edge of 56.
    float width = static_cast<float>(RoundHalfEven(height * aspect) & ~int64_t(1));
    if (width > boundsWidth) {
        width = boundsWidth;
        height = static_cast<float>(RoundHalfEven(width / aspect) & ~int64_t(1));
    }
    const float left = (boundsWidth - width) / 2 + Bounds.Left;
    const float top = (boundsHeight - height) / 2 + Bounds.Top;
    R = TRectF{left, top, left + width, top + height};
}

TAVView::TAVView(TComponent* AOwner) : TImage(AOwner)
{
    SetDisableInterpolation(true);
    if (!IsDesigning()) {
        AVLibInitialize();
        FFrameRGB = av_frame_alloc();
    }
}

TAVView::~TAVView()
{
    // Unregistering here stops the presenter from holding a pointer to a destroyed view.
    SetPlayer(nullptr);
    av_frame_free(&FFrameRGB);
}

void TAVView::SetPlayer(TAVPlayer* Value)
{
    // Returning early stops the same player from being registered twice.
    if (Value == FPlayer)
        return;
    if (FPlayer) {
        FPlayer->RemoveFreeNotification(this);
        FPlayer->UnRegisterView(this);
    }
    FPlayer = Value;
    if (FPlayer) {
        FPlayer->RegisterView(this);
        // The player's removal later reaches Notification with opRemove.
        FPlayer->FreeNotification(this);
    }
}

void TAVView::Notification(TComponent* AComponent, TOperation Operation)
{
    TImage::Notification(AComponent, Operation);
    if (Operation == opRemove)
        ObjectFreed(AComponent);
}

void TAVView::ObjectFreed(TComponent* AObject)
{
    if (AObject == FPlayer)
        SetPlayer(nullptr);
}

void TAVView::DrawFrame(AVFrame* Frame)
{
    if (FPlayer && !FPlayer->RGBMode())
        throw Exception("TAVView only support RGB Mode");
    TBitmap& bitmap = Bitmap();
    TBitmapMapping mapping(bitmap, TMapAccess::ReadWrite);
    if (!mapping.Mapped())
        return;
    const TBitmapData& map = mapping.Data();

    // Pictures are addressed by the aligned width, but a picture may keep its
    // own width (a cover, a rotated stream, a size change in flight): copy only
    // what both the picture and the bitmap hold, each by its own line size.
    const int copyWidth = std::min({AlignedWidth(Frame->width), Frame->width, map.Width});
    const int h = std::min(Frame->height, map.Height);
    if (copyWidth <= 0 || h <= 0)
        return;
    // FFrameRGB borrows the mapped bitmap's memory and pitch for this copy only; four bytes are
    // copied per RGBA pixel.
    FFrameRGB->data[0] = map.Data;
    FFrameRGB->linesize[0] = map.Pitch;
    av_image_copy_plane(FFrameRGB->data[0], FFrameRGB->linesize[0], Frame->data[0], Frame->linesize[0],
                        copyWidth * 4, h);
    // A decoder that produced RGBA itself may leave alpha unset. Told by the
    // video thread: the codec context goes away with a stream switch.
    if (FPlayer && FPlayer->FVideo.FDecodedRGBA)
        FillAlpha(map.Data, copyWidth, h, map.Pitch);
    // The pointer is cleared so the frame never refers to a bitmap that is no longer mapped.
    FFrameRGB->data[0] = nullptr;
}

void TAVView::SetSize(int Width, int Height) { Bitmap().SetSize(Width, Height); }

void TAVView::Clear(TAlphaColor Color) { Bitmap().Clear(Color); }

TRectF TAVView::FitDestination() const
{
    TRectF r{0, 0, static_cast<float>(Bitmap().Width()), static_cast<float>(Bitmap().Height())};
    const TVideoChain::TSar sar = FPlayer ? FPlayer->FVideo.FSar.load() : TVideoChain::TSar{};
    DisplayRect(AVRational{sar.num, sar.den}, r, LocalRect());
    return r;
}
