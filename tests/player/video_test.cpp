#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tests/support/Timing.h"
#include "tools/FrameCode.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

using Clock = NumberView::Clock;

std::vector<std::string> FilterNames(TTestPlayer& p)
{
    TLockGuard lock(p.FVideo.FVideoGraphLock);
    std::vector<std::string> names;
    if (p.FVideo.video_graph)
        for (unsigned i = 0; i < p.FVideo.video_graph->nb_filters; i++)
            names.emplace_back(p.FVideo.video_graph->filters[i]->name);
    return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The engine's own view; the number is read back from its bitmap.
class BitmapNumberView : public TAVView {
public:
    BitmapNumberView() : TAVView(nullptr) {}
    void DrawFrame(AVFrame* Frame) override
    {
        TAVView::DrawFrame(Frame);
        TBitmapData map;
        if (Bitmap().Map(TMapAccess::Read, map)) {
            Numbers.push_back(FrameCode::Read(map.Data, map.Width, map.Height, map.Pitch));
            Bitmap().Unmap(map);
        }
        Times.push_back(Clock::now());
    }
    std::vector<int> Numbers;
    std::vector<Clock::time_point> Times;
    std::vector<std::pair<int, int>> Sizes;
    void SetSize(int Width, int Height) override
    {
        TAVView::SetSize(Width, Height);
        Sizes.emplace_back(Width, Height);
    }
};

struct PaceCase {
    const char* name;
    const char* clip;
    bool disableAudio;
    TAVClock clock;
    const char* scheme = ""; // put before the clip's path
};

class VideoPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(VideoPace, EveryFrameShownOnceInOrderAtTheClipsPace)
{
    const PaceCase& c = GetParam();
    TTestPlayer p;
    BitmapNumberView view;
    view.SetPlayer(&p);
    p.SetFrameDrop(false);
    p.SetDisableAudio(c.disableAudio);
    p.SetClockType(c.clock);
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    p.OpenMovie(c.scheme + kMedia + "/" + c.clip, false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 100; }, 15000)) << view.Numbers.size();
    EXPECT_TRUE(PumpUntil([&] { return finished > 0; }, 5000));
    p.CloseMovie();

    ASSERT_EQ(view.Numbers.size(), 100u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(view.Numbers[i], i) << "picture " << i;
    // 99 frame durations of 40 ms between the first and the last picture.
    const double elapsed = std::chrono::duration<double>(view.Times.back() - view.Times.front()).count();
    if (kCheckTiming) {
        EXPECT_NEAR(elapsed, 3.96, 0.25);
    }
    EXPECT_EQ(view.Sizes.back(), std::make_pair(0, 0)) << "the close empties the views";
    view.SetPlayer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Clips, VideoPace,
                         ::testing::Values(PaceCase{"NoAudioExternal", "clip-noaudio.mp4", false, clAudio},
                                           PaceCase{"AudioDisabled", "clip.mp4", true, clAudio},
                                           PaceCase{"VideoClock", "clip-noaudio.mp4", false, clVideo},
                                           PaceCase{"ThroughBuffer", "clip-noaudio.mp4", false, clAudio, "buffer:"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The RGBA bytes of every picture drawn, by frame number.
class PictureView : public IAVView {
public:
    void DrawFrame(AVFrame* Frame) override
    {
        std::vector<uint8_t>& bytes =
            Pictures[FrameCode::Read(Frame->data[0], Frame->width, Frame->height, Frame->linesize[0])];
        bytes.clear();
        for (int y = 0; y < Frame->height; y++)
            bytes.insert(bytes.end(), Frame->data[0] + y * Frame->linesize[0],
                         Frame->data[0] + y * Frame->linesize[0] + 4 * Frame->width);
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::map<int, std::vector<uint8_t>> Pictures;
};

TEST(Video, HardwareDecodedPicturesShowTheBuiltInDecodersColours)
{
    // The decompression session decodes with the built-in decoder and hands
    // out NV12, whose road to RGBA differs from the built-in decoder's YUV420P.
    std::map<int, std::vector<uint8_t>> pictures[2];
    for (const bool hardware : {false, true}) {
        TTestPlayer p;
        PictureView view;
        p.RegisterView(&view);
        p.SetFrameDrop(false);
        p.SetHardwareAccelerated(hardware);
        bool finished = false;
        p.OnPlaybackFinished = [&](TObject*) { finished = true; };
        p.OpenMovie(kMedia + "/clip-texture.mp4", false, true);
        ASSERT_NE(p.VideoCodecCtx(), nullptr);
        EXPECT_STREQ(p.VideoCodecCtx()->codec->name, hardware ? "videotoolbox" : "h264");
        EXPECT_TRUE(PumpUntil([&] { return finished && view.Pictures.size() >= 25; }, 15000));
        p.CloseMovie();
        p.UnRegisterView(&view);
        pictures[hardware] = std::move(view.Pictures);
    }
    ASSERT_EQ(pictures[true].size(), 25u);
    for (const auto& [number, hardware] : pictures[true]) {
        const std::vector<uint8_t>& builtIn = pictures[false][number];
        ASSERT_EQ(hardware.size(), builtIn.size()) << "picture " << number;
        size_t differ = 0;
        int largest = 0;
        for (size_t i = 0; i < hardware.size(); i++)
            if (hardware[i] != builtIn[i]) {
                differ++;
                largest = std::max(largest, std::abs(hardware[i] - builtIn[i]));
            }
        EXPECT_EQ(differ, 0u) << "picture " << number << ": largest difference " << largest;
    }
}

// The colour of the first picture's patch, below its frame code.
class PatchView : public IAVView {
public:
    void DrawFrame(AVFrame* Frame) override
    {
        if (!Colours.empty())
            return;
        const uint8_t* pixel = Frame->data[0] + static_cast<ptrdiff_t>(Frame->height * 7 / 8) * Frame->linesize[0] +
                               Frame->width / 2 * 4;
        Colours.push_back({pixel[0], pixel[1], pixel[2]});
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::vector<std::array<int, 3>> Colours;
};

// Colours as their stream's tags say; untagged pictures wider than 1024 or
// taller than 576 are taken as BT.709, smaller ones as BT.601, on both
// decoder paths (the hardware one's NV12 through its chroma split).
TEST(Video, ColoursFollowTheTagsOrElseThePictureSize)
{
    for (const char* clip : {"colour-1080p-untagged.mp4", "colour-1280x536-untagged.mp4",
                             "colour-576p-untagged.mp4", "colour-720p-bt601.mp4", "colour-720p-full.mp4"})
        for (const bool hardware : {false, true}) {
            SCOPED_TRACE(std::string(clip) + (hardware ? ", hardware" : ", built-in"));
            TTestPlayer p;
            PatchView view;
            p.RegisterView(&view);
            p.SetFrameDrop(false);
            p.SetHardwareAccelerated(hardware);
            p.OpenMovie(kMedia + "/" + clip, false, true);
            ASSERT_NE(p.VideoCodecCtx(), nullptr);
            EXPECT_STREQ(p.VideoCodecCtx()->codec->name, hardware ? "videotoolbox" : "h264");
            EXPECT_TRUE(PumpUntil([&] { return !view.Colours.empty(); }, 5000));
            p.CloseMovie();
            p.UnRegisterView(&view);
            ASSERT_FALSE(view.Colours.empty());
            const std::array<int, 3> green{0, 191, 0}, shown = view.Colours[0];
            for (int i = 0; i < 3; i++)
                EXPECT_NEAR(shown[i], green[i], 3) << "channel " << i << " of " << shown[0] << "," << shown[1] << ","
                                                   << shown[2];
        }
}

TEST(Video, ViewsAreSizedByTheGraphAndBlanked)
{
    NumberView view; // outlives the player, also when a check fails
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip-noaudio.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty(); }, 5000));
    // The empty cover at the open, then the graph's size, blanked black.
    ASSERT_GE(view.Sizes.size(), 2u);
    EXPECT_EQ(view.Sizes[0], std::make_pair(0, 0));
    EXPECT_EQ(view.Sizes[1], std::make_pair(320, 240));
    ASSERT_FALSE(view.Clears.empty());
    EXPECT_EQ(view.Clears[0], 0xFF000000u);
    EXPECT_EQ(view.FrameSizes[0], std::make_pair(320, 240));
    const auto names = FilterNames(p);
    EXPECT_TRUE(Has(names, "lumevo_buffer"));
    EXPECT_TRUE(Has(names, "lumevo_buffersink"));

    // A view registered while a picture size is known gets it at once.
    NumberView late;
    p.RegisterView(&late);
    ASSERT_EQ(late.Sizes.size(), 1u);
    EXPECT_EQ(late.Sizes[0], std::make_pair(320, 240));
    p.CloseMovie();
    p.UnRegisterView(&late);
    p.UnRegisterView(&view);
}

// The frame number of a picture turned clockwise by quarters of a turn.
int ReadTurned(const AVFrame* f, int quarters)
{
    const int w = f->width, h = f->height;
    const bool across = quarters % 2 != 0;
    const int tw = across ? h : w, th = across ? w : h;
    std::vector<uint8_t> turned(static_cast<size_t>(tw) * th * 4);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++) {
            int sx = x, sy = y;
            switch (quarters % 4) {
            case 1: sx = y, sy = h - 1 - x; break;
            case 2: sx = w - 1 - x, sy = h - 1 - y; break;
            case 3: sx = w - 1 - y, sy = x; break;
            }
            std::memcpy(&turned[(static_cast<size_t>(y) * tw + x) * 4], f->data[0] + sy * f->linesize[0] + sx * 4, 4);
        }
    return FrameCode::Read(turned.data(), tw, th, tw * 4);
}

TEST(Video, RotationFiltersAndPictureSizes)
{
    // The clips' display matrices turn the coded picture clockwise by the
    // angle: turned back, the picture shown carries its frame number.
    struct Case {
        int angle;
        std::vector<std::string> filters;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {90, {"lumevo_transpose"}, {240, 320}},
        {180, {"lumevo_hflip", "lumevo_vflip"}, {320, 240}},
        {270, {"lumevo_transpose"}, {240, 320}},
        {45, {"lumevo_rotate"}, {320, 240}},
    };
    class TurnedView : public NumberView {
    public:
        explicit TurnedView(int angle) : FBack(angle % 90 == 0 ? (360 - angle) / 90 : -1) {}
        void DrawFrame(AVFrame* Frame) override
        {
            NumberView::DrawFrame(Frame);
            if (FBack >= 0)
                TurnedBack.push_back(ReadTurned(Frame, FBack));
        }
        std::vector<int> TurnedBack;

    private:
        int FBack; // clockwise quarters that undo the angle; -1 for none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        TurnedView view(c.angle); // outlives the player, also when a check fails
        TTestPlayer p;
        p.SetFrameDrop(false); // the first pictures, whatever the machine's load
        p.RegisterView(&view);
        p.OpenMovie(kMedia + "/clip-rot" + std::to_string(c.angle) + ".mp4", false, true);
        ASSERT_TRUE(PumpUntil([&] { return view.FrameSizes.size() >= 3; }, 5000));
        const auto names = FilterNames(p);
        for (const std::string& f : c.filters)
            EXPECT_TRUE(Has(names, f)) << f;
        EXPECT_EQ(p.VideoWidth(), c.size.first);
        EXPECT_EQ(p.VideoHeight(), c.size.second);
        EXPECT_EQ(view.FrameSizes[0], c.size);
        EXPECT_EQ(view.Sizes.back(), std::make_pair(AlignedWidth(c.size.first), c.size.second));
        p.CloseMovie();
        p.UnRegisterView(&view);
        if (c.angle % 90 == 0) {
            EXPECT_EQ(std::vector<int>(view.TurnedBack.begin(), view.TurnedBack.begin() + 3),
                      (std::vector<int>{0, 1, 2}))
                << "the first pictures, turned back by the angle";
        }
    }
}

TEST(Video, FilterChangeRebuildsWhilePlaying)
{
    NumberView view; // outlives the player, also when a check fails
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 5; }, 5000));
    const size_t clears = view.Clears.size(), sizes = view.Sizes.size();
    // New filters of the same picture size leave the last picture in the views.
    p.SetVideoFilters("null");
    ASSERT_TRUE(PumpUntil([&] { return !p.FilterChanged(); }, 5000));
    const size_t before = view.Numbers.size();
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= before + 3; }, 5000));
    EXPECT_EQ(view.Clears.size(), clears) << "no blank between the two graphs' pictures";
    EXPECT_EQ(view.Sizes.size(), sizes);
    p.SetVideoFilters("scale=160:120");
    ASSERT_TRUE(PumpUntil([&] { return !p.FilterChanged(); }, 5000));
    const size_t shown = view.Numbers.size();
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= shown + 5; }, 5000)) << "playback goes on";
    EXPECT_GT(view.Clears.size(), clears) << "the rebuild blanks the views";
    EXPECT_EQ(view.FrameSizes.back(), std::make_pair(160, 120));
    EXPECT_EQ(view.Sizes.back(), std::make_pair(160, 120));
    EXPECT_GE(view.Numbers.back(), 5) << "scaled pictures still carry their numbers";
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST(Video, StepForwardShowsExactlyOneNewPicture)
{
    NumberView view; // outlives the player, also when a check fails
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip-noaudio.mp4", true, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() == 1 && p.Paused(); }, 5000));
    PumpUntil([] { return false; }, 200);
    ASSERT_EQ(view.Numbers.size(), 1u) << "opened paused on the first picture";
    EXPECT_EQ(view.Numbers[0], 0);
    for (int step = 1; step <= 3; step++) {
        p.StepForward();
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() == static_cast<size_t>(step + 1) && p.Paused(); },
                              5000));
        PumpUntil([] { return false; }, 150);
        EXPECT_EQ(view.Numbers.size(), static_cast<size_t>(step + 1));
        EXPECT_EQ(view.Numbers.back(), step);
        EXPECT_TRUE(p.Paused());
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST(Video, KeyframeSeekLandsWhereItsWindowPointsFromTheTarget)
{
    // Keyframes once a second (every 25 frames) in a 60 s clip. A seek from
    // near the start has the window [now, the clip's end] around its target;
    // FFmpeg takes the keyframe before the target when the target lies in the
    // window's upper half, else the one after it. The position modes narrow
    // the window to one side.
    struct Case {
        const char* name;
        double target;
        TAVSeekPositionMode mode;
        int frame;
    };
    const Case cases[] = {
        {"lower half: the keyframe after", 12.2, spDefault, 325},
        {"backward request: the keyframe before", 12.2, spBackwardRequest, 300},
        {"upper half: the keyframe before", 50.2, spDefault, 1250},
        {"forward request: the keyframe after", 50.2, spForwardRequest, 1275},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NumberView view; // outlives the player, also when a check fails
        TTestPlayer p;
        p.RegisterView(&view);
        p.SetFrameDrop(false);
        p.SetDisableAudio(true);
        p.SetSeekPositionMode(c.mode);
        p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 3; }, 5000));
        const size_t before = view.Numbers.size();
        p.SetPosition(c.target);
        // The first picture of the new place, past the few already queued.
        int landed = -1;
        ASSERT_TRUE(PumpUntil(
            [&] {
                for (size_t i = before; i < view.Numbers.size() && landed < 0; i++)
                    if (view.Numbers[i] >= 250)
                        landed = view.Numbers[i];
                return landed >= 0;
            },
            5000));
        EXPECT_EQ(landed, c.frame);
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

