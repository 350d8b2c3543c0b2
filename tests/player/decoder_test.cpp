#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/player/PlayerAccess.h"
#include "tools/FrameCode.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

// Packets of one kind of a generated clip, and an opened codec context for them.
class ClipStream {
public:
    // decoder: a decoder's name in place of the stream's own; flags: the
    // codec context's.
    ClipStream(const std::string& path, AVMediaType type, const char* decoder = nullptr, int flags = 0)
    {
        EXPECT_EQ(avformat_open_input(&FIc, path.c_str(), nullptr, nullptr), 0) << path;
        EXPECT_GE(avformat_find_stream_info(FIc, nullptr), 0);
        AVCodec* codec = nullptr;
        Index = av_find_best_stream(FIc, type, -1, -1, &codec, 0);
        EXPECT_GE(Index, 0);
        if (decoder)
            codec = avcodec_find_decoder_by_name(decoder);
        Ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(Ctx, FIc->streams[Index]->codecpar);
        Ctx->pkt_timebase = FIc->streams[Index]->time_base;
        Ctx->flags |= flags;
        EXPECT_EQ(avcodec_open2(Ctx, codec, nullptr), 0) << path << " " << (decoder ? decoder : "");
        AVPacket pkt;
        while (av_read_frame(FIc, &pkt) >= 0) {
            if (pkt.stream_index == Index)
                Packets.push_back(av_packet_clone(&pkt));
            av_packet_unref(&pkt);
        }
    }
    ~ClipStream()
    {
        for (AVPacket*& p : Packets)
            av_packet_free(&p);
        avformat_close_input(&FIc);
    }

    int Index = -1;
    AVCodecContext* Ctx = nullptr; // handed to the decoder, which frees it
    std::vector<AVPacket*> Packets;

private:
    AVFormatContext* FIc = nullptr;
};

const std::string kClip = std::string(LUMEVO_TEST_MEDIA_DIR) + "/clip.mp4";

class DecoderTest : public ::testing::Test {
protected:
    void Put(AVPacket* p)
    {
        AVPacket copy;
        av_packet_ref(&copy, p);
        ASSERT_EQ(Queue.Put(&copy), 0);
    }

    TTestPlayer Player;
    TAVPacketQueue Queue{&Player.FFlushPkt, &Player.FEofPkt};
    TConditionVariableCS EmptyQueue;
    AVFrame* Frame = av_frame_alloc();
    ~DecoderTest() override { av_frame_free(&Frame); }
};

TEST_F(DecoderTest, VideoFramesThenDrainedThenAborted)
{
    ClipStream clip(kClip, AVMEDIA_TYPE_VIDEO);
    TDecoder dec(&Player, clip.Ctx, &Queue, &EmptyQueue);
    dec.start(nullptr);
    EXPECT_EQ(Queue.Serial(), 1) << "start queues a flush marker";
    for (AVPacket* p : clip.Packets)
        Put(p);
    Queue.put_nullpacket(clip.Index);

    int frames = 0;
    int64_t lastPts = AV_NOPTS_VALUE;
    int ret;
    while ((ret = dec.decode_frame(Frame, nullptr)) == 1) {
        EXPECT_EQ(Frame->pts, Frame->best_effort_timestamp);
        EXPECT_GT(Frame->pts, lastPts);
        lastPts = Frame->pts;
        frames++;
        av_frame_unref(Frame);
    }
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(dec.pkt_serial, 1);
    EXPECT_EQ(dec.finished, 1);

    // The read thread repeats null packets at the end: each drains again.
    Queue.put_nullpacket(clip.Index);
    EXPECT_EQ(dec.decode_frame(Frame, nullptr), 0);

    // The end-of-play marker tells the player and never reaches the codec.
    EXPECT_FALSE(Player.FPlaybackFinished);
    Queue.Put(&Player.FEofPkt);
    Queue.put_nullpacket(clip.Index);
    EXPECT_EQ(dec.decode_frame(Frame, nullptr), 0);
    EXPECT_TRUE(Player.FPlaybackFinished);
    Player.FPlaybackFinished = false;

    Queue.Abort();
    EXPECT_EQ(dec.decode_frame(Frame, nullptr), -1);
}

