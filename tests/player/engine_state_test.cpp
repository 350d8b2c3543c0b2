// The engine's state under the orders of calls the app and its users make:
// opens overlapping opens and closes, state left from one input, stream
// switches, seeks while paused, filter texts that do not build, a player
// destroyed while its threads log, getters read while an open runs or the
// demuxer changes what they report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "player/Threads.h"
#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tests/support/PcmTap.h"
#include "tests/support/Timing.h"
#include "tools/AudioAnalysis.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;



TEST(EngineState, AnAsynchronousOpenOverlappedByAnOpenOrACloseEndsDefined)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    int errors = 0, started = 0;
    p.OnConnectionError = [&](TObject*, const std::string&) { errors++; };
    p.OnStart = [&](TObject*) { started++; };
    // Each order at several moments of the open's run.
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        p.OpenMovie(kMedia + "/clip.mp4", false, false);
        Pump(round / 3 * 5);
        if (round % 3 == 0) {
            EXPECT_TRUE(p.CloseMovie());
            EXPECT_FALSE(p.Playing());
            const size_t shown = view.Numbers.size();
            Pump(150);
            EXPECT_FALSE(p.Playing()) << "a closed player does not start later";
            EXPECT_EQ(view.Numbers.size(), shown);
            continue;
        }
        const bool block = round % 3 == 1;
        started = 0;
        p.OpenMovie(kMedia + "/clip-noaudio.mp4", false, block);
        ASSERT_TRUE(PumpUntil([&] { return started == 1; }, 5000));
        EXPECT_TRUE(p.Playing());
        EXPECT_EQ(p.AudioStreamCount(), 0) << "the second file is the one open";
        EXPECT_EQ(p.VideoStreamCount(), 1);
        ASSERT_TRUE(ShownAtLeast(view, view.Numbers.size() + 3));
    }
    EXPECT_EQ(errors, 0) << "a cancelled open is no failure";
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST(EngineState, NothingOfOnePlaybackCarriesIntoTheNext)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);

    p.Pause(); // while nothing is open
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    EXPECT_FALSE(p.Paused());
    ASSERT_TRUE(ShownAtLeast(view, 10)) << "an open not paused plays";

    p.CloseMovie();
    EXPECT_EQ(p.Position(), 0);
    Pump(200);
    EXPECT_EQ(p.Position(), 0) << "the position stops with the input";

    // A seek the read thread had not reached when the input closed.
    p.FSeek.FSeekPos = 30000000;
    p.FSeek.FSeekRel = 30000000;
    p.FSeek.FSeekReq = true;
    p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
    const size_t first = view.Numbers.size();
    ASSERT_TRUE(ShownAtLeast(view, first + 3));
    EXPECT_LT(view.Numbers[first], 25) << "the next input starts at its start";
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST(EngineState, ThePlayRangeIsKnownBeforeTheReadThreadReadsAPacket)
{
    TTestPlayer p;
    p.SetStartTime(1000000);
    p.SetEndTime(2500000);
    p.FMovie = kMedia + "/clip.mp4";
    ASSERT_TRUE(p.OpenStreams()); // the read thread runs from here
    EXPECT_NEAR(p.Duration(), 1.5, 1e-9);
    p.CloseMovie();
}

// Clips with two audio tracks (440 and 880 Hz) and a text track.
class Switch : public ::testing::TestWithParam<const char*> {
protected:
    std::string Clip() const { return kMedia + "/" + GetParam(); }
};

