/*
 * Tests text decoding, measuring, wrapping and drawing, the hit testing of labels and layouts,
 * track bar values and dragging, and the opacity of painted subtrees. InkBox finds where anything
 * was drawn, so the label tests can check placement against bounds. The track bar fixture logs the
 * value at each OnChange, so the tests can count changes and check them. Measuring depends on the
 * font file the process loads, so most size checks are ranges.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fmx/Render.h"
#include "fmx/StdCtrls.h"
#include "fmx/Text.h"
#include "rtl/SysUtils.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

// Bounding box of the pixels that differ from background.
TRectF InkBox(TBitmap& bitmap, TAlphaColor background)
{
    // Starts inverted so the first differing pixel sets all four edges: a lone pixel at (3, 4)
    // gives (3, 4, 4, 5), and with no such pixel r stays -1 and an empty rectangle is returned.
    float l = 1e9f, t = 1e9f, r = -1, b = -1;
    for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x)
            if (PixelAt(bitmap, x, y) != background) {
                l = std::min(l, float(x));
                t = std::min(t, float(y));
                r = std::max(r, float(x + 1));
                b = std::max(b, float(y + 1));
            }
    return r < 0 ? TRectF() : TRectF(l, t, r, b);
}

TEST(Text, DecodesUtf8AndReplacesMalformedBytes)
{
    EXPECT_EQ(Utf8ToCodePoints("a\xE4\xB8\xAD\xF0\x9F\x8E\xAC"), (std::u32string{U'a', U'中', U'🎬'}));
    // A sequence cut short gives one replacement character for each byte that is left.
    EXPECT_EQ(Utf8ToCodePoints("\xE4\xB8"), (std::u32string{0xFFFD, 0xFFFD}));
    // A stray continuation byte is replaced, and decoding goes on with the next byte.
    EXPECT_EQ(Utf8ToCodePoints("\x80z"), (std::u32string{0xFFFD, U'z'}));
}

TEST(Text, AFontThatDoesNotLoadIsAClearError)
{
    // In a fresh process, where the font is not loaded yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("LUMEVO_FONT", "/nonexistent/font.ttc", 1);
            try {
                TextWidth("a", 12);
            } catch (const Exception& e) {
                // Exits with 0 only if the error names the path, with 2 if it does not, and with 1
                // below if nothing threw.
                std::exit(std::string(e.Message()).find("/nonexistent/font.ttc") != std::string::npos ? 0 : 2);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Text, FontHasChineseGlyphs)
{
    EXPECT_FALSE(FontFilePath().empty());
    // A CJK glyph is about one em wide; a missing one would be the narrow box or 0.
    const float w = TextWidth("刷新", 20);
    // Two em-wide glyphs at size 20 come to about 40.
    EXPECT_GT(w, 30);
    EXPECT_LT(w, 50);
    EXPECT_LT(TextWidth("i", 20), TextWidth("W", 20));
}

TEST(Text, WrapsAtBlanksOrBetweenChineseCharacters)
{
    const float w = TextWidth("Failed to open", 16);
    // One pixel more than the width of "Failed to open" leaves no room for " the", so the break
    // falls at that blank.
    EXPECT_EQ(WrapText("Failed to open the file", 16, w + 1),
              (std::vector<std::string>{"Failed to open", "the file"}));
    const float two = TextWidth("确定", 16);
    // There is room for two CJK characters plus one pixel, so lines break after every two
    // characters with no blanks needed.
    EXPECT_EQ(WrapText("确定要删除", 16, two + 1), (std::vector<std::string>{"确定", "要删", "除"}));
    // Each newline ends a line, so the empty line between them stays.
    EXPECT_EQ(WrapText("a\n\nb", 16, 100), (std::vector<std::string>{"a", "", "b"}));
    // A glyph wider than the limit still gets a line of its own.
    EXPECT_EQ(WrapText("中", 16, 1), (std::vector<std::string>{"中"}));
    // Empty text gives one empty line, not none.
    EXPECT_EQ(WrapText("", 16, 100), (std::vector<std::string>{""}));
}

TEST(Text, LabelDrawsInItsColourAlignedAndClipped)
{
    struct Case {
        TTextAlign Align;
        float MinLeft, MaxLeft;
    };
    // The text is about 40 wide in a 180-wide label, so centred text starts near (180 - 40) / 2 =
    // 70 and trailing text near 140.
    for (const Case& c : {Case{TTextAlign::Leading, 0, 4}, Case{TTextAlign::Center, 60, 80},
                          Case{TTextAlign::Trailing, 130, 160}}) {
        TControl root(nullptr);
        root.SetBounds(0, 0, 200, 60);
        auto* label = AddChild<TLabel>(root, 0, 10, 180, 40);
        label->SetText("文档");
        label->SetFontSize(20);
        label->SetFontColor(TAlphaColors::Red);
        label->SetTextAlign(c.Align);
        TBitmap bitmap;
        RenderControl(root, bitmap, TAlphaColors::White);
        const TRectF ink = InkBox(bitmap, TAlphaColors::White);
        ASSERT_FALSE(ink.IsEmpty());
        EXPECT_GE(ink.Left, c.MinLeft);
        EXPECT_LE(ink.Left, c.MaxLeft);
        EXPECT_LE(ink.Right, 180);
        EXPECT_GE(ink.Top, 10);
        EXPECT_LE(ink.Bottom, 50);
        bool red = false;
        // Glyph edges blend with white, so only some pixel inside the ink has to be the pure font
        // colour.
        for (int x = int(ink.Left); x < int(ink.Right) && !red; ++x)
            for (int y = int(ink.Top); y < int(ink.Bottom) && !red; ++y)
                red = PixelAt(bitmap, x, y) == TAlphaColors::Red;
        EXPECT_TRUE(red) << "fully covered pixels take the font colour";
    }
    // Text longer than the label stays inside it.
    TControl root(nullptr);
    root.SetBounds(0, 0, 200, 40);
    auto* label = AddChild<TLabel>(root, 0, 0, 50, 40);
    label->SetText("可通过爱思助手、网盘、QQ等导入视频");
    label->SetFontSize(14);
    TBitmap bitmap;
    RenderControl(root, bitmap, TAlphaColors::White);
    // The label is 50 wide, so clipping at its edge keeps all ink left of x 50.
    EXPECT_LE(InkBox(bitmap, TAlphaColors::White).Right, 50);
}

TEST(Text, LabelsAndLayoutsLetTapsThroughButtonsTakeThem)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 100, 100);
    auto* button = AddChild<TButton>(root, 0, 0, 80, 38);
    auto* label = AddChild<TLabel>(root, 0, 0, 80, 38);
    auto* layout = AddChild<TLayout>(root, 0, 0, 100, 100);
    auto* inLayout = AddChild<TButton>(*layout, 50, 50, 10, 10);
    // The layout covers the whole root, yet it passes the point on to its child button.
    EXPECT_EQ(root.ControlAt(55, 55), inLayout);
    int clicks = 0;
    button->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, button);
        ++clicks;
    };
    // The label and the layout added later both lie over the button, but neither takes the hit, so
    // the hit falls to the button.
    EXPECT_EQ(root.ControlAt(10, 10), button);
    EXPECT_FALSE(label->HitTest());
    button->MouseDown(mbLeft, 0, 5, 5);
    button->MouseUp(mbLeft, 0, 5, 5);
    EXPECT_EQ(clicks, 1);
}

struct TTrackFixture {
    TControl Root{nullptr};
    TTrackBar* Bar;
    std::vector<float> Changes;

    TTrackFixture(float min, float max, float frequency)
    {
        Root.SetBounds(0, 0, 400, 40);
        Bar = AddChild<TTrackBar>(Root, 0, 0, 220, 30);
        Bar->SetMax(max);
        Bar->SetMin(min);
        Bar->SetFrequency(frequency);
        // Records Value at each change, so Changes lists the values in order.
        Bar->OnChange = [this](TObject* sender) {
            EXPECT_EQ(sender, Bar);
            Changes.push_back(Bar->Value());
        };
    }
};

TEST(TrackBar, ValueIsClampedAndSnappedAndEveryChangeIsReported)
{
    struct Case {
        float Set, Expected;
    };
    TTrackFixture f(0.5f, 3.0f, 0.1f);
    // With frequency 0.1 from 0.5, 1.46 snaps to 1.5 and 1.44 to 1.4; 7 and -1 clamp to Max 3 and
    // Min 0.5. Each result differs from the one before, so there are five changes.
    for (const Case& c : {Case{1.0f, 1.0f}, Case{1.46f, 1.5f}, Case{1.44f, 1.4f}, Case{7, 3.0f}, Case{-1, 0.5f}}) {
        f.Bar->SetValue(c.Set);
        EXPECT_NEAR(f.Bar->Value(), c.Expected, 1e-5) << c.Set;
    }
    EXPECT_EQ(f.Changes.size(), 5u);
    f.Bar->SetValue(0.52f); // snaps to the value it has
    EXPECT_EQ(f.Changes.size(), 5u);

    // Without a frequency any value stands; a smaller Max pulls Value in.
    TTrackFixture g(0, 100, 0);
    g.Bar->SetValue(49.5f);
    EXPECT_FLOAT_EQ(g.Bar->Value(), 49.5f);
    // Lowering Max below the value clamps the value and reports the change.
    g.Bar->SetMax(20);
    EXPECT_FLOAT_EQ(g.Bar->Value(), 20);
    EXPECT_EQ(g.Changes, (std::vector<float>{49.5f, 20}));
}

TEST(TrackBar, PressReportsItsPointFirstThenMovesAndDragsTheThumb)
{
    TTrackFixture f(0, 100, 0);
    std::vector<std::string> log;
    f.Bar->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, float X, float Y) {
        log.push_back("down " + std::to_string(int(X)) + "," + std::to_string(int(Y)) + " value " +
                      std::to_string(int(f.Bar->Value())));
    };
    const float mid = f.Bar->PositionOf(50);
    f.Bar->MouseDown(mbLeft, ssLeft, mid, 7);
    ASSERT_EQ(log.size(), 1u);
    // OnMouseDown runs before the value moves, so it still sees 0.
    EXPECT_EQ(log[0], "down " + std::to_string(int(mid)) + ",7 value 0");
    EXPECT_NEAR(f.Bar->Value(), 50, 0.5);
    f.Bar->MouseMove(ssLeft, f.Bar->PositionOf(75), 7);
    EXPECT_NEAR(f.Bar->Value(), 75, 0.5);
    f.Bar->MouseMove(ssLeft, 1000, 7); // beyond the end
    EXPECT_FLOAT_EQ(f.Bar->Value(), 100);
    f.Bar->MouseUp(mbLeft, 0, f.Bar->PositionOf(90), 7);
    EXPECT_NEAR(f.Bar->Value(), 90, 0.5);
    const size_t changes = f.Changes.size();
    f.Bar->MouseMove(0, f.Bar->PositionOf(10), 7); // released: no drag
    EXPECT_EQ(f.Changes.size(), changes);
    // Four changes: 50 on the press, 75 and 100 while dragging, and 90 on release.
    EXPECT_EQ(changes, 4u);
}

} // namespace

namespace {

TEST(StdCtrls, PaintingHonoursTheOpacityOfTheTree)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 100, 50);
    auto* panel = AddChild<TPanel>(root, 0, 0, 100, 50);
    panel->SetFillColor(TAlphaColors::Red);
    panel->SetOpacity(0.5f);
    auto* label = AddChild<TLabel>(*panel, 0, 0, 100, 50);
    label->SetText("删除");
    label->SetFontSize(30);
    label->SetFontColor(TAlphaColors::Blue);
    TBitmap bitmap;
    RenderControl(root, bitmap, TAlphaColors::Black);
    // Full red at half opacity over black comes to about 255 / 2.
    EXPECT_NEAR(Red(PixelAt(bitmap, 1, 1)), 128, 2);
    int maxBlue = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            maxBlue = std::max(maxBlue, int(PixelAt(bitmap, x, y) & 0xFF));
    // Blue text inside the half-opaque panel peaks near half of 255, not at full strength.
    EXPECT_GT(maxBlue, 100);
    EXPECT_LT(maxBlue, 140) << "text in a half-transparent panel is half-transparent too";
}

} // namespace
