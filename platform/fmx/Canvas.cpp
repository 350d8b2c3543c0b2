/*
 * Implements TCanvas's software drawing. The constructor maps the target for read-write, and the
 * destructor writes any pending colour and then unmaps it, which raises the bitmap's OnChange.
 * Each drawing call moves its rectangle by the offset and turns it into a pixel span through
 * Coverage (clip intersection plus the pixel-centre rule of PixelStart). A clear or an opaque fill
 * is then recorded as the one pending colour; any other drawing first writes the pending colour
 * wherever it would be disturbed. DrawBitmap paints over the pending colour as a backdrop instead
 * of writing it first, and DrawDashRect is made of FillRect calls.
 */
#include "fmx/Canvas.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// x / 255, rounded, exact for x up to 255 * 255.
inline unsigned Div255(unsigned x)
{
    // Adding 128 rounds, and adding x >> 8 corrects the shift for dividing by 256 instead of 255.
    // For x = 65025 (255 * 255): 65153, plus 254, is 65407, and 65407 >> 8 = 255. For x = 383 (383
    // / 255 ≈ 1.5): 511, plus 1, is 512, and 512 >> 8 = 2.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

inline unsigned OpacityByte(float opacity)
{
    // Written as !(opacity > 0) so that NaN falls here with the negatives and zero.
    if (!(opacity > 0.0f))
        return 0;
    if (opacity >= 1.0f)
        return 255;
    // For example, 0.5 * 255 = 127.5, which lround makes 128.
    return static_cast<unsigned>(std::lround(opacity * 255.0f));
}

// Source-over of a premultiplied colour (channels no larger than a) onto a
// straight-alpha pixel.
inline void BlendPremultiplied(uint8_t* d, unsigned r, unsigned g, unsigned b, unsigned a)
{
    // A fully transparent source leaves the pixel as it is.
    if (a == 0)
        return;
    // An opaque source replaces the pixel; its premultiplied channels equal its straight ones.
    if (a == 255) {
        d[0] = static_cast<uint8_t>(r);
        d[1] = static_cast<uint8_t>(g);
        d[2] = static_cast<uint8_t>(b);
        d[3] = 255;
        return;
    }
    // Over an opaque pixel the result stays opaque: each channel is src + dst * (255 - a) / 255.
    // For r = 64, a = 128 over 200: Div255(200 * 127) = 100, giving 164.
    const unsigned inv = 255 - a;
    const unsigned da = d[3];
    if (da == 255) {
        d[0] = static_cast<uint8_t>(r + Div255(d[0] * inv));
        d[1] = static_cast<uint8_t>(g + Div255(d[1] * inv));
        d[2] = static_cast<uint8_t>(b + Div255(d[2] * inv));
        return;
    }
    // dw is the destination's alpha left showing through. oa is the output alpha and is at least
    // a, so it is never zero here. The channels are divided by oa (rounded by oa / 2) to store
    // straight alpha again. For r = 64, a = 128 over a transparent pixel: dw = 0, so (64 * 255 +
    // 64) / 128 = 128.
    const unsigned dw = Div255(da * inv);
    const unsigned oa = a + dw;
    d[0] = static_cast<uint8_t>((r * 255 + d[0] * dw + oa / 2) / oa);
    d[1] = static_cast<uint8_t>((g * 255 + d[1] * dw + oa / 2) / oa);
    d[2] = static_cast<uint8_t>((b * 255 + d[2] * dw + oa / 2) / oa);
    d[3] = static_cast<uint8_t>(oa);
}

// A straight-alpha source pixel at opacity o (0..255).
inline void BlendStraight(uint8_t* d, const uint8_t* s, unsigned o)
{
    // The effective alpha is the pixel's alpha scaled by the opacity. At full opacity the Div255
    // is skipped.
    const unsigned a = o == 255 ? s[3] : Div255(s[3] * o);
    if (a == 255) {
        // Only an opaque result is a plain copy of the four bytes.
        std::memcpy(d, s, 4);
        return;
    }
    if (a == 0)
        return;
    // Premultiplying by a keeps each channel no larger than a, as BlendPremultiplied requires.
    BlendPremultiplied(d, Div255(s[0] * a), Div255(s[1] * a), Div255(s[2] * a), a);
}

// A pixel's bytes as a word, and the bits of its alpha byte in it.
constexpr uint32_t kAlphaBits = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{0, 0, 0, 255});

