// Where two of the engine's calls meet, or one track ends before the other: a
// switch right after a seek, sound shorter than the pictures, a step at the
// end and the replay after it, a video that gives no picture beside its sound,
// the position across switches and at a slow speed, and a transport
// stream's sound and pictures after a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tests/support/PcmTap.h"
#include "tests/support/Timing.h"
#include "tools/AudioAnalysis.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Frame numbers shown from index `from` on that are not above the one before.
int OutOfOrder(const NumberView& view, size_t from)
{
    int count = 0;
    for (size_t i = std::max<size_t>(from, 1); i < view.Numbers.size(); i++)
        count += view.Numbers[i] <= view.Numbers[i - 1];
    return count;
}

struct SeekSwitchCase {
    const char* name;
    bool audio; // an audio switch, else a subtitle switch
    bool taken; // the switch once the read thread has carried the seek out, else at once
};

class SeekThenSwitch : public ::testing::TestWithParam<SeekSwitchCase> {};

// 25 s with key frames at 0, 10 and 20 s: a seek to 15 lands at 10. A caller
// restoring a saved place and track asks for both in one turn, or nearly.
TEST_P(SeekThenSwitch, PlaysOnFromWhereTheSeekLandsWithTheNewTrack)
{
    const SeekSwitchCase& c = GetParam();
    NumberView view; // outlives the player
    TTestPlayer p;
    PcmTap heard(p);
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip-keyint25.mkv", false, true);
    ASSERT_EQ(p.AudioStreamCount(), 2);
    ASSERT_EQ(p.SubtitleStreamCount(), 2);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 1.5; }, 8000));
    const size_t before = view.Numbers.size();

    p.SetPosition(15);
    // Not pumping: nothing of the new segment can be shown meanwhile.
    for (int i = 0; c.taken && p.FSeek.FSeekReq && i < 10000; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (c.audio)
        p.SetAudioStreamIndex(1);
    else
        p.SetSubtitleStreamIndex(1);
    const auto asked = Clock::now();

    auto landed = [&] {
        return std::find_if(view.Numbers.begin() + static_cast<long>(before), view.Numbers.end(),
                            [](int n) { return n >= 250; }) != view.Numbers.end();
    };
    ASSERT_TRUE(PumpUntil(landed, 5000)) << "shown last: " << view.Numbers.back();
    const auto shown = Clock::now();
    heard.Clear();
    ASSERT_TRUE(PumpUntil([&] { return p.PositionKnown(); }, 5000));
    const double knownAfter = Seconds(Clock::now() - asked);
    EXPECT_NEAR(p.Position(), 10, 0.6) << "where the seek landed";
    // Sound with the pictures from the landing on, the new track's if switched.
    ASSERT_TRUE(PumpUntil([&] { return heard.Frames() >= 22050; }, 5000)) << "half a second of sound";
    const double silentFor = Seconds(*heard.FirstHeard() - shown);
    const size_t landing = before + static_cast<size_t>(std::find_if(view.Numbers.begin() + static_cast<long>(before),
                                                                     view.Numbers.end(),
                                                                     [](int n) { return n >= 250; }) -
                                                        (view.Numbers.begin() + static_cast<long>(before)));
    Pump(500);
    EXPECT_EQ(view.Numbers[landing], 250) << "the key frame at 10 s";
    EXPECT_EQ(OutOfOrder(view, landing + 1), 0) << "nothing from before the landing again";
    EXPECT_GE(p.Position(), 10.4) << "playing on";
    if (c.audio)
        ExpectTheSecondTracksTone(heard.Samples());
    // Without the mend the sound was skipped up to the seek's target, 5 s on.
    EXPECT_LT(silentFor, kCheckTiming ? 0.5 : 2.5) << "sound after the landing picture";
    if (kCheckTiming) {
        EXPECT_LT(knownAfter, 1.0) << "the position known after the seek, s";
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(Switch, SeekThenSwitch,
                         ::testing::Values(SeekSwitchCase{"Audio", true, false},
                                           SeekSwitchCase{"Subtitle", false, false},
                                           SeekSwitchCase{"AudioAfterTheSeekWasTaken", true, true},
                                           SeekSwitchCase{"SubtitleAfterTheSeekWasTaken", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 12 s of pictures and 10 s of sound: the last two seconds keep the pictures'
// own pace, the position follows them, and the end comes after the last one.
class ShortSound : public ::testing::TestWithParam<const char*> {};

TEST_P(ShortSound, ThePicturesAfterTheSoundKeepTheirPace)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    std::atomic<bool> finished{false};
    Clock::time_point endedAt;
    p.OnPlaybackFinished = [&](TObject*) {
        finished = true;
        endedAt = Clock::now();
    };
    const auto opened = Clock::now();
    p.OpenMovie(kMedia + "/" + GetParam(), false, true);
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, kCheckTiming ? 20000 : 60000));
    EXPECT_GE(p.Position(), 11.8) << "at the end of the pictures, not of the sound";
    ASSERT_FALSE(view.Numbers.empty());
    EXPECT_EQ(view.Numbers.back(), 299);
    EXPECT_EQ(OutOfOrder(view, 0), 0);
    if (kCheckTiming) {
        const auto at = [&](int n) {
            return view.Times[static_cast<size_t>(std::find(view.Numbers.begin(), view.Numbers.end(), n) -
                                                  view.Numbers.begin())];
        };
        ASSERT_EQ(view.Numbers.size(), 300u) << "every picture";
        EXPECT_NEAR(Seconds(at(299) - at(250)), 49 / 25.0, 0.3) << "the last 50 pictures, s";
        EXPECT_LT(Seconds(endedAt - opened), 13.5) << "from the open to the end, s";
    }

    // Into the part without sound: the position follows the pictures there.
    finished = false;
    const size_t shown = view.Numbers.size();
    p.SetPosition(11);
    ASSERT_TRUE(ShownAtLeast(view, shown + 8));
    ASSERT_GE(view.Numbers[shown], 250) << "past the sound";
    EXPECT_NEAR(p.Position(), view.Numbers.back() / 25.0, 0.3);
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, kCheckTiming ? 5000 : 20000)) << "the end again";
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(Clips, ShortSound, ::testing::Values("clip-shortsound.mp4", "clip-shortsound.mkv"),
                         [](const auto& info) {
                             return std::string(info.param).find("mkv") != std::string::npos ? "Matroska" : "MP4";
                         });

// A step after the end finds nothing to show; the replay that follows (the
// app's Position := 0, Play) plays the file again rather than one picture.
TEST(EngineMeet, AStepAtTheEndDoesNotPauseTheReplay)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    std::atomic<bool> finished{false};
    p.OnPlaybackFinished = [&](TObject*) { finished = true; };
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, 20000));
    p.StepForward();
    Pump(300);
    const size_t shown = view.Numbers.size();
    p.SetPosition(0);
    p.Play();
    EXPECT_TRUE(ShownAtLeast(view, shown + 40, 8000)) << "shown since the replay: " << view.Numbers.size() - shown;
    EXPECT_FALSE(p.Paused());
    EXPECT_EQ(p.FStep, 0);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

