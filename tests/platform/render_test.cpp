/*
 * Tests how control trees are rendered into bitmaps, and how PNG files are saved and loaded.
 * Helpers build PNG files byte by byte with zlib so the loader can be fed unusual and broken
 * files, and AddImage makes solid images whose one-pixel bitmap is stretched over their bounds.
 * The render tests check paint order, clipping, hidden controls and the rectangles marked for
 * repaint, and that an update render of the marked areas gives the same pixels as a whole render.
 * The PNG tests check a round trip through padded rows, the conversion of other colour types to
 * RGBA, and that a failed load throws and leaves the target bitmap as it was.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "fmx/Image.h"
#include "fmx/Render.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

std::string TempPath(const std::string& name)
{
    // The process id keeps parallel runs from writing to the same file.
    return ::testing::TempDir() + "lumevo-render-" + std::to_string(::getpid()) + "-" + name;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    // Big-endian, as PNG stores its integers: 13 becomes the bytes 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    PutU32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the chunk type and data but not the length, as PNG requires.
    PutU32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG with the given header bytes after the size, and filtered rows as they stand.
std::vector<uint8_t> MakePng(uint32_t w, uint32_t h, const std::vector<uint8_t>& rows,
                             std::vector<uint8_t> format = {8, 6, 0, 0, 0})
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutU32(header, w);
    PutU32(header, h);
    // Five bytes follow the size: bit depth, colour type, then the compression, filter and
    // interlace methods; the default {8, 6, 0, 0, 0} means 8-bit RGBA, not interlaced.
    header.insert(header.end(), format.begin(), format.end());
    PutChunk(png, "IHDR", header);
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(size);
    // The rows go in as given, each already starting with its filter byte, so tests can supply
    // data that is short, long or wrongly filtered.
    compress2(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9);
    packed.resize(size);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", {});
    return png;
}

TImage* AddImage(TControl& parent, TRectF bounds, TAlphaColor color)
{
    // AddChild takes a width and a height while TRectF holds edges, so {2, 2, 6, 6} gives a 4 by 4
    // image at (2, 2).
    auto* image = AddChild<TImage>(parent, bounds.Left, bounds.Top, bounds.Width(), bounds.Height());
    image->SetWrapMode(TImageWrapMode::Stretch);
    // A single pixel stretched over the bounds fills them with one colour.
    image->Bitmap().SetSize(1, 1);
    image->Bitmap().Clear(color);
    return image;
}

} // namespace

TEST(Render, PaintsTheTreeInOrderClippedWhereAsked)
{
    TControl root(nullptr);
    // A height of 7.5 gives an 8-row target whose last row lies half outside the root.
    root.SetBounds(0, 0, 8, 7.5f);
    TImage* back = AddImage(root, {}, TAlphaColors::Red);
    back->SetAlign(TAlignLayout::Client);
    TImage* box = AddImage(root, {2, 2, 6, 6}, TAlphaColors::Blue);
    box->SetClipChildren(true);
    AddImage(*box, {2, 2, 6, 6}, TAlphaColors::Lime); // (4, 4) - (8, 8), cut at 6
    // It is added last, so it lies over everything, but it is invisible, so no white may appear.
    TImage* hidden = AddImage(root, {0, 0, 8, 8}, TAlphaColors::White);
    hidden->SetVisible(false);

    TBitmap target;
    RenderControl(root, target, TAlphaColors::Black);
    ASSERT_EQ(target.Width(), 8);
    ASSERT_EQ(target.Height(), 8) << "rounded up";
    auto expected = [](int x, int y) {
        if (y == 7)
            return TAlphaColors::Black; // below the root's 7.5
        if (x >= 4 && x < 6 && y >= 4 && y < 6)
            return TAlphaColors::Lime;
        if (x >= 2 && x < 6 && y >= 2 && y < 6)
            return TAlphaColors::Blue;
        return TAlphaColors::Red;
    };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(PixelAt(target, x, y), expected(x, y)) << x << "," << y;

    box->SetClipChildren(false);
    RenderControl(root, target, TAlphaColors::Black);
    // Without clipping, the lime child reaches (8, 8), so (6, 6) is now lime.
    EXPECT_EQ(PixelAt(target, 6, 6), TAlphaColors::Lime);
}

TEST(Render, RepaintMarksTheTreeUntilRendered)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 20, 20);
    TControl* holder = AddChild(root, 5, 5, 10, 10);
    TImage* image = AddImage(*holder, {1, 2, 4, 6}, TAlphaColors::Red);
    TBitmap target;
    RenderControl(root, target);
    // A render clears all marks.
    EXPECT_TRUE(root.UpdateRect().IsEmpty());

    image->Bitmap().Clear(TAlphaColors::Blue);
    // The holder at (5, 5) plus the image's (1, 2) - (4, 6) gives (6, 7) - (9, 11) in root
    // coordinates.
    EXPECT_EQ(image->UpdateRect(), (TRectF{6, 7, 9, 11})) << "a bitmap change repaints its image";
    RenderControl(root, target);
    image->SetPosition({2, 2});
    // Moved to (2, 2) in the holder, the 3 by 4 image lies at (7, 7) - (10, 11); joined with the
    // old (6, 7) - (9, 11), that gives (6, 7) - (10, 11).
    EXPECT_EQ(root.UpdateRect(), (TRectF{6, 7, 10, 11})) << "old and new place";
    RenderControl(root, target);
    image->InvalidateRect({0, 0, 1, 1});
    // The image-local (0, 0) - (1, 1) is shifted by the image's origin at (7, 7).
    EXPECT_EQ(root.UpdateRect(), (TRectF{7, 7, 8, 8}));
}

// The window draws a new picture by repainting only what it marked over the
// last render: that must give what a whole render gives.
TEST(Render, APictureChangeRepaintsOnlyThePictureAndMatchesAWholeRender)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 40, 60);
    TImage* back = AddImage(root, {}, TAlphaColors::Red);
    back->SetAlign(TAlignLayout::Client);
    TImage* picture = AddImage(root, {0, 0, 40, 60}, TAlphaColors::Blue);
    picture->SetWrapMode(TImageWrapMode::Fit);
    // Fit scales 16 by 9 to 40 wide, so 22.5 high, centred in 60: (60 - 22.5) / 2 = 18.75.
    picture->Bitmap().SetSize(16, 9); // fitted: (0, 18.75) - (40, 41.25)
    picture->Bitmap().Clear(TAlphaColors::Blue);
    AddImage(root, {4, 30, 36, 34}, TAlphaColors::Lime); // a bar over the picture

    TBitmap partial;
    RenderControl(root, partial);
    // Compares the bitmap updated step by step with a fresh whole render, pixel by pixel.
    auto same = [&](const char* step) {
        TBitmap whole;
        RenderControl(root, whole);
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(PixelAt(partial, x, y), PixelAt(whole, x, y)) << step << " at " << x << "," << y;
    };

    picture->Bitmap().Clear(TAlphaColors::White);
    EXPECT_EQ(root.UpdateRect(), (TRectF{0, 18.75f, 40, 41.25f})) << "the picture's place only";
    TRect area = RenderControlUpdate(root, partial);
    // Fractional edges widen to whole pixels: 18.75 rounds down to 18 and 41.25 up to 42.
    EXPECT_EQ(area.Top, 18);
    EXPECT_EQ(area.Bottom, 42);
    same("new picture");

    picture->Bitmap().SetSize(4, 4); // a square one: (0, 10) - (40, 50)
    picture->Bitmap().Clear(0xFFFFFF00);
    area = RenderControlUpdate(root, partial);
    // A square fitted into 40 by 60 is 40 by 40, centred from 10 to 50.
    EXPECT_EQ(area.Top, 10);
    EXPECT_EQ(area.Bottom, 50);
    same("larger");

    picture->Bitmap().SetSize(16, 9);
    picture->Bitmap().Clear(TAlphaColors::Blue);
    RenderControlUpdate(root, partial);
    // The new 18.75 to 41.25 band alone would leave the rest of the old 10 to 50 band stale, so
    // the marked area has to cover both.
    same("smaller again: the old place is repainted");

    EXPECT_TRUE(RenderControlUpdate(root, partial).IsEmpty()) << "nothing marked, nothing drawn";
    root.SetBounds(0, 0, 30, 60);
    // A resized root is rendered in full, so the area spans the new width of 30.
    EXPECT_EQ(RenderControlUpdate(root, partial).Width(), 30) << "a new size renders whole";
}

TEST(Render, PngRoundTripKeepsEveryByte)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 7, 5);
    // Partly transparent colours over a partly transparent clear colour, so the bytes checked
    // include alpha values other than fully opaque.
    AddImage(root, {1, 1, 6, 4}, 0x80FF8040)->SetOpacity(0.7f);
    TBitmap rendered;
    RenderControl(root, rendered, 0x40102030);

    // Rows with padding on both sides of the trip.
    TBitmap padded;
    padded.SetSize(7, 5);
    // Padding at the end of each row, so saving has to step by the pitch instead of reading the
    // rows as one block.
    padded.SetPitchPadding(12);
    {
        TBitmapData from, to;
        ASSERT_TRUE(rendered.Map(TMapAccess::Read, from));
        ASSERT_TRUE(padded.Map(TMapAccess::Write, to));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                to.SetPixel(x, y, from.GetPixel(x, y));
        padded.Unmap(to);
        rendered.Unmap(from);
    }
    const std::string path = TempPath("roundtrip.png");
    SavePNG(padded, path);
    TBitmap loaded;
    // A padded target checks that loading writes each row at its own pitch.
    loaded.SetPitchPadding(8);
    LoadPNG(path, loaded);
    ASSERT_EQ(loaded.Width(), 7);
    ASSERT_EQ(loaded.Height(), 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(PixelAt(loaded, x, y), PixelAt(rendered, x, y)) << x << "," << y;
    // The corner lies outside the image, so it keeps the clear colour exactly, alpha included.
    EXPECT_EQ(PixelAt(loaded, 0, 0), 0x40102030u);
    // (3, 2) lies inside the image at (1, 1) - (6, 4).
    EXPECT_NE(PixelAt(loaded, 3, 2), 0x40102030u);
    std::remove(path.c_str());

    // An empty bitmap and an unwritable path both throw.
    EXPECT_THROW(SavePNG(TBitmap(), TempPath("empty.png")), Exception);
    EXPECT_THROW(SavePNG(padded, TempPath("no-such-dir/x.png")), Exception);
}

TEST(Render, LoadPngReadsOtherKindsAsRgbaAndIgnoresExtraData)
{
    // Every row starts with filter byte 0. RGB 1, 2, 3 reads as opaque 0xFF010203. The 16-bit
    // samples FFFF 0000 FFFF FFFF keep their high bytes and give 0xFFFF00FF. RGBA 1, 2, 3, 4
    // becomes ARGB 0x04010203, and grey 0x80 fills all three channels. The last case holds two
    // rows for a one-row image.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        TAlphaColor pixel;
    } cases[] = {
        {"RGB without alpha", MakePng(1, 1, {0, 1, 2, 3}, {8, 2, 0, 0, 0}), 0xFF010203},
        {"16 bits", MakePng(1, 1, {0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {16, 6, 0, 0, 0}), 0xFFFF00FF},
        {"interlaced", MakePng(1, 1, {0, 1, 2, 3, 4}, {8, 6, 0, 0, 1}), 0x04010203},
        {"grey", MakePng(1, 1, {0, 0x80}, {8, 0, 0, 0, 0}), 0xFF808080},
        // The picture is whole; libpng only warns of the rest.
        {"data beyond the pixels", MakePng(1, 1, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}), 0x04010203},
    };
    const std::string path = TempPath("kinds.png");
    for (const Case& c : cases) {
        WriteFile(path, c.bytes);
        TBitmap bitmap;
        LoadPNG(path, bitmap);
        ASSERT_EQ(bitmap.Width(), 1) << c.name;
        EXPECT_EQ(PixelAt(bitmap, 0, 0), c.pixel) << c.name;
    }
    std::remove(path.c_str());
}

TEST(Render, LoadPngRejectsBadFilesAndKeepsTheBitmap)
{
    // One row: filter byte 0, then RGBA 1, 2, 3, 4.
    const std::vector<uint8_t> rows = {0, 1, 2, 3, 4};
    const std::vector<uint8_t> good = MakePng(1, 1, rows);
    auto withByte = [&](size_t index, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[index] = value;
        return bytes;
    };
    // Index 40 is the last letter of the IDAT type (8 signature bytes, 25 for IHDR, then 4 for the
    // IDAT length), so that chunk's name and its CRC no longer agree. A 2 by 1 image needs 1 + 8
    // bytes but gets 5, and filter type 5 lies outside PNG's 0 to 4.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2))},
        {"damaged chunk", withByte(40, static_cast<uint8_t>(good[40] ^ 0xFF))},
        {"zero width", MakePng(0, 1, rows)},
        {"huge", MakePng(100000, 100000, rows)},
        {"too few pixels", MakePng(2, 1, rows)},
        {"unknown filter", MakePng(1, 1, {5, 1, 2, 3, 4})},
    };
    const std::string path = TempPath("bad.png");
    for (const Case& c : cases) {
        WriteFile(path, c.bytes);
        // A 2 by 2 red bitmap that each failed load must leave untouched.
        TBitmap bitmap(2, 2);
        bitmap.Clear(TAlphaColors::Red);
        EXPECT_THROW(LoadPNG(path, bitmap), Exception) << c.name;
        EXPECT_EQ(bitmap.Width(), 2) << c.name;
        EXPECT_EQ(PixelAt(bitmap, 1, 1), TAlphaColors::Red) << c.name;
    }
    std::remove(path.c_str());
    TBitmap bitmap;
    EXPECT_THROW(LoadPNG(TempPath("missing.png"), bitmap), Exception);

    WriteFile(path, good);
    // The same bitmap that just failed on a missing file still loads a good one.
    LoadPNG(path, bitmap);
    std::remove(path.c_str());
    EXPECT_EQ(PixelAt(bitmap, 0, 0), 0x04010203u);
}