// Sound beside a video waits for the video's first picture: a decoder that
// takes far more packets than it could hold back without giving a frame
// says so, one that gives its frames late (B-frames) does not.
TEST_F(DecoderTest, AVideoDecoderThatGivesNoFrameSaysSo)
{
    struct Case {
        const char* clip;
        bool blank;
    };
    for (const Case c : {Case{"clip-damaged.mp4", true}, Case{"clip-adaptive-1080p.mp4", false}}) {
        SCOPED_TRACE(c.clip);
        ClipStream clip(std::string(LUMEVO_TEST_MEDIA_DIR) + "/" + c.clip, AVMEDIA_TYPE_VIDEO);
        TAVPacketQueue queue{&Player.FFlushPkt, &Player.FEofPkt};
        TDecoder dec(&Player, clip.Ctx, &queue, &EmptyQueue);
        dec.start(nullptr);
        Player.FVideo.FVideoBlankSerial = -1;
        for (AVPacket* p : clip.Packets) {
            AVPacket copy;
            av_packet_ref(&copy, p);
            ASSERT_EQ(queue.Put(&copy), 0);
        }
        queue.put_nullpacket(clip.Index);
        int frames = 0;
        while (dec.decode_frame(Frame, nullptr) == 1) {
            frames++;
            av_frame_unref(Frame);
        }
        EXPECT_EQ(frames == 0, c.blank);
        EXPECT_EQ(Player.FVideo.FVideoBlankSerial, c.blank ? queue.Serial() : -1);
        queue.Abort();
    }
}

TEST_F(DecoderTest, AFlushMarkerStartsANewSegment)
{
    ClipStream clip(kClip, AVMEDIA_TYPE_VIDEO);
    TDecoder dec(&Player, clip.Ctx, &Queue, &EmptyQueue);
    dec.start(nullptr);
    for (int i = 0; i < 10; i++)
        Put(clip.Packets[i]);
    ASSERT_EQ(dec.decode_frame(Frame, nullptr), 1);
    av_frame_unref(Frame);

    // A seek back to the start: old packets are dropped, the codec is flushed.
    Queue.Flush();
    Queue.Put(&Player.FFlushPkt);
    EXPECT_EQ(Queue.Serial(), 2);
    for (int i = 0; i < 3; i++)
        Put(clip.Packets[i]);
    Queue.put_nullpacket(clip.Index);
    std::vector<int64_t> pts;
    while (dec.decode_frame(Frame, nullptr) == 1) {
        pts.push_back(Frame->pts);
        av_frame_unref(Frame);
    }
    EXPECT_EQ(dec.pkt_serial, 2);
    EXPECT_EQ(dec.finished, 2);
    ASSERT_EQ(pts.size(), 3u) << "only the new segment's frames";
    EXPECT_EQ(pts[0], clip.Packets[0]->pts);
    Queue.Abort();
}

TEST_F(DecoderTest, AudioPtsArePredictedWhenMissing)
{
    ClipStream clip(kClip, AVMEDIA_TYPE_AUDIO);
    TDecoder dec(&Player, clip.Ctx, &Queue, &EmptyQueue);
    dec.start_pts = 0;
    dec.start_pts_tb = AVRational{1, 44100};
    dec.start(nullptr);
    for (int i = 0; i < 8; i++) {
        AVPacket copy;
        av_packet_ref(&copy, clip.Packets[i]);
        copy.pts = copy.dts = AV_NOPTS_VALUE;
        Queue.Put(&copy);
    }
    Queue.put_nullpacket(clip.Index);
    int64_t expected = 0;
    int frames = 0;
    while (dec.decode_frame(Frame, nullptr) == 1) {
        EXPECT_EQ(Frame->pts, expected) << "frame " << frames;
        expected += Frame->nb_samples;
        frames++;
        av_frame_unref(Frame);
    }
    EXPECT_GE(frames, 7);
    EXPECT_EQ(dec.next_pts, expected);
    Queue.Abort();
}

