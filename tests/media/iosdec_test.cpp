#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "corefoundation/CoreFoundation.h"
#include "corevideo/CoreVideo.h"
#include "media/IOSDec.h"
#include "media/IOSDecGlue.h"
#include "media/avlib.h"
#include "tools/FrameCode.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
using Bytes = std::vector<uint8_t>;

struct Packet {
    Bytes data;
    int64_t pts, dts, duration;
    bool key;
};

struct Clip {
    Bytes extradata;
    int width = 0, height = 0;
    std::vector<Packet> packets; // decode order
};

Clip LoadClip(const std::string& name)
{
    Clip clip;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, (kMedia + "/" + name).c_str(), nullptr, nullptr) < 0)
        return clip;
    avformat_find_stream_info(ic, nullptr);
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = ic->streams[index]->codecpar;
    clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    clip.width = par->width;
    clip.height = par->height;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == index)
            clip.packets.push_back({Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->dts, pkt->duration,
                                    (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return clip;
}

// NAL units behind 4-byte lengths, rewritten behind 3-byte lengths or start codes.
Bytes Relength(const Bytes& in, bool annexB)
{
    Bytes out;
    for (size_t at = 0; at + 4 <= in.size();) {
        const uint32_t length = AV_RB32(in.data() + at);
        if (annexB) {
            out.insert(out.end(), {0, 0, 0, 1});
        } else {
            out.insert(out.end(), {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
        }
        out.insert(out.end(), in.begin() + at + 4, in.begin() + at + 4 + length);
        at += 4 + length;
    }
    return out;
}

// The parameter sets of an avcC record as Annex-B.
Bytes AvcCToAnnexB(const Bytes& avcC)
{
    Bytes out;
    size_t at = 5;
    for (int kind = 0; kind < 2; kind++) {
        const int count = avcC[at++] & (kind == 0 ? 0x1F : 0xFF);
        for (int i = 0; i < count; i++) {
            const int length = AV_RB16(avcC.data() + at);
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), avcC.begin() + at + 2, avcC.begin() + at + 2 + length);
            at += 2 + length;
        }
    }
    return out;
}

enum class Layout { Lengths4, Lengths3, AnnexB };

Clip InLayout(Clip clip, Layout layout)
{
    if (layout == Layout::Lengths3) {
        clip.extradata[4] = 0xFE;
        for (Packet& p : clip.packets)
            p.data = Relength(p.data, false);
    } else if (layout == Layout::AnnexB) {
        clip.extradata = AvcCToAnnexB(clip.extradata);
        for (Packet& p : clip.packets)
            p.data = Relength(p.data, true);
    }
    return clip;
}

// The frame number of a YUV picture, read from its luma as grey.
int NumberOf(const AVFrame* frame)
{
    std::vector<uint8_t> rgba(static_cast<size_t>(frame->width) * frame->height * 4);
    for (int y = 0; y < frame->height; y++)
        for (int x = 0; x < frame->width; x++) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * frame->width + x) * 4];
            p[0] = p[1] = p[2] = frame->data[0][y * frame->linesize[0] + x];
            p[3] = 255;
        }
    return FrameCode::Read(rgba.data(), frame->width, frame->height, frame->width * 4);
}

struct Result {
    int ret;
    bool got;
    int number; // -1 without a frame
    int64_t pts;
    int width = 0, height = 0;
};

