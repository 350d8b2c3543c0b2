/*
 * Tests a canvas that draws onto a bitmap: scaled bitmap copies with nearest or bilinear sampling,
 * source-over blending with opacity and alpha, the pixel-centre rule for fractional rectangles, a
 * clip and offset that are saved and restored, dashed outlines, and fills written late. Each test
 * opens a TCanvas on a target bitmap inside a scope and reads the target's pixels after that scope
 * has ended. Mask turns a row into characters for drawn and untouched pixels. ExpectNear compares
 * colours channel by channel with a tolerance of one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fmx/Canvas.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

// B and W are short names for black and white, used in the pixel tables below.
constexpr TAlphaColor B = TAlphaColors::Black;
constexpr TAlphaColor W = TAlphaColors::White;

// The pixels of a row, as "#" (drawn, i.e. not the background) and ".".
std::string Mask(TBitmap& bitmap, int y, TAlphaColor background)
{
    std::string row;
    for (int x = 0; x < bitmap.Width(); ++x)
        row += PixelAt(bitmap, x, y) == background ? '.' : '#';
    return row;
}

void ExpectNear(TAlphaColor actual, TAlphaColor expected, const std::string& what)
{
    // Takes each 8-bit channel by shifting 0, 8, 16 and 24 bits and allows a difference of one per
    // channel, which absorbs rounding in blends.
    for (int shift = 0; shift < 32; shift += 8) {
        const int a = static_cast<int>((actual >> shift) & 0xFF), e = static_cast<int>((expected >> shift) & 0xFF);
        EXPECT_LE(std::abs(a - e), 1) << what << ": got " << std::hex << actual << ", want " << expected;
    }
}

} // namespace

TEST(Canvas, NearestKeepsSourcePixelsBilinearBlendsBetweenThem)
{
    TBitmap checker;
    // A 2 x 2 checker with black at the top left and bottom right.
    FillPixels(checker, 2, 2, {B, W, W, B});
    TBitmap target(8, 8);

    {
        TCanvas canvas(target);
        // With true, the nearest path, each source pixel becomes a 4 x 4 block, so a pixel is
        // black exactly when x and y fall on the same side of 4.
        canvas.DrawBitmap(checker, {0, 0, 2, 2}, {0, 0, 8, 8}, 1, true);
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(PixelAt(target, x, y), ((x < 4) == (y < 4)) ? B : W) << x << "," << y;

    {
        TCanvas canvas(target);
        canvas.DrawBitmap(checker, {0, 0, 2, 2}, {0, 0, 8, 8}, 1, false);
    }
    // Pixel centres map to source positions -0.375 .. 1.375: the outer two
    // columns stay at the edge pixel, the middle ones ramp symmetrically.
    const int ramp[8] = {0, 0, 32, 96, 159, 223, 255, 255};
    // Column 2 has its centre at 2.5, which maps to source 2.5 / 4 - 0.5 = 0.125, an eighth of the
    // way from black to white: 0.125 * 255 ≈ 32; column 3 gives 0.375 * 255 ≈ 96.
    for (int x = 0; x < 8; ++x) {
        EXPECT_NEAR(Red(PixelAt(target, x, 0)), ramp[x], 1) << x;
        EXPECT_EQ(Alpha(PixelAt(target, x, 0)), 255);
    }
    // At (3, 3) both axes sit at 0.375, so white gets weight 2 * 0.625 * 0.375 = 0.46875, and
    // 0.46875 * 255 ≈ 120.
    EXPECT_NEAR(Red(PixelAt(target, 3, 3)), 120, 1) << "four neighbours mixed";
    // The corner pixels lie on clamped edge samples and stay pure black.
    EXPECT_EQ(PixelAt(target, 0, 0), B);
    EXPECT_EQ(PixelAt(target, 7, 7), B);
}

TEST(Canvas, SamplingStaysInsideTheSourceRectangle)
{
    TBitmap strip;
    FillPixels(strip, 3, 1, {TAlphaColors::Red, TAlphaColors::Lime, TAlphaColors::Blue});
    for (bool highSpeed : {true, false}) {
        TBitmap target(4, 2);
        {
            TCanvas canvas(target);
            // Source rectangle {1, 0, 2, 1} holds only the green middle pixel, and samples near
            // its edges must not take in the red or blue neighbours.
            canvas.DrawBitmap(strip, {1, 0, 2, 1}, {0, 0, 4, 2}, 1, highSpeed);
        }
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(PixelAt(target, x, 1), TAlphaColors::Lime) << "HighSpeed " << highSpeed << " x " << x;
    }
}

TEST(Canvas, SourceOverBlendsWithOpacityAndAlpha)
{
    // Expected colours are straight, not premultiplied. For example, 0x80 red half over 0x80 blue
    // gives alpha 0.5 + 0.5 * 0.5 = 0.75 (0xC0), red 0.5 / 0.75 of 255 = 0xAA, and blue 0.25 /
    // 0.75 of 255 = 0x55.
    struct Case {
        const char* name;
        TAlphaColor target, source;
        float opacity;
        TAlphaColor expected;
    } cases[] = {
        {"opaque copy", B, 0xFF336699, 1.0f, 0xFF336699},
        {"half opacity over black", B, W, 0.5f, 0xFF808080},
        {"source alpha over opaque", 0xFF0000FF, 0x80FF0000, 1.0f, 0xFF80007F},
        {"alpha and opacity multiply", B, 0x80FFFFFF, 0.5f, 0xFF404040},
        {"over transparent keeps the colour", TAlphaColors::Null, 0x80FF0000, 1.0f, 0x80FF0000},
        {"half over half", 0x800000FF, 0x80FF0000, 1.0f, 0xC0AA0055},
        {"zero opacity draws nothing", B, W, 0.0f, B},
        {"transparent source draws nothing", B, 0x00FFFFFF, 1.0f, B},
    };
    // Each case runs through both sampling modes and through FillRect, into pixels 0 and 1 of the
    // same target, so all three paths must agree.
    for (const Case& c : cases) {
        for (bool highSpeed : {true, false}) {
            TBitmap source;
            FillPixels(source, 1, 1, {c.source});
            TBitmap target(2, 1);
            target.Clear(c.target);
            {
                TCanvas canvas(target);
                canvas.DrawBitmap(source, {0, 0, 1, 1}, {0, 0, 1, 1}, c.opacity, highSpeed);
                canvas.FillRect({1, 0, 2, 1}, c.opacity, c.source);
            }
            ExpectNear(PixelAt(target, 0, 0), c.expected, std::string(c.name) + " (bitmap)");
            ExpectNear(PixelAt(target, 1, 0), c.expected, std::string(c.name) + " (fill)");
        }
    }
}

TEST(Canvas, BilinearDoesNotBleedTheColourOfTransparentPixels)
{
    TBitmap source;
    // The second pixel is green but fully transparent.
    FillPixels(source, 2, 1, {TAlphaColors::Red, 0x0000FF00});
    TBitmap target(4, 1);
    {
        TCanvas canvas(target);
        canvas.DrawBitmap(source, {0, 0, 2, 1}, {0, 0, 4, 1}, 1, false);
    }
    for (int x = 0; x < 4; ++x) {
        const TAlphaColor c = PixelAt(target, x, 0);
        // Any pixel with coverage must stay pure red, so no green from the transparent pixel may
        // show in the blended columns.
        if (Alpha(c) != 0) {
            EXPECT_EQ(c & 0x00FFFFFF, 0x00FF0000u) << x << ": " << std::hex << c;
        }
    }
    // Alpha falls from the red side toward the transparent one.
    EXPECT_GT(Alpha(PixelAt(target, 1, 0)), Alpha(PixelAt(target, 2, 0)));
}

TEST(Canvas, PixelsWhoseCentreLiesInsideAreDrawn)
{
    // Left and top edges include a pixel centre, while right and bottom edges exclude it. For
    // example, {0.5, 0.5, 2.5, 1.4} covers the centres 0.5 and 1.5 of columns 0 and 1 but only the
    // row-0 centre; a zero-width rectangle draws nothing.
    struct Case {
        TRectF rect;
        const char* row0;
        const char* row1;
    } cases[] = {
        {{0, 0, 4, 2}, "####", "####"},
        {{0.5f, 0.5f, 2.5f, 1.4f}, "##..", "...."},
        {{0.6f, 0, 2.5f, 2}, ".#..", ".#.."},
        {{1.5f, 1.5f, 1.5f, 2}, "....", "...."},
        {{-3, -3, 1.5f, 1.6f}, "#...", "#..."},
        {{3.5f, 0, 9, 2}, "...#", "...#"},
        {{5, 0, 9, 2}, "....", "...."},
    };
    for (const Case& c : cases) {
        TBitmap target(4, 2);
        {
            TCanvas canvas(target);
            canvas.FillRect(c.rect, 1, W);
        }
        EXPECT_EQ(Mask(target, 0, 0), c.row0) << c.rect.Left << "," << c.rect.Top;
        EXPECT_EQ(Mask(target, 1, 0), c.row1) << c.rect.Left << "," << c.rect.Top;
    }

    // Neighbours sharing a fractional edge blend each pixel once.
    TBitmap target(3, 1);
    target.Clear(B);
    {
        TCanvas canvas(target);
        canvas.FillRect({0, 0, 1.5f, 1}, 0.5f, W);
        canvas.FillRect({1.5f, 0, 3, 1}, 0.5f, W);
    }
    // Half-opacity white over black gives 0x80 grey on every pixel; a pixel blended twice would
    // come out near 0xC0.
    for (int x = 0; x < 3; ++x)
        ExpectNear(PixelAt(target, x, 0), 0xFF808080, "shared edge");

    // A bitmap scaled onto a fractional rectangle follows the same rule.
    TBitmap dot;
    FillPixels(dot, 1, 1, {W});
    TBitmap scaled(4, 1);
    {
        TCanvas canvas(scaled);
        // Columns 0 and 1 have their centres at 0.5 and 1.5, inside 0.5 to 2.5.
        canvas.DrawBitmap(dot, {0, 0, 1, 1}, {0.5f, 0, 2.5f, 1}, 1, true);
    }
    EXPECT_EQ(Mask(scaled, 0, 0), "##..");
}

TEST(Canvas, ClipAndOffsetAreSavedAndRestored)
{
    TBitmap target(6, 4);
    {
        TCanvas canvas(target);
        // This is saved before any change, so restoring it brings back zero offset and the full
        // clip.
        const TCanvasSaveState outer = canvas.SaveState();
        canvas.SetOffset({2, 1});
        canvas.IntersectClipRect({0, 0, 3, 2}); // (2, 1, 5, 3) on the target
        const TCanvasSaveState inner = canvas.SaveState();
        canvas.IntersectClipRect({-5, -5, 1, 1}); // narrows to (2, 1, 3, 2)
        // The clip is now (2, 1, 3, 2) on the target, so only pixel (2, 1) turns red.
        canvas.FillRect({-10, -10, 10, 10}, 1, TAlphaColors::Red);
        canvas.RestoreState(inner);
        // Back under the clip (2, 1, 5, 3), this fill starts at target (3, 2) because of the
        // offset, so only (3, 2) and (4, 2) are drawn.
        canvas.FillRect({1, 1, 10, 10}, 1, W);
        canvas.RestoreState(outer);
        EXPECT_EQ(canvas.Offset(), (TPointF{0, 0}));
        canvas.FillRect({5, 3, 6, 4}, 1, TAlphaColors::Blue);
    }
    EXPECT_EQ(PixelAt(target, 2, 1), TAlphaColors::Red);
    EXPECT_EQ(Mask(target, 0, 0), "......");
    EXPECT_EQ(Mask(target, 1, 0), "..#...");
    EXPECT_EQ(Mask(target, 2, 0), "...##.");
    EXPECT_EQ(Mask(target, 3, 0), ".....#");
    EXPECT_EQ(PixelAt(target, 5, 3), TAlphaColors::Blue);

    // A clip outside the target draws nothing.
    TBitmap other(2, 2);
    {
        TCanvas canvas(other);
        // A clip wholly outside the 2 x 2 target leaves no region, and FillRect and DrawBitmap
        // both respect it.
        canvas.IntersectClipRect({5, 5, 8, 8});
        canvas.FillRect({0, 0, 10, 10}, 1, W);
        TBitmap dot;
        FillPixels(dot, 1, 1, {W});
        canvas.DrawBitmap(dot, {0, 0, 1, 1}, {0, 0, 2, 2}, 1, true);
    }
    EXPECT_EQ(Mask(other, 0, 0) + Mask(other, 1, 0), "....");
}

TEST(Canvas, DashRectOutlinesOnceWithGaps)
{
    // Over black each channel becomes 0x90 * 0xA0 / 0xFF ≈ 90 = 0x5A, which gives the expected
    // 0xFF5A5A5A.
    const TAlphaColor outline = 0xA0909090;
    TBitmap target(20, 10);
    target.Clear(B);
    {
        TCanvas canvas(target);
        // The edges run through the centres of the outer pixels, so only border pixels can be
        // drawn.
        canvas.DrawDashRect({0.5f, 0.5f, 19.5f, 9.5f}, 1, outline);
    }
    TAlphaColor drawn = 0;
    int onTop = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const TAlphaColor c = PixelAt(target, x, y);
            const bool edge = x == 0 || y == 0 || x == 19 || y == 9;
            if (!edge) {
                ASSERT_EQ(c, B) << "inside " << x << "," << y;
            } else if (c != B) {
                if (!drawn)
                    drawn = c;
                // Every drawn pixel must match the first one; a pixel where two sides meet,
                // blended twice, would come out lighter.
                ASSERT_EQ(c, drawn) << "each pixel is blended once, corners too: " << x << "," << y;
                onTop += y == 0;
            }
        }
    ExpectNear(drawn, 0xFF5A5A5A, "outline colour over black");
    // More than 5 drawn pixels on the top row show a line was drawn, and fewer than 20 show it has
    // gaps.
    EXPECT_GT(onTop, 5);
    EXPECT_LT(onTop, 20) << "the line is dashed";
}

TEST(Canvas, DrawingAnEmptyOrOwnBitmapDoesNothing)
{
    TBitmap target(2, 2);
    target.Clear(B);
    int changes = 0;
    target.OnChange = [&](TObject*) { ++changes; };
    {
        TCanvas canvas(target);
        // Each of these draws is ignored: the target onto itself, an empty bitmap, a zero-width
        // source rectangle and a destination whose right edge lies left of its left edge.
        canvas.DrawBitmap(target, {0, 0, 2, 2}, {1, 1, 3, 3}, 1, false);
        canvas.DrawBitmap(TBitmap(), {0, 0, 1, 1}, {0, 0, 2, 2}, 1, false);
        TBitmap dot;
        FillPixels(dot, 1, 1, {W});
        canvas.DrawBitmap(dot, {0, 0, 0, 1}, {0, 0, 2, 2}, 1, false);
        canvas.DrawBitmap(dot, {0, 0, 1, 1}, {2, 0, 0, 2}, 1, false);
    }
    EXPECT_EQ(changes, 1) << "the canvas reports its target changed once, when it goes";
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(Mask(target, y, B), "..");

    TBitmap empty;
    TCanvas canvas(empty);
    canvas.FillRect({0, 0, 5, 5}, 1, W); // no memory: nothing happens
    // A canvas on a bitmap with no memory reports a width of 0.
    EXPECT_EQ(canvas.Width(), 0);
}

TEST(Canvas, FillsWaitingForLaterDrawingsEndAsIfWrittenAtOnce)
{
    // Clears and covering fills are written late, or not at all where a
    // bitmap covers them: every order must end as when each step is
    // written out before the next.
    TBitmap picture; // opaque, half and fully transparent pixels
    FillPixels(picture, 3, 2, {0xFF336699, 0x80FF0000, 0x0000FF00, 0xFFFFFFFF, 0xFF000000, 0x4000FFFF});
    using TStep = std::function<void(TCanvas&)>;
    // Each helper wraps one canvas call in a TStep, so a case can run the same steps on one canvas
    // or on a fresh canvas for each step.
    auto clear = [](TAlphaColor c) { return TStep([c](TCanvas& canvas) { canvas.Clear(c); }); };
    // Keeps ClearClip inside a rectangle by saving the state, narrowing the clip and then
    // restoring the state.
    auto clearIn = [](TRectF clip, TAlphaColor c) {
        return TStep([=](TCanvas& canvas) {
            const TCanvasSaveState state = canvas.SaveState();
            canvas.IntersectClipRect(clip);
            canvas.ClearClip(c);
            canvas.RestoreState(state);
        });
    };
    auto fill = [](TRectF r, float opacity, TAlphaColor c) {
        return TStep([=](TCanvas& canvas) { canvas.FillRect(r, opacity, c); });
    };
    auto draw = [&](TRectF r, float opacity, bool nearest) {
        // The flag goes where other tests pass highSpeed; true selects nearest sampling.
        return TStep([=, &picture](TCanvas& canvas) { canvas.DrawBitmap(picture, {0, 0, 3, 2}, r, opacity, nearest); });
    };
    const TRectF all{0, 0, 9, 6};
    struct Case {
        const char* name;
        std::vector<TStep> steps;
    } cases[] = {
        {"a form's clear and fill under a picture over all", {clear(B), fill(all, 1, W), draw(all, 1, true)}},
        {"a picture over part of a clear", {clear(B), draw({2, 1, 8, 5}, 1, true)}},
        {"a picture wider than a clipped clear", {clearIn({3, 2, 6, 4}, W), draw({0, 0, 9, 4}, 1, true)}},
        {"a smoothed picture over part of one", {clearIn({1, 1, 7, 5}, W), draw({0, 2, 6, 6}, 1, false)}},
        {"a picture at half opacity", {clear(W), fill(all, 0.5f, B), draw({1, 1, 7, 5}, 0.5f, true)}},
        {"a half fill over part of a clear", {clear(B), fill({1, 1, 4, 4}, 0.5f, W)}},
        {"a half fill over a clear and beyond", {clearIn({2, 2, 5, 5}, B), fill({0, 0, 6, 6}, 0.5f, W)}},
        {"covering fills one over another", {clear(B), fill({1, 0, 9, 6}, 1, W), fill({0, 1, 5, 3}, 1, 0xFF102030)}},
        {"a transparent clear under a picture", {clear(TAlphaColors::Null), draw(all, 1, true), draw(all, 1, false)}},
        {"fills beside each other", {fill({0, 0, 4, 6}, 1, W), fill({4, 0, 9, 6}, 1, B), fill({2, 2, 6, 4}, 0.5f, W)}},
    };
    for (const Case& c : cases) {
        TBitmap together(9, 6), apart(9, 6);
        for (TBitmap* b : {&together, &apart}) {
            TBitmapData data;
            ASSERT_TRUE(b->Map(TMapAccess::Write, data));
            // Both targets start from the same half-transparent pattern, with each pixel's colour
            // taken from its index, so a skipped or misplaced write shows as a differing pixel.
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 9; ++x)
                    data.SetPixel(x, y, 0x80000000u | static_cast<TAlphaColor>(y * 9 + x) * 0x010307);
            b->Unmap(data);
        }
        {
            // Here all steps share one canvas, which may hold fills back until something covers or
            // ends them.
            TCanvas canvas(together);
            for (const TStep& step : c.steps)
                step(canvas);
        }
        // Here a new canvas is used for each step, so each step is finished before the next one
        // starts; this gives the reference result.
        for (const TStep& step : c.steps) {
            TCanvas canvas(apart);
            step(canvas);
        }
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 9; ++x)
                ASSERT_EQ(PixelAt(together, x, y), PixelAt(apart, x, y)) << c.name << " at " << x << "," << y;
    }
}