struct BlankCase {
    const char* name;
    const char* clip;
    const char* filters; // a video filter text that does not parse, or none
    double duration;
};

class NoPicture : public ::testing::TestWithParam<BlankCase> {};

// A video that gives no picture (every packet damaged, or filters that do
// not build): the sound does not wait long for one, at the open or after a
// seek, and the end comes once the sound has played.
TEST_P(NoPicture, TheSoundPlaysAndTheEndComes)
{
    const BlankCase& c = GetParam();
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    PcmTap heard(p);
    std::atomic<bool> finished{false};
    p.OnPlaybackFinished = [&](TObject*) { finished = true; };
    p.SetVideoFilters(c.filters);
    const auto opened = Clock::now();
    p.OpenMovie(kMedia + "/" + c.clip, false, true);
    ASSERT_TRUE(PumpUntil([&] { return heard.FirstHeard().has_value(); }, 10000)) << "the sound plays";
    const double firstSound = Seconds(*heard.FirstHeard() - opened);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 1.5; }, 10000));

    heard.Clear();
    const auto sought = Clock::now();
    p.SetPosition(0.5);
    ASSERT_TRUE(PumpUntil([&] { return heard.FirstHeard().has_value(); }, 10000)) << "the sound after the seek";
    const double afterSeek = Seconds(*heard.FirstHeard() - sought);
    EXPECT_TRUE(PumpUntil([&] { return finished.load(); }, static_cast<int>(c.duration * 1000) + 8000))
        << "the end, once the sound has played";
    EXPECT_GE(p.Position(), c.duration - 0.3);
    EXPECT_TRUE(view.Numbers.empty()) << "no picture came";
    if (kCheckTiming) {
        EXPECT_LT(firstSound, 1.5) << "from the open, s";
        EXPECT_LT(afterSeek, 1.5) << "from the seek, s";
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(Video, NoPicture,
                         ::testing::Values(BlankCase{"Damaged", "clip-damaged.mp4", "", 6},
                                           BlankCase{"FilterTextThatDoesNotParse", "clip.mp4", "no_such_filter", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The position does not fall to 0 when a switched sound has not been heard
// yet: paused, while playing, and at the end.
TEST(EngineMeet, ThePositionStaysWhereThePictureIsAcrossAnAudioSwitch)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    std::atomic<bool> finished{false};
    p.OnPlaybackFinished = [&](TObject*) { finished = true; };
    p.OpenMovie(kMedia + "/clip-multi.mkv", false, true);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 2; }, 8000));

    // Readings from the switch on stay within `within` s of the one before.
    auto steady = [&](double within, int ms, const char* what) {
        double last = p.Position(), worst = 0;
        PumpUntil(
            [&] {
                const double now = p.Position();
                worst = std::max(worst, std::fabs(now - last));
                last = now;
                return false;
            },
            ms);
        EXPECT_LT(worst, within) << what;
    };
    p.Pause();
    Pump(200);
    const double paused = p.Position();
    p.SetAudioStreamIndex(1);
    steady(0.05, 1000, "paused");
    EXPECT_NEAR(p.Position(), paused, 0.05);
    p.Play();
    for (int track : {0, 1, 0}) {
        Pump(300);
        p.SetAudioStreamIndex(track);
        steady(0.3, 700, "playing");
    }
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, 20000));
    p.SetAudioStreamIndex(1);
    steady(0.05, 1000, "at the end");
    EXPECT_GE(p.Position(), p.Duration() - 0.3);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

