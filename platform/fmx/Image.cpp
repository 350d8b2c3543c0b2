/*
 * Paints a TImage's bitmap by turning its settings into a layout of source-to-destination patches
 * and drawing them. CurrentLayout chooses the layout: nine patches when any bitmap margin is
 * nonzero, otherwise one set by the wrap mode, with Fit's place taken from the virtual
 * FitDestination. Paint draws the design outline, then records in FPainted the area the layout
 * covers and draws it. When the bitmap changes, its OnChange handler invalidates the union of that
 * recorded area and the new one, so a picture that shrinks or moves clears its old place.
 */
#include "fmx/Image.h"

#include <algorithm>

#include "fmx/Canvas.h"

TImage::TImage(TComponent* AOwner) : TControl(AOwner)
{
    // A new picture repaints only where pictures go, the old place included.
    FBitmap.OnChange = [this](TObject*) {
        const TRectF now = PaintArea();
        InvalidateRect(TRectF::Union(FPainted, now));
        // Recording the new area here keeps the next change's invalidation right even when no
        // paint comes between two changes.
        FPainted = now;
    };
}

void TImage::SetWrapMode(TImageWrapMode value)
{
    // Setters return early on an equal value, so an unchanged setting marks nothing for repaint.
    if (value == FWrapMode)
        return;
    FWrapMode = value;
    Repaint();
}

void TImage::SetDisableInterpolation(bool value)
{
    if (value == FDisableInterpolation)
        return;
    FDisableInterpolation = value;
    Repaint();
}

void TImage::SetBitmapMargins(const TRectF& value)
{
    if (value == FBitmapMargins)
        return;
    FBitmapMargins = value;
    Repaint();
}

TRectF TImage::FitRect(int W, int H, const TRectF& bounds)
{
    const TRectF whole(0, 0, static_cast<float>(W), static_cast<float>(H));
    // Example: a 200 x 100 bitmap in (0, 0, 100, 100) gets scale min(0.5, 1) = 0.5, so w = 100, h
    // = 50, x = 0, y = 25: (0, 25, 100, 75).
    if (W <= 0 || H <= 0 || bounds.Width() * bounds.Height() <= 0)
        return whole;
    const double scale = std::min(static_cast<double>(bounds.Width()) / W, static_cast<double>(bounds.Height()) / H);
    const float w = static_cast<float>(W * scale), h = static_cast<float>(H * scale);
    const float x = bounds.Left + (bounds.Width() - w) / 2, y = bounds.Top + (bounds.Height() - h) / 2;
    return {x, y, x + w, y + h};
}

TImageLayout TImage::WrapLayout(TImageWrapMode mode, int W, int H, const TRectF& bounds, const TRectF& fitDest,
                                bool disableInterpolation)
{
    TImageLayout layout;
    if (W <= 0 || H <= 0)
        return layout;
    const float w = static_cast<float>(W), h = static_cast<float>(H);
    const TRectF whole(0, 0, w, h);
    switch (mode) {
    case TImageWrapMode::Original:
        // Original draws at natural size from the top left, without interpolation, and leaves the
        // overflow to the clip.
        layout.Patches.push_back({whole, {bounds.Left, bounds.Top, bounds.Left + w, bounds.Top + h}, true});
        layout.Clip = bounds;
        break;
    case TImageWrapMode::Fit:
        // Fit uses the place the caller passes, so a subclass's FitDestination decides it.
        layout.Patches.push_back({whole, fitDest, disableInterpolation});
        break;
    case TImageWrapMode::Stretch:
        layout.Patches.push_back({whole, bounds, disableInterpolation});
        break;
    case TImageWrapMode::Tile: {
        // Both ends included: the last row and column may lie wholly outside
        // and are clipped away.
        const int64_t columns = RoundHalfEven(static_cast<double>(bounds.Width()) / W);
        const int64_t rows = RoundHalfEven(static_cast<double>(bounds.Height()) / H);
        // Example: width 250 with W = 100 gives 2.5, rounded to 2, so i runs 0..2: columns at 0,
        // 100 and 200, the last cut at 250.
        for (int64_t i = 0; i <= columns; ++i)
            for (int64_t j = 0; j <= rows; ++j) {
                const float x = bounds.Left + static_cast<float>(i) * w, y = bounds.Top + static_cast<float>(j) * h;
                layout.Patches.push_back({whole, {x, y, x + w, y + h}, true});
            }
        layout.Clip = bounds;
        break;
    }
    case TImageWrapMode::Center: {
        TRectF full(0, 0, w, h);
        full.Offset(bounds.Left + (bounds.Width() - w) / 2, bounds.Top + (bounds.Height() - h) / 2);
        const TRectF dst = TRectF::Intersect(full, bounds);
        if (dst.IsEmpty())
            break;
        // Example: a 200 x 200 bitmap in (0, 0, 100, 100) gives full = (-50, -50, 150, 150), dst =
        // (0, 0, 100, 100) and src = (50, 50, 150, 150), the bitmap's middle.
        TRectF src = dst;
        src.Offset(-full.Left, -full.Top);
        layout.Patches.push_back({src, dst, true});
        break;
    }
    // Place yields no patches, so nothing is drawn.
    case TImageWrapMode::Place:
        break;
    }
    return layout;
}

