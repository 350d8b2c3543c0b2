#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlayerAccess.h"

namespace {

// Packets of one kind of a generated clip, and an opened codec context for them.
class ClipStream {
public:
    ClipStream(const std::string& path, AVMediaType type)
    {
        EXPECT_EQ(avformat_open_input(&FIc, path.c_str(), nullptr, nullptr), 0) << path;
        EXPECT_GE(avformat_find_stream_info(FIc, nullptr), 0);
        AVCodec* codec = nullptr;
        Index = av_find_best_stream(FIc, type, -1, -1, &codec, 0);
        EXPECT_GE(Index, 0);
        Ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(Ctx, FIc->streams[Index]->codecpar);
        Ctx->pkt_timebase = FIc->streams[Index]->time_base;
        EXPECT_EQ(avcodec_open2(Ctx, codec, nullptr), 0);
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

} // namespace
