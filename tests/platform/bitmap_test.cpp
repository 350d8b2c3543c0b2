/*
 * Tests a bitmap of 32-bit pixels: its size and pitch rules, byte access through Map and Unmap,
 * the RGBA byte order of pixels, deep copying, and the refusal of sizes whose rows overflow. Each
 * test maps the bitmap, reads or writes through the TBitmapData that Map fills, and unmaps before
 * the next change. OnChange counters check which calls count as a change: resizing, clearing and
 * unmapping a write mapping do, while reads and same-size resizes do not.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "fmx/Bitmap.h"
#include "rtl/SysUtils.h"

namespace {

// Walks every byte of every row, padding included because x runs up to the pitch. It works on a
// copy, so the bitmap under test stays unmapped. An empty bitmap cannot be mapped and counts as
// all zero.
bool AllZero(const TBitmap& bitmap)
{
    TBitmap copy;
    copy.Assign(bitmap);
    TBitmapData data;
    if (!copy.Map(TMapAccess::Read, data))
        return true;
    for (int y = 0; y < data.Height; ++y)
        for (int x = 0; x < data.Pitch; ++x)
            if (data.GetScanline(y)[x] != 0)
                return false;
    copy.Unmap(data);
    return true;
}

} // namespace

TEST(Bitmap, EmptyBitmapsDoNotMap)
{
    TBitmapData data;
    // A zero in either dimension makes the bitmap empty, and an empty bitmap refuses any access
    // mode.
    for (auto [w, h] : {std::pair{0, 0}, {0, 5}, {5, 0}}) {
        TBitmap bitmap(w, h);
        EXPECT_TRUE(bitmap.IsEmpty());
        EXPECT_FALSE(bitmap.Map(TMapAccess::ReadWrite, data));
    }
    TBitmap bitmap;
    EXPECT_TRUE(bitmap.IsEmpty());
    EXPECT_FALSE(bitmap.Map(TMapAccess::Read, data));
    // A failed Map leaves the data pointer null, so a caller can tell that nothing is mapped.
    EXPECT_EQ(data.Data, nullptr);
}

TEST(Bitmap, AMappingGuardUnmapsWhenItGoes)
{
    // A written mapping tells the bitmap's watchers once it is let go.
    TBitmap bitmap(4, 2);
    int changes = 0;
    bitmap.OnChange = [&](TObject*) { changes++; };
    {
        // The guard maps in its constructor and unmaps in its destructor; the change is reported
        // at the unmap, not while bytes are written, which is why changes is still 0 inside the
        // scope.
        TBitmapMapping mapping(bitmap, TMapAccess::Write);
        ASSERT_TRUE(mapping.Mapped());
        EXPECT_EQ(mapping.Data().Width, 4);
        mapping.Data().GetScanline(1)[0] = 7;
        EXPECT_EQ(changes, 0);
    }
    EXPECT_EQ(changes, 1);
    {
        TBitmapMapping read(bitmap, TMapAccess::Read);
        EXPECT_EQ(read.Data().GetScanline(1)[0], 7);
    }
    EXPECT_EQ(changes, 1) << "a read changes nothing";
    TBitmap empty;
    // On an empty bitmap the guard simply holds no mapping; Mapped reports false instead of
    // raising.
    TBitmapMapping none(empty, TMapAccess::Write);
    EXPECT_FALSE(none.Mapped());
}

TEST(Bitmap, SizeClearAndPixelsInRgbaOrder)
{
    TBitmap bitmap;
    int changes = 0;
    bitmap.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &bitmap);
        ++changes;
    };
    // SetSize reports one change, with the bitmap as sender, and zero-fills the new pixels.
    bitmap.SetSize(3, 2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_TRUE(AllZero(bitmap));
    bitmap.SetSize(3, 2);
    EXPECT_EQ(changes, 1) << "the same size changes nothing";

    bitmap.Clear(0x80112233);
    EXPECT_EQ(changes, 2);
    TBitmapData data;
    ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
    // The pitch is width times four bytes: 3 * 4 = 12, so pixel (2, 1) starts at byte 8 of row 1.
    EXPECT_EQ(data.Pitch, 12);
    // 0x80112233 keeps alpha in its top byte, then red, green and blue; in memory the bytes run
    // red, green, blue, alpha, and GetPixel packs them back into the same value.
    const uint8_t rgba[4] = {0x11, 0x22, 0x33, 0x80};
    EXPECT_EQ(std::memcmp(data.GetScanline(1) + 8, rgba, 4), 0);
    EXPECT_EQ(data.GetPixel(2, 1), 0x80112233u);
    bitmap.Unmap(data);
    EXPECT_EQ(changes, 2) << "a read mapping changes nothing";

    ASSERT_TRUE(bitmap.Map(TMapAccess::Write, data));
    // Writing 0xFFAABBCC puts red 0xAA at byte 0 and alpha 0xFF at byte 3.
    data.SetPixel(0, 0, 0xFFAABBCC);
    EXPECT_EQ(data.Data[0], 0xAA);
    EXPECT_EQ(data.Data[3], 0xFF);
    bitmap.Unmap(data);
    EXPECT_EQ(changes, 3);
    // Unmap also resets the data pointer to null.
    EXPECT_EQ(data.Data, nullptr);

    bitmap.SetSize(2, 2);
    // A resize drops the old pixels instead of keeping the overlapping part.
    EXPECT_TRUE(AllZero(bitmap)) << "a new size keeps nothing";
}

TEST(Bitmap, PaddedPitchKeepsRowsApart)
{
    TBitmap bitmap(3, 2);
    // Padding adds bytes after each row: 3 * 4 + 8 = 20, so row 1 starts 20 bytes after row 0.
    bitmap.SetPitchPadding(8);
    TBitmapData data;
    ASSERT_TRUE(bitmap.Map(TMapAccess::ReadWrite, data));
    EXPECT_EQ(data.Pitch, 20);
    EXPECT_EQ(data.GetScanline(1), data.Data + 20);
    bitmap.Unmap(data);

    bitmap.Clear(0xFF010203);
    ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(data.GetPixel(x, y), 0xFF010203u);
        // Bytes 12 to 19 of each row are padding, and Clear leaves them at zero.
        for (int i = 12; i < 20; ++i)
            EXPECT_EQ(data.GetScanline(y)[i], 0) << "padding is not painted";
    }
    bitmap.Unmap(data);
}

TEST(Bitmap, AssignCopiesDeeply)
{
    TBitmap source(2, 1);
    source.Clear(0xFF00FF00);
    TBitmap copy;
    copy.Assign(source);
    // Clearing the source after Assign must not reach the copy, which shows the pixels were copied
    // and not shared.
    source.Clear(0);
    TBitmapData data;
    ASSERT_TRUE(copy.Map(TMapAccess::Read, data));
    EXPECT_EQ(data.Width, 2);
    EXPECT_EQ(data.GetPixel(1, 0), 0xFF00FF00u);
    copy.Unmap(data);
}

// Rows whose bytes would not fit the pitch raise before anything changes,
// so that no size arithmetic on the bitmap can wrap.
TEST(Bitmap, ASizeWhoseRowsDoNotFitRaises)
{
    // Runs f and returns the message of the Exception it raises, or an empty string if it raises
    // nothing.
    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const Exception& e) {
            return e.Message();
        }
        return "";
    };
    // 2^29 pixels at four bytes each make 2^31 bytes per row, one past INT_MAX.
    EXPECT_EQ(message([] { TBitmap(1 << 29, 1); }), "Bitmap size too big");
    TBitmap bitmap(16, 16);
    EXPECT_EQ(message([&] { bitmap.SetSize(1 << 29, 2); }), "Bitmap size too big");
    // A 16-pixel row is 64 bytes, and 64 plus INT_MAX - 60 passes INT_MAX, so this padding is
    // refused.
    EXPECT_EQ(message([&] { bitmap.SetPitchPadding(INT_MAX - 60); }), "Bitmap size too big");
    // After each failure the bitmap keeps its 16 x 16 size and its 64-byte pitch.
    EXPECT_EQ(bitmap.Width(), 16);
    EXPECT_EQ(bitmap.Height(), 16);
    EXPECT_EQ(bitmap.Pitch(), 64);
    TBitmapData data;
    ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data)) << "the pixels are still there";
    bitmap.Unmap(data);
}
