/*
 * Checks how TImage turns a bitmap size, a wrap mode and a bounds rectangle into
 * source-to-destination patches plus an optional clip, including aspect fitting and nine-patch
 * margins. It then checks rendered pixels for opacity, tiling, clipping, nine-patch corners and
 * the design-time outline. Layouts are compared through Describe, which prints every patch and the
 * clip as text so a mismatch shows the whole layout. Rendering tests draw with RenderControl into
 * a TBitmap and read single pixels back.
 */
#include <gtest/gtest.h>

#include "fmx/Image.h"
#include "fmx/Render.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

// %g drops trailing zeros, so equal layouts print equal strings. The nearest or bilinear label
// shows which sampling each patch asks for.
std::string Describe(const TImageLayout& layout)
{
    std::string s;
    for (const TImagePatch& p : layout.Patches)
        s += Format("[%g,%g,%g,%g -> %g,%g,%g,%g %s] ", p.Src.Left, p.Src.Top, p.Src.Right, p.Src.Bottom, p.Dst.Left,
                    p.Dst.Top, p.Dst.Right, p.Dst.Bottom, p.HighSpeed ? "nearest" : "bilinear");
    if (layout.Clip)
        s += Format("clip %g,%g,%g,%g", layout.Clip->Left, layout.Clip->Top, layout.Clip->Right, layout.Clip->Bottom);
    return s;
}

// Every wrap mode, used to check that an empty bitmap lays out nothing in any of them.
const TImageWrapMode AllModes[] = {TImageWrapMode::Original, TImageWrapMode::Fit,    TImageWrapMode::Stretch,
                                   TImageWrapMode::Tile,     TImageWrapMode::Center, TImageWrapMode::Place};

} // namespace

