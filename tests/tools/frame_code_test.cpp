/*
 * Tests FrameCode by drawing a numbered picture into YUV420P planes with DrawYUV420P, converting
 * and rescaling it to RGBA through libswscale as a display would, and reading it back with Read
 * and IsFlash. Every test builds its pictures through Render. The RGBA rows are padded, so the
 * reader has to honour the pitch rather than width times four. The cases cover many drawn and
 * shown sizes, a picture pasted inside black bars, and pictures that must read as -1: plain grey,
 * an altered check cell, a block cut by the edge, a null pointer and a pitch that is too small.
 */
#include "tools/FrameCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// An RGBA picture whose pitch is in bytes per row; Row(y) points at the first byte of row y.
struct Rgba {
    int width = 0;
    int height = 0;
    int pitch = 0;
    std::vector<uint8_t> pixels;

    uint8_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * pitch; }
};

// A picture as the generator draws it, converted and scaled the way a
// player would show it.
Rgba Render(int width, int height, int number, bool flash, int outWidth, int outHeight)
{
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    // The chroma planes are half size in each direction, as YUV420P needs; every drawn size here
    // is even.
    std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2));
    std::vector<uint8_t> v(u.size());
    // sws_scale reads four planes' pointers and pitches.
    uint8_t* const planes[4] = {y.data(), u.data(), v.data(), nullptr};
    const int pitches[4] = {width, width / 2, width / 2, 0};
    FrameCode::DrawYUV420P(planes, pitches, width, height, number, flash);

    // Each row is 16 bytes longer than width*4, so a reader that ignored the pitch would misread
    // every row after the first.
    Rgba out{outWidth, outHeight, outWidth * 4 + 16, {}};
    out.pixels.resize(static_cast<size_t>(out.pitch) * outHeight);
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, outWidth, outHeight, AV_PIX_FMT_RGBA,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    // A failed context counts as a test failure, but the all-zero picture is still returned so
    // that the caller's checks run and fail as well.
    EXPECT_NE(sws, nullptr);
    if (!sws)
        return out;
    uint8_t* const dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int dstPitch[4] = {out.pitch, 0, 0, 0};
    // Converts all height source rows in one call, scaling them to outWidth x outHeight.
    sws_scale(sws, planes, pitches, 0, height, dst, dstPitch);
    sws_freeContext(sws);
    return out;
}

int Read(const Rgba& p) { return FrameCode::Read(p.pixels.data(), p.width, p.height, p.pitch); }
bool IsFlash(const Rgba& p) { return FrameCode::IsFlash(p.pixels.data(), p.width, p.height, p.pitch); }

struct Size {
    int width;
    int height;
};

TEST(FrameCode, ReadsEveryBitAtAnyDisplaySize)
{
    const Size drawn[] = {{320, 240}, {64, 48}, {1280, 720}};
    const Size shown[] = {{320, 240}, {200, 150}, {100, 76}, {640, 480}, {1920, 1080}, {123, 77}, {300, 300}};
    // 0x5555 and 0xAAAA set alternating bits, so every bit position is read both as 0 and as 1;
    // kMaxNumber is the top of the range.
    const int numbers[] = {0, 1, 2, 0x5555, 0xAAAA, 12345, FrameCode::kMaxNumber};
    for (const Size& d : drawn)
        for (const Size& s : shown) {
            // Small pictures enlarged far past their own size are not a case
            // a view meets.
            if (d.width == 64 && s.width > 640)
                continue;
            for (const int number : numbers)
                for (const bool flash : {false, true}) {
                    const Rgba picture = Render(d.width, d.height, number, flash, s.width, s.height);
                    EXPECT_EQ(Read(picture), number) << d.width << "x" << d.height << " shown at " << s.width << "x"
                                                     << s.height << (flash ? " flash" : "");
                    EXPECT_EQ(IsFlash(picture), flash) << number << " at " << s.width << "x" << s.height;
                }
        }
}

TEST(FrameCode, ReadsAPicturePlacedInsideBlackBars)
{
    for (const bool flash : {false, true}) {
        const Rgba picture = Render(320, 240, 4321, flash, 200, 150);
        // A 330x250 canvas with 20 bytes of row padding, made opaque black by setting each alpha
        // byte to 255. The 200x150 picture is copied in at x=65, y=50, which leaves bars of 65 px
        // left and right and 50 px top and bottom.
        Rgba canvas{330, 250, 330 * 4 + 20, {}};
        canvas.pixels.assign(static_cast<size_t>(canvas.pitch) * canvas.height, 0);
        for (int y = 0; y < canvas.height; ++y)
            for (int x = 0; x < canvas.width; ++x)
                canvas.Row(y)[x * 4 + 3] = 255;
        for (int y = 0; y < picture.height; ++y)
            std::memcpy(canvas.Row(y + 50) + 65 * 4, picture.pixels.data() + static_cast<size_t>(y) * picture.pitch,
                        picture.width * 4);
        EXPECT_EQ(Read(canvas), 4321);
        EXPECT_EQ(IsFlash(canvas), flash);
    }
}

TEST(FrameCode, RejectsPicturesWithoutAValidCode)
{
    Rgba grey = Render(320, 240, 7, false, 320, 240);
    for (int y = 0; y < grey.height; ++y)
        std::memset(grey.Row(y), 128, grey.width * 4);
    EXPECT_EQ(Read(grey), -1);
    EXPECT_FALSE(IsFlash(grey));

    // One bit whose check cell agrees with it (cells are 16 px at 320x240).
    Rgba broken = Render(320, 240, 0, false, 320, 240);
    // (kBlockTop + 2) and (kBlockLeft + 4) are cell indices, and multiplying by 16 turns them into
    // pixels at 320x240. Zeroing that one 16x16 cell, alpha included, must make Read refuse the
    // picture.
    const int checkRow = (FrameCode::kBlockTop + 2) * 16;
    const int bitColumn = (FrameCode::kBlockLeft + 4) * 16;
    for (int y = checkRow; y < checkRow + 16; ++y)
        std::memset(broken.Row(y) + bitColumn * 4, 0, 16 * 4);
    EXPECT_EQ(Read(broken), -1);

    // The block cut by the picture's edge.
    Rgba cut = Render(320, 240, 99, false, 320, 240);
    // Passing width 160 with the real pitch shows Read only the left half of the picture, which
    // cuts the code block.
    EXPECT_EQ(FrameCode::Read(cut.pixels.data(), 160, cut.height, cut.pitch), -1);

    EXPECT_EQ(FrameCode::Read(nullptr, 320, 240, 1280), -1);
    // A pitch of 100 bytes is shorter than one 320-pixel row of 1280 bytes, and Read must return
    // -1 for it.
    EXPECT_EQ(FrameCode::Read(grey.pixels.data(), 320, 240, 100), -1);
    EXPECT_FALSE(FrameCode::IsFlash(nullptr, 320, 240, 1280));
}

} // namespace