// The "videotoolbox" decoder on a codec context of its own, driven through
// its codec callbacks as FFmpeg drives them.
class VTDecoder {
public:
    VTDecoder(const Clip& clip, int* openResult = nullptr)
    {
        AVLibInitialize();
        FCodec = avcodec_find_decoder_by_name("videotoolbox");
        FCtx = avcodec_alloc_context3(nullptr);
        FCtx->width = clip.width;
        FCtx->height = clip.height;
        FCtx->codec_type = AVMEDIA_TYPE_VIDEO;
        FCtx->codec_id = AV_CODEC_ID_H264;
        FCtx->extradata = static_cast<uint8_t*>(av_mallocz(clip.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(FCtx->extradata, clip.extradata.data(), clip.extradata.size());
        FCtx->extradata_size = static_cast<int>(clip.extradata.size());
        const int opened = FCodec ? avcodec_open2(FCtx, FCodec, nullptr) : AVERROR_DECODER_NOT_FOUND;
        if (openResult)
            *openResult = opened;
        else
            EXPECT_EQ(opened, 0);
        FFrame = av_frame_alloc();
        FPacket = av_packet_alloc();
    }
    ~VTDecoder()
    {
        av_frame_free(&FFrame);
        av_packet_free(&FPacket);
        avcodec_free_context(&FCtx);
    }

    // A packet with a pts of the caller's choosing; a duration of 1 makes
    // pts count pictures.
    Result Decode(const Packet* p, int64_t pts, int64_t duration = 1)
    {
        av_packet_unref(FPacket);
        if (p) {
            av_new_packet(FPacket, static_cast<int>(p->data.size()));
            std::memcpy(FPacket->data, p->data.data(), p->data.size());
            FPacket->pts = pts;
            FPacket->dts = p->dts;
            FPacket->duration = pts == AV_NOPTS_VALUE ? 0 : duration;
            FPacket->flags = p->key ? AV_PKT_FLAG_KEY : 0;
        }
        av_frame_unref(FFrame);
        int got = 0;
        const int ret = FCodec->decode(FCtx, FFrame, &got, FPacket);
        Result r{ret, got != 0, -1, AV_NOPTS_VALUE};
        if (got) {
            EXPECT_EQ(FFrame->format, AV_PIX_FMT_NV12);
            r.number = NumberOf(FFrame);
            r.pts = FFrame->pts;
            r.width = FFrame->width;
            r.height = FFrame->height;
        }
        return r;
    }
    Result Decode(const Packet& p, int64_t pts, int64_t duration = 1) { return Decode(&p, pts, duration); }
    Result Drain() { return Decode(nullptr, 0); }

    // Packets from the first on, in decode order with their own timestamps
    // (or none), then the drain: the frame numbers handed out.
    std::vector<int> DecodeAll(const Clip& clip, bool timestamps = true, size_t first = 0)
    {
        std::vector<int> numbers;
        for (size_t i = first; i < clip.packets.size(); i++) {
            const Packet& p = clip.packets[i];
            const Result r = Decode(&p, timestamps ? p.pts : AV_NOPTS_VALUE, p.duration);
            EXPECT_GE(r.ret, 0);
            if (r.got)
                numbers.push_back(r.number);
        }
        for (Result r = Drain(); r.got; r = Drain())
            numbers.push_back(r.number);
        return numbers;
    }

    AVCodecContext* Ctx() const { return FCtx; }
    const AVFrame* Frame() const { return FFrame; }

private:
    const AVCodec* FCodec = nullptr;
    AVCodecContext* FCtx = nullptr;
    AVFrame* FFrame = nullptr;
    AVPacket* FPacket = nullptr;
};

std::vector<int> Range(int n, int from = 0)
{
    std::vector<int> v(n - from);
    for (int i = from; i < n; i++)
        v[i - from] = i;
    return v;
}

// Whether the number of B-frames between references changes in the clip,
// as x264's adaptive B-frames make it: the case the reorder rule must meet.
bool BFrameRunsVary(const Clip& clip)
{
    std::vector<int> runs;
    int64_t highest = INT64_MIN;
    int run = 0;
    for (const Packet& p : clip.packets) {
        if (p.pts > highest) {
            runs.push_back(run);
            run = 0;
            highest = p.pts;
        } else {
            run++;
        }
    }
    return std::count(runs.begin(), runs.end(), runs.back()) != static_cast<long>(runs.size()) &&
           *std::max_element(runs.begin(), runs.end()) > 0;
}

class VideoToolboxDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        VTTestHooks().Reset();
        FLive = CFLiveObjectCount();
    }
    void TearDown() override
    {
        VTTestHooks().Reset();
        EXPECT_EQ(CFLiveObjectCount(), FLive) << "every CoreFoundation value released";
    }
    CFIndex FLive = 0;
};

TEST_F(VideoToolboxDecoder, RegisteredBesideTheBuiltInDecoder)
{
    AVLibInitialize();
    const AVCodec* vt = avcodec_find_decoder_by_name("videotoolbox");
    ASSERT_NE(vt, nullptr);
    EXPECT_EQ(vt, VideoToolboxCodec());
    EXPECT_EQ(vt->id, AV_CODEC_ID_H264);
    EXPECT_STREQ(avcodec_find_decoder(AV_CODEC_ID_H264)->name, "h264");
    RegisterVideoToolboxCodec(); // a second registration appends nothing
    int found = 0;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it))
        found += c == vt;
    EXPECT_EQ(found, 1);
}

