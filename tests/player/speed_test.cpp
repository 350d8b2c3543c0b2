// Playback as the player screen drives it: speed changes while playing (the
// video clock, "setpts" and "atempo" chains), jumps at a speed, and machines
// without a sound device. Sync is measured against the audio the device
// wrote out, not against the engine's own audio clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/DiskOutput.h"
#include "tests/support/Timing.h"
#include "tools/FrameCode.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
constexpr double kFps = 25.0;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The frame number of every picture and when it was drawn, in steady-clock
// seconds: the time line of the sound heard (OutputTimeline::HeardAt).
class DrawTimeView : public IAVView {
public:
    void DrawFrame(AVFrame* f) override
    {
        const int n = FrameCode::Read(f->data[0], f->width, f->height, f->linesize[0]);
        std::lock_guard lock(Lock);
        Numbers.push_back(n);
        Times.push_back(Seconds(Clock::now()));
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    size_t Count()
    {
        std::lock_guard lock(Lock);
        return Numbers.size();
    }

    std::mutex Lock;
    std::vector<int> Numbers;
    std::vector<double> Times;
};

// When each beep written since from was heard.
std::vector<double> HeardBeeps(OutputTimeline& output, size_t from)
{
    const std::vector<int16_t> pcm = DiskOutput::Read(from, DiskOutput::Size());
    std::vector<double> beeps;
    for (double onset : AudioAnalysis::FindBeepOnsets(pcm.data(), DiskOutput::Frames(pcm), 2, DiskOutput::kRate))
        if (auto heard = output.HeardAt(from + static_cast<size_t>(onset * DiskOutput::kRate) * 4))
            beeps.push_back(*heard);
    return beeps;
}

// Every flash picture among the pictures drawn (numbers, at times) from
// index first on, and at or after since, is drawn with its beep; returns how
// many were checked.
int ExpectFlashesWithTheirBeeps(const std::vector<int>& numbers, const std::vector<double>& times,
                                const std::vector<double>& beeps, size_t first = 0, double since = 0)
{
    int flashes = 0;
    for (size_t i = first; i < numbers.size(); i++) {
        const double drawn = times[i];
        if (numbers[i] % static_cast<int>(kFps) || drawn < since)
            continue;
        auto nearest = std::min_element(beeps.begin(), beeps.end(), [&](double a, double b) {
            return std::fabs(a - drawn) < std::fabs(b - drawn);
        });
        if (nearest == beeps.end()) {
            ADD_FAILURE() << "no beep heard";
            return flashes;
        }
        EXPECT_LT(std::fabs(drawn - *nearest), 0.045) << "flash " << numbers[i] << " against its beep";
        flashes++;
    }
    return flashes;
}

// Opens clip-long.mp4 on p, drawing into view, and waits for its first picture.
bool OpenLongClip(TTestPlayer& p, DrawTimeView& view)
{
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
    return PumpUntil([&] { return view.Count() > 0; }, 5000);
}

// The speed control of the player screen: filter strings and clock choice.
void ApplySpeed(TAVPlayer& p, float v)
{
    auto n = [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", static_cast<float>(x));
        return std::string(text);
    };
    if (v == 1) {
        p.SetClockType(clAudio);
        p.SetVideoFilters("");
        p.SetAudioFilters("");
        return;
    }
    p.SetClockType(clVideo);
    p.SetVideoFilters("setpts=" + n(1.0 / v) + "*PTS");
    p.SetAudioFilters(v <= 2.0f ? "atempo=" + n(v) : "atempo=2.0,atempo=" + n(v / 2.0));
}

struct Segment {
    float speed;
    double jump; // media seconds jumped at the start, as the screen's 10 s buttons do; 0 for none
    double seconds;
};

// Each switch rebuilds both graphs from where their decoders are, which are
// not the same place: the sound must start again where the picture is.
TEST(Speeds, EveryPictureAtEverySpeedAndTheSoundWithIt)
{
    TTestPlayer p;
    DrawTimeView view;
    OutputTimeline output;
    const size_t from = DiskOutput::Size();
    ASSERT_TRUE(OpenLongClip(p, view));

    const Segment segments[] = {
        {1.0f, 0, 3.0}, {0.5f, 0, 4.0}, {0.8f, 0, 3.0}, {1.5f, 5, 3.0},
        {2.0f, 0, 3.0}, {0.5f, -8, 3.0}, {3.0f, 4, 3.0},
    };
    struct Window {
        float speed;
        double begin, end; // drawing times that count, after the clocks settled
    };
    std::vector<Window> windows;
    float speed = 1.0f;
    for (const Segment& s : segments) {
        if (s.jump != 0) {
            // The screen's jump: the shown position is the player's times the speed.
            p.SetPosition(p.Position() * speed + s.jump);
        }
        ApplySpeed(p, s.speed);
        speed = s.speed;
        const double start = Seconds(Clock::now());
        PumpUntil([] { return false; }, static_cast<int>(s.seconds * 1000));
        windows.push_back({s.speed, start + 1.0, Seconds(Clock::now())});
    }
    p.CloseMovie();
    p.UnRegisterView(&view);

    const std::vector<double> beeps = HeardBeeps(output, from);

    for (const Window& w : windows) {
        SCOPED_TRACE("speed " + std::to_string(w.speed));
        std::vector<int> numbers;
        std::vector<double> times;
        for (size_t i = 0; i < view.Numbers.size(); i++)
            if (view.Times[i] >= w.begin && view.Times[i] < w.end) {
                numbers.push_back(view.Numbers[i]);
                times.push_back(view.Times[i]);
            }
        EXPECT_GE(numbers.size(), 10u);
        if (numbers.size() < 10)
            continue;
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                    std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
            << "frame numbers in order, each once";
        // Frames due: the clip's pace at this speed while pictures came.
        const double due = (times.back() - times.front()) * w.speed * kFps + 1;
        const int span = numbers.back() - numbers.front() + 1;
        double longest = 0;
        for (size_t i = 1; i < times.size(); i++)
            longest = std::max(longest, times[i] - times[i - 1]);
        if (!kCheckTiming)
            continue;
        EXPECT_NEAR(span, due, 0.1 * due + 2) << "the picture keeps the speed's pace";
        // FrameDrop stays on: on an idle machine nothing is late enough to drop.
        EXPECT_GE(static_cast<double>(numbers.size()), 0.9 * span) << "pictures shown of those due";
        EXPECT_LT(longest, 2 / (w.speed * kFps) + 0.25) << "no picture stands still";
        EXPECT_GE(ExpectFlashesWithTheirBeeps(numbers, times, beeps), 1);
    }
}

// Back at normal speed the sound is the master again, and its clock still
// stands on the slower speed's time line, ahead of the pictures' new one:
// the pictures and the sound go on from where they were, not from there.
TEST(Speeds, BackAtNormalSpeedPlaybackGoesOnFromThePicture)
{
    struct Case {
        float speed;
        double at;   // seconds into the file; the slower line is at / speed - at ahead there
        bool paused; // the speed is set back while paused, then playing resumes
    };
    const Case cases[] = {{0.5f, 4, false}, {0.8f, 20, false}, {0.5f, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.speed) + (c.paused ? " while paused" : ""));
        TTestPlayer p;
        DrawTimeView view;
        OutputTimeline output;
        const size_t from = DiskOutput::Size();
        ASSERT_TRUE(OpenLongClip(p, view));
        p.SetPosition(c.at);
        ApplySpeed(p, c.speed);
        PumpUntil([] { return false; }, 2500);
        if (c.paused) {
            p.Pause();
            PumpUntil([] { return false; }, 300);
        }
        size_t before;
        int last;
        {
            std::lock_guard lock(view.Lock);
            before = view.Numbers.size();
            last = view.Numbers.back();
        }
        ApplySpeed(p, 1.0f);
        if (c.paused)
            p.Play();
        const double switched = Seconds(Clock::now());
        PumpUntil([] { return false; }, 2500);
        const double position = p.Position();
        p.CloseMovie();
        p.UnRegisterView(&view);

        ASSERT_GT(view.Numbers.size(), before + 10);
        const int reached = *std::max_element(view.Numbers.begin() + static_cast<long>(before), view.Numbers.end());
        EXPECT_LE(reached, last + 2.5 * kFps + 10) << "no picture from past where playback was";
        EXPECT_NEAR(position, (last + 2.5 * kFps) / kFps, 1.0) << "the position goes on from the picture";
        if (!kCheckTiming)
            continue;
        EXPECT_GE(reached, last + 2.5 * kFps - 15) << "the pictures keep the normal pace";
        EXPECT_GE(ExpectFlashesWithTheirBeeps(view.Numbers, view.Times, HeardBeeps(output, from), before, switched + 0.5),
                  1);
    }
}

