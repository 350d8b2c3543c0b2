// Embedded subtitles: the blend of bitmap rectangles into pictures, text
// entries raised through OnSubtitle, and both while clips with subtitle
// tracks play, seek and switch tracks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tests/support/Timing.h"
#include "tools/FrameCode.h"
#include "tools/SubtitleSchedule.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
constexpr double kFps = 25;
constexpr double kSeconds = 5; // the clips' length

class SubtitlePlayer : public TTestPlayer {
public:
    using TAVPlayer::CreatePacketQueues;
};

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A picture of one colour; RGBA pictures get alpha 77, so a change shows.
FramePtr Picture(int width, int height, AVPixelFormat format = AV_PIX_FMT_RGBA, int align = 64)
{
    FramePtr f(av_frame_alloc());
    f->width = width;
    f->height = height;
    f->format = format;
    EXPECT_EQ(av_frame_get_buffer(f.get(), align), 0);
    for (int p = 0; p < 4 && f->data[p]; p++)
        std::memset(f->data[p], 0, static_cast<size_t>(f->linesize[p]) * (p == 0 ? height : (height + 1) / 2));
    if (format == AV_PIX_FMT_RGBA)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                uint8_t* px = f->data[0] + y * f->linesize[0] + 4 * x;
                px[0] = px[1] = px[2] = 200;
                px[3] = 77;
            }
    return f;
}

// A bitmap rectangle of one palette index, and its palette.
struct Rect {
    Rect(int x, int y, int w, int h, uint32_t color) : indices(static_cast<size_t>(w) * h, 1)
    {
        palette[1] = color;
        r.type = SUBTITLE_BITMAP;
        r.x = x;
        r.y = y;
        r.w = w;
        r.h = h;
        r.nb_colors = 2;
        r.data[0] = indices.data();
        r.linesize[0] = w;
        r.data[1] = reinterpret_cast<uint8_t*>(palette);
    }
    std::vector<uint8_t> indices;
    uint32_t palette[256] = {};
    AVSubtitleRect r{};
};

const uint8_t* Pixel(const AVFrame* f, int x, int y) { return f->data[0] + y * f->linesize[0] + 4 * x; }