// WrapLayout takes the fit rectangle from its caller, so Fit is given the arbitrary (1, 2, 3, 4)
// and must echo it. Only Fit and Stretch follow disableInterpolation; the other modes here always
// ask for nearest sampling.
TEST(Image, WrapModesPlaceTheBitmap)
{
    const TRectF fit(1, 2, 3, 4);
    // Center offsets a smaller bitmap by (10 - 4) / 2 = 3 and (5 - 2) / 2 = 1.5. A larger 8 x 8
    // bitmap is cut to its middle 4 x 2, starting at (8 - 4) / 2 = 2 and (8 - 2) / 2 = 3.
    struct Case {
        const char* name;
        TImageWrapMode mode;
        int w, h;
        TRectF bounds;
        bool disableInterpolation;
        std::vector<TImagePatch> patches;
        std::optional<TRectF> clip;
    } cases[] = {
        {"original at the origin, clipped", TImageWrapMode::Original, 4, 2, {0, 0, 3, 5}, false,
         {{{0, 0, 4, 2}, {0, 0, 4, 2}, true}}, TRectF(0, 0, 3, 5)},
        {"fit goes where it is told", TImageWrapMode::Fit, 4, 2, {0, 0, 10, 5}, false,
         {{{0, 0, 4, 2}, fit, false}}, std::nullopt},
        {"fit without interpolation", TImageWrapMode::Fit, 4, 2, {0, 0, 10, 5}, true,
         {{{0, 0, 4, 2}, fit, true}}, std::nullopt},
        {"stretch fills", TImageWrapMode::Stretch, 4, 2, {0, 0, 10, 5}, false,
         {{{0, 0, 4, 2}, {0, 0, 10, 5}, false}}, std::nullopt},
        {"stretch without interpolation", TImageWrapMode::Stretch, 4, 2, {0, 0, 10, 5}, true,
         {{{0, 0, 4, 2}, {0, 0, 10, 5}, true}}, std::nullopt},
        // 6 / 4 = 1.5 rounds to 2 and 2 / 4 = 0.5 to 0: columns 0..2, row 0.
        {"tile, both ends included", TImageWrapMode::Tile, 4, 4, {0, 0, 6, 2}, false,
         {{{0, 0, 4, 4}, {0, 0, 4, 4}, true}, {{0, 0, 4, 4}, {4, 0, 8, 4}, true}, {{0, 0, 4, 4}, {8, 0, 12, 4}, true}},
         TRectF(0, 0, 6, 2)},
        {"center, smaller bitmap", TImageWrapMode::Center, 4, 2, {0, 0, 10, 5}, false,
         {{{0, 0, 4, 2}, {3, 1.5f, 7, 3.5f}, true}}, std::nullopt},
        {"center, larger bitmap: its middle", TImageWrapMode::Center, 8, 8, {0, 0, 4, 2}, false,
         {{{2, 3, 6, 5}, {0, 0, 4, 2}, true}}, std::nullopt},
        {"place draws nothing", TImageWrapMode::Place, 4, 2, {0, 0, 10, 5}, false, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const TImageLayout layout = TImage::WrapLayout(c.mode, c.w, c.h, c.bounds, fit, c.disableInterpolation);
        TImageLayout expected{c.patches, c.clip};
        EXPECT_EQ(Describe(layout), Describe(expected)) << c.name;
    }
    // A bitmap with zero width or height yields no patches in any mode.
    for (TImageWrapMode mode : AllModes)
        for (auto [w, h] : {std::pair{0, 0}, {0, 3}, {3, 0}})
            EXPECT_TRUE(TImage::WrapLayout(mode, w, h, {0, 0, 10, 10}, fit, false).Patches.empty())
                << "empty bitmap, mode " << static_cast<int>(mode);
}

// FitRect scales by the smaller ratio and centres. A 4 x 2 bitmap in 10 x 10 scales by 2.5 to 10 x
// 5 at y 2.5. A 100 x 50 bitmap in the 50 x 10 box at (10, 20) scales by 0.2 to 20 x 10 at x 10 +
// 15 = 25. Bounds with zero width or height give the bitmap at its own size from the origin.
TEST(Image, FitKeepsTheBitmapsAspectAndCentres)
{
    struct Case {
        int w, h;
        TRectF bounds, expected;
    } cases[] = {
        {4, 2, {0, 0, 10, 10}, {0, 2.5f, 10, 7.5f}},
        {2, 4, {0, 0, 10, 4}, {4, 0, 6, 4}},
        {100, 50, {10, 20, 60, 30}, {25, 20, 45, 30}},
        {4, 2, {0, 0, 0, 10}, {0, 0, 4, 2}},
        {4, 2, {0, 0, 10, 0}, {0, 0, 4, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TImage::FitRect(c.w, c.h, c.bounds), c.expected) << c.w << "x" << c.h << " in " << c.bounds.Width()
                                                                   << "x" << c.bounds.Height();
}

// Margins are left, top, right, bottom. Corners keep their source size, edges stretch along one
// axis, the centre stretches along both, and every patch asks for nearest sampling.
TEST(Image, NinePatchCutsByTheMargins)
{
    // Source columns 0|2|5|6, rows 0|1|4|6; destination columns 0|2|9|10, rows 0|1|6|8.
    const TImageLayout nine = TImage::NinePatchLayout(6, 6, {2, 1, 1, 2}, {0, 0, 10, 8});
    const float sx[] = {0, 2, 5, 6}, sy[] = {0, 1, 4, 6}, dx[] = {0, 2, 9, 10}, dy[] = {0, 1, 6, 8};
    TImageLayout expected;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            expected.Patches.push_back({{sx[c], sy[r], sx[c + 1], sy[r + 1]}, {dx[c], dy[r], dx[c + 1], dy[r + 1]}, true});
    EXPECT_EQ(Describe(nine), Describe(expected));

    // Margins wider than the bitmap are cut to it; empty patches are left out.
    const TImageLayout clamped = TImage::NinePatchLayout(4, 4, {3, 0, 3, 0}, {0, 0, 10, 4});
    EXPECT_EQ(Describe(clamped), Describe({{{{0, 0, 3, 4}, {0, 0, 3, 4}, true}, {{3, 0, 4, 4}, {9, 0, 10, 4}, true}}, std::nullopt}));
}

// The holder at (2, 2) plus the image at (1, 1) puts the 4 x 2 image on pixels 3 to 6 by 3 to 4.
// White at the holder's half opacity over black gives 0x80 per channel.
TEST(Image, PaintsAtItsPlaceWithItsAbsoluteOpacity)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 8, 8);
    TControl* holder = AddChild(root, 2, 2, 6, 6);
    holder->SetOpacity(0.5f);
    auto* image = AddChild<TImage>(*holder, 1, 1, 4, 2);
    image->SetWrapMode(TImageWrapMode::Stretch);
    image->Bitmap().SetSize(2, 2);
    image->Bitmap().Clear(TAlphaColors::White);

    TBitmap target;
    RenderControl(root, target, TAlphaColors::Black);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool inside = x >= 3 && x < 7 && y >= 3 && y < 5;
            EXPECT_EQ(PixelAt(target, x, y), inside ? 0xFF808080 : TAlphaColors::Black) << x << "," << y;
        }
}

