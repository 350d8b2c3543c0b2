/*
 * Plays a live bitmap-capture input built from an in-memory bitmap and checks that the view shows
 * exactly the bitmap's pixels. It checks this first for a detailed picture, then after each
 * whole-bitmap colour change. Every write to or copy of the source bitmap happens under
 * BitmapCapLock, because the player's read thread snapshots it at the same time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/BitmapCap.h"
#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"

namespace {

// Every pixel the same colour, under the capture's lock: the player's read
// thread snapshots the bitmap meanwhile.
void Fill(TBitmap& bitmap, TAlphaColor color)
{
    std::lock_guard lock(BitmapCapLock());
    bitmap.Clear(color);
}

// The view shows exactly the bitmap's pixels.
bool Shows(TAVView& view, TBitmap& bitmap)
{
    TBitmap& shown = view.Bitmap();
    if (shown.Width() != bitmap.Width() || shown.Height() != bitmap.Height())
        return false;
    // Both images are copied as four bytes per pixel and compared byte by byte. Any size mismatch
    // was already rejected above.
    std::vector<uint8_t> expected(static_cast<size_t>(bitmap.Width()) * bitmap.Height() * 4);
    std::vector<uint8_t> actual(expected.size());
    {
        std::lock_guard lock(BitmapCapLock());
        CopyBitmapToBuffer(bitmap, expected.data(), bitmap.Width(), bitmap.Height());
    }
    // The view's own bitmap is read without the capture lock.
    CopyBitmapToBuffer(shown, actual.data(), shown.Width(), shown.Height());
    return expected == actual;
}

TEST(BitmapCapPlayback, TheViewShowsTheBitmapAndFollowsItsChanges)
{
    TBitmap bitmap(320, 240);
    Fill(bitmap, 0xFF2040C0);
    {
        // A picture with detail, not only a colour.
        std::lock_guard lock(BitmapCapLock());
        TBitmapData map;
        ASSERT_TRUE(bitmap.Map(TMapAccess::Write, map));
        // Every second row, every third pixel from a row-dependent start, with a colour that
        // depends on x and y. A shifted or scaled picture therefore fails the comparison.
        for (int y = 0; y < 240; y += 2)
            for (int x = y % 4; x < 320; x += 3)
                map.SetPixel(x, y, 0xFF000000u | static_cast<uint32_t>(x * 811 + y));
        bitmap.Unmap(map);
    }
    // The registration is made before the URL is opened and lasts past CloseMovie, to the end of
    // the test.
    TBitmapRegistration registration(bitmap);

    TTestPlayer p;
    TAVView view(nullptr);
    view.SetPlayer(&p);
    p.SetInputFormat("bmpcap");
    p.OpenMovie(BitmapCapURL(&bitmap), false, true);
    ASSERT_TRUE(p.Playing());
    EXPECT_EQ(p.VideoStreamCount(), 1);
    EXPECT_EQ(p.AudioStreamCount(), 0);
    EXPECT_LT(p.Duration(), 0) << "a live input has no end";

    EXPECT_TRUE(PumpUntil([&] { return Shows(view, bitmap); }, 10000)) << "the first snapshot";
    // Each colour written to the source must reach the view within 10 s while the input keeps
    // playing.
    for (TAlphaColor color : {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}) {
        SCOPED_TRACE(color);
        Fill(bitmap, color);
        EXPECT_TRUE(PumpUntil([&] { return Shows(view, bitmap); }, 10000));
    }
    EXPECT_TRUE(p.Playing());
    p.CloseMovie();
    view.SetPlayer(nullptr);
}

} // namespace