// At half speed, as the player screen sets it, the time line of Position runs
// to twice the length, and Position with it.
TEST(EngineMeet, AtHalfSpeedThePositionRunsToTwiceTheDuration)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    std::atomic<bool> finished{false};
    p.OnPlaybackFinished = [&](TObject*) { finished = true; };
    p.SetClockType(clVideo);
    p.SetVideoFilters("setpts=2.000000*PTS");
    p.SetAudioFilters("atempo=0.500000");
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    p.SetPosition(2.4);
    ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty() && view.Numbers.back() >= 80; }, 15000));
    EXPECT_NEAR(p.Position() / 2, view.Numbers.back() / 25.0, 0.2) << "in the second half";
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, 20000));
    EXPECT_NEAR(p.Position(), 2 * p.Duration(), 0.25);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

// A transport stream that starts just before its clock wraps: FFmpeg puts its
// start below zero. A clock without time reads as the start there too, never
// as the end.
TEST(EngineMeet, ThePositionOfAStreamAcrossTheClockWrapReadsFromItsStart)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    double highest = 0;
    auto watch = [&](int ms) {
        PumpUntil(
            [&] {
                highest = std::max(highest, p.Position());
                return false;
            },
            ms);
    };
    p.OpenMovie(kMedia + "/clip-wrap.ts", false, true);
    ASSERT_GT(p.Duration(), 7);
    watch(1000);
    EXPECT_LT(highest, 1.5) << "from the open";
    p.SetPosition(3);
    highest = 0;
    watch(500);
    EXPECT_LT(highest, 4.5) << "after a seek to 3 s";
    EXPECT_GT(p.Position(), 2.5);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