TEST_F(VideoToolboxDecoder, EveryLayoutDecodesEveryPictureInOrder)
{
    struct Case {
        const char* name;
        const char* clip;
        Layout layout;
    } cases[] = {
        {"avcC", "clip-noaudio.mp4", Layout::Lengths4},
        {"avcC, 3-byte lengths", "clip-noaudio.mp4", Layout::Lengths3},
        {"Annex-B", "clip-noaudio.mp4", Layout::AnnexB},
        {"B-frames", "clip-bframes.mp4", Layout::Lengths4},
        {"adaptive B-frames", "clip-adaptive.mp4", Layout::Lengths4},
        {"adaptive B-frames, 852x478", "clip-adaptive-852.mp4", Layout::Lengths4},
        {"adaptive B-frames, 1080p", "clip-adaptive-1080p.mp4", Layout::Lengths4},
        {"adaptive B-frames, Annex-B", "clip-adaptive.mp4", Layout::AnnexB},
        {"adaptive B-frames, MPEG-TS", "clip-adaptive.ts", Layout::Lengths4},
        {"open GOP", "clip-opengop.mp4", Layout::Lengths4},
        {"B-frames, a tick a picture", "clip-tick25.mp4", Layout::Lengths4},
        {"B-frames, 120 fps in milliseconds", "clip-120fps.mkv", Layout::Lengths4},
    };
    for (const Case& c : cases) {
        const Clip clip = InLayout(LoadClip(c.clip), c.layout);
        ASSERT_FALSE(clip.packets.empty()) << c.clip;
        if (std::string(c.clip).find("adaptive") != std::string::npos) {
            ASSERT_TRUE(BFrameRunsVary(clip)) << c.clip << ": the B-frame runs must vary";
        }
        VTDecoder dec(clip);
        // The last pictures, still held at the end, come out through the drain.
        EXPECT_EQ(dec.DecodeAll(clip), Range(static_cast<int>(clip.packets.size()))) << c.name;
        EXPECT_EQ(Bytes(dec.Ctx()->extradata, dec.Ctx()->extradata + dec.Ctx()->extradata_size), clip.extradata)
            << c.name << ": the codec context's extradata is left as it was";
        EXPECT_EQ(dec.Drain().ret, 0) << "an empty packet with nothing held";
        EXPECT_FALSE(dec.Drain().got);
    }
}

// A picture waits for earlier ones when it is a picture or more ahead of the
// pts expected next: 10 ticks where pictures last longer, half a picture
// where they last fewer ticks; less is the timestamps' rounding.
TEST_F(VideoToolboxDecoder, ReorderRuleHoldsPicturesThatMayHaveEarlierOnes)
{
    const Clip clip = LoadClip("clip-noaudio.mp4");
    const auto& p = clip.packets;
    struct Case {
        int64_t duration; // of every picture, in ticks
        int64_t gap;      // ahead of the expected pts
        bool held;
    } cases[] = {
        {512, 12, true}, {512, 10, true}, {512, 9, false}, // 12800 ticks a second at 25 fps
        {1, 1, true},    {1, 0, false},                    // a tick a picture
        {8, 4, true},    {8, 3, false},                    // 120 fps in milliseconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "duration " << c.duration << ", gap " << c.gap);
        VTDecoder dec(clip);
        // The first picture goes out at once, whatever its pts.
        Result r = dec.Decode(p[0], 1000, c.duration);
        EXPECT_EQ(r.number, 0);
        const int64_t expected = 1000 + c.duration;
        r = dec.Decode(p[1], expected + c.gap, c.duration);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.got, !c.held);
        if (!c.held)
            continue;
        // The earlier picture goes first, then the one held.
        r = dec.Decode(p[2], expected, c.duration);
        EXPECT_EQ(r.number, 2);
        r = dec.Decode(p[3], expected + c.gap + 3 * c.duration, c.duration);
        EXPECT_EQ(r.number, 1);
        EXPECT_EQ(r.pts, expected + c.gap);
    }

    // Far ahead of the expected pts: held while 10 or fewer wait, and the
    // eleventh forces the lowest out.
    VTDecoder forced(clip);
    EXPECT_TRUE(forced.Decode(p[0], 0).got);
    int n = 1;
    for (; n <= 10; n++)
        EXPECT_FALSE(forced.Decode(p[n], 20 + n).got) << n;
    Result r = forced.Decode(p[n], 20 + n);
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(r.pts, 21);
}