// Unpacks 0xAARRGGBB into the bitmap's R, G, B, A byte order. ColorOf below packs it back.
void PixelOf(TAlphaColor color, uint8_t* px)
{
    px[0] = static_cast<uint8_t>(color >> 16);
    px[1] = static_cast<uint8_t>(color >> 8);
    px[2] = static_cast<uint8_t>(color);
    px[3] = static_cast<uint8_t>(color >> 24);
}

TAlphaColor ColorOf(const uint8_t* px)
{
    return TAlphaColor{px[3]} << 24 | TAlphaColor{px[0]} << 16 | TAlphaColor{px[1]} << 8 | px[2];
}

// Nearest-neighbour pixels [from, to) of one row. Over a backdrop the
// destination holds nothing yet and stands for that pixel.
template <bool OverBackdrop>
inline void NearestRun(uint8_t* row, const uint8_t* srow, const int* columns, int from, int to, unsigned o,
                       const uint8_t* backdrop)
{
    // columns[i] holds a byte offset (4 * source x) into the source row, so srow + columns[i] is
    // the sample for destination pixel i.
    uint8_t* d = row + 4 * static_cast<ptrdiff_t>(from);
    // Below full opacity every pixel is blended, even an opaque one.
    if (o != 255) {
        for (int i = from; i < to; ++i, d += 4) {
            if constexpr (OverBackdrop)
                std::memcpy(d, backdrop, 4);
            BlendStraight(d, srow + columns[i], o);
        }
        return;
    }
    for (int i = from; i < to; ++i, d += 4) {
        const uint8_t* s = srow + columns[i];
        uint32_t px;
        // Copied into a word so the alpha test needs no alignment and works in either byte order
        // through kAlphaBits.
        std::memcpy(&px, s, 4);
        // An opaque source pixel is a copy.
        if ((px & kAlphaBits) == kAlphaBits) {
            std::memcpy(d, &px, 4);
            continue;
        }
        // The backdrop is copied only for pixels that are actually blended; opaque ones were fully
        // written above.
        if constexpr (OverBackdrop)
            std::memcpy(d, backdrop, 4);
        BlendStraight(d, s, 255);
    }
}

// First pixel index whose centre is at or right of edge.
inline int PixelStart(double edge, int limit)
{
    // Pixel p's centre is p + 0.5, so the first centre at or after edge is ceil(edge - 0.5). Edge
    // 2.5 gives 2 and edge 2.6 gives 3. Used for a right or bottom edge, it gives the exclusive
    // end.
    const double p = std::ceil(edge - 0.5);
    return static_cast<int>(std::clamp(p, 0.0, static_cast<double>(limit)));
}

} // namespace

TCanvas::TCanvas(TBitmap& target) : FTarget(target)
{
    // An empty target fails to map and leaves FData.Data null. Coverage and the destructor test
    // for that.
    if (FTarget.Map(TMapAccess::ReadWrite, FData))
        FClip = TRectF(0, 0, static_cast<float>(FData.Width), static_cast<float>(FData.Height));
}

TCanvas::~TCanvas()
{
    // The pending colour must reach the pixels before Unmap, whose OnChange lets listeners read
    // them.
    if (FData.Data) {
        WritePending();
        FTarget.Unmap(FData);
    }
}

void TCanvas::IntersectClipRect(const TRectF& rect)
{
    // The clip is kept in target pixels, so the rectangle is moved by the offset first.
    TRectF device = rect;
    device.Offset(FOffset.X, FOffset.Y);
    FClip.Intersect(device);
}

void TCanvas::RestoreState(const TCanvasSaveState& state)
{
    FClip = state.Clip;
    FOffset = state.Offset;
}