TImageLayout TImage::NinePatchLayout(int W, int H, const TRectF& margins, const TRectF& bounds)
{
    TImageLayout layout;
    if (W <= 0 || H <= 0)
        return layout;
    const float w = static_cast<float>(W), h = static_cast<float>(H);
    // Margins wider than the bitmap leave no middle to stretch.
    const float left = std::clamp(margins.Left, 0.0f, w);
    // Example: w = 10, margins Left 8 and Right 6 give left = 8 and right = 2, leaving a middle
    // column of zero width.
    const float right = std::clamp(margins.Right, 0.0f, w - left);
    const float top = std::clamp(margins.Top, 0.0f, h);
    const float bottom = std::clamp(margins.Bottom, 0.0f, h - top);
    const float sx[4] = {0, left, w - right, w};
    const float sy[4] = {0, top, h - bottom, h};
    const float dx[4] = {bounds.Left, bounds.Left + left, bounds.Right - right, bounds.Right};
    const float dy[4] = {bounds.Top, bounds.Top + top, bounds.Bottom - bottom, bounds.Bottom};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            const TRectF src(sx[col], sy[row], sx[col + 1], sy[row + 1]);
            const TRectF dst(dx[col], dy[row], dx[col + 1], dy[row + 1]);
            // A zero margin gives an empty strip, which is skipped here.
            if (!src.IsEmpty() && !dst.IsEmpty())
                layout.Patches.push_back({src, dst, true});
        }
    return layout;
}

TRectF TImage::FitDestination() const
{
    return FitRect(FBitmap.Width(), FBitmap.Height(), LocalRect());
}

void TImage::DrawDesignOutline()
{
    if (!IsDesigning() || Locked() || !Canvas())
        return;
    TRectF r = LocalRect();
    // Pulling in by half a pixel keeps the 1-wide dashed stroke wholly inside the control.
    r.Inflate(-0.5f, -0.5f);
    Canvas()->DrawDashRect(r, 1, 0xA0909090);
}

void TImage::DrawLayout(const TImageLayout& layout)
{
    TCanvas* canvas = Canvas();
    if (!canvas || layout.Patches.empty())
        return;
    // Restoring the state afterwards keeps the clip from reaching the children, which are painted
    // after Paint.
    const TCanvasSaveState state = canvas->SaveState();
    if (layout.Clip)
        canvas->IntersectClipRect(*layout.Clip);
    // The absolute opacity applies the parents' opacities to the bitmap too.
    const float opacity = AbsoluteOpacity();
    for (const TImagePatch& patch : layout.Patches)
        canvas->DrawBitmap(FBitmap, patch.Src, patch.Dst, opacity, patch.HighSpeed);
    canvas->RestoreState(state);
}

TImageLayout TImage::CurrentLayout() const
{
    if (FBitmap.IsEmpty())
        return {};
    const TRectF& m = FBitmapMargins;
    // Any nonzero margin overrides WrapMode and DisableInterpolation: every nine-patch piece is
    // drawn without interpolation.
    if (m.Left != 0 || m.Top != 0 || m.Right != 0 || m.Bottom != 0)
        return NinePatchLayout(FBitmap.Width(), FBitmap.Height(), m, LocalRect());
    const TRectF fitDest = FWrapMode == TImageWrapMode::Fit ? FitDestination() : TRectF();
    return WrapLayout(FWrapMode, FBitmap.Width(), FBitmap.Height(), LocalRect(), fitDest, FDisableInterpolation);
}

TRectF TImage::PaintArea() const
{
    const TImageLayout layout = CurrentLayout();
    TRectF area;
    for (const TImagePatch& patch : layout.Patches)
        area = TRectF::Union(area, patch.Dst);
    // Clipping keeps the overflow of Original and Tile out of the area that later gets
    // invalidated.
    if (layout.Clip)
        area.Intersect(*layout.Clip);
    return area;
}

void TImage::PaintBitmap()
{
    FPainted = PaintArea();
    DrawLayout(CurrentLayout());
}

void TImage::Paint()
{
    DrawDesignOutline();
    PaintBitmap();
}