// Without pts, the pictures' order comes from their picture order count.
// FFmpeg's best-effort time of a picture is its own pts, also after one came
// out before an earlier one (forced out by the pictures waiting behind it).
TEST_F(VideoToolboxDecoder, ThePicturesTimeIsItsPtsWhateverTheOrder)
{
    const Clip clip = LoadClip("clip-noaudio.mp4");
    VTDecoder dec(clip);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<int64_t> order;
    auto receive = [&] {
        while (avcodec_receive_frame(dec.Ctx(), frame) == 0) {
            EXPECT_EQ(frame->best_effort_timestamp, frame->pts) << "picture " << NumberOf(frame);
            order.push_back(frame->pts);
        }
    };
    for (int i = 0; i < 20; i++) {
        const Packet& p = clip.packets[i];
        av_new_packet(pkt, static_cast<int>(p.data.size()));
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        // 0, then 21..31: the eleventh waiting forces 21 out; then 1..8.
        pkt->pts = i == 0 ? 0 : i <= 11 ? 20 + i : i - 11;
        pkt->dts = p.dts;
        pkt->duration = 1;
        ASSERT_EQ(avcodec_send_packet(dec.Ctx(), pkt), 0);
        av_packet_unref(pkt);
        receive();
    }
    avcodec_send_packet(dec.Ctx(), nullptr);
    receive();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    ASSERT_EQ(order.size(), 20u);
    EXPECT_EQ(order[1], 21);
    EXPECT_EQ(order[2], 1) << "an earlier picture after one forced out";
}

TEST_F(VideoToolboxDecoder, PicturesWithoutPtsComeInDisplayOrder)
{
    for (const char* name : {"clip-adaptive.mp4", "clip-adaptive.h264", "clip-opengop.mp4"}) {
        const Clip clip = LoadClip(name);
        ASSERT_FALSE(clip.packets.empty()) << name;
        VTDecoder dec(clip);
        EXPECT_EQ(dec.DecodeAll(clip, false), Range(static_cast<int>(clip.packets.size()))) << name;
    }

    // The next pts expected after one at the end of the range stays defined.
    const Clip clip = LoadClip("clip-noaudio.mp4");
    VTDecoder dec(clip);
    EXPECT_EQ(dec.Decode(clip.packets[0], INT64_MAX - 1).number, 0);
    EXPECT_EQ(dec.Decode(clip.packets[1], INT64_MAX).number, 1);
}

// After a flush (a seek), pictures decoded without their references never
// come out: packets wait for a key frame, and the pictures an open GOP's
// I-frame has before it in display order are dropped.
TEST_F(VideoToolboxDecoder, AfterAFlushNoPictureComesWithoutItsReferences)
{
    struct Case {
        const char* clip;
        int firstPacket; // where the seek lands
        int firstPicture;
        int droppedPackets;
    } cases[] = {
        {"clip-adaptive.ts", 30, 50, 20}, // in the second GOP: on to the third one's IDR
        {"clip-opengop.mp4", -1, 25, 0},  // on the second GOP's I-frame, a recovery point
        // between recovery points: on to the next one, whole 24 pictures later
        {"clip-intrarefresh.mp4", 30, 74, 20},
    };
    for (const Case& c : cases) {
        const Clip clip = LoadClip(c.clip);
        int first = c.firstPacket;
        if (first < 0) {
            first = 1;
            while (!clip.packets[first].key)
                first++;
        }
        VTDecoder dec(clip);
        EXPECT_EQ(dec.Decode(clip.packets[0], clip.packets[0].pts, clip.packets[0].duration).number, 0);
        avcodec_flush_buffers(dec.Ctx());
        std::vector<int> numbers;
        int dropped = 0;
        for (size_t i = first; i < clip.packets.size(); i++) {
            const Result r = dec.Decode(clip.packets[i], clip.packets[i].pts, clip.packets[i].duration);
            dropped += r.ret == -1;
            if (r.got)
                numbers.push_back(r.number);
        }
        for (Result r = dec.Drain(); r.got; r = dec.Drain())
            numbers.push_back(r.number);
        EXPECT_EQ(numbers, Range(static_cast<int>(clip.packets.size()), c.firstPicture)) << c.clip;
        EXPECT_EQ(dropped, c.droppedPackets) << c.clip << ": the packets before the key frame are dropped";
    }
}