TEST(Video, DroppedPicturesGiveTheirFramesBack)
{
    // Two pictures of an old serial in front of a current one: the pass
    // drops both and presents the third.
    TTestPlayer p;
    AVFormatContext* ic = avformat_alloc_context();
    p.FVideo.FStream = avformat_new_stream(ic, nullptr);
    p.FVideo.FVideoQ = std::make_unique<TAVPacketQueue>(&p.FFlushPkt, &p.FEofPkt);
    p.FVideo.FVideoQ->Start(); // serial 1
    p.FVideo.pictq = std::make_unique<TFrameQueue>(p.FVideo.FVideoQ.get(), 4, 1);
    InitClock(p.vidclk, p.FVideo.FVideoQ->SerialPtr());
    InitClock(p.extclk, nullptr);
    InitClock(p.audclk, nullptr);
    p.max_frame_duration = 10;
    p.SetClockType(clExternal);
    p.FPlayedOut.video_drained_serial = 1; // no decoder behind them: the first waits for no others
    NumberView view;
    p.RegisterView(&view);
    for (int serial : {0, 0, 1}) {
        TVideoFrame* vp = p.FVideo.pictq->peek_writable();
        vp->bmp = av_frame_alloc();
        vp->serial = serial;
        vp->pts = 0;
        vp->duration = 0.04;
        p.FVideo.pictq->push();
    }
    p.FPresenter.PaceVideoFrames();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p.FVideo.pictq->Slot(i)->bmp, nullptr) << "slot " << i << ": dropped or presented, released";
    p.UnRegisterView(&view);
    p.FVideo.FStream = nullptr;
    p.FVideo.pictq.reset();
    p.FVideo.FVideoQ.reset();
    avformat_free_context(ic);
}