TCanvas::TSpan TCanvas::Coverage(const TRectF& deviceRect) const
{
    // An unmapped target or an empty intersection gives the empty span.
    const TRectF r = TRectF::Intersect(deviceRect, FClip);
    if (r.IsEmpty() || !FData.Data)
        return {0, 0, 0, 0};
    // A rectangle from 0.4 to 3.6 gives PixelStart values 0 and 4, so pixels 0 to 3, whose centres
    // 0.5 to 3.5 lie inside it.
    return {PixelStart(r.Left, FData.Width), PixelStart(r.Top, FData.Height), PixelStart(r.Right, FData.Width),
            PixelStart(r.Bottom, FData.Height)};
}

void TCanvas::FillSpan(const TSpan& span, TAlphaColor color)
{
    for (int y = span.Y0; y < span.Y1; ++y)
        FillPixels(FData.GetScanline(y) + 4 * span.X0, span.X1 - span.X0, color);
}

void TCanvas::WritePending()
{
    if (FPending)
        FillSpan(FPending->Span, FPending->Color);
    FPending.reset();
}

void TCanvas::WritePendingOutside(const TSpan& span)
{
    if (!FPending)
        return;
    // in is the part of the pending span that lies inside span.
    const TSpan p = FPending->Span;
    const TSpan in{std::max(p.X0, span.X0), std::max(p.Y0, span.Y0), std::min(p.X1, span.X1),
                   std::min(p.Y1, span.Y1)};
    // With no overlap, nothing of the pending colour can stay pending.
    if (in.IsEmpty()) {
        WritePending();
        return;
    }
    const TAlphaColor color = FPending->Color;
    // These four strips (above, below, left of and right of in) cover the pending span minus in,
    // and none of them overlaps another. For a pending span {0,0,10,10} and in = {2,3,5,4}: rows
    // 0-2, rows 4-9, then columns 0-1 and 5-9 of row 3.
    FillSpan({p.X0, p.Y0, p.X1, in.Y0}, color);
    FillSpan({p.X0, in.Y1, p.X1, p.Y1}, color);
    FillSpan({p.X0, in.Y0, in.X0, in.Y1}, color);
    FillSpan({in.X1, in.Y0, p.X1, in.Y1}, color);
    // From here on the pending colour lies wholly inside span.
    FPending->Span = in;
}

void TCanvas::Clear(TAlphaColor color)
{
    // Every pixel gets the colour: nothing pending matters any more.
    FPending.reset();
    // The whole target is recorded as pending rather than written. An unmapped or empty target
    // gets nothing.
    if (FData.Data && FData.Width > 0 && FData.Height > 0)
        FPending = TPending{{0, 0, FData.Width, FData.Height}, color};
}

void TCanvas::ClearClip(TAlphaColor color)
{
    // FClip is already in target pixels, so it is not offset.
    const TSpan span = Coverage(FClip);
    if (span.IsEmpty())
        return;
    WritePendingOutside(span);
    FPending = TPending{span, color};
}

void TCanvas::FillRect(const TRectF& rect, float opacity, TAlphaColor color)
{
    TRectF device = rect;
    device.Offset(FOffset.X, FOffset.Y);
    const TSpan span = Coverage(device);
    // The colour's alpha times the opacity byte. Alpha 255 at opacity 0.5 gives Div255(255 * 128)
    // = 128.
    const unsigned a = Div255((color >> 24) * OpacityByte(opacity));
    if (span.IsEmpty() || a == 0)
        return;
    // Only an opaque colour at full opacity reaches 255; such a fill replaces the pending colour
    // inside its span.
    if (a == 255) {
        // Hides what lies below, as a clear does.
        WritePendingOutside(span);
        FPending = TPending{span, color | 0xFF000000};
        return;
    }
    // The colour is premultiplied by the combined alpha, as BlendPremultiplied expects.
    const unsigned r = Div255(((color >> 16) & 0xFF) * a);
    const unsigned g = Div255(((color >> 8) & 0xFF) * a);
    const unsigned b = Div255((color & 0xFF) * a);
    WritePendingOutside(span);
    // Only when the pending span is exactly this span can the blend be done on the one colour
    // instead of on every pixel.
    if (FPending && FPending->Span == span) {
        // Over one colour: blended once, still pending.
        uint8_t px[4];
        PixelOf(FPending->Color, px);
        BlendPremultiplied(px, r, g, b, a);
        FPending->Color = ColorOf(px);
        return;
    }
    // A pending colour covering only part of the span must be written first, because blending
    // reads the real pixels.
    WritePending();
    for (int y = span.Y0; y < span.Y1; ++y) {
        uint8_t* d = FData.GetScanline(y) + 4 * span.X0;
        for (int x = span.X0; x < span.X1; ++x, d += 4)
            BlendPremultiplied(d, r, g, b, a);
    }
}