// The bounds of the pixels a blend changed: {x, y, w, h}, all 0 for none.
std::vector<int> ChangedArea(const AVFrame* f)
{
    int x0 = f->width, y0 = f->height, x1 = -1, y1 = -1;
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            if (Pixel(f, x, y)[0] != 200) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    return x1 < 0 ? std::vector<int>{0, 0, 0, 0} : std::vector<int>{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

TEST(SubtitleBlend, PaletteAlphaAndPlacement)
{
    EXPECT_EQ(TSubtitleChain::BlendComponent(128, 200, 0, 0), 99);
    EXPECT_EQ(TSubtitleChain::BlendComponent(0, 200, 17, 0), 200);
    EXPECT_EQ(TSubtitleChain::BlendComponent(255, 200, 17, 0), 17);
    const uint32_t palette[2] = {0, 0x80112233};
    const auto e = TSubtitleChain::PaletteLookup(1, palette);
    EXPECT_EQ(std::vector<int>({e.alpha, e.red, e.green, e.blue}), std::vector<int>({0x80, 0x11, 0x22, 0x33}));

    struct Case {
        const char* what;
        int width, height;       // the picture's
        int x, y, w, h;          // the rectangle's
        uint32_t color;
        std::vector<int> area;   // where the picture changed
        std::vector<int> pixel;  // the colour there, alpha included
    };
    const Case cases[] = {
        {"alpha 0 leaves the pixel", 64, 48, 8, 8, 16, 16, 0x00FF0000, {0, 0, 0, 0}, {}},
        {"alpha 255 replaces red, green and blue", 64, 48, 8, 8, 16, 16, 0xFF0A141E, {8, 8, 16, 16}, {10, 20, 30, 77}},
        {"alpha 128 over 200 with 0", 64, 48, 8, 8, 16, 16, 0x80000000, {8, 8, 16, 16}, {99, 99, 99, 77}},
        {"laid out for 720x576 on 1280x720: at its place, not scaled", 1280, 720, 100, 500, 520, 60, 0xFFFF0000,
         {100, 500, 520, 60}, {255, 0, 0, 77}},
        {"past the right and bottom edges: moved to fit", 1280, 720, 1000, 700, 400, 60, 0xFFFF0000,
         {880, 660, 400, 60}, {255, 0, 0, 77}},
        {"wider and taller than the picture: cut", 320, 240, 30, 10, 720, 576, 0xFFFF0000, {0, 0, 320, 240},
         {255, 0, 0, 77}},
        {"a negative place: moved in", 320, 240, -40, -5, 100, 20, 0xFFFF0000, {0, 0, 100, 20}, {255, 0, 0, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FramePtr pic = Picture(c.width, c.height);
        TVideoFrame vp;
        vp.bmp = pic.get();
        // The slot's own size says nothing about the picture's.
        vp.width = AlignedWidth(c.width) + 16;
        vp.height = c.height / 2;
        Rect rect(c.x, c.y, c.w, c.h, c.color);
        TSubtitleChain::BlendSubtitleRect(&vp, &rect.r);
        EXPECT_EQ(ChangedArea(pic.get()), c.area);
        if (!c.pixel.empty()) {
            const uint8_t* px = Pixel(pic.get(), c.area[0], c.area[1]);
            EXPECT_EQ(std::vector<int>(px, px + 4), c.pixel);
        }
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                ASSERT_EQ(Pixel(pic.get(), x, y)[3], 77) << "alpha at " << x << "," << y;
    }
}

TEST(SubtitleBlend, PicturesKeepTheirOwnSizeLineSizeAndBuffers)
{
    // Rows further apart than 4 x width: each row goes by the picture's line
    // size, and the padding past its width stays as it was.
    FramePtr pic = Picture(300, 40, AV_PIX_FMT_RGBA, 256);
    ASSERT_GT(pic->linesize[0], 4 * 300);
    std::memset(pic->data[0] + 4 * 300, 0xAB, pic->linesize[0] - 4 * 300);
    TVideoFrame vp;
    vp.bmp = pic.get();
    vp.width = 320; // as a slot sized by the graph's aligned width would be
    vp.height = 40;
    Rect wide(0, 30, 400, 10, 0xFFFF0000);
    TSubtitleChain::BlendSubtitleRect(&vp, &wide.r);
    EXPECT_EQ(ChangedArea(pic.get()), std::vector<int>({0, 30, 300, 10}));
    for (int i = 4 * 300; i < pic->linesize[0]; i++)
        ASSERT_EQ(pic->data[0][i], 0xAB) << "padding byte " << i;

    // A picture sharing its buffer (with a decoder's reference frame, say)
    // takes the subtitle into a copy; the other holder sees nothing of it.
    FramePtr shared = Picture(64, 48);
    FramePtr other(av_frame_clone(shared.get()));
    vp.bmp = shared.get();
    Rect rect(0, 0, 8, 8, 0xFFFF0000);
    TSubtitleChain::BlendSubtitleRect(&vp, &rect.r);
    EXPECT_EQ(ChangedArea(shared.get()), std::vector<int>({0, 0, 8, 8}));
    EXPECT_EQ(ChangedArea(other.get()), std::vector<int>({0, 0, 0, 0}));

    // Other formats take no bitmap: nothing is written into their planes.
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        FramePtr yuv = Picture(64, 48, format);
        std::vector<uint8_t> before(yuv->data[0], yuv->data[0] + yuv->linesize[0] * 48);
        vp.bmp = yuv.get();
        TSubtitleChain::BlendSubtitleRect(&vp, &rect.r);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), yuv->data[0])) << av_get_pix_fmt_name(format);
    }
}