TEST_F(VideoToolboxDecoder, StatusesDropPacketsUntilAnIDR)
{
    for (Layout layout : {Layout::Lengths4, Layout::Lengths3, Layout::AnnexB}) {
        const Clip clip = InLayout(LoadClip("clip-noaudio.mp4"), layout);
        const int idr = 25;
        ASSERT_TRUE(clip.packets[idr].key);
        for (OSStatus status : {kVTVideoDecoderMalfunctionErr, kVTInvalidSessionErr}) {
            VTTestHooks().Reset();
            VTDecoder dec(clip);
            EXPECT_EQ(dec.Decode(clip.packets[0], 0).number, 0);
            EXPECT_EQ(VTTestHooks().SessionsCreated, 1);
            VTTestHooks().NextDecodeStatus = status;
            EXPECT_EQ(dec.Decode(clip.packets[1], 1).ret, -1);
            if (status == kVTInvalidSessionErr) {
                // The next call only builds a new session.
                EXPECT_EQ(dec.Decode(clip.packets[2], 2).ret, -1);
                EXPECT_EQ(VTTestHooks().SessionsCreated, 2);
            }
            for (int i = status == kVTInvalidSessionErr ? 3 : 2; i < idr; i++)
                ASSERT_EQ(dec.Decode(clip.packets[i], i).ret, -1) << i;
            // Decoding resumes at the IDR; the pictures from there on all come out.
            std::vector<int> numbers;
            for (int i = idr; i < idr + 15; i++) {
                const Result r = dec.Decode(clip.packets[i], i);
                EXPECT_EQ(r.ret, 0) << static_cast<int>(layout) << " " << status << " " << i;
                if (r.got)
                    numbers.push_back(r.number);
            }
            for (Result r = dec.Drain(); r.got; r = dec.Drain())
                numbers.push_back(r.number);
            std::vector<int> expected;
            for (int i = idr; i < idr + 15; i++)
                expected.push_back(i);
            EXPECT_EQ(numbers, expected) << static_cast<int>(layout) << " " << status;
        }
    }
}

TEST_F(VideoToolboxDecoder, PicturesItCannotTakeGiveNoFrame)
{
    const Clip clip = LoadClip("clip-noaudio.mp4");
    VTDecoder dec(clip);
    EXPECT_TRUE(dec.Decode(clip.packets[0], 0).got);
    VTTestHooks().DeliverFormat = kCVPixelFormatType_32BGRA;
    Result r = dec.Decode(clip.packets[1], 1);
    EXPECT_EQ(r.ret, 0);
    EXPECT_FALSE(r.got);
    VTTestHooks().DeliverFormat = 0;
    VTTestHooks().DropPictures = 1;
    r = dec.Decode(clip.packets[2], 2);
    EXPECT_EQ(r.ret, 0);
    EXPECT_FALSE(r.got);
    // The next picture waits for the two that never come, as for any picture
    // a picture or more ahead, until the drain lets it out.
    EXPECT_FALSE(dec.Decode(clip.packets[3], 3).got);
    EXPECT_EQ(dec.Drain().number, 3);
}

TEST_F(VideoToolboxDecoder, APictureOfAnotherSizeGetsAFrameOfItsSize)
{
    const Clip clip = LoadClip("clip-noaudio.mp4");
    VTDecoder dec(clip);
    EXPECT_TRUE(dec.Decode(clip.packets[0], 0).got);
    struct Size {
        int w, h;
    } sizes[] = {{480, 360}, {480, 360}, {336, 240}, {320, 240}};
    int i = 1;
    for (const Size& s : sizes) {
        VTTestHooks().DeliverWidth = s.w;
        VTTestHooks().DeliverHeight = s.h;
        const Result r = dec.Decode(clip.packets[i], i);
        ASSERT_TRUE(r.got) << s.w;
        EXPECT_EQ(dec.Frame()->width, s.w);
        EXPECT_EQ(dec.Frame()->height, s.h);
        EXPECT_EQ(dec.Ctx()->width, s.w);
        EXPECT_EQ(r.number, i) << s.w;
        // Beyond the 320 x 240 decoded picture: black, whatever the buffer held before.
        const AVFrame& f = *dec.Frame();
        int notBlack = 0;
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++)
                if ((x >= 320 || y >= 240) && (f.data[0][y * f.linesize[0] + x] != 16 ||
                                               f.data[1][y / 2 * f.linesize[1] + x / 2 * 2 + x % 2] != 128))
                    notBlack++;
        EXPECT_EQ(notBlack, 0) << s.w << " x " << s.h;
        i++;
    }
}

