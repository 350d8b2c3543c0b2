/*
 * Paints the app's pictures pixel by pixel into square bitmaps of a requested size. Every shape is
 * given as fractions of that size, so one drawing works at any scale. Put clips each pixel to the
 * bitmap, so a shape may reach past the edges safely.
 */
#include "app/Icons.h"

#include <cmath>
#include <cstdlib>

namespace {

void Put(TBitmapData& d, int x, int y, uint32_t argb)
{
    if (x >= 0 && y >= 0 && x < d.Width && y < d.Height)
        d.SetPixel(x, y, argb);
}

void Fill(TBitmapData& d, int x0, int y0, int x1, int y1, uint32_t argb)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            Put(d, x, y, argb);
}

// A triangle pointing right (dir 1) or left (dir -1), inside [x0, x1) x [y0, y1).
void Triangle(TBitmapData& d, int x0, int y0, int x1, int y1, int dir, uint32_t argb)
{
    const int h = y1 - y0, w = x1 - x0;
    for (int y = 0; y < h; y++) {
        // Each row's width grows to w at the middle row and shrinks to 0 at both ends. For h 5 and
        // w 4, the rows are 0, 2, 4, 2 and 0 pixels wide.
        const int span = static_cast<int>(w * (1.0 - std::abs(2.0 * y / (h - 1) - 1.0)));
        for (int x = 0; x < span; x++)
            Put(d, dir > 0 ? x0 + x : x1 - 1 - x, y0 + y, argb);
    }
}

} // namespace

TBitmap MakeIcon(TIcon icon, int size)
{
    TBitmap bitmap(size, size);
    TBitmapData d;
    // If the bitmap cannot be mapped, it is returned unpainted.
    if (!bitmap.Map(TMapAccess::Write, d))
        return bitmap;
    const int s = size;
    constexpr uint32_t White = 0xFFFFFFFF, Yellow = 0xFFF2C14E, Dark = 0xFFB8862B;
    switch (icon) {
    case TIcon::Folder:
        Fill(d, s / 8, s / 4, s / 2, s / 3, Dark);
        Fill(d, s / 8, s / 3, s * 7 / 8, s * 7 / 8, Yellow);
        break;
    case TIcon::Pause:
        Fill(d, s / 4, s / 6, s * 5 / 12, s * 5 / 6, White);
        Fill(d, s * 7 / 12, s / 6, s * 3 / 4, s * 5 / 6, White);
        break;
    case TIcon::Play:
        Triangle(d, s / 4, s / 6, s * 5 / 6, s * 5 / 6, 1, White);
        break;
    case TIcon::Back10:
        Triangle(d, s / 8, s / 4, s / 2, s * 3 / 4, -1, White);
        Triangle(d, s / 2, s / 4, s * 7 / 8, s * 3 / 4, -1, White);
        break;
    case TIcon::Forward10:
        Triangle(d, s / 8, s / 4, s / 2, s * 3 / 4, 1, White);
        Triangle(d, s / 2, s / 4, s * 7 / 8, s * 3 / 4, 1, White);
        break;
    case TIcon::Background:
        for (int y = 0; y < s; y++) {
            // Rows darken toward the top. With size 64, shade runs from 0x30 at row 0 to 0x7E at
            // row 63; blue is 0x30 above shade and green 0x10 above it, so the top row is
            // 0xFF304060.
            const auto shade = static_cast<uint32_t>(0x30 + 0x50 * y / s);
            Fill(d, 0, y, s, y + 1, 0xFF000000 | shade << 16 | (shade + 0x10) << 8 | (shade + 0x30));
        }
        break;
    }
    bitmap.Unmap(d);
    return bitmap;
}
