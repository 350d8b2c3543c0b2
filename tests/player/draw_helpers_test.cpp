/*
 * Tests for TAVPlayer's drawing helpers: ClampByte's rounding, PlanRGBCopy's copy plan, and
 * DrawVideo and SaveFrameToBitmap on RGBA, planar YUV420P, NV12 and packed YUV frames. Each test
 * builds a TGuardedFrame with chosen line sizes and draws it into TBitmap objects. It then reads
 * the bytes back through Map and Unmap with ByteAt or CompareRows, against TGuardedFrame::Sample
 * for the same plane and position. Refusal cases expect EAssertionFailed with a given message and
 * bitmaps left as they were. The last test draws from a TFunctionThread worker and checks that the
 * bitmap was resized on the main thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "player/AVPlayer.h"
#include "player/DrawHelpers.h"
#include "rtl/MainLoop.h"
#include "rtl/Thread.h"
#include "tests/player/GuardedFrame.h"

namespace {

// Returns 0 when the bitmap cannot be mapped, which reads the same as a zero byte.
uint8_t ByteAt(TBitmap& bitmap, int offset, int row)
{
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Read, data))
        return 0;
    const uint8_t b = data.GetScanline(row)[offset];
    bitmap.Unmap(data);
    return b;
}

// Rows of the bitmap whose first bytes differ from the plane's, and any
// nonzero byte after them in the row (the bitmap was new, so all zero).
std::string CompareRows(TBitmap& bitmap, int plane, int rows, int bytes)
{
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Read, data))
        return "not mapped";
    std::string problems;
    // Each row is reported at most once, through the break below, and reporting stops once the
    // text passes 200 characters, so a wholly wrong bitmap gives a short message.
    for (int y = 0; y < data.Height && problems.size() < 200; ++y)
        for (int x = 0; x < data.Pitch; ++x) {
            // Inside the first `rows` rows and `bytes` bytes the byte must equal the plane's
            // sample. Everything past them, row padding up to Pitch included, must still be zero.
            const uint8_t want = y < rows && x < bytes ? TGuardedFrame::Sample(plane, x, y) : 0;
            if (data.GetScanline(y)[x] != want) {
                problems += "row " + std::to_string(y) + " byte " + std::to_string(x) + "; ";
                break;
            }
        }
    bitmap.Unmap(data);
    return problems;
}

// Runs a std::function as a TThread body and keeps any exception in Error. The destructor waits,
// so the thread ends before the body and what it captured are destroyed.
class TFunctionThread : public TThread {
public:
    explicit TFunctionThread(std::function<void()> body)
        : TThread(false)
        , FBody(std::move(body))
    {
    }
    ~TFunctionThread() override { WaitFor(); }
    std::exception_ptr Error;

protected:
    void Execute() override
    {
        try {
            FBody();
        } catch (...) {
            // Kept for the test thread, which checks it after WaitFor; an exception leaving
            // Execute would not reach the test.
            Error = std::current_exception();
        }
    }

private:
    std::function<void()> FBody;
};

} // namespace

TEST(DrawHelpers, ClampByteRoundsHalvesToEvenAndClamps)
{
    // Halves go to the even neighbour (0.5 to 0, 1.5 to 2, 2.5 to 2), values below 0 go to 0,
    // values above 255 go to 255, and NaN gives 0.
    const std::pair<double, int> cases[] = {{-204.288, 0}, {-0.5, 0},    {0.5, 0},     {1.5, 2},       {2.5, 2},
                                            {163.86, 164}, {254.9, 255}, {255.5, 255}, {433.668, 255}, {NAN, 0}};
    for (auto [in, out] : cases)
        EXPECT_EQ(ClampByte(in), out) << in;
}

TEST(DrawHelpers, RGBCopiesStayWithinThePictureAndTheBitmap)
{
    struct Case {
        int W, H, Linesize, BitmapW, BitmapH, Pitch;
        bool Block;
        size_t BlockBytes;
        int Rows, RowPixels;
    };
    // Block is expected only when the line size and the pitch both equal 4 * W, as in 1280 * 4 =
    // 5120, which gives 5120 * 720 = 3686400 bytes. Equal but padded rows (3440 for 856 pixels)
    // are copied row by row. RowPixels is capped by the line size (2048 / 4 = 512) and by the
    // bitmap width (320), and Rows by the bitmap height. A zero width plans nothing.
    const Case cases[] = {
        {1280, 720, 5120, 1280, 720, 5120, true, 3686400, 720, 1280},
        {850, 480, 3456, 850, 480, 3400, false, 0, 480, 848},            // AlignedWidth 848
        {856, 480, 3424, 856, 480, 3424, true, 856 * 4 * 480, 480, 856}, // AlignedWidth 864
        {856, 480, 3456, 856, 480, 3424, false, 0, 480, 856},
        {856, 480, 3440, 856, 480, 3440, false, 0, 480, 856},   // padded rows: the padding is not the picture's
        {1280, 720, 2048, 1280, 720, 5120, false, 0, 720, 512}, // a line size shorter than the width
        {640, 480, 2560, 320, 200, 1280, false, 0, 200, 320},   // a smaller bitmap
        {0, 480, 0, 0, 0, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "/" + std::to_string(c.Linesize) + "/" + std::to_string(c.Pitch));
        const TRGBCopy plan = PlanRGBCopy(c.W, c.H, c.Linesize, c.BitmapW, c.BitmapH, c.Pitch);
        EXPECT_EQ(plan.Block, c.Block);
        EXPECT_EQ(plan.BlockBytes, c.BlockBytes);
        EXPECT_EQ(plan.Rows, c.Rows);
        EXPECT_EQ(plan.RowPixels, c.RowPixels);
    }
}

// RGB mode: frames whose planes end at their last pixel, into new bitmaps.
TEST(DrawHelpers, RGBDrawCopiesThePictureIntoABitmapOfItsSize)
{
    struct Case {
        int W, H, Linesize, Copied;
    };
    // Copied is the number of pixels per row expected to match the frame; for 850 only 848 are.
    // Every byte after 4 * Copied must stay zero, as the bitmap is new.
    const Case cases[] = {{1280, 720, 5120, 1280}, {850, 48, 3456, 848}, {856, 48, 3424, 856}, {856, 48, 3456, 856}};
    TAVPlayer player(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.W);
        TGuardedFrame frame(AV_PIX_FMT_RGBA, c.W, c.H, {c.Linesize});
        TBitmap bitmap;
        player.DrawVideo(&bitmap, frame.get());
        ASSERT_EQ(bitmap.Width(), c.W);
        ASSERT_EQ(bitmap.Height(), c.H);
        EXPECT_EQ(CompareRows(bitmap, 0, c.H, 4 * c.Copied), "");
    }
}

TEST(DrawHelpers, RGBDrawLeavesTheBitmapsRowPaddingAlone)
{
    TAVPlayer player(nullptr);
    TGuardedFrame frame(AV_PIX_FMT_RGBA, 856, 4, {3440});
    TBitmap bitmap(856, 4);
    // A pitch of 856 * 4 + 16 = 3440 bytes. The 16 padding bytes are filled with 0xEE first and
    // must keep it, while byte 3423, the last picture byte, must be drawn.
    bitmap.SetPitchPadding(16);
    TBitmapData data;
    ASSERT_TRUE(bitmap.Map(TMapAccess::Write, data));
    std::memset(data.Data, 0xEE, static_cast<size_t>(data.Pitch) * 4);
    bitmap.Unmap(data);
    player.DrawVideo(&bitmap, frame.get());
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(ByteAt(bitmap, 3423, y), TGuardedFrame::Sample(0, 3423, y));
        for (int x = 3424; x < 3440; ++x)
            ASSERT_EQ(ByteAt(bitmap, x, y), 0xEE) << x << "," << y;
    }
}

TEST(DrawHelpers, PlanarDrawFillsYUAndVAtHalfSize)
{
    struct Case {
        int W, H, YLinesize, CLinesize;
    };
    // 481 rows: the chroma bitmaps get 240 rows, and the frame's last chroma row
    // is left out.
    const Case cases[] = {{640, 480, 704, 352}, {640, 481, 640, 320}, {641, 3, 641, 321}};
    TAVPlayer player(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        TGuardedFrame frame(AV_PIX_FMT_YUV420P, c.W, c.H, {c.YLinesize, c.CLinesize, c.CLinesize});
        TBitmap y, u, v;
        player.DrawVideo(&y, &u, &v, frame.get());
        EXPECT_EQ(y.Width(), c.W);
        EXPECT_EQ(y.Height(), c.H);
        EXPECT_EQ(u.Width(), c.W / 2);
        EXPECT_EQ(u.Height(), c.H / 2);
        EXPECT_EQ(v.Width(), c.W / 2);
        EXPECT_EQ(v.Height(), c.H / 2);
        EXPECT_EQ(CompareRows(y, 0, c.H, c.W), "");
        EXPECT_EQ(CompareRows(u, 1, c.H / 2, (c.W + 1) / 2), "");
        EXPECT_EQ(CompareRows(v, 2, c.H / 2, (c.W + 1) / 2), "");
    }
}

TEST(DrawHelpers, NV12DrawFillsYAndAHalfSizeUV)
{
    TAVPlayer player(nullptr);
    TGuardedFrame frame(AV_PIX_FMT_NV12, 640, 480, {640, 640});
    TBitmap y, uv;
    player.DrawVideo(&y, &uv, frame.get());
    EXPECT_EQ(y.Width(), 640);
    EXPECT_EQ(y.Height(), 480);
    EXPECT_EQ(uv.Width(), 320);
    EXPECT_EQ(uv.Height(), 240);
    EXPECT_EQ(CompareRows(y, 0, 480, 640), "");
    // 640 bytes per UV row, because NV12's chroma plane interleaves U and V, two bytes for each of
    // the 320 columns.
    EXPECT_EQ(CompareRows(uv, 1, 240, 640), "");
}

// RGBMode off: Y, U, V of each pixel in bytes 0 to 2; byte 3 is not written.
TEST(DrawHelpers, PackedDrawPutsYUVIntoEachPixel)
{
    TAVPlayer player(nullptr);
    player.SetRGBMode(false);
    TGuardedFrame frame(AV_PIX_FMT_YUV420P, 5, 3, {5, 3, 3});
    TBitmap bitmap(5, 3);
    // The top byte of this colour is expected back in byte 3 of every pixel, which shows the
    // packed draw leaves it alone.
    bitmap.Clear(0x7F000000);
    player.DrawVideo(&bitmap, frame.get());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(ByteAt(bitmap, 4 * x, y), TGuardedFrame::Sample(0, x, y));
            // Chroma is shared by 2 x 2 pixels: pixel (3, 2) takes chroma sample (1, 1).
            EXPECT_EQ(ByteAt(bitmap, 4 * x + 1, y), TGuardedFrame::Sample(1, x / 2, y / 2));
            EXPECT_EQ(ByteAt(bitmap, 4 * x + 2, y), TGuardedFrame::Sample(2, x / 2, y / 2));
            EXPECT_EQ(ByteAt(bitmap, 4 * x + 3, y), 0x7F);
        }
}

TEST(DrawHelpers, SaveFrameToBitmapConvertsLimitedRangeBT601)
{
    struct Case {
        uint8_t Y, U, V;
        int R, G, B;
    };
    // Limited range runs Y from 16 (black) to 235 (white). The values match the factors 1.164,
    // 1.596 and 0.813. For V = 240: R = 1.164 * 219 + 1.596 * 112 = 433.668, clamped to 255, and G
    // = 254.916 - 0.813 * 112 = 163.86, rounded to 164. For V = 0: R = 1.596 * -128 = -204.288,
    // clamped to 0. These inputs also appear in ClampByte's cases.
    const Case cases[] = {{16, 128, 128, 0, 0, 0},
                          {235, 128, 128, 255, 255, 255},
                          {235, 128, 240, 255, 164, 255},
                          {16, 128, 0, 0, 104, 0}};
    TAVPlayer player(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Y) + "," + std::to_string(c.U) + "," + std::to_string(c.V));
        // At 2 x 2 a single U and V sample covers all four pixels, so every pixel must come out
        // the same, with alpha 255.
        TGuardedFrame frame(AV_PIX_FMT_YUV420P, 2, 2, {2, 1, 1});
        std::memset(frame.get()->data[0], c.Y, 4);
        frame.get()->data[1][0] = c.U;
        frame.get()->data[2][0] = c.V;
        TBitmap bitmap;
        player.SaveFrameToBitmap(frame.get(), &bitmap);
        ASSERT_EQ(bitmap.Width(), 2);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(ByteAt(bitmap, 4 * (i % 2), i / 2), c.R);
            EXPECT_EQ(ByteAt(bitmap, 4 * (i % 2) + 1, i / 2), c.G);
            EXPECT_EQ(ByteAt(bitmap, 4 * (i % 2) + 2, i / 2), c.B);
            EXPECT_EQ(ByteAt(bitmap, 4 * (i % 2) + 3, i / 2), 255);
        }
    }
}

// Missing bitmaps and frames of a format the overload cannot read are
// refused before any bitmap is touched; their planes are never read past.
TEST(DrawHelpers, WrongFramesAndMissingBitmapsAreRefusedUntouched)
{
    TGuardedFrame rgba(AV_PIX_FMT_RGBA, 4, 4, {16});
    TGuardedFrame yuv(AV_PIX_FMT_YUV420P, 4, 4, {4, 2, 2});
    TGuardedFrame nv12(AV_PIX_FMT_NV12, 4, 4, {4, 4});
    TAVPlayer player(nullptr);
    TBitmap a(1, 1), b(1, 1), c(1, 1);
    a.Clear(0xFF123456);
    struct Case {
        const char* Name;
        bool RGBMode;
        std::function<void()> Draw;
        const char* Message;
    };
    const Case cases[] = {
        {"no surface", true, [&] { player.DrawVideo(nullptr, rgba.get()); }, "Assertion failed (AVPlayer, line"},
        {"no U surface", true, [&] { player.DrawVideo(&a, nullptr, &c, yuv.get()); }, "Assertion failed (AVPlayer"},
        {"no UV surface", true, [&] { player.DrawVideo(&a, nullptr, nv12.get()); }, "Assertion failed (AVPlayer"},
        {"no bitmap to save to", true, [&] { player.SaveFrameToBitmap(yuv.get(), nullptr); }, "Assertion failed"},
        {"no frame", true, [&] { player.DrawVideo(&a, nullptr); }, "No frame to draw"},
        {"YUV in RGB mode", true, [&] { player.DrawVideo(&a, yuv.get()); }, "The frame is yuv420p, not rgba"},
        {"NV12 packed", false, [&] { player.DrawVideo(&a, nv12.get()); }, "The frame is nv12, not yuv420p"},
        {"RGBA packed", false, [&] { player.DrawVideo(&a, rgba.get()); }, "The frame is rgba, not yuv420p"},
        {"NV12 as planar", true, [&] { player.DrawVideo(&a, &b, &c, nv12.get()); }, "The frame is nv12, not yuv420p"},
        {"planar as NV12", true, [&] { player.DrawVideo(&a, &b, yuv.get()); }, "The frame is yuv420p, not nv12"},
        {"RGBA saved", true, [&] { player.SaveFrameToBitmap(rgba.get(), &a); }, "The frame is rgba, not yuv420p"},
    };
    // RGB mode is set for each case, because the packed and RGBA paths are chosen by it.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.Name);
        player.SetRGBMode(t.RGBMode);
        try {
            t.Draw();
            // Reached only when the draw returned without throwing.
            ADD_FAILURE() << "not refused";
        } catch (const EAssertionFailed& e) {
            EXPECT_NE(e.Message().find(t.Message), std::string::npos) << e.Message();
        }
        // No bitmap may be resized, and a must keep the byte its Clear put at offset 0.
        for (TBitmap* bitmap : {&a, &b, &c}) {
            EXPECT_EQ(bitmap->Width(), 1);
            EXPECT_EQ(bitmap->Height(), 1);
        }
        EXPECT_EQ(ByteAt(a, 0, 0), 0x12);
    }
    // Outside the try block: this overload, given only a frame, is expected to return without
    // throwing.
    player.DrawVideo(rgba.get()); // draws nothing
}

// A 1 x 1 frame has no chroma bitmaps to draw into: they are skipped.
TEST(DrawHelpers, BitmapsThatCannotBeMappedAreSkipped)
{
    TAVPlayer player(nullptr);
    TGuardedFrame frame(AV_PIX_FMT_YUV420P, 1, 1, {1, 1, 1});
    TBitmap y, u, v;
    // A 1 x 1 frame gives 0 x 0 chroma bitmaps, so U and V stay empty while Y is still drawn.
    player.DrawVideo(&y, &u, &v, frame.get());
    EXPECT_EQ(ByteAt(y, 0, 0), TGuardedFrame::Sample(0, 0, 0));
    EXPECT_TRUE(u.IsEmpty());
    EXPECT_TRUE(v.IsEmpty());
}

// From a worker, the resize runs on the main thread while it waits for the
// worker.
TEST(DrawHelpers, AWorkersDrawResizesOnTheMainThread)
{
    TAVPlayer player(nullptr);
    TGuardedFrame frame(AV_PIX_FMT_NV12, 64, 32, {64, 64});
    TBitmap y, uv;
    bool resizedOnMain = false;
    // OnChange fires as y changes. The flag is set only if it sees the new 64-pixel width while on
    // the main thread.
    y.OnChange = [&](TObject*) {
        if (y.Width() == 64 && IsMainThread())
            resizedOnMain = true;
    };
    auto worker = TThread::Create<TFunctionThread>([&] { player.DrawVideo(&y, &uv, frame.get()); });
    worker->WaitFor();
    // An exception from DrawVideo on the worker is caught in Execute and would show here.
    ASSERT_FALSE(worker->Error);
    EXPECT_TRUE(resizedOnMain);
    EXPECT_EQ(uv.Width(), 32);
    // A 64 x 32 NV12 frame gives 16 chroma rows of 64 interleaved U and V bytes.
    EXPECT_EQ(CompareRows(uv, 1, 16, 64), "");
}