TEST(Video, ReadAheadStopsAtTheQueueLimits)
{
    // Paused, the pictures back up and the read thread stops at whichever
    // limit its packets reach first: 25 packets of each stream, or 15 MiB of
    // all of them (each packet's size plus 96).
    constexpr int kMaxBytes = 15 * 1024 * 1024;
    constexpr int kRawPacket = 800 * 600 * 3 / 2 + 96;
    struct Case {
        const char* clip;
        int minPackets, maxPackets;
        int minBytes, maxBytes;
    };
    const Case cases[] = {
        {"clip-long.mp4", 26, 27, 0, kMaxBytes},
        // Uncompressed 800x600 pictures: the bytes stop it at 22 packets.
        {"clip-raw.mkv", 22, 22, kMaxBytes, kMaxBytes + kRawPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        TTestPlayer p;
        p.SetDisableAudio(true);
        p.OpenMovie(kMedia + "/" + c.clip, true, true);
        // Until nothing has come for a while.
        int packets = -1, bytes = -1;
        auto steady = Clock::now();
        PumpUntil(
            [&] {
                if (p.FVideo.FVideoQ->NbPackets() != packets || p.FVideo.FVideoQ->Size() != bytes) {
                    packets = p.FVideo.FVideoQ->NbPackets();
                    bytes = p.FVideo.FVideoQ->Size();
                    steady = Clock::now();
                }
                return Clock::now() - steady > std::chrono::milliseconds(500);
            },
            5000);
        EXPECT_GE(packets, c.minPackets);
        EXPECT_LE(packets, c.maxPackets);
        EXPECT_GE(bytes, c.minBytes);
        EXPECT_LE(bytes, c.maxBytes);
        p.CloseMovie();
    }
}

TEST(Video, AudioOnlyInputPaintsTheCover)
{
    NumberView view; // outlives the player, also when a check fails
    TTestPlayer p;
    p.RegisterView(&view);
    TBitmap cover(300, 300);
    cover.Clear(0xFF2040FF);
    p.SetCoverImage(cover);
    p.OpenMovie(kMedia + "/clip-audioonly.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.FrameSizes.size() >= 3; }, 5000));
    EXPECT_EQ(view.FrameSizes[0], std::make_pair(300, 300));
    EXPECT_EQ(view.Sizes.back(), std::make_pair(300, 300));
    p.CloseMovie();

    p.SetCoverImage(TBitmap());
    view.FrameSizes.clear();
    p.OpenMovie(kMedia + "/clip-audioonly.mp4", false, true);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(view.FrameSizes.empty());
    EXPECT_EQ(view.Sizes.back(), std::make_pair(0, 0));
    p.CloseMovie();
    p.UnRegisterView(&view);
}

double GFakeNow = 0;
double FakeNow() { return GFakeNow; }

TEST(Video, FpsCountsPresentationPassesPerWholeSecond)
{
    SetClockTimeSource(FakeNow);
    GFakeNow = 100.0;
    TTestPlayer p;
    p.FPresenter.PresentFrame();
    EXPECT_EQ(p.FPS(), 1.0);
    for (int i = 1; i < 75; i++) {
        GFakeNow = 100.0 + i * 2.5 / 74;
        p.FPresenter.PresentFrame();
    }
    EXPECT_DOUBLE_EQ(p.FPS(), 37.5); // 75 passes over 2 whole seconds
    SetClockTimeSource(nullptr);
}

TEST(Video, HelperTables)
{
    const std::pair<int, int> widths[] = {{0, 16}, {7, 16}, {8, 16}, {16, 16}, {24, 32},
                                          {300, 304}, {854, 848}, {856, 864}, {1080, 1088}};
    for (auto [in, out] : widths)
        EXPECT_EQ(AlignedWidth(in), out) << in;

    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterContext *src = nullptr, *sink = nullptr;
    ASSERT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in",
                                           "video_size=64x48:pix_fmt=0:time_base=1/25:pixel_aspect=1/1", nullptr,
                                           graph),
              0);
    ASSERT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph),
              0);
    // The option holds the list's bytes up to the terminator, which FFmpeg
    // reads back in hex.
    auto stored = [&](const char* name) {
        uint8_t* value = nullptr;
        EXPECT_GE(av_opt_get(sink, name, AV_OPT_SEARCH_CHILDREN, &value), 0);
        const std::string hex = value ? reinterpret_cast<char*>(value) : "";
        av_free(value);
        return hex;
    };
    const int none[] = {-1};
    EXPECT_GE(SetIntListOption(sink, "pix_fmts", none, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(stored("pix_fmts"), "");
    const int two[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, -1};
    EXPECT_GE(SetIntListOption(sink, "pix_fmts", two, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(stored("pix_fmts"), "1C0000001A000000"); // 28 and 26, little-endian
    const int formats[] = {AV_PIX_FMT_RGBA, -1};
    EXPECT_GE(SetIntListOption(sink, "pix_fmts", formats, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(stored("pix_fmts"), "1A000000");
    EXPECT_EQ(SetIntListOption(sink, "no_such_option", formats, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN),
              AVERROR_OPTION_NOT_FOUND);
    EXPECT_GE(ConfigureFilterGraph(graph, "   ", src, sink), 0) << "blank text links the ends";
    EXPECT_EQ(av_buffersink_get_format(sink), AV_PIX_FMT_RGBA) << "the sink asks for the set format";
    avfilter_graph_free(&graph);

    // A 64-bit list, as the audio sink's channel layouts.
    AVFilterGraph* audio = avfilter_graph_alloc();
    AVFilterContext* asink = nullptr;
    ASSERT_GE(avfilter_graph_create_filter(&asink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                           audio),
              0);
    const int64_t layouts[] = {AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_MONO, -1};
    EXPECT_GE(SetIntListOption(asink, "channel_layouts", layouts, sizeof(int64_t), -1, AV_OPT_SEARCH_CHILDREN), 0);
    uint8_t* value = nullptr;
    ASSERT_GE(av_opt_get(asink, "channel_layouts", AV_OPT_SEARCH_CHILDREN, &value), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(value), "03000000000000000400000000000000");
    av_free(value);
    avfilter_graph_free(&audio);
}

} // namespace

namespace {

// A view whose drawing raises, as TAVView does for a player out of RGB mode.
class RaisingView : public IAVView {
public:
    void DrawFrame(AVFrame*) override
    {
        Calls++;
        throw Exception("the view failed");
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::atomic<int> Calls{0};
};

} // namespace

TEST(Video, AViewRaisingOverTheCoverStopsItAndTheCloseFreesItOnce)
{
    TTestPlayer p;
    RaisingView view;
    p.RegisterView(&view);
    TBitmap cover(64, 64);
    cover.Clear(0xFF2040FF);
    p.SetCoverImage(cover);
    p.OpenMovie(kMedia + "/clip-audioonly.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Calls > 0; }, 5000));
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(view.Calls, 1) << "the presentation ends with the refresh thread";
    p.CloseMovie(); // frees the cover's frame record once
    p.UnRegisterView(&view);
}

TEST(Video, TheCoverTakingOverFromAPictureFreesIt)
{
    // Video switched off while playing: slot 0 still holds the last picture,
    // whose buffer keeps its decoder's pool alive.
    TTestPlayer p;
    p.FVideo.FVideoQ = std::make_unique<TAVPacketQueue>(&p.FFlushPkt, &p.FEofPkt);
    p.FVideo.pictq = std::make_unique<TFrameQueue>(p.FVideo.FVideoQ.get(), 4, 1);
    static bool freed;
    freed = false;
    AVFrame* picture = av_frame_alloc();
    picture->buf[0] = av_buffer_create(static_cast<uint8_t*>(av_malloc(64)), 64,
                                       [](void*, uint8_t* data) {
                                           av_free(data);
                                           freed = true;
                                       },
                                       nullptr, 0);
    p.FVideo.pictq->Slot(0)->bmp = picture;
    NumberView view;
    p.RegisterView(&view);
    TBitmap cover(16, 16);
    cover.Clear(0xFF2040FF);
    p.SetCoverImage(cover);
    p.FPresenter.PresentCover();
    EXPECT_TRUE(freed);
    EXPECT_EQ(p.FVideo.pictq->Slot(0)->bmp, nullptr);
    ASSERT_EQ(view.FrameSizes.size(), 1u);
    EXPECT_EQ(view.FrameSizes[0], std::make_pair(16, 16));
    p.UnRegisterView(&view);
    p.FVideo.pictq.reset();
    p.FVideo.FVideoQ.reset();
}

TEST(Video, AWidthOffTheAlignmentLogsNoWarningPerPicture)
{
    NumberView view; // outlives the player, also when a check fails
    TTestPlayer p;
    p.SetFrameDrop(false); // every picture, however fast the machine decodes
    p.RegisterView(&view);
    std::mutex lock;
    std::vector<std::string> warnings;
    p.OnLog = [&](TObject*, int level, const std::string& text) {
        std::lock_guard guard(lock);
        if (level <= AV_LOG_WARNING)
            warnings.push_back(text);
    };
    p.OpenMovie(kMedia + "/clip-854.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 20; }, 5000));
    p.CloseMovie();
    p.UnRegisterView(&view);
    EXPECT_EQ(view.FrameSizes.back(), std::make_pair(848, 480));
    std::lock_guard guard(lock);
    EXPECT_TRUE(warnings.empty()) << warnings.size() << " warnings, the first: " << warnings[0];
}

// The view reads whether the decoder produced RGBA while a stream switch
// replaces the decoder on the read thread.
TEST(Video, TheEnginesViewDrawsThroughStreamSwitches)
{
    TTestPlayer p;
    class SlowView : public BitmapNumberView {
    public:
        void DrawFrame(AVFrame* Frame) override
        {
            // Late enough for a switch to close the decoder meanwhile.
            if (Switching)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            BitmapNumberView::DrawFrame(Frame);
        }
        std::atomic<bool> Switching{false};
    } view;
    view.SetPlayer(&p);
    p.OpenMovie(kMedia + "/clip-noaudio.mp4", false, true);
    for (int i = 0; i < 4; i++) {
        const size_t before = view.Numbers.size();
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= before + 5; }, 5000));
        view.Switching = true;
        p.FVideo.FStreamChanged = true; // the same stream again: a new decoder
        PumpUntil([&] { return !p.FVideo.FStreamChanged; }, 2000);
        view.Switching = false;
    }
    p.CloseMovie();
    view.SetPlayer(nullptr);
}