void TCanvas::DrawBitmap(const TBitmap& bmp, const TRectF& src, const TRectF& dst, float opacity, bool HighSpeed)
{
    const unsigned o = OpacityByte(opacity);
    // Returns without drawing for the target itself, zero opacity, or any empty bitmap or
    // rectangle.
    if (&bmp == &FTarget || o == 0 || bmp.IsEmpty() || src.IsEmpty() || dst.IsEmpty())
        return;
    TRectF device = dst;
    device.Offset(FOffset.X, FOffset.Y);
    const TSpan span = Coverage(device);
    if (span.IsEmpty())
        return;

    // Reading maps nothing for writing and changes no member, so a const
    // bitmap may be mapped.
    TBitmap& source = const_cast<TBitmap&>(bmp);
    TBitmapData sd;
    if (!source.Map(TMapAccess::Read, sd))
        return;
    // count is the number of destination columns. It is at least 1, because the span is not empty.
    const int count = span.X1 - span.X0;
    // Where a pending colour lies under the span, the bitmap is drawn over
    // that colour instead of over the pixels, which are written only here.
    WritePendingOutside(span);
    // Whatever was pending now lies inside the span and is taken over here. Each of its pixels is
    // either fully written or has the backdrop copied in before blending, so nothing stays
    // pending.
    const std::optional<TPending> under = std::exchange(FPending, std::nullopt);
    uint8_t backdrop[4] = {};
    if (under)
        PixelOf(under->Color, backdrop);
    // The columns [from, to) of row y that lie under the pending colour.
    auto underRow = [&](int y, int& from, int& to) {
        // from = to = count makes the middle run empty on rows outside the pending span (or with
        // nothing pending).
        from = to = count;
        if (under && y >= under->Span.Y0 && y < under->Span.Y1) {
            // The pending span's columns are converted to offsets from span.X0, matching i.
            from = under->Span.X0 - span.X0;
            to = under->Span.X1 - span.X0;
        }
    };

    // Sampling stays within the source rectangle's pixels (and the bitmap).
    const int sxMin = std::clamp(static_cast<int>(std::floor(src.Left)), 0, sd.Width - 1);
    // For src.Left 10.3 and src.Right 20.2, the columns run from 10 to ceil(20.2) - 1 = 20. The
    // lower bound of sxMin keeps the range from being empty.
    const int sxMax = std::clamp(static_cast<int>(std::ceil(src.Right)) - 1, sxMin, sd.Width - 1);
    const int syMin = std::clamp(static_cast<int>(std::floor(src.Top)), 0, sd.Height - 1);
    const int syMax = std::clamp(static_cast<int>(std::ceil(src.Bottom)) - 1, syMin, sd.Height - 1);
    // The scale uses the unclipped destination rectangle, so clipping cuts the picture instead of
    // squeezing it. A 100-pixel-wide src on a 50-pixel-wide dst gives scaleX = 2.
    const double scaleX = static_cast<double>(src.Width()) / device.Width();
    const double scaleY = static_cast<double>(src.Height()) / device.Height();
    // Source coordinate of a destination pixel centre.
    auto sourceX = [&](int x) { return src.Left + (x + 0.5 - device.Left) * scaleX; };
    auto sourceY = [&](int y) { return src.Top + (y + 0.5 - device.Top) * scaleY; };
    // Floors the coordinate and clamps it into [lo, hi], so every sample stays inside the source
    // rectangle's pixels.
    auto index = [](double v, int lo, int hi) {
        return static_cast<int>(std::clamp(std::floor(v), static_cast<double>(lo), static_cast<double>(hi)));
    };

    if (HighSpeed) {
        // One byte offset per destination column, computed once and shared by every row.
        FColumns.resize(count);
        for (int i = 0; i < count; ++i)
            FColumns[i] = 4 * index(sourceX(span.X0 + i), sxMin, sxMax);
        // Locals: byte stores may alias members, which would be reloaded.
        const int* columns = FColumns.data();
        for (int y = span.Y0; y < span.Y1; ++y) {
            const uint8_t* srow = sd.GetScanline(index(sourceY(y), syMin, syMax));
            // A picture just copied in is seldom in the cache, and a row
            // skipped down to is a new stream to the prefetcher: ask for the
            // next row's lines while this one is drawn.
            if (y + 1 < span.Y1) {
                const uint8_t* next = sd.GetScanline(index(sourceY(y + 1), syMin, syMax));
                // Touches the next row in 64-byte steps from the first column's byte offset to the
                // last column's.
                for (int b = columns[0]; b <= columns[count - 1]; b += 64)
                    __builtin_prefetch(next + b);
            }
            uint8_t* d = FData.GetScanline(y) + 4 * span.X0;
            int from, to;
            underRow(y, from, to);
            // There are three runs: columns before the pending area, those over it (with the
            // backdrop), and those after it. With nothing pending, the first run covers the whole
            // row.
            NearestRun<false>(d, srow, columns, 0, from, o, backdrop);
            NearestRun<true>(d, srow, columns, from, to, o, backdrop);
            NearestRun<false>(d, srow, columns, to, count, o, backdrop);
        }
    } else {
        // Two columns and a weight in 256ths per destination column.
        FColumns.resize(2 * static_cast<size_t>(count));
        FWeights.resize(count);
        for (int i = 0; i < count; ++i) {
            // Shifting by half a pixel puts an integer u on a source pixel centre. For sourceX =
            // 10.75, u = 10.25, so columns 10 and 11 get weights 192 and 64 (in 256ths). At the
            // source's edge both indexes can clamp to the same column.
            const double u = sourceX(span.X0 + i) - 0.5;
            const double f = u - std::floor(u);
            FColumns[2 * i] = 4 * index(u, sxMin, sxMax);
            FColumns[2 * i + 1] = 4 * index(u + 1.0, sxMin, sxMax);
            FWeights[i] = static_cast<uint16_t>(std::lround(f * 256.0));
        }
        const int* columns = FColumns.data();
        const uint16_t* weights = FWeights.data();
        for (int y = span.Y0; y < span.Y1; ++y) {
            const double v = sourceY(y) - 0.5;
            // The same split in y. A fraction that rounds up to 256 puts all of the weight on the
            // second row.
            const unsigned wy = static_cast<unsigned>(std::lround((v - std::floor(v)) * 256.0));
            const uint8_t* row0 = sd.GetScanline(index(v, syMin, syMax));
            const uint8_t* row1 = sd.GetScanline(index(v + 1.0, syMin, syMax));
            uint8_t* d = FData.GetScanline(y) + 4 * span.X0;
            int from, to;
            underRow(y, from, to);
            for (int i = 0; i < count; ++i, d += 4) {
                const unsigned wx = weights[i];
                // The four weights always sum to 65536, so adding 32768 and shifting by 16 gives a
                // rounded weighted mean. The largest sum, 65536 * 255 + 32768, fits an unsigned.
                const unsigned w00 = (256 - wx) * (256 - wy), w01 = wx * (256 - wy);
                const unsigned w10 = (256 - wx) * wy, w11 = wx * wy;
                const uint8_t* p00 = row0 + columns[2 * i];
                const uint8_t* p01 = row0 + columns[2 * i + 1];
                const uint8_t* p10 = row1 + columns[2 * i];
                const uint8_t* p11 = row1 + columns[2 * i + 1];
                unsigned c[4];
                // The AND of the four alphas is 255 only when every sample is opaque. Straight
                // channels then interpolate directly, and the result is opaque.
                if ((p00[3] & p01[3] & p10[3] & p11[3]) == 255) {
                    c[0] = (w00 * p00[0] + w01 * p01[0] + w10 * p10[0] + w11 * p11[0] + 32768) >> 16;
                    c[1] = (w00 * p00[1] + w01 * p01[1] + w10 * p10[1] + w11 * p11[1] + 32768) >> 16;
                    c[2] = (w00 * p00[2] + w01 * p01[2] + w10 * p10[2] + w11 * p11[2] + 32768) >> 16;
                    c[3] = 255;
                } else {
                    // Interpolating premultiplied colours keeps transparent
                    // pixels' colour from bleeding in.
                    c[3] = (w00 * p00[3] + w01 * p01[3] + w10 * p10[3] + w11 * p11[3] + 32768) >> 16;
                    for (int k = 0; k < 3; ++k)
                        c[k] = (w00 * Div255(p00[k] * p00[3]) + w01 * Div255(p01[k] * p01[3]) +
                                w10 * Div255(p10[k] * p10[3]) + w11 * Div255(p11[k] * p11[3]) + 32768) >>
                               16;
                }
                // Opacity scales all four premultiplied values alike, alpha included.
                if (o != 255) {
                    for (unsigned& ch : c)
                        ch = Div255(ch * o);
                } else if (c[3] == 255) {
                    d[0] = static_cast<uint8_t>(c[0]);
                    d[1] = static_cast<uint8_t>(c[1]);
                    d[2] = static_cast<uint8_t>(c[2]);
                    d[3] = 255;
                    continue;
                }
                // Pixels under the pending colour hold stale bytes, so the backdrop goes in first.
                if (i >= from && i < to)
                    std::memcpy(d, backdrop, 4);
                // Each channel is capped at alpha, as BlendPremultiplied expects.
                BlendPremultiplied(d, std::min(c[0], c[3]), std::min(c[1], c[3]), std::min(c[2], c[3]), c[3]);
            }
        }
    }
    source.Unmap(sd);
}