// Calls of OnSubtitle with the number of the picture they went with, at any
// speed.
class SubtitleRecorder {
public:
    struct Call {
        std::string thread;
        int picture;
        std::string text, ass;
    };

    explicit SubtitleRecorder(TTestPlayer& p)
    {
        p.OnSubtitle = [this, &p](TObject* sender, const std::string& text, const std::string& ass) {
            EXPECT_EQ(sender, &p);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // The step applies to the picture shown last; its frame is gone
            // once presented, and later passes present the same picture again.
            if (const AVFrame* f = p.FVideo.pictq->peek_last()->bmp)
                FPicture = FrameCode::Read(f->data[0], f->width, f->height, f->linesize[0]);
            std::lock_guard lock(FLock);
            FCalls.push_back({name, FPicture, text, ass});
        };
    }
    std::vector<Call> Calls() const
    {
        std::lock_guard lock(FLock);
        return FCalls;
    }
    size_t Count() const
    {
        std::lock_guard lock(FLock);
        return FCalls.size();
    }

private:
    mutable std::mutex FLock;
    std::vector<Call> FCalls;
    int FPicture = -1; // refresh thread
};

// The entry number at the end of an ASS line ("...,<label> <n>", maybe
// followed by CR LF), or -1 when the line is not one of label's.
int EntryOf(std::string ass, const std::string& label)
{
    while (!ass.empty() && (ass.back() == '\n' || ass.back() == '\r'))
        ass.pop_back();
    const size_t at = ass.rfind("," + label + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoi(ass.substr(at + label.size() + 2));
}

// Checks every call against the schedule, and that every picture within an
// entry came with it; the calls from index `from` on.
void ExpectScheduledCalls(const std::vector<SubtitleRecorder::Call>& calls, size_t from,
                          const std::vector<int>& pictures, const std::string& label)
{
    std::set<std::pair<int, int>> seen; // (picture, entry)
    for (size_t i = from; i < calls.size(); i++) {
        const auto& c = calls[i];
        EXPECT_EQ(c.thread, "lumevo-refresh") << "raised on the refresh thread";
        EXPECT_EQ(c.text, "") << "the decoders give ASS lines only";
        const int entry = EntryOf(c.ass, label);
        EXPECT_EQ(entry, SubtitleSchedule::Showing(c.picture / kFps, kSeconds)) << c.ass << " with picture "
                                                                                 << c.picture;
        seen.insert({c.picture, entry});
    }
    for (int k : pictures) {
        const int entry = SubtitleSchedule::Showing(k / kFps, kSeconds);
        if (entry >= 0) {
            EXPECT_TRUE(seen.count({k, entry})) << "picture " << k << " came without entry " << entry;
        }
    }
}

struct TextClip {
    const char* file;
    const char* label;
    double speed = 1; // taken up mid-play, as the player screen does
};

void PrintTo(const TextClip& c, std::ostream* os) { *os << c.file << " at " << c.speed << "x"; }

class SubtitleText : public testing::TestWithParam<TextClip> {};

TEST_P(SubtitleText, EachEntryIsRaisedWhileItLastsAlsoAfterASeek)
{
    NumberView view; // outlives the player
    SubtitlePlayer p;
    p.RegisterView(&view);
    p.SetFrameDrop(false);
    SubtitleRecorder recorder(p);
    p.OpenMovie(kMedia + "/" + GetParam().file, false, true);
    ASSERT_EQ(p.SubtitleStreamCount(), 1);
    ASSERT_EQ(p.SubtitleStreamIndex(), 0);

    // Into entry 2, then back to the start and through to the end.
    const double speed = GetParam().speed;
    if (speed != 1) {
        ASSERT_TRUE(ShownAtLeast(view, 20, 10000));
        p.SetVideoFilters("setpts=" + std::to_string(1 / speed) + "*PTS");
    }
    ASSERT_TRUE(ShownAtLeast(view, 64, 10000));
    const size_t seekCall = recorder.Count();
    const size_t seekPicture = view.Numbers.size();
    p.SetPosition(0);
    ASSERT_TRUE(PumpUntil(
        [&] {
            return view.Numbers.size() > seekPicture && view.Numbers.back() == int(kSeconds * kFps) - 1 &&
                   std::find(view.Numbers.begin() + seekPicture, view.Numbers.end(), 0) != view.Numbers.end();
        },
        15000));
    Pump(100);
    p.CloseMovie();
    p.UnRegisterView(&view);

    const auto calls = recorder.Calls();
    ExpectScheduledCalls(calls, 0, view.Numbers, GetParam().label);
    // Entry 0 came again after the seek: the old entries were dropped.
    std::set<int> after;
    for (size_t i = seekCall; i < calls.size(); i++)
        after.insert(EntryOf(calls[i].ass, GetParam().label));
    EXPECT_TRUE(after.count(0)) << "entry 0 after the seek";
    EXPECT_TRUE(after.count(4));

    // Every picture after the seek, in order, with a subtitle track present.
    const auto zero = std::find(view.Numbers.begin() + seekPicture, view.Numbers.end(), 0);
    const std::vector<int> segment(zero, view.Numbers.end());
    ASSERT_EQ(segment.size(), size_t(kSeconds * kFps));
    for (size_t k = 0; k < segment.size(); k++)
        ASSERT_EQ(segment[k], int(k));
    if (kCheckTiming) {
        const size_t first = zero - view.Numbers.begin();
        const double elapsed =
            std::chrono::duration<double>(view.Times.back() - view.Times[first]).count();
        EXPECT_NEAR(elapsed, (kSeconds * kFps - 1) / kFps / speed, 0.25) << "in time";
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, SubtitleText,
                         testing::Values(TextClip{"clip-sub-srt.mkv", "SubRip"}, TextClip{"clip-sub-ass.mkv", "ASS"},
                                         TextClip{"clip-sub-movtext.mp4", "mov_text"},
                                         TextClip{"clip-sub-srt.mkv", "SubRip", 2.0}),
                         [](const auto& info) {
                             const std::string label = info.param.label;
                             return (label == "mov_text" ? "MovText" : label) +
                                    (info.param.speed != 1 ? "AtDoubleSpeed" : "");
                         });

// For each picture drawn into a TAVView, registered before it: whether the
// view's bitmap shows the red rectangle, and whether anything red lies
// just around it.
class BitmapProbe : public IAVView {
public:
    explicit BitmapProbe(TAVView& view) : FView(view) {}
    void DrawFrame(AVFrame* f) override
    {
        using namespace SubtitleSchedule;
        TBitmapData map;
        ASSERT_TRUE(FView.Bitmap().Map(TMapAccess::Read, map));
        auto red = [&](int x, int y) {
            const uint8_t* px = map.Data + y * map.Pitch + 4 * x;
            return px[0] > 240 && px[1] < 20 && px[2] < 20;
        };
        Numbers.push_back(FrameCode::Read(f->data[0], f->width, f->height, f->linesize[0]));
        Inside.push_back(red(kRectX, kRectY) && red(kRectX + kRectW - 1, kRectY + kRectH - 1) &&
                         red(kRectX + kRectW / 2, kRectY + kRectH / 2));
        Around.push_back(red(kRectX - 1, kRectY) || red(kRectX + kRectW, kRectY) || red(kRectX, kRectY - 1) ||
                         red(kRectX, kRectY + kRectH));
        FView.Bitmap().Unmap(map);
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}

    std::vector<int> Numbers;
    std::vector<bool> Inside, Around;

private:
    TAVView& FView;
};

// The Y plane at the rectangle's middle and beside it, in YUV pictures.
class LumaProbe : public IAVView {
public:
    void DrawFrame(AVFrame* f) override
    {
        using namespace SubtitleSchedule;
        const uint8_t* row = f->data[0] + (kRectY + kRectH / 2) * f->linesize[0];
        Pairs.emplace_back(row[kRectX + kRectW / 2], row[kRectX - 8]);
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::vector<std::pair<int, int>> Pairs;
};

TEST(SubtitleBitmap, ThePixelsAreInTheViewDuringTheirEntryOnly)
{
    TAVView view(nullptr);
    BitmapProbe probe(view);
    {
        SubtitlePlayer p;
        view.SetPlayer(&p);
        p.RegisterView(&probe);
        p.SetFrameDrop(false);
        p.OpenMovie(kMedia + "/clip-sub-dvdsub.mkv", false, true);
        ASSERT_EQ(p.SubtitleStreamIndex(), 0);
        ASSERT_TRUE(PumpUntil([&] { return !probe.Numbers.empty() && probe.Numbers.back() >= 120; }, 15000));
        p.CloseMovie();
        p.UnRegisterView(&probe);
        view.SetPlayer(nullptr);
    }
    int red = 0;
    for (size_t i = 0; i < probe.Numbers.size(); i++) {
        const int k = probe.Numbers[i];
        EXPECT_EQ(probe.Inside[i], SubtitleSchedule::Showing(k / kFps, kSeconds) >= 0) << "picture " << k;
        EXPECT_FALSE(probe.Around[i]) << "picture " << k << ": blended at its place, not scaled";
        red += probe.Inside[i];
    }
    EXPECT_GE(red, 50) << "pictures 6..17, 31..80, 106..117";

    // Without RGB mode the pictures are YUV: the rectangle is left out.
    SubtitlePlayer p;
    LumaProbe luma;
    p.RegisterView(&luma);
    p.SetRGBMode(false);
    p.SetFrameDrop(false);
    p.OpenMovie(kMedia + "/clip-sub-dvdsub.mkv", false, true);
    ASSERT_TRUE(PumpUntil([&] { return luma.Pairs.size() >= 45; }, 10000));
    p.CloseMovie();
    p.UnRegisterView(&luma);
    for (const auto& [middle, beside] : luma.Pairs)
        EXPECT_EQ(middle, beside);
}

// Paused within entry 2, sought to 3 s: the stepped picture there shows
// nothing of the entry from before the seek, nor does anything after it
// until an entry read after the seek begins (entry 2's own packet lies
// before the key frame at 3 s).
TEST(SubtitleBitmap, APausedSeekLeavesTheEntriesOfBeforeIt)
{
    TAVView view(nullptr);
    BitmapProbe probe(view);
    size_t sought = 0;
    {
        SubtitlePlayer p;
        view.SetPlayer(&p);
        p.RegisterView(&probe);
        p.SetFrameDrop(false);
        p.OpenMovie(kMedia + "/clip-sub-dvdsub.mkv", false, true);
        ASSERT_TRUE(PumpUntil([&] { return !probe.Numbers.empty() && probe.Numbers.back() >= 62; }, 10000));
        p.Pause();
        ASSERT_TRUE(probe.Inside.back()) << "entry 2 is on";
        sought = probe.Numbers.size();
        p.SetPosition(3.0);
        ASSERT_TRUE(PumpUntil([&] { return probe.Numbers.back() == 75; }, 5000)) << "the stepped picture";
        EXPECT_TRUE(p.Paused());
        p.Play();
        ASSERT_TRUE(PumpUntil([&] { return probe.Numbers.back() >= 110; }, 10000));
        p.CloseMovie();
        p.UnRegisterView(&probe);
        view.SetPlayer(nullptr);
    }
    for (size_t i = sought; i < probe.Numbers.size(); i++) {
        const int k = probe.Numbers[i];
        if (k < 75)
            continue; // shown before the seek took effect
        const int entry = SubtitleSchedule::Showing(k / kFps, kSeconds);
        EXPECT_EQ(probe.Inside[i], entry >= 3) << "picture " << k;
    }
}

// A view that raises counts its pictures first.
class RaisingView : public NumberView {
public:
    void DrawFrame(AVFrame* Frame) override
    {
        NumberView::DrawFrame(Frame);
        if (Raise)
            throw Exception("view failed");
    }
    bool Raise = false;
};

// An OnSubtitle handler that raises ends the presentation of the input, as a
// view that raises does; the player still closes, and the next file plays.
TEST(SubtitleText, AHandlerOrViewThatRaisesStopsThisInputOnly)
{
    for (const bool handler : {true, false}) {
        SCOPED_TRACE(handler ? "handler" : "view");
        RaisingView view;
        SubtitlePlayer p;
        p.RegisterView(&view);
        std::atomic<int> raised{0}; // from the refresh thread
        p.OnSubtitle = [&](TObject*, const std::string&, const std::string&) {
            raised++;
            if (handler)
                throw Exception("handler failed");
        };
        view.Raise = !handler;
        p.OpenMovie(kMedia + "/clip-sub-srt.mkv", false, true);
        ASSERT_TRUE(PumpUntil([&] { return handler ? raised > 0 : !view.Numbers.empty(); }, 5000));
        const size_t shown = view.Numbers.size();
        Pump(300);
        EXPECT_LE(view.Numbers.size(), shown + 1) << "no further pictures";
        p.CloseMovie();

        view.Raise = false;
        p.OnSubtitle = nullptr;
        p.OpenMovie(kMedia + "/clip-sub-srt.mkv", false, true);
        EXPECT_TRUE(ShownAtLeast(view, view.Numbers.size() + 20)) << "the next file plays";
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

TEST(SubtitleStep, EveryRectangleOfATextSubtitleIsRaisedAtEachPass)
{
    SubtitlePlayer p;
    p.CreatePacketQueues();
    p.FSubtitle.FSubtitleQ->Start();
    p.FSubtitle.subpq = std::make_unique<TFrameQueue>(p.FSubtitle.FSubtitleQ.get(), 16, 0);
    StreamHolder streams;
    p.FSubtitle.FStream = streams.Add(AV_CODEC_ID_SUBRIP, AVMEDIA_TYPE_SUBTITLE);
    std::vector<std::pair<std::string, std::string>> calls;
    p.OnSubtitle = [&](TObject*, const std::string& text, const std::string& ass) { calls.emplace_back(text, ass); };

    TVideoFrame* sp = p.FSubtitle.subpq->peek_writable();
    AVSubtitle& sub = sp->sub;
    sub.format = 1;
    sub.start_display_time = 500;
    sub.end_display_time = 2000;
    sub.num_rects = 2;
    sub.rects = static_cast<AVSubtitleRect**>(av_mallocz(2 * sizeof(AVSubtitleRect*)));
    for (int i = 0; i < 2; i++) {
        sub.rects[i] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        sub.rects[i]->type = SUBTITLE_ASS;
        sub.rects[i]->ass = av_strdup(i == 0 ? "0,0,Default,,0,0,0,,One" : "1,0,Default,,0,0,0,,Two");
    }
    sub.rects[1]->text = av_strdup("Two");
    sp->pts = 10;
    sp->serial = p.FSubtitle.FSubtitleQ->Serial();
    p.FSubtitle.subpq->push();

    // The pictures' times as decoded decide; a picture without a time of
    // its own (flushed) takes nothing.
    TVideoFrame vp;
    auto show = [&](double decoded, double pts) {
        vp.decoded_pts = decoded;
        vp.pts = pts;
        p.FSubtitle.ShowSubtitle(&vp);
    };
    show(10.4, 10.4);
    show(11.0, NAN);
    EXPECT_TRUE(calls.empty()) << "not begun, or a picture without a time";
    show(10.5, 10.5);
    show(11.0, 5.5);
    const std::vector<std::pair<std::string, std::string>> pass{{"", "0,0,Default,,0,0,0,,One"},
                                                                {"Two", "1,0,Default,,0,0,0,,Two"}};
    std::vector<std::pair<std::string, std::string>> twice = pass;
    twice.insert(twice.end(), pass.begin(), pass.end());
    EXPECT_EQ(calls, twice);

    // Within its time it stays; a seek raises the queue's serial, and the
    // subtitle goes at the next expiry.
    p.FSubtitle.ExpireSubtitles(&vp);
    EXPECT_EQ(p.FSubtitle.subpq->nb_remaining(), 1);
    p.FSubtitle.FSubtitleQ->Put(&p.FFlushPkt);
    p.FSubtitle.ExpireSubtitles(&vp);
    EXPECT_EQ(p.FSubtitle.subpq->nb_remaining(), 0);
    p.FSubtitle.FStream = nullptr;
}

TEST(SubtitleSwitch, TheOtherTracksTextArrivesAndMinusOneOrDisableSubtitleStopsIt)
{
    NumberView view;
    SubtitlePlayer p;
    p.RegisterView(&view);
    p.SetFrameDrop(false);
    SubtitleRecorder recorder(p);
    p.OpenMovie(kMedia + "/clip-subs.mkv", false, true);
    ASSERT_EQ(p.SubtitleStreamCount(), 2);
    const int first = p.SubtitleStreamIndex();
    ASSERT_GE(first, 0);
    auto label = [&](int index) {
        return p.SubtitleStreamProperties()[index]->Stream()->codecpar->codec_id == AV_CODEC_ID_ASS ? "ASS"
                                                                                                     : "SubRip";
    };
    const std::string before = label(first), after = label(1 - first);
    auto countOf = [&](const std::string& l, size_t from) {
        const auto calls = recorder.Calls();
        size_t n = 0;
        for (size_t i = from; i < calls.size(); i++)
            n += EntryOf(calls[i].ass, l) >= 0;
        return n;
    };
    ASSERT_TRUE(PumpUntil([&] { return countOf(before, 0) > 0; }, 5000)) << before << " entries";
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 1.0; }, 5000));

    p.SetSubtitleStreamIndex(1 - first);
    ASSERT_TRUE(PumpUntil([&] { return countOf(after, 0) > 0; }, 5000)) << after << " entries after the switch";
    const size_t switched = [&] {
        const auto calls = recorder.Calls();
        size_t i = 0;
        while (EntryOf(calls[i].ass, after) < 0)
            i++;
        return i;
    }();
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 3.0; }, 5000));
    EXPECT_EQ(countOf(before, switched), 0u) << "nothing of the old track after the new one's first entry";
    ExpectScheduledCalls(recorder.Calls(), switched, {}, after);

    p.SetSubtitleStreamIndex(-1);
    ASSERT_TRUE(PumpUntil([&] { return !p.FSubtitle.FStream; }, 5000));
    Pump(50);
    const size_t off = recorder.Count();
    ASSERT_TRUE(ShownAtLeast(view, view.Numbers.size() + 10)) << "the pictures go on";
    EXPECT_EQ(recorder.Count(), off);
    p.CloseMovie();

    // DisableSubtitle: no subtitle stream at all, though the tracks are listed.
    p.SetDisableSubtitle(true);
    p.OpenMovie(kMedia + "/clip-subs.mkv", false, true);
    EXPECT_EQ(p.SubtitleStreamCount(), 2);
    EXPECT_EQ(p.SubtitleStreamIndex(), -1);
    EXPECT_FALSE(p.FSubtitle.FStream);
    const size_t shown = view.Numbers.size();
    ASSERT_TRUE(ShownAtLeast(view, shown + 40));
    p.CloseMovie();
    p.UnRegisterView(&view);
    EXPECT_EQ(recorder.Count(), off);
}

} // namespace