TEST_P(Switch, MinusOneTurnsAKindOffAndAnEntryOutsideTheListIsRefused)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(Clip(), false, true);
    ASSERT_EQ(p.AudioStreamCount(), 2);
    ASSERT_EQ(p.SubtitleStreamCount(), 1);
    EXPECT_EQ(p.SubtitleStreamIndex(), 0) << "the text track is selected and read";
    ASSERT_TRUE(ShownAtLeast(view, 3));

    EXPECT_EQ(ErrorOf([&] { p.SetAudioStreamIndex(2); }), "Invalid Audio Stream Index");
    EXPECT_EQ(ErrorOf([&] { p.SetVideoStreamIndex(1); }), "Invalid Video Stream Index");
    EXPECT_EQ(ErrorOf([&] { p.SetSubtitleStreamIndex(1); }), "Invalid Subtitle Stream Index");
    EXPECT_EQ(p.AudioStreamIndex(), 0);

    p.SetSubtitleStreamIndex(-1);
    p.SetAudioStreamIndex(-1);
    ASSERT_TRUE(PumpUntil([&] { return !p.FAudio.FStream && !p.FSubtitle.FStream; }, 5000));
    EXPECT_EQ(p.AudioCodecCtx(), nullptr);
    EXPECT_EQ(p.MixChannel(), -1) << "the mixer channel is given back";
    ASSERT_TRUE(ShownAtLeast(view, view.Numbers.size() + 5)) << "the video plays on";

    p.SetVideoStreamIndex(-1);
    ASSERT_TRUE(PumpUntil([&] { return !p.FVideo.FStream; }, 5000));
    EXPECT_EQ(p.VideoCodecCtx(), nullptr);
    EXPECT_TRUE(p.Playing()) << "the input stays open";
    p.CloseMovie();

    // The next file starts all its threads afresh.
    p.OpenMovie(Clip(), false, true);
    EXPECT_EQ(p.SubtitleStreamIndex(), 0);
    ASSERT_TRUE(ShownAtLeast(view, view.Numbers.size() + 5));
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST_P(Switch, AnAudioSwitchPlaysTheOtherTrackFromThePlayingPosition)
{
    using Clock = std::chrono::steady_clock;
    // With the text track selected the read thread has read the whole file
    // when the switch comes.
    for (bool subtitles : {true, false}) {
        SCOPED_TRACE(subtitles ? "with subtitles" : "without subtitles");
        TTestPlayer p;
        p.SetDisableSubtitle(!subtitles);
        PcmTap heard(p);
        p.OpenMovie(Clip(), false, true);
        ASSERT_TRUE(PumpUntil([&] { return p.Position() >= 1.5; }, 8000));
        const double before = p.Position();
        const auto switched = Clock::now();
        p.SetAudioStreamIndex(1);
        ASSERT_TRUE(PumpUntil([&] { return !p.FAudio.FStreamChanged; }, 5000));
        Pump(300);
        heard.Clear();
        Pump(700);
        const double after = p.Position();
        const double elapsed = std::chrono::duration<double>(Clock::now() - switched).count();
        ExpectTheSecondTracksTone(heard.Samples());
        // Neither skipped nor played again.
        if (kCheckTiming) {
            EXPECT_LT(after - before - elapsed, 0.3) << "nothing skipped at the switch";
            EXPECT_GT(after - before - elapsed, -0.3) << "nothing played again";
        }
        p.CloseMovie();
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, Switch, ::testing::Values("clip-multi.mkv", "clip-multi.mp4"),
                         [](const auto& info) { return std::string(info.param).find("mkv") != std::string::npos ? "Matroska" : "MP4"; });

// Ten seconds between key frames: a switch goes on from the position, with
// the picture going on (or, paused, staying) as it was.
class FarFromAKeyFrame : public ::testing::TestWithParam<bool> {
protected:
    // Plays clip-keyint10.mp4 from its key frame at 10 s to about 10.6 s.
    void PlayToTheSwitch(TTestPlayer& p, NumberView& view)
    {
        p.RegisterView(&view);
        p.OpenMovie(kMedia + "/clip-keyint10.mp4", false, true);
        p.SetPosition(10);
        ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty() && view.Numbers.back() >= 265; }, 8000))
            << "shown last: " << (view.Numbers.empty() ? -1 : view.Numbers.back());
        if (GetParam())
            p.Pause();
        Pump(100);
    }
};

TEST_P(FarFromAKeyFrame, AnAudioSwitchGoesOnFromThePosition)
{
    using Clock = std::chrono::steady_clock;
    const bool paused = GetParam();
    NumberView view; // outlives the player
    TTestPlayer p;
    PcmTap heard(p);
    PlayToTheSwitch(p, view);
    const size_t shownBefore = view.Numbers.size();
    const double before = p.Position();
    const auto switched = Clock::now();
    p.SetAudioStreamIndex(1);
    ASSERT_TRUE(PumpUntil([&] { return !p.FAudio.FStreamChanged; }, 5000));
    Pump(500);
    if (paused) {
        EXPECT_EQ(view.Numbers.size(), shownBefore) << "no picture while paused";
        p.Play();
    }
    heard.Clear();
    const size_t shownThen = view.Numbers.size();
    ASSERT_TRUE(PumpUntil([&] { return heard.Frames() > 8820 && view.Numbers.size() >= shownThen + 12; }, 5000))
        << "the new track is heard and the pictures go on";
    const double after = p.Position();
    const double elapsed = std::chrono::duration<double>(Clock::now() - switched).count();
    for (size_t i = 1; i < view.Numbers.size(); i++)
        ASSERT_GT(view.Numbers[i], view.Numbers[i - 1]) << "picture " << i << " again or going back";
    ExpectTheSecondTracksTone(heard.Samples());
    // Playing on from the position, 10 s of key-frame interval or not.
    if (kCheckTiming && !paused) {
        EXPECT_GT(after - before - elapsed, -0.2) << "nothing played again";
        EXPECT_LT(after - before - elapsed, 0.2) << "nothing skipped";
    }
    p.CloseMovie();
    p.UnRegisterView(&view);
}

