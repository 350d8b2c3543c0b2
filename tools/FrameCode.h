// The frame number that test clips carry in every picture, and its reader.
//
// The picture is split into a grid of 20 x 15 cells (16 x 16 px at 320x240).
// Cells 1..18 of rows 5..8 hold a block framed by a black border one cell
// thick; inside it, row 6 has the 16 bits of the number, most significant
// first, white for 1 and black for 0, and row 7 has their complement. The
// border lets the reader find the block in a picture of any size, at any
// place (a letterboxed view), and the complement row checks every bit. The
// block sits on a mid-grey background, or a near-white one on flash frames.
//
// Header-only and free of FFmpeg, so that tests can read what views show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FrameCode {
public:
    static constexpr int kBits = 16;
    static constexpr int kMaxNumber = (1 << kBits) - 1;

    static constexpr int kGridColumns = 20;
    static constexpr int kGridRows = 15;
    static constexpr int kBlockColumns = kBits + 2;
    static constexpr int kBlockRows = 4;
    static constexpr int kBlockLeft = 1;
    static constexpr int kBlockTop = 5;

    // Video-range luma; chroma stays neutral (128) everywhere.
    static constexpr uint8_t kBlackY = 16;
    static constexpr uint8_t kWhiteY = 235;
    static constexpr uint8_t kBackgroundY = 128;
    static constexpr uint8_t kFlashY = 225;

    // Paints a whole YUV420P picture: background, border and the code of
    // number (0..kMaxNumber).
    static void DrawYUV420P(uint8_t* const planes[3], const int pitches[3], int width, int height,
                            int number, bool flash)
    {
        const uint8_t background = flash ? kFlashY : kBackgroundY;
        for (int y = 0; y < height; ++y)
            std::memset(planes[0] + static_cast<std::ptrdiff_t>(y) * pitches[0], background, width);
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < chromaHeight; ++y)
                std::memset(planes[p] + static_cast<std::ptrdiff_t>(y) * pitches[p], 128, chromaWidth);

        for (int row = 0; row < kBlockRows; ++row)
            for (int column = 0; column < kBlockColumns; ++column)
                FillCell(planes[0], pitches[0], width, height, kBlockLeft + column, kBlockTop + row,
                         CellIsWhite(number, row, column) ? kWhiteY : kBlackY);
    }

    // The number in an RGBA picture (bytes R, G, B, A; pitch >= width * 4),
    // or -1 when it holds no valid code.
    static int Read(const uint8_t* rgba, int width, int height, int pitch)
    {
        if (!rgba || width < kBlockColumns * 2 || height < kBlockRows * 2 || pitch < width * 4)
            return -1;
        const Picture picture{rgba, width, height, pitch};
        const int minRun = kBlockColumns * 2;
        // The top and bottom borders are the only long dark runs that pass
        // the checks; scanning every row keeps small pictures readable.
        for (int y = 0; y < height; ++y) {
            int x = 0;
            while (x < width) {
                if (!picture.IsDark(x, y)) {
                    ++x;
                    continue;
                }
                const int runStart = x;
                while (x < width && picture.IsDark(x, y))
                    ++x;
                if (x - runStart >= minRun) {
                    const int number = ReadBlock(picture, runStart, x, y);
                    if (number >= 0)
                        return number;
                }
            }
        }
        return -1;
    }

    // Whether the picture is a flash frame: most of what is not black in it
    // is near-white. Black is left out so that letterbox bars do not count.
    static bool IsFlash(const uint8_t* rgba, int width, int height, int pitch)
    {
        if (!rgba || width <= 0 || height <= 0 || pitch < width * 4)
            return false;
        const Picture picture{rgba, width, height, pitch};
        const int stepX = width / 64 > 1 ? width / 64 : 1;
        const int stepY = height / 48 > 1 ? height / 48 : 1;
        int bright = 0;
        int lit = 0;
        for (int y = stepY / 2; y < height; y += stepY)
            for (int x = stepX / 2; x < width; x += stepX) {
                const int luma = picture.Luma(x, y);
                if (luma >= kDarkBelow)
                    ++lit;
                if (luma >= kBrightFrom)
                    ++bright;
            }
        return lit > 0 && bright * 2 > lit;
    }