TEST_F(DecoderTest, SubtitleDecoderIgnoresTheEndMarker)
{
    AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SUBRIP);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    TDecoder dec(&Player, ctx, &Queue, &EmptyQueue);
    dec.start(nullptr);
    Queue.Put(&Player.FEofPkt);
    Queue.put_nullpacket(0);
    AVSubtitle sub{};
    EXPECT_EQ(dec.decode_frame(nullptr, &sub), 0);
    EXPECT_FALSE(Player.FPlaybackFinished);
    Queue.Abort();
    EXPECT_EQ(dec.decode_frame(nullptr, &sub), -1);
}

// The decoder thread's life: created suspended, never started, then aborted:
// the close must not wait for it.
class IdleThread : public TThread {
public:
    IdleThread() : TThread(true) {}

protected:
    void Execute() override {}
};

TEST_F(DecoderTest, AbortOfANeverStartedThreadReturns)
{
    TFrameQueue fq(&Queue, 4, 1);
    TDecoder dec(&Player, avcodec_alloc_context3(nullptr), &Queue, &EmptyQueue);
    dec.start(std::make_unique<IdleThread>());
    Queue.Abort();
    dec.abort(&fq);
    EXPECT_EQ(dec.Thread(), nullptr);
    EXPECT_EQ(Queue.NbPackets(), 0);
}

// What the engine gets of one picture: its number, its time, and a digest of
// its pixels (luma, then chroma as interleaved Cb/Cr, rows of the picture's
// width).
struct EnginePicture {
    int number;
    int64_t pts;
    int width, height;
    uint64_t digest;
    bool operator==(const EnginePicture& o) const
    {
        return number == o.number && pts == o.pts && width == o.width && height == o.height && digest == o.digest;
    }
};

std::ostream& operator<<(std::ostream& os, const EnginePicture& p)
{
    return os << "#" << p.number << " pts " << p.pts << " " << p.width << "x" << p.height << " digest " << std::hex
              << p.digest << std::dec;
}

EnginePicture Describe(const AVFrame* f)
{
    uint64_t digest = 14695981039346656037ull;
    auto add = [&](const uint8_t* bytes, int n) {
        for (int i = 0; i < n; i++)
            digest = (digest ^ bytes[i]) * 1099511628211ull;
    };
    std::vector<uint8_t> rgba(static_cast<size_t>(f->width) * f->height * 4, 255);
    for (int y = 0; y < f->height; y++) {
        const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        add(row, f->width);
        for (int x = 0; x < f->width; x++)
            std::memset(&rgba[(static_cast<size_t>(y) * f->width + x) * 4], row[x], 3);
    }
    const int cw = (f->width + 1) / 2;
    std::vector<uint8_t> uv(2 * cw);
    for (int y = 0; y < (f->height + 1) / 2; y++) {
        if (f->format == AV_PIX_FMT_NV12) {
            add(f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1], 2 * cw);
            continue;
        }
        for (int x = 0; x < cw; x++) {
            uv[2 * x] = f->data[1][y * f->linesize[1] + x];
            uv[2 * x + 1] = f->data[2][y * f->linesize[2] + x];
        }
        add(uv.data(), 2 * cw);
    }
    return {FrameCode::Read(rgba.data(), f->width, f->height, f->width * 4), f->pts, f->width, f->height, digest};
}

constexpr size_t kSecondKeyFrame = ~size_t{0};

