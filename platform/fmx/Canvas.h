// Software drawing into a TBitmap's RGBA memory (straight, not premultiplied,
// alpha), with source-over blending.
//
// Coordinates are the caller's, moved by the canvas offset into the target's
// pixels. A pixel is drawn when its centre lies inside the rectangle being
// drawn and inside the clip; rectangles may be fractional.
//
// A clear, or a fill that hides what lies below, is written only when a
// drawing needs its pixels or the canvas goes: a bitmap drawn over it takes
// its place where they overlap, so a picture's place is written once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fmx/Bitmap.h"
#include "fmx/Types.h"

// What SaveState hands back: the clip and the offset of that moment.
struct TCanvasSaveState {
    TRectF Clip;
    TPointF Offset;
};

class TCanvas {
public:
    // Maps the target for the canvas's life; its OnChange follows when the
    // canvas goes. The target's size must not change meanwhile.
    explicit TCanvas(TBitmap& target);
    ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    int Width() const { return FData.Width; }
    int Height() const { return FData.Height; }

    // Added to every coordinate drawn; the renderer sets a control's absolute
    // position here so that it paints in its own coordinates.
    TPointF Offset() const { return FOffset; }
    void SetOffset(const TPointF& offset) { FOffset = offset; }

    // The clip, in target pixels; at first the whole target.
    TRectF ClipRect() const { return FClip; }
    // Narrows the clip to rect (in offset coordinates).
    void IntersectClipRect(const TRectF& rect);

    TCanvasSaveState SaveState() const { return {FClip, FOffset}; }
    void RestoreState(const TCanvasSaveState& state);

    // Every pixel of the target, ignoring clip and blending.
    void Clear(TAlphaColor color);
    // The pixels inside the clip, without blending.
    void ClearClip(TAlphaColor color);
    void FillRect(const TRectF& rect, float opacity, TAlphaColor color);
    // Scales the src part of bmp onto dst: nearest neighbour with HighSpeed,
    // bilinear otherwise (samples stay inside src). Drawing a bitmap onto
    // itself draws nothing.
    void DrawBitmap(const TBitmap& bmp, const TRectF& src, const TRectF& dst, float opacity,
                    bool HighSpeed = false);
    // A stroke of thickness centred on rect's edges, in dashes of three
    // thicknesses with gaps of one.
    void DrawDashRect(const TRectF& rect, float thickness, TAlphaColor color);

private:
    struct TSpan {
        int X0, Y0, X1, Y1; // pixel range, end exclusive
        bool IsEmpty() const { return X0 >= X1 || Y0 >= Y1; }
        bool operator==(const TSpan&) const = default;
    };
    // The target pixels of rect (in target coordinates) that the clip lets through.
    TSpan Coverage(const TRectF& deviceRect) const;

    // A colour the pixels of a span stand for but do not hold yet.
    struct TPending {
        TSpan Span;
        TAlphaColor Color; // as the pixels would hold it
    };
    // Writes the pending colour outside span; what stays pending lies inside.
    void WritePendingOutside(const TSpan& span);
    void WritePending();
    void FillSpan(const TSpan& span, TAlphaColor color);

    TBitmap& FTarget;
    TBitmapData FData;
    TRectF FClip;
    TPointF FOffset;
    std::optional<TPending> FPending;
    // Per-column sampling tables, kept between calls.
    std::vector<int> FColumns;
    std::vector<uint16_t> FWeights;
};