INSTANTIATE_TEST_SUITE_P(Switch, FarFromAKeyFrame, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paused" : "Playing"; });

// The entry "Cue" runs from 0.5 s to the end, in the Matroska cluster before
// the one of the key frame at 1 s; the other track has a line a second.
TEST(EngineState, ASubtitleSwitchShowsTheEntryRunningThere)
{
    for (int from : {-1, 0}) {
        SCOPED_TRACE(from < 0 ? "switched on" : "switched from the other track");
        NumberView view; // outlives the player
        TTestPlayer p;
        p.RegisterView(&view);
        std::mutex lock;
        std::vector<std::string> texts;
        p.OnSubtitle = [&](TObject*, const std::string& text, const std::string& ass) {
            std::lock_guard guard(lock);
            texts.push_back(text + ass);
        };
        p.OpenMovie(kMedia + "/clip-cue.mkv", false, true);
        ASSERT_EQ(p.SubtitleStreamCount(), 2);
        if (from < 0)
            p.SetSubtitleStreamIndex(-1);
        ASSERT_TRUE(PumpUntil([&] { return !view.Numbers.empty() && view.Numbers.back() >= 38; }, 5000));
        const size_t shownBefore = view.Numbers.size();
        p.SetSubtitleStreamIndex(1);
        auto cueShown = [&] {
            std::lock_guard guard(lock);
            return std::any_of(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.find("Cue") != std::string::npos; });
        };
        EXPECT_TRUE(PumpUntil(cueShown, 2000));
        for (size_t i = shownBefore; i < view.Numbers.size(); i++)
            ASSERT_GT(view.Numbers[i], view.Numbers[i - 1]) << "picture " << i << " again or going back";
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}


// The getters read nothing the open thread or the read thread changes under
// them (the stress run checks that under the sanitizers); here, what they give.
TEST(EngineState, GettersDuringAnOpenAndOfTheProgramsOfAnMpegTs)
{
    TTestPlayer p;
    bool started = false;
    p.OnStart = [&](TObject*) { started = true; };
    p.OpenMovie(kMedia + "/clip-multi.ts", false, false);
    // Nothing or the new input's values, as far as the open has come.
    while (!started && p.OpenInProgress()) {
        const int programs = p.ProgramCount();
        EXPECT_TRUE(programs == 0 || programs == 1) << programs;
        const std::string name = p.GetProgramName(0);
        EXPECT_TRUE(name.empty() || name == "Service01") << name;
        EXPECT_EQ(p.VideoFrameRate(), 0);
        EXPECT_EQ(p.GetShoutcastMeta(), "");
        const double duration = p.Duration();
        EXPECT_TRUE(duration == 0 || std::fabs(duration - 8) < 0.1) << duration;
        EXPECT_LE(p.VideoStreamCount(), 1);
        const int width = p.VideoWidth();
        EXPECT_TRUE(width == 0 || width == 320) << width;
        Pump(1);
    }
    ASSERT_TRUE(PumpUntil([&] { return started; }, 5000));
    EXPECT_EQ(p.VideoWidth(), 320);
    EXPECT_EQ(p.VideoHeight(), 240);
    EXPECT_EQ(p.AudioStreamCount(), 2);
    ASSERT_EQ(p.ProgramCount(), 1);
    EXPECT_EQ(p.GetProgramName(0), "Service01");
    EXPECT_EQ(p.GetProgramName(1), "");
    EXPECT_EQ(p.GetShoutcastMetaHeader(), "") << "a local file has no ICY metadata";
    // A seek makes the demuxer read its programs again.
    for (double target : {3.0, 1.0}) {
        p.SetPosition(target);
        ASSERT_TRUE(PumpUntil([&] { return p.PositionKnown(); }, 5000));
        EXPECT_EQ(p.GetProgramName(0), "Service01");
    }
    // The program's streams: its last audio track is selected.
    p.SetProgramIndex(0);
    EXPECT_EQ(p.AudioStreamIndex(), 1);
    p.CloseMovie();
    EXPECT_EQ(p.ProgramCount(), 0);
    EXPECT_EQ(p.GetProgramName(0), "");
}

TEST(EngineState, ThePlayRangeTestTakesPacketsWithoutATimeAndFarFromTheStart)
{
    StreamHolder streams;
    AVStream* st = streams.Add(AV_CODEC_ID_MP3, AVMEDIA_TYPE_AUDIO);
    st->time_base = AVRational{1, 1000};
    struct Case {
        int64_t streamStart, pts, dts, end; // ms, ms, ms, us
        bool inRange;
    };
    const Case cases[] = {
        {1000, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 5000000, true}, // no time at all
        {1000, AV_NOPTS_VALUE, 3000, 5000000, true},           // the decoding time then
        {1000, 7000, 7000, 5000000, false},
        {-INT64_MAX / 2 - 10, INT64_MAX / 2 + 10, INT64_MAX / 2 + 10, 5000000, false}, // far apart: no wrap-around
        {AV_NOPTS_VALUE, 4000, 4000, AV_NOPTS_VALUE, true},             // no end
    };
    for (const Case& c : cases) {
        st->start_time = c.streamStart;
        AVPacket pkt{};
        pkt.pts = c.pts;
        pkt.dts = c.dts;
        EXPECT_EQ(TAVReadThread::InPlayRange(pkt, st, AV_NOPTS_VALUE, c.end, 5.0), c.inRange)
            << c.streamStart << " " << c.pts;
    }
}

TEST(EngineState, ASwitchThatCannotOpenIsReportedAndTheRestPlaysOn)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    std::vector<std::string> errors;
    p.OnPlaybackError = [&](TObject* sender, const std::string& e) {
        EXPECT_EQ(sender, &p);
        EXPECT_TRUE(IsMainThread());
        errors.push_back(e);
    };
    p.SetDisableSubtitle(true);
    p.OpenMovie(kMedia + "/clip-multi.mkv", true, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() == 1 && p.FStep == 0; }, 5000));
    // Paused, the audio thread waits with a full queue: the switch's open
    // meets the bad text first.
    p.SetAudioFilters("no_such_filter");
    p.SetAudioStreamIndex(1);
    ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }, 5000));
    EXPECT_EQ(errors[0], "Parse Graph Failed with Filter no_such_filter");
    EXPECT_EQ(p.LastErrorMessage(), errors[0]);
    // The event is queued to the main thread; the read thread drops the stream after it.
    EXPECT_TRUE(PumpUntil([&] { return p.AudioStreamIndex() == -1; }, 2000)) << "the stream is dropped";
    EXPECT_TRUE(p.Playing());

    p.Play();
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.back() >= 100; }, 10000)) << "the input is still read";
    EXPECT_TRUE(p.CloseMovie());
    EXPECT_FALSE(p.Playing());
    p.UnRegisterView(&view);
}

