/*
 * Tests the player's video view: how DisplayRect fits and centres a picture, how painting follows
 * each wrap mode, how the view attaches to and detaches from players, how DrawFrame copies a
 * decoded frame into the view's bitmap, and that a rendered, saved and reloaded view matches the
 * first frame the player presented. Each test builds its own TAVView and TTestPlayer and pumps the
 * main loop only where real playback is involved.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Render.h"
#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tools/FrameCode.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

// Case one traced: 720 wide at 16/15 shows 768 wide, aspect 4:3; the 2:1 box limits height to 500,
// so width is 666.7, left (1000-666.7)/2 = 166.7, rounded to 167. A zero-area box leaves the rect
// untouched.
TEST(AVView, DisplayRectFitsAndCentres)
{
    struct Case {
        AVRational sar;
        float w, h, bw, bh;
        TRectF expected;
    };
    const Case cases[] = {
        {{16, 15}, 720, 576, 1000, 500, {167, 0, 833, 500}},
        {{1, 1}, 848, 480, 400, 800, {0, 287, 400, 513}},
        {{0, 1}, 848, 480, 400, 800, {0, 287, 400, 513}}, // 0/1 counts as square
        {{1, 1}, 848, 480, 1000, 600, {0, 17, 1000, 583}},
        {{1, 1}, 848, 480, 0, 600, {0, 0, 848, 480}}, // no area: unchanged
    };
    for (const Case& c : cases) {
        TRectF r{0, 0, c.w, c.h};
        DisplayRect(c.sar, r, TRectF{0, 0, c.bw, c.bh});
        EXPECT_EQ(r.Left, c.expected.Left) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        EXPECT_EQ(r.Top, c.expected.Top);
        EXPECT_EQ(r.Right, c.expected.Right);
        EXPECT_EQ(r.Bottom, c.expected.Bottom);
    }
}

// A player whose last picture had a given sample aspect ratio.
class SarPlayer : public TTestPlayer {
public:
    // Writes the view's source of aspect ratio directly, so painting can be tested without
    // decoding.
    void SetSar(int num, int den) { FVideo.FSar = TVideoChain::TSar{num, den}; }
};

TEST(AVView, PaintFollowsTheWrapMode)
{
    SarPlayer player;
    player.SetSar(16, 15);
    struct Case {
        TImageWrapMode mode;
        int x, y;        // a probe point in the 1000 x 500 control
        bool painted;
    };
    // Probes straddle the edges the modes should give: Fit starts at 167 and ends at 833 as traced
    // above, Original covers x 0 to 719, and Center puts 720 pixels at 140 in 1000.
    const Case cases[] = {
        {TImageWrapMode::Fit, 166, 250, false}, {TImageWrapMode::Fit, 168, 250, true},
        {TImageWrapMode::Fit, 834, 250, false}, {TImageWrapMode::Stretch, 2, 2, true},
        {TImageWrapMode::Stretch, 998, 498, true}, {TImageWrapMode::Original, 719, 400, true},
        {TImageWrapMode::Original, 721, 400, false}, {TImageWrapMode::Center, 139, 250, false},
        {TImageWrapMode::Center, 141, 250, true}, {TImageWrapMode::Tile, 900, 100, true},
        {TImageWrapMode::Place, 500, 250, false},
    };
    for (const Case& c : cases) {
        TAVView view(nullptr);
        view.SetPlayer(&player);
        view.SetBounds(0, 0, 1000, 500);
        view.SetWrapMode(c.mode);
        view.SetSize(720, 576);
        // The picture is filled with one colour and the control background with another, so the
        // first byte of a probed pixel tells which one covers it.
        view.Clear(0xFFFF0000);
        TBitmap out;
        RenderControl(view, out, 0xFF000000);
        TBitmapData map;
        ASSERT_TRUE(out.Map(TMapAccess::Read, map));
        const uint8_t* px = map.Data + c.y * map.Pitch + c.x * 4;
        EXPECT_EQ(px[0] == 255, c.painted) << static_cast<int>(c.mode) << " at " << c.x << "," << c.y;
        out.Unmap(map);
        // Detaches the view before it goes out of scope while the player lives on.
        view.SetPlayer(nullptr);
    }
}

TEST(AVView, PlayerRegistrationFollowsThePropertyAndThePlayersLife)
{
    auto* first = new TTestPlayer();
    TTestPlayer second;
    TAVView view(nullptr);
    EXPECT_TRUE(view.DisableInterpolation());
    view.SetPlayer(first);
    // Setting the same player again must not register the view a second time.
    view.SetPlayer(first); // no change
    TBitmap cover(8, 6);
    first->SetCoverImage(cover);
    EXPECT_EQ(view.Bitmap().Width(), 8) << "registered once, and sized";
    view.SetPlayer(&second);
    first->SetCoverImage(TBitmap(4, 4));
    // After switching players, the first player's new cover no longer reaches the view, which
    // keeps the 8-wide bitmap.
    EXPECT_EQ(view.Bitmap().Width(), 8) << "no longer with the first player";
    view.SetPlayer(first);
    // Deleting the player the view holds must reset the view's player to null.
    delete first;
    EXPECT_EQ(view.Player(), nullptr) << "cleared when its player goes";
}

TEST(AVView, DrawFrameNeedsRGBModeAndStaysInsideBothBuffers)
{
    TTestPlayer player;
    TAVView view(nullptr);
    view.SetPlayer(&player);

    // A 300-wide picture (aligned 304) into a 304-wide bitmap, and into a
    // narrower one: only what both hold is copied.
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = 300;
    frame->height = 20;
    ASSERT_EQ(av_frame_get_buffer(frame, 1), 0);
    for (int y = 0; y < 20; y++)
        std::memset(frame->data[0] + y * frame->linesize[0], 0x7F, 300 * 4);

    // 304 is wider than the 300-pixel picture and 200 is narrower, so the copy is checked against
    // the limit of each buffer.
    for (int bitmapWidth : {304, 200}) {
        view.SetSize(bitmapWidth, 30);
        view.Clear(0x00000000);
        view.DrawFrame(frame);
        TBitmapData map;
        ASSERT_TRUE(view.Bitmap().Map(TMapAccess::Read, map));
        EXPECT_EQ(map.Data[19 * map.Pitch + (std::min(300, bitmapWidth) - 1) * 4], 0x7F);
        if (bitmapWidth > 300) {
            EXPECT_EQ(map.Data[19 * map.Pitch + 301 * 4], 0) << "nothing beyond the picture";
        }
        // The frame has only 20 rows, so row 20 keeps its cleared value.
        EXPECT_EQ(map.Data[20 * map.Pitch], 0) << "nothing below the picture";
        view.Bitmap().Unmap(map);
    }

    // With RGB mode off, DrawFrame throws instead of copying.
    player.SetRGBMode(false);
    try {
        view.DrawFrame(frame);
        FAIL() << "RGB mode is off";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TAVView only support RGB Mode");
    }
    av_frame_free(&frame);
    view.SetPlayer(nullptr);
}

TEST(AVView, APngOfThePlayingViewHoldsTheDecodedPicture)
{
    TTestPlayer player;
    TAVView view(nullptr);
    view.SetWrapMode(TImageWrapMode::Original);
    view.SetBounds(0, 0, 320, 240);
    view.SetPlayer(&player);
    std::vector<uint8_t> shown;
    int shownWidth = 0, shownHeight = 0;
    // Keeps only the first presented frame, packed at width * 4 bytes per row with any linesize
    // padding dropped, so rows can be compared with the PNG directly.
    player.OnVideoDisplay = [&](TObject*, AVFrame* frame) {
        if (!shown.empty())
            return;
        shownWidth = frame->width;
        shownHeight = frame->height;
        for (int y = 0; y < frame->height; y++)
            shown.insert(shown.end(), frame->data[0] + y * frame->linesize[0],
                         frame->data[0] + y * frame->linesize[0] + frame->width * 4);
    };
    player.OpenMovie(kMedia + "/clip-noaudio.mp4", true, true);
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty() && player.Paused(); }, 5000));
    // The predicate never holds, so this just pumps for 100 ms more, letting pending main-loop
    // work finish before rendering.
    PumpUntil([] { return false; }, 100);

    TBitmap out;
    RenderControl(view, out);
    const std::string png = kMedia + "/view-frame0.png";
    SavePNG(out, png);
    TBitmap back;
    LoadPNG(png, back);
    ASSERT_EQ(back.Width(), shownWidth);
    ASSERT_EQ(back.Height(), shownHeight);
    TBitmapData map;
    ASSERT_TRUE(back.Map(TMapAccess::Read, map));
    int differing = 0;
    // Counts whole rows that differ instead of stopping at the first, so the failure message tells
    // how much of the picture is off.
    for (int y = 0; y < shownHeight; y++)
        differing += std::memcmp(map.Data + y * map.Pitch, shown.data() + y * shownWidth * 4, shownWidth * 4) != 0;
    EXPECT_EQ(differing, 0) << "rows that differ from the presented picture";
    EXPECT_EQ(FrameCode::Read(map.Data, map.Width, map.Height, map.Pitch), 0);
    back.Unmap(map);
    player.CloseMovie();
}

} // namespace