class PausedSeek : public ::testing::TestWithParam<bool> {};

// A transport stream's sound, after a seek, starts well before the key frame
// the pictures land on. Seeking while paused steps: the stepped sound must
// start at the picture too, also when the picture came first, or Position
// reads the sound's earlier place and, after Play, the picture stands until
// the sound gets there.
TEST_P(PausedSeek, TheSoundOfAStreamStartsWithThePictureAndPlayMovesOn)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    p.SetHardwareAccelerated(GetParam());
    p.OpenMovie(kMedia + "/clip-multi.ts", false, true);
    ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty() && view.Numbers.back() >= 50; }, 8000));
    for (const double jump : {-1.0, 3.0, -2.0, 2.0}) {
        SCOPED_TRACE(jump);
        p.Pause();
        Pump(200);
        const double target = view.Numbers.back() / 25.0 + jump;
        {
            // The sound device's next fill comes once the landing picture is
            // on screen, as when a block was under way.
            TLockGuard feed(AudioFeedLock());
            p.SetPosition(target);
            ASSERT_TRUE(PumpUntil([&] { return std::fabs(view.Numbers.back() / 25.0 - target) < 1; }, 5000));
        }
        Pump(500);
        const double shown = view.Numbers.back() / 25.0;
        EXPECT_TRUE(p.Paused());
        EXPECT_NEAR(p.Position(), shown, 0.3) << "paused on the landing picture";
        p.Play();
        Pump(1000);
        if (kCheckTiming) {
            EXPECT_GT(view.Numbers.back() / 25.0 - shown, 0.7) << "the picture moves on after Play";
        }
        EXPECT_NEAR(p.Position(), view.Numbers.back() / 25.0, 0.3);
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(EngineMeet, PausedSeek, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Hardware" : "Software"); });

struct TransportSeekCase {
    const char* name;
    const char* clip;
    bool hardware;
};

class TransportSeek : public ::testing::TestWithParam<TransportSeekCase> {};

// A transport stream has no index: FFmpeg's seek lands on the packet at the
// target's time, mostly inside a group of pictures, whose first key frame lies
// after the target. The pictures must start at the key frame before it, so
// that back goes back and a seek lands at or before where it points, with
// the sound.
TEST_P(TransportSeek, LandsOnTheKeyFrameBeforeTheTarget)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    p.SetHardwareAccelerated(GetParam().hardware);
    p.OpenMovie(kMedia + "/" + GetParam().clip, true, true); // key frames at 0, 10 and 20 s
    ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty(); }, 5000));
    Pump(500); // the open's step is over
    const struct {
        double target;
        int landing; // the frame shown
    } seeks[] = {{24.5, 500}, {14.5, 250}, {5.5, 0}, {21.5, 500}, {29.5, 500}, {0, 0}};
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.target);
        const size_t shown = view.Numbers.size();
        p.SetPosition(s.target);
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() > shown; }, 5000)) << "the landing is shown";
        Pump(300);
        EXPECT_EQ(view.Numbers.back(), s.landing);
        EXPECT_NEAR(p.Position(), s.landing / 25.0, 0.3);
    }
    // Playing, the sound starts with the landing picture too, and the picture moves on.
    p.Play();
    Pump(500);
    for (const double target : {19.5, 27.5}) {
        SCOPED_TRACE(target);
        p.SetPosition(target);
        Pump(1500);
        const int landing = static_cast<int>(target / 10) * 250;
        EXPECT_GE(view.Numbers.back(), landing);
        if (kCheckTiming) {
            EXPECT_GT(view.Numbers.back(), landing + 25) << "the picture moves on";
        }
        EXPECT_NEAR(p.Position(), view.Numbers.back() / 25.0, 0.3);
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

// MPEG-2 decodes the pictures before the key frame from missing references.
INSTANTIATE_TEST_SUITE_P(EngineMeet, TransportSeek,
                         ::testing::Values(TransportSeekCase{"Software", "clip-keyint10.ts", false},
                                           TransportSeekCase{"Hardware", "clip-keyint10.ts", true},
                                           TransportSeekCase{"Mpeg2", "clip-keyint10-mpeg2.ts", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