// The seek's step shows the one picture at 2 s, though the sound's stepped
// frame comes later (it waits for that picture): the next picture waits too.
TEST(EngineState, ASeekWhilePausedMovesThePositionThere)
{
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip.mp4", true, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() == 1 && p.FStep == 0; }, 5000));
    p.SetPosition(2.0);
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.back() == 50 && p.FStep == 0; }, 5000))
        << "the picture at 2 s; shown " << view.Numbers.back() << ", step " << p.FStep << ", paused " << p.Paused();
    EXPECT_TRUE(p.Paused());
    EXPECT_NEAR(p.Position(), 2.0, 0.15);
    Pump(300);
    EXPECT_NEAR(p.Position(), 2.0, 0.15) << "and stays there while paused";
    p.Play();
    ASSERT_TRUE(PumpUntil([&] { return view.Numbers.back() >= 60; }, 5000));
    EXPECT_GT(p.Position(), 2.0);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

// A drag on the seek bar asks for seeks faster than the read thread takes
// them: the last one asked for is where playback goes.
TEST(EngineState, ASeekAskedForWhileAnotherIsPendingIsNotLost)
{
    NumberView view;
    TTestPlayer p;
    p.RegisterView(&view);
    p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
    ASSERT_TRUE(ShownAtLeast(view, 3));
    p.SetPosition(10.0);
    p.SetPosition(40.0); // the first is still pending
    EXPECT_TRUE(PumpUntil([&] { return view.Numbers.back() >= 40 * 25; }, 5000)) << "the second seek was taken";
    EXPECT_LT(view.Numbers.back(), 45 * 25);
    Pump(500);
    EXPECT_NEAR(p.Position(), 41.0, 1.5);
    p.CloseMovie();
    p.UnRegisterView(&view);
}