// A speed chosen once the last picture was shown: no picture of the new
// filters is coming for the sound to start with, so it goes on at once, at
// the new speed, and the end comes when it is over.
TEST(Speeds, AfterTheLastPictureTheSoundGoesOnAtTheNewSpeed)
{
    for (const float speed : {2.0f, 0.5f}) {
        SCOPED_TRACE(speed);
        TTestPlayer p;
        std::atomic<bool> finished{false};
        p.OnPlaybackFinished = [&](TObject*) { finished = true; };
        p.OpenMovie(kMedia + "/clip-longsound.mp4", false, true);
        ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 2.5; }, 5000));
        const size_t from = DiskOutput::Size();
        const double left = 4.0 - p.Position(); // media seconds of sound
        const auto changed = Clock::now();
        ApplySpeed(p, speed);
        ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, 10000));
        const double ended = std::chrono::duration<double>(Clock::now() - changed).count();
        p.CloseMovie();

        const std::vector<int16_t> pcm = DiskOutput::Read(from, DiskOutput::Size());
        // Less what the sample queue held of the old filters' sound, up to 9 frames of 1024.
        const double sounding = DiskOutput::SoundingSeconds(pcm);
        EXPECT_GT(sounding, (left - 9 * 1024 / 44100.0) / speed - 0.1) << "the rest of the sound at the speed";
        EXPECT_LT(sounding, left / speed + 0.1) << "the rest of the sound at the speed";
        const auto [first, last] = DiskOutput::Sounding(pcm);
        ASSERT_GE(first, 0);
        // Before the speed took effect, the old speed's sound went on a moment.
        EXPECT_LT((last - first + 1) / 44100.0, left / speed + 0.3) << "no stop in the sound";
        // A correction towards the last picture's clock would move the pitch off the tone.
        const double tone = DiskOutput::Level(pcm, AudioAnalysis::kToneFrequency, first + 2205,
                                              static_cast<size_t>(last - first) - 4410);
        EXPECT_GT(tone, 0.8 * AudioAnalysis::kToneAmplitude) << "the tone at its pitch";
        if (kCheckTiming) {
            EXPECT_LT(ended, left / speed + 0.6) << "the end, s after the change";
        }
    }
}

