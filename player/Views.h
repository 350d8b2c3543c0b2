// What a view offers the player, and the registration of views.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include "fmx/Image.h"

class TAVPlayer;


// A view the player draws into, on the main thread.
class IAVView {
public:
    virtual void DrawFrame(AVFrame* Frame) = 0;
    virtual void SetSize(int Width, int Height) = 0;
    virtual void Clear(TAlphaColor Color) = 0;

protected:
    ~IAVView() = default;
};

// A picture width rounded to the nearest multiple of 16 (a remainder of 8
// rounds up), at least 16: the width the video graph announces and views
// address pictures by.
inline int AlignedWidth(int width)
{
    const int aligned = (width + 8) / 16 * 16;
    return aligned < 16 ? 16 : aligned;
}

// Where a picture of rectangle R and sample aspect ratio Sar goes when fitted,
// centred, into Bounds; R is left as it is when Bounds has no area.
void DisplayRect(AVRational Sar, TRectF& R, const TRectF& Bounds);

// The engine's image view: copies each RGBA picture of its player into its
// bitmap and paints it by WrapMode.
class TAVView : public TImage, public IAVView {
public:
    explicit TAVView(TComponent* AOwner);
    ~TAVView() override;

    TAVPlayer* Player() const { return FPlayer; }
    void SetPlayer(TAVPlayer* Value);
    int SlideshowTag() const { return FSlideTag; }
    void SetSlideshowTag(int Value) { FSlideTag = Value; }

    void DrawFrame(AVFrame* Frame) override;
    void SetSize(int Width, int Height) override;
    void Clear(TAlphaColor Color) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void ObjectFreed(TComponent* AObject);
    TRectF FitDestination() const override;

private:
    TAVPlayer* FPlayer = nullptr;
    int FSlideTag = 0;
    AVFrame* FFrameRGB = nullptr; // points at the mapped bitmap during a copy; owns no pixels
};