TEST(EngineState, ForwardSeeksReachTimelinesThatDoNotRunFromZeroToAKnownEnd)
{
    struct Case {
        const char* clip;
        const char* what;
    };
    for (const Case& c : {Case{"clip.ts", "starts at 1.4 s"}, Case{"clip-nodur.mkv", "has no duration"}}) {
        SCOPED_TRACE(c.clip);
        NumberView view;
        TTestPlayer p;
        p.RegisterView(&view);
        p.OpenMovie(kMedia + "/" + c.clip, false, true);
        ASSERT_TRUE(ShownAtLeast(view, 3));
        const size_t before = view.Numbers.size();
        p.SetPosition(3.0);
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.back() >= 75; }, 8000));
        EXPECT_LT(view.Numbers.size() - before, 15u) << "the input " << c.what << ": reached by the seek";
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

// VideoWidth reads the graph's sink from other threads: a text that does not
// parse, which frees every filter of the graph, leaves no end behind.
TEST(EngineState, AFilterTextThatDoesNotParseLeavesNoFreedEndOfTheGraph)
{
    TTestPlayer p;
    StreamHolder streams;
    AVStream* st = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
    st->time_base = AVRational{1, 25};
    p.FVideo.FStream = st;
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 48;
    frame->format = AV_PIX_FMT_YUV420P;
    p.SetVideoFilters("no_such_filter");
    EXPECT_THROW(p.FVideo.ConfigureVideoFilters(frame), Exception);
    {
        TLockGuard lock(p.FVideo.FVideoGraphLock);
        EXPECT_EQ(p.FVideo.filt_out, nullptr);
        EXPECT_EQ(p.FVideo.filt_src, nullptr);
    }
    p.SetVideoFilters("null");
    EXPECT_NO_THROW(p.FVideo.ConfigureVideoFilters(frame));
    {
        TLockGuard lock(p.FVideo.FVideoGraphLock);
        EXPECT_NE(p.FVideo.filt_out, nullptr);
    }
    av_frame_free(&frame);
    p.FVideo.FStream = nullptr;
}

TEST(EngineState, ABadFilterTextIsReportedAndAGoodOneBringsThePlaybackBack)
{
    for (bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        NumberView view;
        TTestPlayer p;
        p.RegisterView(&view);
        std::atomic<int> bytes{0};
        p.OnAudioBuffer = [&](TObject*, void*, int size) { bytes += size; };
        std::vector<std::string> errors;
        p.OnPlaybackError = [&](TObject*, const std::string& e) { errors.push_back(e); };
        auto set = [&](const std::string& text) { video ? p.SetVideoFilters(text) : p.SetAudioFilters(text); };
        p.OpenMovie(kMedia + "/clip-long.mp4", false, true);
        ASSERT_TRUE(PumpUntil([&] { return view.Numbers.size() >= 3 && bytes > 0; }, 5000));

        set("no_such_filter");
        ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }, 5000));
        EXPECT_EQ(errors[0], "Parse Graph Failed with Filter no_such_filter");
        EXPECT_TRUE(p.Playing());
        Pump(300);
        const size_t shown = view.Numbers.size();
        const int heard = bytes;
        Pump(300);
        if (video)
            EXPECT_EQ(view.Numbers.size(), shown) << "no pictures without a graph";
        else
            EXPECT_EQ(bytes, heard) << "no sound without a graph";

        set(video ? "null" : "anull");
        if (video)
            EXPECT_TRUE(ShownAtLeast(view, shown + 5)) << "pictures come back without reopening";
        else
            EXPECT_TRUE(PumpUntil([&] { return bytes > heard + 44100; }, 5000)) << "sound comes back";
        EXPECT_EQ(errors.size(), 1u);
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

TEST(EngineState, APlayerDestroyedWhileItsThreadsLog)
{
    for (int round = 0; round < 3; round++) {
        std::atomic<int> lines{0};
        auto p = std::make_unique<TTestPlayer>();
        p->SetLogLevel(llDebug);
        p->OnLog = [&](TObject*, int, const std::string&) { lines++; };
        p->OpenMovie(kMedia + "/clip.mp4", false, true);
        Pump(100 + 50 * round);
        p.reset();
        EXPECT_GT(lines, 0);
    }
}

} // namespace
