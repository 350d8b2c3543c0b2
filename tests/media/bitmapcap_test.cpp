/*
 * Tests the "bmpcap" input format and the TAVBitmap and TAVCapture classes. The format opens a
 * TBitmap by the number in its URL, only while a TBitmapRegistration for it lives, and serves its
 * pixels as one raw RGBA video stream. Each av_read_frame copies the bitmap's current pixels into
 * a new packet stamped in wall-clock microseconds. Drawing under BitmapCapLock() keeps a packet
 * from holding parts of two drawings. Paint and Pixels write known pixels and read them back
 * packed, for byte comparison with packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "fmx/Bitmap.h"
#include "media/BitmapCap.h"
#include "media/avlib.h"
#include "rtl/Sync.h"

namespace {

// Pixel (x, y) is (x, y, x ^ y, 255), low bytes.
void Paint(TBitmap& bitmap, uint8_t salt = 0)
{
    // Rows are reached through GetScanline, so any pitch padding is skipped. salt shifts the first
    // byte so that a repaint differs from the first paint.
    TBitmapData map;
    ASSERT_TRUE(bitmap.Map(TMapAccess::Write, map));
    for (int y = 0; y < map.Height; y++)
        for (int x = 0; x < map.Width; x++) {
            uint8_t* p = map.GetScanline(y) + 4 * x;
            p[0] = static_cast<uint8_t>(x + salt);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = 255;
        }
    bitmap.Unmap(map);
}

std::vector<uint8_t> Pixels(TBitmap& bitmap)
{
    // Rows are packed tightly at width*4 bytes, the same layout as a packet.
    std::vector<uint8_t> pixels(static_cast<size_t>(bitmap.Width()) * bitmap.Height() * 4);
    CopyBitmapToBuffer(bitmap, pixels.data(), bitmap.Width(), bitmap.Height());
    return pixels;
}

// An open "bmpcap" input, closed with the scope.
struct Capture {
    // Forces the "bmpcap" format, so the URL is read as a bitmap number. On failure FFmpeg frees
    // the context and leaves Input null, which the destructor accepts.
    explicit Capture(const std::string& url)
    {
        Error = avformat_open_input(&Input, url.c_str(), av_find_input_format("bmpcap"), nullptr);
    }
    ~Capture() { avformat_close_input(&Input); }
    AVFormatContext* Input = nullptr;
    int Error;
};

struct Packet {
    Packet() : P(av_packet_alloc()) {}
    ~Packet() { av_packet_free(&P); }
    AVPacket* P;
};

TEST(BitmapCap, ABitmapIsOneRawRGBAStreamOfTimedSnapshots)
{
    // On the heap, as bitmaps are: its number is above 4 GiB here, so it
    // only opens when the whole 64-bit number is read.
    auto bitmap = std::make_unique<TBitmap>(320, 240);
    Paint(*bitmap);
    TBitmapRegistration registration(*bitmap);
    // The test only shows the full 64-bit number is read if the address really lies above 32 bits.
    ASSERT_GT(reinterpret_cast<uintptr_t>(bitmap.get()), uintptr_t{0xFFFFFFFF});

    Capture capture(BitmapCapURL(bitmap.get()));
    ASSERT_EQ(capture.Error, 0);
    AVFormatContext* ic = capture.Input;
    // No I/O context: the pixels come from memory.
    EXPECT_EQ(ic->pb, nullptr) << "no file is opened";
    ASSERT_EQ(ic->nb_streams, 1u);
    const AVStream* st = ic->streams[0];
    EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(st->codecpar->width, 320);
    EXPECT_EQ(st->codecpar->height, 240);
    EXPECT_EQ(st->codecpar->bits_per_coded_sample, 32);
    EXPECT_EQ(av_cmp_q(st->avg_frame_rate, AVRational{30000, 1001}), 0);
    EXPECT_EQ(av_cmp_q(st->time_base, AVRational{1, 1000000}), 0);

    Packet first, second;
    ASSERT_EQ(av_read_frame(ic, first.P), 0);
    // 320 * 240 * 4 = 307200 bytes: one snapshot with no row padding.
    ASSERT_EQ(first.P->size, 307200);
    EXPECT_EQ(first.P->stream_index, 0);
    EXPECT_EQ(std::memcmp(first.P->data, Pixels(*bitmap).data(), 307200), 0);

    // The sleep sets a lower bound of 40 ms on the pts gap. The repaint under the lock makes the
    // second snapshot's pixels differ from the first's.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    {
        std::lock_guard lock(BitmapCapLock());
        Paint(*bitmap, 7);
    }
    ASSERT_EQ(av_read_frame(ic, second.P), 0);
    EXPECT_EQ(std::memcmp(second.P->data, Pixels(*bitmap).data(), 307200), 0) << "each packet is a new snapshot";
    const int64_t apart = second.P->pts - first.P->pts;
    EXPECT_GE(apart, 40000);
    // 100 ms of scheduling slack is allowed on top of the sleep.
    EXPECT_LT(apart, 40000 + 100000) << "wall-clock microseconds";
}

TEST(BitmapCap, OnlyRegisteredNumbersOpen)
{
    TBitmap alive(16, 16); // never registered: its address must not be trusted
    TBitmap once(16, 16);
    const std::string wasRegistered = BitmapCapURL(&once);
    {
        TBitmapRegistration registration(once);
    }
    struct Case {
        std::string url;
        int error;
    };
    // Text that is not a whole decimal number, or a number too large for 64 bits, gives EINVAL. A
    // valid number that names no live registration gives ENOENT, including 0, -1, a bitmap never
    // registered and one whose registration has ended.
    const Case cases[] = {
        {"", AVERROR(EINVAL)},
        {"abc", AVERROR(EINVAL)},
        {"12abc", AVERROR(EINVAL)},
        {" 12", AVERROR(EINVAL)},
        {"99999999999999999999", AVERROR(EINVAL)},
        {"0", AVERROR(ENOENT)},
        {"-1", AVERROR(ENOENT)},
        {BitmapCapURL(&alive), AVERROR(ENOENT)},
        {wasRegistered, AVERROR(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.url + "\"");
        Capture capture(c.url);
        EXPECT_EQ(capture.Error, c.error);
        // A failed open leaves no context behind.
        EXPECT_EQ(capture.Input, nullptr);
    }
}

TEST(BitmapCap, APacketOfAResizedBitmapFailsCleanly)
{
    TBitmap bitmap(320, 240);
    Paint(bitmap);
    TBitmapRegistration registration(bitmap);
    Capture capture(BitmapCapURL(&bitmap));
    ASSERT_EQ(capture.Error, 0);
    Packet packet;
    // Widening, swapping the sides and shrinking all move the bitmap away from the size fixed at
    // open.
    for (auto [width, height] : {std::pair{640, 480}, std::pair{240, 320}, std::pair{16, 16}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        bitmap.SetSize(width, height);
        // Each read fails with EINVAL and leaves the packet empty.
        EXPECT_EQ(av_read_frame(capture.Input, packet.P), AVERROR(EINVAL));
        EXPECT_EQ(packet.P->data, nullptr) << "no packet is left behind";
    }
    // Back at the size of the open, capture goes on.
    bitmap.SetSize(320, 240);
    Paint(bitmap);
    ASSERT_EQ(av_read_frame(capture.Input, packet.P), 0);
    EXPECT_EQ(packet.P->size, 307200);
    EXPECT_EQ(std::memcmp(packet.P->data, Pixels(bitmap).data(), 307200), 0);
}

// A size FFmpeg cannot take as a picture fails the open: its bytes might not
// even fit a packet.
TEST(BitmapCap, ASizeFFmpegCannotTakeFailsTheOpen)
{
    // Very wide, very tall and empty bitmaps must all be refused at open with EINVAL.
    for (auto [width, height] : {std::pair{2'100'000, 1}, std::pair{1, 2'100'000}, std::pair{0, 0}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        TBitmap bitmap(width, height);
        TBitmapRegistration registration(bitmap);
        Capture capture(BitmapCapURL(&bitmap));
        EXPECT_EQ(capture.Error, AVERROR(EINVAL));
        EXPECT_EQ(capture.Input, nullptr);
    }
}

// A thread that draws into the bitmap under the module's lock never leaves
// half a picture in a packet: each packet is one whole fill.
TEST(BitmapCap, APacketNeverHoldsHalfADrawing)
{
    TBitmap bitmap(640, 480);
    TBitmapRegistration registration(bitmap);
    Capture capture(BitmapCapURL(&bitmap));
    ASSERT_EQ(capture.Error, 0);
    std::atomic<bool> stop{false};
    // Fills every byte with one shade under the lock, then yields so that reads can take the lock
    // between fills.
    std::thread painter([&] {
        // shade wraps after 255, so consecutive fills still differ.
        for (uint8_t shade = 0; !stop; shade++) {
            {
                std::lock_guard lock(BitmapCapLock());
                TBitmapData map;
                bitmap.Map(TMapAccess::Write, map);
                for (int y = 0; y < map.Height; y++)
                    std::memset(map.GetScanline(y), shade, static_cast<size_t>(map.Width) * 4);
                bitmap.Unmap(map);
            }
            std::this_thread::yield();
        }
    });
    Packet packet;
    int torn = 0;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(av_read_frame(capture.Input, packet.P), 0);
        const uint8_t* p = packet.P->data;
        // A packet counts as torn when any byte differs from its first byte.
        torn += std::count(p, p + packet.P->size, p[0]) != packet.P->size;
        av_packet_unref(packet.P);
    }
    stop = true;
    painter.join();
    EXPECT_EQ(torn, 0) << "packets with parts of two drawings";
}

TEST(AVBitmap, CopiesOnlyBetweenEqualSizesOrResizesTheBitmap)
{
    struct Case {
        int width, height;
        const char* error; // of CopyDataFromBitmap
    };
    // CopyDataFromBitmap needs the bitmap to be exactly 100x100. When both sides differ (50x50),
    // the width message is the one raised.
    const Case cases[] = {
        {100, 100, nullptr},
        {100, 99, "Bitmap Height incorrect"},
        {99, 100, "Bitmap Width incorrect"},
        {50, 50, "Bitmap Width incorrect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<uint8_t> buffer(100 * 100 * 4, 0xAB);
        TAVBitmap object(buffer.data(), 100, 100);
        TBitmap bitmap(c.width, c.height);
        Paint(bitmap);
        std::string error;
        try {
            object.CopyDataFromBitmap(bitmap);
        } catch (const Exception& e) {
            error = e.Message();
        }
        if (c.error) {
            EXPECT_EQ(error, c.error);
            // After a refused copy the buffer keeps its 0xAB fill.
            EXPECT_EQ(buffer, std::vector<uint8_t>(100 * 100 * 4, 0xAB)) << "nothing is copied";
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(buffer, Pixels(bitmap));
        }

        // The other way the bitmap takes the buffer's size first.
        std::vector<uint8_t> source(100 * 100 * 4);
        for (size_t i = 0; i < source.size(); i++)
            source[i] = static_cast<uint8_t>(i * 7);
        // The bitmap is resized to 100x100 before this copy, so it succeeds in every case.
        TAVBitmap(source.data(), 100, 100).CopyDataToBitmap(bitmap);
        EXPECT_EQ(bitmap.Width(), 100);
        EXPECT_EQ(bitmap.Height(), 100);
        EXPECT_EQ(Pixels(bitmap), source);
    }
}

// On the base TAVCapture every area accessor throws EAbstractError.
TEST(AVCapture, TheAbstractAreaRaises)
{
    TAVCapture capture;
    EXPECT_THROW(capture.GetWidth(), EAbstractError);
    EXPECT_THROW(capture.GetHeight(), EAbstractError);
    EXPECT_THROW(capture.GetXOffset(), EAbstractError);
    EXPECT_THROW(capture.GetYOffset(), EAbstractError);
}

} // namespace