// Encodes joined in one stream: where the parameter sets give another picture
// size, the decoder takes the new format on a session of its own, and every
// picture comes out whole, at its size.
TEST_F(VideoToolboxDecoder, APictureSizeChangeTakesTheNewFormat)
{
    for (Layout layout : {Layout::AnnexB, Layout::Lengths4}) {
        SCOPED_TRACE(static_cast<int>(layout));
        Clip clip = LoadClip("clip-sizes.ts");
        ASSERT_EQ(clip.packets.size(), 75u);
        if (layout == Layout::Lengths4) {
            // The stream as an avcC record and 4-byte lengths, its parameter sets in band.
            AVIOContext* pb = nullptr;
            ASSERT_GE(avio_open_dyn_buf(&pb), 0);
            for (Packet& p : clip.packets) {
                lumevo_avc_parse_nal_units(pb, p.data.data(), static_cast<int>(p.data.size()));
                uint8_t* bytes = nullptr;
                const int size = avio_close_dyn_buf(pb, &bytes);
                p.data.assign(bytes, bytes + size);
                av_free(bytes);
                ASSERT_GE(avio_open_dyn_buf(&pb), 0);
            }
            lumevo_isom_write_avcc(pb, clip.extradata.data(), static_cast<int>(clip.extradata.size()));
            uint8_t* bytes = nullptr;
            const int size = avio_close_dyn_buf(pb, &bytes);
            clip.extradata.assign(bytes, bytes + size);
            av_free(bytes);
        }
        VTDecoder dec(clip);
        std::vector<Result> out;
        for (const Packet& p : clip.packets) {
            const Result r = dec.Decode(p, p.pts, p.duration);
            EXPECT_GE(r.ret, 0);
            if (r.got)
                out.push_back(r);
        }
        for (Result r = dec.Drain(); r.got; r = dec.Drain())
            out.push_back(r);
        ASSERT_EQ(out.size(), 75u);
        for (int i = 0; i < 75; i++) {
            const bool large = i >= 25 && i < 50;
            EXPECT_EQ(out[i].number, i);
            EXPECT_EQ(std::make_pair(out[i].width, out[i].height),
                      large ? std::make_pair(1280, 720) : std::make_pair(640, 360))
                << "picture " << i;
        }
        EXPECT_EQ(VTTestHooks().SessionsCreated, 3);
        EXPECT_EQ(std::make_pair(dec.Ctx()->width, dec.Ctx()->height), std::make_pair(640, 360));
        VTTestHooks().Reset();
    }
}

// A session on frame threads hands each picture out some packets after its
// own: every picture still comes once, in order, at its own packet's time;
// the end of the input waits for those on their way, and a flush drops them.
TEST_F(VideoToolboxDecoder, PicturesThatComeLaterKeepTheirOrderAndTimes)
{
    for (const char* name : {"clip-adaptive.mp4", "clip-opengop.mp4", "clip-sizes.ts"}) {
        SCOPED_TRACE(name);
        VTTestHooks().Reset();
        VTTestHooks().FrameThreadPixels = 1;
        const Clip clip = LoadClip(name);
        VTDecoder dec(clip);
        std::vector<int> numbers;
        std::vector<int64_t> times;
        size_t first = 0;
        for (const Packet& p : clip.packets) {
            const Result r = dec.Decode(p, p.pts, p.duration);
            EXPECT_GE(r.ret, 0);
            if (r.got) {
                numbers.push_back(r.number);
                times.push_back(r.pts);
            } else if (numbers.empty()) {
                first++;
            }
        }
        for (Result r = dec.Drain(); r.got; r = dec.Drain()) {
            numbers.push_back(r.number);
            times.push_back(r.pts);
        }
        EXPECT_EQ(VTTestHooks().FrameThreadSessions, std::string(name) == "clip-sizes.ts" ? 3 : 1);
        EXPECT_GT(first, 1u) << "the first picture comes some packets late";
        EXPECT_EQ(numbers, Range(static_cast<int>(clip.packets.size())));
        std::vector<int64_t> pts;
        for (const Packet& p : clip.packets)
            pts.push_back(p.pts);
        std::sort(pts.begin(), pts.end());
        EXPECT_EQ(times, pts);
    }

    const Clip clip = LoadClip("clip-adaptive.mp4");
    VTDecoder dec(clip);
    for (int i = 0; i < 8; i++)
        dec.Decode(clip.packets[i], clip.packets[i].pts, clip.packets[i].duration);
    avcodec_flush_buffers(dec.Ctx());
    std::vector<int> numbers;
    for (size_t i = 25; i < clip.packets.size(); i++)
        if (const Result r = dec.Decode(clip.packets[i], clip.packets[i].pts, clip.packets[i].duration); r.got)
            numbers.push_back(r.number);
    for (Result r = dec.Drain(); r.got; r = dec.Drain())
        numbers.push_back(r.number);
    EXPECT_EQ(numbers, Range(static_cast<int>(clip.packets.size()), 25)) << "none from before the flush";
}