// The pictures a decoder thread gets through TDecoder from the packets of a
// clip from the first on, after the flush marker that starts the queue (a
// seek lands there), with the drain at the end.
std::vector<EnginePicture> EnginePictures(TTestPlayer& player, const std::string& path, const char* decoder,
                                          size_t first, int flags)
{
    TAVPacketQueue queue{&player.FFlushPkt, &player.FEofPkt};
    TConditionVariableCS emptyQueue;
    ClipStream clip(path, AVMEDIA_TYPE_VIDEO, decoder, flags);
    EXPECT_STREQ(clip.Ctx->codec->name, decoder);
    if (first == kSecondKeyFrame)
        for (first = 1; first < clip.Packets.size() && !(clip.Packets[first]->flags & AV_PKT_FLAG_KEY);)
            first++;
    TDecoder dec(&player, clip.Ctx, &queue, &emptyQueue);
    dec.start(nullptr);
    for (size_t i = first; i < clip.Packets.size(); i++) {
        AVPacket copy;
        av_packet_ref(&copy, clip.Packets[i]);
        queue.Put(&copy);
    }
    queue.put_nullpacket(clip.Index);
    std::vector<EnginePicture> pictures;
    AVFrame* frame = av_frame_alloc();
    while (dec.decode_frame(frame, nullptr) == 1) {
        pictures.push_back(Describe(frame));
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    queue.Abort();
    return pictures;
}

// On the streams x264 makes by default, the hardware decoder gives the
// engine what the built-in one gives: the same pictures, in the same order,
// at the same times, also after a seek into the middle of a GOP; with a
// session that hands out each picture within its packet's call, and with one
// on frame threads, whose pictures come some packets later.
TEST_F(DecoderTest, TheHardwareDecoderGivesTheBuiltInDecodersPicturesAndTimes)
{
    struct Case {
        const char* clip;
        size_t first; // the packet a seek lands on
        const char* what;
    } cases[] = {
        {"clip-adaptive.mp4", 0, "adaptive B-frames"},
        {"clip-adaptive-852.mp4", 0, "adaptive B-frames, 852x478"},
        {"clip-adaptive-1080p.mp4", 0, "adaptive B-frames, 1080p"},
        {"clip-adaptive.ts", 0, "MPEG-TS"},
        {"clip-adaptive.ts", 30, "MPEG-TS, a seek into the second GOP"},
        {"clip-opengop.mp4", 0, "open GOP"},
        {"clip-opengop.mp4", kSecondKeyFrame, "open GOP, a seek onto the second GOP's I-frame"},
        {"clip-intrarefresh.mp4", 30, "intra refresh, a seek between recovery points"},
        {"clip-crop.mp4", 0, "cropped left and top"},
        {"clip-adaptive.h264", 0, "raw H.264 without timestamps"},
        {"clip-sizes.ts", 0, "picture sizes that change"},
    };
    for (const bool frameThreads : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (frameThreads ? ", frame threads" : ", within the call"));
        const std::string path = std::string(LUMEVO_TEST_MEDIA_DIR) + "/" + c.clip;
        // The built-in decoder crops to the exact window where asked to.
        const auto builtIn = EnginePictures(Player, path, "h264", c.first, AV_CODEC_FLAG_UNALIGNED);
        VTTestHooks().Reset();
        VTTestHooks().FrameThreadPixels = frameThreads ? 1 : INT_MAX;
        const auto hardware = EnginePictures(Player, path, "videotoolbox", c.first, 0);
        EXPECT_EQ(VTTestHooks().FrameThreadSessions > 0, frameThreads);
        VTTestHooks().Reset();
        ASSERT_GT(builtIn.size(), 20u);
        for (const EnginePicture& p : builtIn)
            ASSERT_GE(p.number, 0) << p;
        size_t i = 0;
        while (i < builtIn.size() && i < hardware.size() && builtIn[i] == hardware[i])
            i++;
        EXPECT_EQ(i, std::max(builtIn.size(), hardware.size()))
            << "first difference at picture " << i << " of " << builtIn.size() << " and " << hardware.size()
            << ": built-in " << (i < builtIn.size() ? ::testing::PrintToString(builtIn[i]) : "-") << ", hardware "
            << (i < hardware.size() ? ::testing::PrintToString(hardware[i]) : "-");
    }
}

} // namespace