struct CoarseTickCase {
    const char* name;
    bool hardware;
    float speed;
};

class CoarseTicks : public ::testing::TestWithParam<CoarseTickCase> {};

// A video time base of one tick a picture (an MP4 of timescale 25; AVI files
// are timed so too): "setpts" must not round the sped-up times onto those
// ticks, which gave pictures each other's times and played them at 1x.
TEST_P(CoarseTicks, ThePicturesKeepTheSpeed)
{
    const CoarseTickCase& c = GetParam();
    TTestPlayer p;
    DrawTimeView view;
    p.RegisterView(&view);
    p.SetHardwareAccelerated(c.hardware);
    ApplySpeed(p, c.speed);
    p.OpenMovie(kMedia + "/clip-tick25-av.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Count() > 0; }, 5000));
    const double from = Seconds(Clock::now()) + 0.5;
    PumpUntil([] { return false; }, 2000);
    p.CloseMovie();
    p.UnRegisterView(&view);

    std::vector<int> numbers;
    std::vector<double> times;
    for (size_t i = 0; i < view.Numbers.size(); i++)
        if (view.Times[i] >= from) {
            numbers.push_back(view.Numbers[i]);
            times.push_back(view.Times[i]);
        }
    ASSERT_GE(numbers.size(), 10u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "frame numbers in order";
    if (!kCheckTiming)
        return;
    const double due = (times.back() - times.front()) * c.speed * kFps + 1;
    EXPECT_NEAR(numbers.back() - numbers.front() + 1, due, 0.1 * due + 2) << "the picture keeps the speed's pace";
}

INSTANTIATE_TEST_SUITE_P(Speeds, CoarseTicks,
                         ::testing::Values(CoarseTickCase{"OneAndAHalf", false, 1.5f}, CoarseTickCase{"Twice", false, 2.0f},
                                           CoarseTickCase{"ThreeTimes", false, 3.0f},
                                           CoarseTickCase{"ThreeTimesHardware", true, 3.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// The video clock's lead on the audio clock at every picture drawn.
class LeadView : public DrawTimeView {
public:
    explicit LeadView(TTestPlayer& p) : FPlayer(p) {}
    void DrawFrame(AVFrame* f) override
    {
        DrawTimeView::DrawFrame(f);
        std::lock_guard lock(Lock);
        Leads.push_back(GetClock(FPlayer.vidclk) - GetClock(FPlayer.audclk));
    }
    std::vector<double> Leads;

private:
    TTestPlayer& FPlayer;
};

// The sound of a new segment starts with its first picture and is heard a
// device latency later: the pictures must move onto it rather than keep
// that lead inside the sync's dead band, at the start and after a seek
// made while paused (whose resume must not count the pause on the audio
// clock). Read on the engine's clocks, which a loaded machine's timing of
// the drawing and of the device's writes does not blur.
TEST(Speeds, PicturesMoveOntoTheSoundAtTheStartAndAfterASeek)
{
    TTestPlayer p;
    LeadView view(p);
    p.RegisterView(&view);
    const double opened = Seconds(Clock::now());
    p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Count() > 0; }, 5000));
    PumpUntil([] { return false; }, 1500);
    p.Pause();
    p.SetPosition(20);
    PumpUntil([] { return false; }, 300);
    const double resumed = Seconds(Clock::now());
    p.Play();
    PumpUntil([] { return false; }, 1500);
    p.CloseMovie();
    p.UnRegisterView(&view);
    if (!kCheckTiming)
        return;

    // Early in each segment: the disk driver runs up to 1 % off real time,
    // and the pictures may drift by that within the dead band later on.
    for (const double start : {opened, resumed}) {
        SCOPED_TRACE(start == opened ? "after the open" : "after the seek");
        std::vector<double> leads;
        for (size_t i = 0; i < view.Times.size(); i++)
            if (view.Times[i] >= start + 0.3 && view.Times[i] < start + 1.0 && !std::isnan(view.Leads[i]))
                leads.push_back(view.Leads[i]);
        ASSERT_GE(leads.size(), 5u);
        std::nth_element(leads.begin(), leads.begin() + leads.size() / 2, leads.end());
        EXPECT_NEAR(leads[leads.size() / 2], 0, 0.012) << "median lead of the pictures on the sound, s";
    }
}

// A clip whose pictures take long to make: the sound waits for the first one,
// so the start shows every picture rather than dropping them as late; so
// does a seek.
TEST(Speeds, LargePicturesStartWithTheirSound)
{
    TTestPlayer p;
    DrawTimeView view;
    p.RegisterView(&view);
    OutputTimeline output;
    const size_t from = DiskOutput::Size();
    std::atomic<bool> finished{false};
    p.OnPlaybackFinished = [&](TObject*) { finished = true; };
    p.OpenMovie(kMedia + "/clip-1080p.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 1.2; }, kCheckTiming ? 15000 : 40000));
    // To the last second's key frame.
    p.SetPosition(2);
    // The end comes once the last picture is shown: a sanitized build takes
    // far longer to make them than they last.
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, kCheckTiming ? 15000 : 40000));
    p.CloseMovie();
    p.UnRegisterView(&view);

    ASSERT_FALSE(view.Numbers.empty());
    EXPECT_EQ(view.Numbers[0], 0);
    // Real time for these pictures needs the machine to itself.
    if (!kCheckTiming)
        return;
    const std::vector<int16_t> pcm = DiskOutput::Read(from, DiskOutput::Size());
    const std::vector<double> onsets =
        AudioAnalysis::FindBeepOnsets(pcm.data(), DiskOutput::Frames(pcm), 2, DiskOutput::kRate);
    ASSERT_FALSE(onsets.empty());
    const auto heard = output.HeardAt(from + static_cast<size_t>(onsets[0] * DiskOutput::kRate) * 4);
    ASSERT_TRUE(heard);
    // The sound is fetched from the first picture on, and takes its buffers to be heard.
    EXPECT_LT(std::fabs(*heard - view.Times[0]), 0.1) << "the first beep with the first picture";
    auto second = [&](size_t from) {
        return std::vector<int>(view.Numbers.begin() + static_cast<long>(from),
                                view.Numbers.begin() + static_cast<long>(std::min(from + 25, view.Numbers.size())));
    };
    std::vector<int> expected(25);
    for (int i = 0; i < 25; i++)
        expected[i] = i;
    EXPECT_EQ(second(0), expected) << "the first second shows every picture";
    const auto landed = std::find(view.Numbers.begin() + 25, view.Numbers.end(), 50);
    ASSERT_NE(landed, view.Numbers.end()) << "the seek's key frame";
    for (int& n : expected)
        n += 50;
    EXPECT_EQ(second(static_cast<size_t>(landed - view.Numbers.begin())), expected)
        << "the first second after the seek shows every picture";
}

// A machine without a sound device: the picture plays on another clock, with
// a warning, and nothing of the audio side is left behind.
TEST(NoSoundDevice, FilesWithAudioPlayTheirPicture)
{
    struct Case {
        const char* what;
        const char* driver;
        const char* file;
        const char* reason; // that the output's open raises
    };
    const Case cases[] = {
        {"the device cannot be opened", "disk", "/nonexistent-lumevo-dir/out.raw", "SDL_OpenAudio:"},
        {"no audio driver", "lumevo-none", nullptr, "Could not init SDL:"},
    };
    // The tests' own device comes back afterwards, also when a check fails.
    struct TRestore {
        std::string driver = std::getenv("SDL_AUDIODRIVER"), file = DiskOutput::Path();
        ~TRestore()
        {
            setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
            setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
            CloseAudioDevice(true);
        }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloseAudioDevice(true);
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        if (c.file)
            setenv("SDL_DISKAUDIOFILE", c.file, 1);
        TTestPlayer p;
        DrawTimeView view;
        p.RegisterView(&view);
        std::vector<std::string> warnings;
        std::mutex lock;
        p.OnLog = [&](TObject*, int level, const std::string& text) {
            std::lock_guard guard(lock);
            if (level == AV_LOG_WARNING)
                warnings.push_back(text);
        };
        // A second file after the first plays alike.
        for (const char* clip : {"clip.mp4", "clip-long.mp4"}) {
            SCOPED_TRACE(clip);
            const size_t before = view.Count();
            ASSERT_NO_THROW(p.OpenMovie(kMedia + "/" + clip, false, true));
            EXPECT_EQ(p.AudioStreamIndex(), -1);
            EXPECT_EQ(p.FAudio.agraph, nullptr) << "no audio graph left behind";
            EXPECT_EQ(p.MixChannel(), -1);
            EXPECT_TRUE(PumpUntil([&] { return view.Count() >= before + 20; }, 5000)) << "the picture moves";
            EXPECT_GT(p.Position(), 0.3);
            p.CloseMovie();
        }
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                    [](const std::string& w) { return w.find("without sound") != std::string::npos; }),
                      2);
        }
        // With nothing else to play (a cover is no moving picture), the open
        // fails with the output's reason.
        for (const char* sound : {"tone-1s.mp4", "cover.mp3"}) {
            const std::string error = ErrorOf([&] { p.OpenMovie(kMedia + "/" + sound, false, true); });
            EXPECT_EQ(error.rfind(std::string("Failed to open the file:") + c.reason, 0), 0u) << sound << ": " << error;
            EXPECT_FALSE(p.Playing());
        }
        p.UnRegisterView(&view);
        int restarts = 0;
        for (size_t i = 1; i < view.Numbers.size(); i++)
            restarts += view.Numbers[i] < view.Numbers[i - 1];
        EXPECT_EQ(restarts, 1) << "pictures in order, the second file from its start";
    }
}

} // namespace