TEST_F(VideoToolboxDecoder, ASecondOutputForOnePacketIsIgnored)
{
    const Clip clip = LoadClip("clip-bframes.mp4");
    VTDecoder dec(clip);
    VTTestHooks().ExtraOutputs = 1;
    EXPECT_EQ(dec.DecodeAll(clip), Range(static_cast<int>(clip.packets.size())));
    EXPECT_EQ(VTTestHooks().PicturesDelivered, 2 * static_cast<int>(clip.packets.size()));
}

TEST_F(VideoToolboxDecoder, AfterFlushTheFirstPictureGoesOut)
{
    const Clip clip = LoadClip("clip-noaudio.mp4");
    VTDecoder dec(clip);
    const auto& p = clip.packets;
    EXPECT_TRUE(dec.Decode(p[0], 500).got);
    EXPECT_FALSE(dec.Decode(p[1], 600).got) << "held";
    avcodec_flush_buffers(dec.Ctx());
    // A seek back: lower than anything handed out before.
    const Result r = dec.Decode(p[25], 25);
    EXPECT_EQ(r.number, 25);
    EXPECT_EQ(VTTestHooks().SessionsCreated, 2) << "a new session after the flush";
    EXPECT_FALSE(dec.Drain().got) << "the held picture went with the flush";
}

TEST_F(VideoToolboxDecoder, FailedOpenLeavesTheContextToTheSoftwareDecoder)
{
    Clip clip = InLayout(LoadClip("clip-noaudio.mp4"), Layout::Lengths3);
    struct Case {
        const char* name;
        OSStatus createStatus;
        bool spoilExtradata;
    } cases[] = {{"no session", kVTCouldNotFindVideoDecoderErr, false}, {"refused stream", 0, true}};
    for (const Case& c : cases) {
        Clip input = clip;
        if (c.spoilExtradata)
            input.extradata[0] = 2; // neither avcC nor Annex-B
        VTTestHooks().CreateStatus = c.createStatus;
        int opened = 0;
        VTDecoder dec(input, &opened);
        EXPECT_EQ(opened, AVERROR(EIO)) << c.name;
        ASSERT_EQ(Bytes(dec.Ctx()->extradata, dec.Ctx()->extradata + dec.Ctx()->extradata_size), input.extradata);
        if (c.spoilExtradata)
            continue;
        // The player's fallback: the same context, FFmpeg's decoder.
        const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
        ASSERT_EQ(avcodec_open2(dec.Ctx(), h264, nullptr), 0);
        AVFrame* frame = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        std::vector<int> numbers;
        auto receive = [&] {
            while (avcodec_receive_frame(dec.Ctx(), frame) == 0)
                numbers.push_back(NumberOf(frame));
        };
        for (const Packet& p : input.packets) {
            av_new_packet(pkt, static_cast<int>(p.data.size()));
            std::memcpy(pkt->data, p.data.data(), p.data.size());
            avcodec_send_packet(dec.Ctx(), pkt);
            av_packet_unref(pkt);
            receive();
        }
        avcodec_send_packet(dec.Ctx(), nullptr);
        receive();
        av_frame_free(&frame);
        av_packet_free(&pkt);
        EXPECT_EQ(numbers, Range(static_cast<int>(input.packets.size()))) << c.name;
    }
}

} // namespace
