/*
 * Plays generated clips through a test player and checks that each drawn picture stays within 45
 * ms of the audio clock. SyncView reads the number stamped into each picture and turns it into a
 * clip time at 25 pictures per second, scaled for sped-up playback. It records each picture's
 * offset from the audio clock and the wall time it was drawn. The parameterised test checks normal
 * play and then seeks to 1 s and 3 s. The other test plays at double speed and also compares wall
 * time against the clip's length. Timing checks run only when kCheckTiming is set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/Timing.h"
#include "tools/FrameCode.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
constexpr double kFps = 25.0;

// For every picture drawn: its clip time (from the number it carries) against
// the audio clock at that moment, which is the audio being heard.
class SyncView : public IAVView {
public:
    explicit SyncView(TTestPlayer& p, double timeScale = 1.0) : FPlayer(p), FScale(timeScale) {}
    void DrawFrame(AVFrame* f) override
    {
        const int n = FrameCode::Read(f->data[0], f->width, f->height, f->linesize[0]);
        if (n < 0)
            return;
        Numbers.push_back(n);
        // Example: picture 50 at 1x has clip time 2.0 s, so an audio clock of 1.97 gives an offset
        // of 0.03. With timeScale 0.5, picture 50 is expected at 1.0 s. An unset (NaN) audio clock
        // gives a NaN offset.
        Offsets.push_back(n / kFps * FScale - GetClock(FPlayer.audclk));
        Times.push_back(std::chrono::steady_clock::now());
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}

    // The worst offset among the pictures from index `from` on, skipping the
    // few right after a start or a seek while the clocks settle.
    double Worst(size_t from) const
    {
        double worst = 0;
        // NaN offsets, taken while the audio clock was unset, are skipped.
        for (size_t i = from; i < Offsets.size(); i++)
            if (!std::isnan(Offsets[i]))
                worst = std::max(worst, std::fabs(Offsets[i]));
        return worst;
    }

    std::vector<int> Numbers;
    std::vector<double> Offsets;
    std::vector<std::chrono::steady_clock::time_point> Times;

private:
    TTestPlayer& FPlayer;
    double FScale;
};

// The plain clip, and one whose DVD subtitle track is blended into the pictures.
class AVSyncClip : public testing::TestWithParam<const char*> {};

TEST_P(AVSyncClip, PicturesFollowTheAudioThroughTheClipAndAfterSeeks)
{
    TTestPlayer p;
    SyncView view(p);
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/" + GetParam(), false, true);
    ASSERT_EQ(p.MasterSyncType(), clAudio) << "audio drives the pictures";
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 40; }, 10000));
    if (kCheckTiming) {
        EXPECT_LT(view.Worst(5), 0.045) << "at 1x";
    }

    for (double target : {1.0, 3.0}) {
        SCOPED_TRACE(target);
        const size_t from = view.Numbers.size();
        p.SetPosition(target);
        // The first picture at or after the target, for example 3.0 s × 25 = picture 75.
        const int landed = static_cast<int>(target * kFps);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return std::count_if(view.Numbers.begin() + from, view.Numbers.end(),
                                     [&](int n) { return n >= landed; }) >= 15;
            },
            10000));
        // Pictures from before the seek can still be drawn after `from`, so they are stepped over.
        // The loop ends because the pump waited for 15 landed pictures.
        size_t first = from;
        while (view.Numbers[first] < landed)
            first++;
        if (kCheckTiming) {
            // The three pictures after landing are left out while the clocks settle.
            EXPECT_LT(view.Worst(first + 3), 0.045) << "after the seek";
        }
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(Clips, AVSyncClip, testing::Values("clip.mp4", "clip-sub-av.mkv"),
                         [](const auto& info) { return std::string(info.param) == "clip.mp4" ? "Plain" : "WithSubtitles"; });

TEST(AVSync, DoubleSpeedPlaysInHalfTheTimeOnTheAudioClock)
{
    TTestPlayer p;
    SyncView view(p, 0.5);
    p.RegisterView(&view);
    // With no dropped frames, every picture is drawn, so Numbers and Times span the whole clip.
    p.SetFrameDrop(false);
    p.SetAudioFilters("atempo=2.0");
    p.SetVideoFilters("setpts=0.5*PTS");
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    ASSERT_EQ(p.MasterSyncType(), clAudio);
    ASSERT_TRUE(PumpUntil([&] { return finished > 0 && view.Numbers.size() >= 95; }, 10000))
        << view.Numbers.size();
    const double elapsed =
        std::chrono::duration<double>(view.Times.back() - view.Times.front()).count();
    if (kCheckTiming) {
        // Example: last picture 99 is 3.96 s of clip, so it should play in about 1.98 s, within
        // 0.25 s.
        EXPECT_NEAR(elapsed, 0.5 * view.Numbers.back() / kFps, 0.25);
        EXPECT_LT(view.Worst(5), 0.045);
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

} // namespace