void TCanvas::DrawDashRect(const TRectF& rect, float thickness, TAlphaColor color)
{
    // A zero, negative or NaN thickness draws nothing.
    if (!(thickness > 0.0f))
        return;
    // Thickness 2 gives a half-width of 1, dashes of 6 and a period of 8.
    const float h = thickness / 2;
    const float dash = 3 * thickness;
    const float period = 4 * thickness;
    // The pattern runs on around the corners: top, right, bottom, left.
    float walked = 0;
    // walked is the distance along the perimeter where this edge starts. Dash windows sit at
    // multiples of period along the whole path, so a dash cut by a corner carries on along the
    // next edge. With walked = 20, length 10 and thickness 2, the windows are [16,22) and [24,30),
    // giving fills (0,2) and (4,10).
    auto edge = [&](float length, auto&& fill) {
        const float start = walked, end = walked + length;
        for (float k = std::floor(start / period) * period; k < end; k += period) {
            const float a = std::max(k, start), b = std::min(k + dash, end);
            if (b > a)
                fill(a - start, b - start);
        }
        walked = end;
    };
    const float L = rect.Left, T = rect.Top, R = rect.Right, B = rect.Bottom;
    // The horizontal edges own the corners, so no pixel is blended twice.
    edge(R - L + thickness, [&](float a, float b) { FillRect({L - h + a, T - h, L - h + b, T + h}, 1, color); });
    edge(B - T - thickness, [&](float a, float b) { FillRect({R - h, T + h + a, R + h, T + h + b}, 1, color); });
    // The bottom edge runs right to left and the left edge bottom to top, so positions are
    // measured back from the far end.
    edge(R - L + thickness, [&](float a, float b) { FillRect({R + h - b, B - h, R + h - a, B + h}, 1, color); });
    edge(B - T - thickness, [&](float a, float b) { FillRect({L - h, B - h - b, L + h, B - h - a}, 1, color); });
}