private:
    // RGB thresholds: black decodes to about 0, the grey background to about
    // 130, the flash background to about 243.
    static constexpr int kDarkBelow = 80;
    static constexpr int kBrightFrom = 200;
    // A bit's two cells must differ at least this much.
    static constexpr int kMinContrast = 64;

    struct Picture {
        const uint8_t* data;
        int width;
        int height;
        int pitch;

        int Luma(int x, int y) const
        {
            const uint8_t* p = data + static_cast<std::ptrdiff_t>(y) * pitch + static_cast<std::ptrdiff_t>(x) * 4;
            return (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
        }
        bool IsDark(int x, int y) const { return Luma(x, y) < kDarkBelow; }
    };

    static bool CellIsWhite(int number, int row, int column)
    {
        if (row == 0 || row == kBlockRows - 1 || column == 0 || column == kBlockColumns - 1)
            return false;
        const bool bit = (number >> (kBits - column)) & 1;
        return row == 1 ? bit : !bit;
    }

    static void FillCell(uint8_t* luma, int pitch, int width, int height, int column, int row, uint8_t value)
    {
        const int x0 = column * width / kGridColumns;
        const int x1 = (column + 1) * width / kGridColumns;
        const int y0 = row * height / kGridRows;
        const int y1 = (row + 1) * height / kGridRows;
        for (int y = y0; y < y1; ++y)
            std::memset(luma + static_cast<std::ptrdiff_t>(y) * pitch + x0, value, x1 - x0);
    }

    // Mean luma over a 3x3 grid in the middle half of the block cell whose
    // centre is at (cx, cy); cw and ch are a cell's size.
    static int CellLuma(const Picture& picture, double cx, double cy, double cw, double ch)
    {
        int sum = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                int x = static_cast<int>(cx + i * cw / 4);
                int y = static_cast<int>(cy + j * ch / 4);
                x = x < 0 ? 0 : (x >= picture.width ? picture.width - 1 : x);
                y = y < 0 ? 0 : (y >= picture.height ? picture.height - 1 : y);
                sum += picture.Luma(x, y);
            }
        return sum / 9;
    }

    // Tries the dark run [left, right) of row y as the block's top or bottom
    // border; returns the number or -1.
    static int ReadBlock(const Picture& picture, int left, int right, int y)
    {
        const double cellWidth = double(right - left) / kBlockColumns;
        // The left border column is dark over the block's whole height.
        const int borderX = left + static_cast<int>(cellWidth / 2);
        int top = y;
        while (top > 0 && picture.IsDark(borderX, top - 1))
            --top;
        int bottom = y + 1;
        while (bottom < picture.height && picture.IsDark(borderX, bottom))
            ++bottom;
        const double cellHeight = double(bottom - top) / kBlockRows;
        if (cellHeight < 2 || cellWidth < 2)
            return -1;

        auto cell = [&](int column, int row) {
            return CellLuma(picture, left + (column + 0.5) * cellWidth, top + (row + 0.5) * cellHeight,
                            cellWidth, cellHeight);
        };
        for (int column = 0; column < kBlockColumns; ++column)
            if (cell(column, 0) >= kDarkBelow || cell(column, kBlockRows - 1) >= kDarkBelow)
                return -1;
        for (int row = 1; row < kBlockRows - 1; ++row)
            if (cell(0, row) >= kDarkBelow || cell(kBlockColumns - 1, row) >= kDarkBelow)
                return -1;

        int number = 0;
        for (int column = 1; column <= kBits; ++column) {
            const int bit = cell(column, 1);
            const int check = cell(column, 2);
            if (bit - check >= kMinContrast)
                number = number << 1 | 1;
            else if (check - bit >= kMinContrast)
                number = number << 1;
            else
                return -1;
        }
        return number;
    }
};