// In a 5 x 3 control, Original draws the 2 x 2 bitmap once at the top left and leaves the rest
// black. Tile repeats it from the control's origin, so local pixel (lx, ly) takes p[(ly mod 2) * 2
// + lx mod 2]. Both stop at the control's edges, x 7 and y 5.
TEST(Image, OriginalAndTileStayInsideTheControl)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 10, 8);
    auto* image = AddChild<TImage>(root, 2, 2, 5, 3);
    const TAlphaColor p[4] = {0xFF110000, 0xFF220000, 0xFF330000, 0xFF440000};
    FillPixels(image->Bitmap(), 2, 2, {p[0], p[1], p[2], p[3]});
    image->SetDisableInterpolation(false); // Tile and Original never interpolate anyway

    for (TImageWrapMode mode : {TImageWrapMode::Original, TImageWrapMode::Tile}) {
        image->SetWrapMode(mode);
        TBitmap target;
        RenderControl(root, target, TAlphaColors::Black);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                const int lx = x - 2, ly = y - 2;
                TAlphaColor expected = TAlphaColors::Black;
                if (lx >= 0 && lx < 5 && ly >= 0 && ly < 3) {
                    if (mode == TImageWrapMode::Tile)
                        expected = p[(ly % 2) * 2 + lx % 2];
                    else if (lx < 2 && ly < 2)
                        expected = p[ly * 2 + lx];
                }
                EXPECT_EQ(PixelAt(target, x, y), expected) << static_cast<int>(mode) << " at " << x << "," << y;
            }
    }
}

// A 3 x 3 bitmap with 1-pixel margins in a 6 x 6 image keeps its four corner pixels. Each edge
// pixel stretches along its side, and the centre pixel covers the inner 4 x 4.
TEST(Image, MarginsDrawNinePatchesKeepingTheCorners)
{
    TImage image(nullptr);
    image.SetBounds(0, 0, 6, 6);
    const TAlphaColor C = 0xFF00FF00, E = 0xFF0000FF;
    // Row-major 3 x 3: the four corners each get their own colour, the edge middles are E and the
    // centre is C.
    FillPixels(image.Bitmap(), 3, 3, {0xFF100000, E, 0xFF200000, E, C, E, 0xFF300000, E, 0xFF400000});
    image.SetBitmapMargins({1, 1, 1, 1});
    TBitmap target;
    RenderControl(image, target);
    EXPECT_EQ(PixelAt(target, 0, 0), 0xFF100000u);
    EXPECT_EQ(PixelAt(target, 5, 0), 0xFF200000u);
    EXPECT_EQ(PixelAt(target, 0, 5), 0xFF300000u);
    EXPECT_EQ(PixelAt(target, 5, 5), 0xFF400000u);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(PixelAt(target, i, 0), E);
        EXPECT_EQ(PixelAt(target, 0, i), E);
        EXPECT_EQ(PixelAt(target, i, i), C) << "centre stretched";
    }
}

// The outline appears only while designing and not locked. It is read at corner pixel (0, 0),
// while the inner pixel (5, 3) must stay black in every case.
TEST(Image, DesignModeOutlinesUnlessLocked)
{
    TImage image(nullptr);
    image.SetBounds(0, 0, 12, 6);
    struct Case {
        bool designing, locked, outlined;
    } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        image.SetDesigning(c.designing);
        image.SetLocked(c.locked);
        TBitmap target;
        RenderControl(image, target, TAlphaColors::Black);
        EXPECT_EQ(PixelAt(target, 0, 0) != TAlphaColors::Black, c.outlined) << c.designing << c.locked;
        EXPECT_EQ(PixelAt(target, 5, 3), TAlphaColors::Black) << "the inside is left alone";
    }
}
