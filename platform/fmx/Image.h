// The image control: paints its own bitmap by a wrap mode.
#pragma once

#include <optional>
#include <vector>

#include "fmx/Bitmap.h"
#include "fmx/Controls.h"

enum class TImageWrapMode { Original, Fit, Stretch, Tile, Center, Place };

// One piece of the bitmap: which part, where it goes, and whether it is
// drawn without interpolation.
struct TImagePatch {
    TRectF Src;
    TRectF Dst;
    bool HighSpeed = true;

    bool operator==(const TImagePatch&) const = default;
};

// What one paint draws: patches in order, all clipped to Clip when set.
struct TImageLayout {
    std::vector<TImagePatch> Patches;
    std::optional<TRectF> Clip;
};

class TImage : public TControl {
public:
    explicit TImage(TComponent* AOwner);

    // Owned; any change repaints the control. Replace it with SetBitmap (or
    // Assign): assigning a whole TBitmap would take over its OnChange too.
    TBitmap& Bitmap() { return FBitmap; }
    const TBitmap& Bitmap() const { return FBitmap; }
    void SetBitmap(const TBitmap& value) { FBitmap.Assign(value); }

    TImageWrapMode WrapMode() const { return FWrapMode; }
    void SetWrapMode(TImageWrapMode value);
    bool DisableInterpolation() const { return FDisableInterpolation; }
    void SetDisableInterpolation(bool value);
    // Distances from each edge that cut the bitmap into nine patches; all
    // zero: the wrap mode applies.
    TRectF BitmapMargins() const { return FBitmapMargins; }
    void SetBitmapMargins(const TRectF& value);

    // A W x H bitmap in bounds, by mode; fitDest is where Fit puts it. An empty
    // bitmap draws nothing.
    static TImageLayout WrapLayout(TImageWrapMode mode, int W, int H, const TRectF& bounds, const TRectF& fitDest,
                                   bool disableInterpolation);
    // Corners at their own size, edges stretched along, the centre both ways.
    static TImageLayout NinePatchLayout(int W, int H, const TRectF& margins, const TRectF& bounds);
    // W x H scaled to fill bounds as far as its aspect allows, centred;
    // (0, 0, W, H) when bounds has no area.
    static TRectF FitRect(int W, int H, const TRectF& bounds);

protected:
    // Outline, then the bitmap.
    void Paint() override;
    // In design mode, unless locked: a dashed outline just inside the control.
    void DrawDesignOutline();
    // Nothing for an empty bitmap; nine patches when margins are set;
    // otherwise by WrapMode, Fit going to FitDestination().
    void PaintBitmap();
    // Where Fit draws the (non-empty) bitmap in LocalRect().
    virtual TRectF FitDestination() const;
    void DrawLayout(const TImageLayout& layout);

private:
    TImageLayout CurrentLayout() const;
    // Where the bitmap paints now, in local coordinates.
    TRectF PaintArea() const;

    TBitmap FBitmap;
    TRectF FPainted; // where the bitmap was painted last
    TImageWrapMode FWrapMode = TImageWrapMode::Fit;
    bool FDisableInterpolation = false;
    TRectF FBitmapMargins;
};
