/*
 * Checks the player's behaviour through TTestPlayer, which exposes internal fields beside the
 * public getters. Many tests set internal state directly, such as index lists, clocks, fake
 * streams from StreamHolder, a decoder and the open thread, so that cases are reached without
 * opening media. They then read the results back through getters. Some tests start several threads
 * that meet through a shared counter or loop on one player, so step marks and the last error
 * message are exercised under real contention. Others follow the player's lifetime: it is added to
 * Players, views are registered and unregistered, and destruction has to wait for a running open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/SizeView.h"

namespace {

TEST(Player, NewPlayerDefaults)
{
    TTestPlayer p;
    EXPECT_FALSE(p.Playing());
    EXPECT_FALSE(p.Paused());
    EXPECT_EQ(p.Position(), 0);
    EXPECT_EQ(p.Duration(), 0);
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    EXPECT_EQ(p.AudioStreamIndex(), -1);
    EXPECT_EQ(p.SubtitleStreamIndex(), -1);
    EXPECT_EQ(p.VideoStreamCount() + p.AudioStreamCount() + p.SubtitleStreamCount(), 0);
    EXPECT_EQ(p.VideoWidth(), 0);
    EXPECT_EQ(p.VideoHeight(), 0);
    EXPECT_EQ(p.ProgramCount(), 0);
    EXPECT_FALSE(p.FilterChanged());
    EXPECT_EQ(p.Volume(), 1.0);
    EXPECT_EQ(p.Timeout(), 15);
    EXPECT_EQ(p.LogLevel(), llWarning);
    // GetLevel maps the player's level onto FFmpeg's scale, and llWarning gives 24, which is
    // AV_LOG_WARNING.
    EXPECT_EQ(p.GetLevel(), 24);
    EXPECT_EQ(p.ThreadCount(), 1);
    EXPECT_TRUE(p.FrameDrop());
    EXPECT_TRUE(p.RGBMode());
    EXPECT_TRUE(p.HardwareAccelerated());
    EXPECT_EQ(p.ClockType(), clAudio);
    EXPECT_EQ(p.SeekMode(), smKeyFrame);
    EXPECT_EQ(p.SeekPositionMode(), spDefault);
    EXPECT_EQ(p.StartTime(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.EndTime(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.VideoFrameRate(), 0);
    EXPECT_TRUE(p.CoverImage().IsEmpty());
    EXPECT_EQ(p.GetProtocol(), nullptr);
    EXPECT_EQ(p.GetShoutcastMetaHeader(), "");
    EXPECT_EQ(p.GetProgramName(0), "");
    EXPECT_TRUE(AVLibInitialized());
}

TEST(Player, PlayersListsEveryLivePlayer)
{
    // Other players may already be alive, so only the growth from this count is checked; new
    // players are appended in creation order and removed when destroyed.
    const size_t before = Players().size();
    {
        TTestPlayer a, b;
        ASSERT_EQ(Players().size(), before + 2);
        EXPECT_EQ(Players()[before], &a);
        EXPECT_EQ(Players()[before + 1], &b);
    }
    EXPECT_EQ(Players().size(), before);
}

TEST(Player, VolumeIsClampedAndNoNumberIsNoVolume)
{
    TTestPlayer p;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // No number leaves the volume as it was: the mixer's level is an integer.
    const std::pair<double, double> cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.5, 0.5}, {std::nan(""), 0.5},
                                               {0.0, 0.0}, {kInf, 1.0}, {std::nan(""), 1.0}, {-kInf, 0.0}};
    // Rows run in order on one player, so each NaN row keeps what the row before left: 0.5 after
    // 0.5, and 1.0 after infinity was clamped to 1.0.
    for (auto [in, stored] : cases) {
        p.SetVolume(in);
        EXPECT_EQ(p.Volume(), stored) << in;
    }
}

TEST(Player, FilterTextsChangeOnlyWhenDifferent)
{
    TTestPlayer p;
    p.SetVideoFilters("");
    EXPECT_FALSE(p.FilterChanged());
    p.SetVideoFilters("setpts=0.5*PTS");
    EXPECT_TRUE(p.FilterChanged());
    // The setter only raises the flag, so it is lowered by hand to show that setting the same text
    // again leaves it down.
    p.FVideoFiltersChanged = false;
    p.SetVideoFilters("setpts=0.5*PTS");
    EXPECT_FALSE(p.FilterChanged());
    p.SetVideoFilters("SETPTS=0.5*PTS"); // case counts
    EXPECT_TRUE(p.FilterChanged());
    EXPECT_EQ(p.VideoFilters(), "SETPTS=0.5*PTS");
    p.SetAudioFilters("atempo=2.0");
    EXPECT_EQ(p.AudioFilters(), "atempo=2.0");
}

TEST(Player, StreamIndexSetters)
{
    TTestPlayer p;
    // No stream selected: every change is refused, the current value is a no-op.
    EXPECT_NO_THROW(p.SetVideoStreamIndex(-1));
    try {
        p.SetVideoStreamIndex(0);
        FAIL() << "no video stream selected";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid Video Stream Index");
    }
    try {
        p.SetAudioStreamIndex(0);
        FAIL() << "no audio stream selected";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid Audio Stream Index");
    }
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    EXPECT_FALSE(p.FVideo.FStreamChanged);

    {
        // Each kind's index list has its own lock, held here while the list is filled.
        TLockGuard video(p.FVideo.FIndexListLock), audio(p.FAudio.FIndexListLock);
        p.FVideo.FIdxList = {0, 2};
        p.FAudio.FIdxList = {1, 3};
    }
    // FStreamIndex 0 counts as a selected stream, which the video and audio setters require before
    // accepting a change.
    p.FVideo.FStreamIndex = 0;
    p.FAudio.FStreamIndex = 0;
    // The argument is a position in FIdxList, not a stream number: 1 is accepted though the list
    // holds 0 and 2, and 2 is refused below for a two-entry list.
    p.SetVideoStreamIndex(1);
    EXPECT_EQ(p.VideoStreamIndex(), 1);
    EXPECT_TRUE(p.FVideo.FStreamChanged);
    // A stream change stores the current position in FSavedPosition.
    EXPECT_EQ(p.FSavedPosition, p.Position());
    p.SetAudioStreamIndex(1);
    EXPECT_EQ(p.AudioStreamIndex(), 1);
    EXPECT_TRUE(p.FAudio.FStreamChanged);

    // -1 turns a kind off; an entry outside the list is refused, nothing changed.
    struct Case {
        const char* kind;
        std::function<void(int)> set;
        std::function<int()> get;
        const char* message;
    };
    const Case cases[] = {
        {"video", [&](int v) { p.SetVideoStreamIndex(v); }, [&] { return p.VideoStreamIndex(); },
         "Invalid Video Stream Index"},
        {"audio", [&](int v) { p.SetAudioStreamIndex(v); }, [&] { return p.AudioStreamIndex(); },
         "Invalid Audio Stream Index"},
        {"subtitle", [&](int v) { p.SetSubtitleStreamIndex(v); }, [&] { return p.SubtitleStreamIndex(); },
         "Invalid Subtitle Stream Index"},
    };
    {
        TLockGuard lock(p.FSubtitle.FIndexListLock);
        p.FSubtitle.FIdxList = {4, 5};
    }
    p.FSubtitle.FStreamIndex = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int before = c.get();
        for (int outside : {2, 5, -2})
            EXPECT_EQ(ErrorOf([&] { c.set(outside); }), c.message) << outside;
        EXPECT_EQ(c.get(), before);
        EXPECT_NO_THROW(c.set(-1));
        EXPECT_EQ(c.get(), -1);
    }
    EXPECT_NO_THROW(p.SetSubtitleStreamIndex(0)) << "the subtitle setter needs no stream selected";
    EXPECT_TRUE(p.FSubtitle.FStreamChanged);
    // Every kind goes back to no stream and empty lists before the player is destroyed.
    p.FSubtitle.FStreamIndex = -1;
    p.FVideo.FStreamIndex = -1;
    p.FAudio.FStreamIndex = -1;
    for (TStreamChain* chain : p.Chains())
        chain->ClearStreams();
}

TEST(Player, PausePlayAndStep)
{
    StreamHolder streams;
    TTestPlayer p;
    InitClock(p.vidclk, nullptr);
    InitClock(p.audclk, nullptr);
    InitClock(p.extclk, nullptr);
    p.FVideo.FStream = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
    p.FAudio.FStream = streams.Add(AV_CODEC_ID_AAC, AVMEDIA_TYPE_AUDIO);

    // The marks are bits in FStep, so both together give 2 | 1 = 3.
    const int video = p.kVideoStepMark, audio = p.kAudioStepMark;
    EXPECT_EQ(video, 2);
    EXPECT_EQ(audio, 1);
    p.Play(); // already playing: nothing
    EXPECT_FALSE(p.Paused());
    p.StepForward(); // while playing: marks only
    EXPECT_FALSE(p.Paused());
    EXPECT_EQ(p.FStep, video | audio);
    p.Pause();
    EXPECT_TRUE(p.Paused());
    EXPECT_EQ(p.FStep, 0);
    p.Pause(); // twice: nothing
    EXPECT_TRUE(p.Paused());
    p.StepForward(); // resumes, marks kept
    EXPECT_FALSE(p.Paused());
    EXPECT_EQ(p.FStep, video | audio);

    // Each side clears only its own mark.
    p.ClearStepFlag(false);
    EXPECT_EQ(p.FStep, audio);
    p.ClearStepFlag(true);
    EXPECT_EQ(p.FStep, 0);

    p.FAudio.FStream = nullptr;
    // Without an audio stream, StepForward sets only the video mark, 2.
    p.StepForward();
    EXPECT_EQ(p.FStep, video);
    p.ClearStepFlag(true); // no audio stream: the video mark stays
    EXPECT_EQ(p.FStep, video);
    p.FVideo.FStream = nullptr;
}

TEST(Player, StepMarksClearAtomicallyAcrossThreads)
{
    // The picture and the audio side end a step at the same moment while the
    // user pauses: whoever decides, the player ends paused, once, marks clear.
    StreamHolder streams;
    TTestPlayer p;
    InitClock(p.vidclk, nullptr);
    InitClock(p.audclk, nullptr);
    InitClock(p.extclk, nullptr);
    p.FVideo.FStream = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
    p.FAudio.FStream = streams.Add(AV_CODEC_ID_AAC, AVMEDIA_TYPE_AUDIO);
    // Repeated rounds let the three threads meet in different orders; odd rounds add a user pause
    // to the two step ends.
    for (int round = 0; round < 500; round++) {
        p.FPaused = false;
        p.FStep = p.kVideoStepMark | p.kAudioStepMark;
        std::atomic<int> ready{0};
        auto side = [&](std::function<void()> f) {
            // f is captured by value because side's parameter is gone once side returns, while the
            // thread may still be starting.
            return std::thread([&, f] {
                // Each thread waits until all three have started, so their calls land as close
                // together as possible.
                ready++;
                while (ready < 3)
                    std::this_thread::yield();
                f();
            });
        };
        std::thread video = side([&] { p.EndStep(false); });
        std::thread audio = side([&] { p.EndStep(true); });
        std::thread user = side([&] {
            if (round % 2)
                p.Pause();
        });
        video.join();
        audio.join();
        user.join();
        // Both step ends together leave the player paused with no marks, whether or not the user
        // paused as well.
        ASSERT_EQ(p.FStep, 0) << "round " << round;
        ASSERT_TRUE(p.Paused()) << "round " << round;
    }
    p.FVideo.FStream = nullptr;
    p.FAudio.FStream = nullptr;
}

TEST(Player, LogSinkKeepsErrorsAndForwardsEveryLine)
{
    TTestPlayer p;
    std::vector<std::pair<int, std::string>> seen;
    p.OnLog = [&](TObject* sender, int level, const std::string& text) {
        EXPECT_EQ(sender, &p);
        seen.emplace_back(level, text);
    };
    // Error and fatal lines replace LastErrorMessage and a warning does not; every line reaches
    // OnLog with the player as sender.
    p.Log(AV_LOG_ERROR, "bad header");
    p.Log(AV_LOG_WARNING, "just a warning");
    EXPECT_EQ(p.LastErrorMessage(), "bad header");
    p.Log(AV_LOG_FATAL, "worse");
    EXPECT_EQ(p.LastErrorMessage(), "worse");
    EXPECT_EQ(seen.size(), 3u);

    p.SetLogLevel(llDebug);
    // llDebug maps to 48, FFmpeg's AV_LOG_DEBUG.
    EXPECT_EQ(p.GetLevel(), 48);

    // Through FFmpeg's callback, from a thread the player is registered for.
    ThreadLoggers()->Add(TThread::CurrentThreadId(), &p);
    // With no context, av_log reaches the player registered in ThreadLoggers for the calling
    // thread.
    av_log(nullptr, AV_LOG_ERROR, "Invalid data found when processing input %s\n", "x");
    // The entry is removed at once, so later logging on this thread does not reach this player
    // after it is destroyed.
    ThreadLoggers()->Remove(TThread::CurrentThreadId());
    // The formatted text is stored whole, trailing newline included.
    EXPECT_EQ(p.LastErrorMessage(), "Invalid data found when processing input x\n");
}

TEST(Player, LastErrorMessageIsWholeUnderConcurrentWriters)
{
    TTestPlayer p;
    // The two lengths differ, so a torn read would show up as a string that is neither a nor b.
    const std::string a(200, 'a'), b(300, 'b');
    std::thread ta([&] {
        for (int i = 0; i < 5000; i++)
            p.Log(AV_LOG_ERROR, a);
    });
    std::thread tb([&] {
        for (int i = 0; i < 5000; i++)
            p.Log(AV_LOG_ERROR, b);
    });
    for (int i = 0; i < 5000; i++) {
        const std::string m = p.LastErrorMessage();
        // An empty message is accepted only because a read may come before either writer has
        // logged.
        ASSERT_TRUE(m.empty() || m == a || m == b);
    }
    ta.join();
    tb.join();
}

TEST(Player, PlaybackFinishedOnlyWhilePlaying)
{
    TTestPlayer p;
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };

    // While not playing, the signal is dropped at the tick without calling OnPlaybackFinished.
    p.NotifyPlaybackFinished();
    p.StateTimerHandler(nullptr);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(p.FPlaybackFinished) << "dropped at the tick";

    // A decoder makes the player count as playing.
    p.FAudio.auddec = std::make_unique<TDecoder>(&p, avcodec_alloc_context3(nullptr), nullptr, nullptr);
    // A decoder built on a bare context with no codec is enough to exist; UpdatePlaying then
    // recomputes Playing from it.
    p.UpdatePlaying();
    ASSERT_TRUE(p.Playing());
    p.NotifyPlaybackFinished();
    p.StateTimerHandler(nullptr);
    // The second tick fires nothing, because the first one used up the signal.
    p.StateTimerHandler(nullptr);
    EXPECT_EQ(finished, 1) << "once per signal";
    // Removing the decoder and updating again puts the player back to not playing.
    p.FAudio.auddec.reset();
    p.UpdatePlaying();
}

TEST(Player, PositionFollowsTheMasterClockWithinThePlayRange)
{
    TTestPlayer p;
    InitClock(p.extclk, nullptr);
    InitClock(p.audclk, nullptr);
    InitClock(p.vidclk, nullptr);
    p.SetClockType(clExternal);
    // A freshly initialised clock reads NaN, which is reported as position 0.
    EXPECT_EQ(p.Position(), 0) << "NaN clock";

    struct Case {
        double clock, duration;
        int64_t start;
        double expected;
    };
    // Position is clock minus start, where start is in AV_TIME_BASE microseconds, limited to
    // 0..Duration when Duration is positive. Start 3000000 is 3 s, so clock 5 gives 2 and clock 2
    // gives -1, raised to 0.
    const Case cases[] = {
        {5.0, 10.0, AV_NOPTS_VALUE, 5.0},
        {15.0, 10.0, AV_NOPTS_VALUE, 10.0}, // capped at Duration
        {1e7, -1.0, AV_NOPTS_VALUE, 1e7},   // no known end: no cap
        {2.0, 10.0, 3000000, 0.0},          // behind the start of the range
        {5.0, 10.0, 3000000, 2.0},
    };
    for (const Case& c : cases) {
        // The paused clock returns exactly the value set, not one moving with wall time.
        SetClockPaused(p.extclk, true);
        SetClock(p.extclk, c.clock, 0);
        p.SetDuration(c.duration);
        p.SetStartTime(c.start);
        EXPECT_DOUBLE_EQ(p.Position(), c.expected) << c.clock << " " << c.duration << " " << c.start;
    }
}

TEST(Player, ViewsGetSizesAndAreUnregisteredOnDestroy)
{
    SizeView v1, v2;
    {
        TTestPlayer p;
        p.RegisterView(&v1);
        // A view registered before any video or cover size is known gets no size call.
        EXPECT_TRUE(v1.Sizes.empty()) << "no video size yet";
        p.RegisterView(&v2);
        TBitmap cover(32, 20);
        // Setting a cover sends its size, 32 by 20, to every registered view.
        p.SetCoverImage(cover);
        EXPECT_EQ(p.CoverImage().Width(), 32);
        ASSERT_EQ(v1.Sizes.size(), 1u);
        EXPECT_EQ(v1.Sizes[0], std::make_pair(32, 20));
        EXPECT_EQ(v2.Sizes.size(), 1u);
        p.UnRegisterView(&v2);
        // An empty cover still sends a size to the views left; v2, now unregistered, gets nothing.
        p.SetCoverImage(TBitmap());
        EXPECT_EQ(v1.Sizes.size(), 2u);
        EXPECT_EQ(v2.Sizes.size(), 1u);
    }
    // The player did not call into the views while going away.
    EXPECT_EQ(v1.Sizes.size(), 2u);
}

TEST(Player, StreamPropertiesNameTheDecoderAndListMetadata)
{
    StreamHolder streams;
    AVStream* video = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
    av_dict_set(&video->metadata, "language", "eng", 0);
    av_dict_set(&video->metadata, "title", "Main", 0);
    TAVStreamProperties props(video);
    EXPECT_EQ(props.Stream(), video);
    EXPECT_EQ(props.CodecName(), "h264");
    // Metadata are listed as key=value in the order they were set.
    ASSERT_EQ(props.Metas().Count(), 2);
    EXPECT_EQ(props.Metas()[0], "language=eng");
    EXPECT_EQ(props.Metas()[1], "title=Main");

    AVStream* data = streams.Add(AV_CODEC_ID_SMPTE_KLV, AVMEDIA_TYPE_DATA);
    av_dict_set(&data->metadata, "title", "klv", 0);
    TAVStreamProperties none(data);
    // The KLV data stream yields no codec name, and its metadata are not listed though a title is
    // set.
    EXPECT_EQ(none.CodecName(), "");
    EXPECT_EQ(none.Metas().Count(), 0);
}

// Stands for an open still running on its own thread when the player goes.
class SlowOpenThread : public TThread {
public:
    // Built with true and run only by the explicit Start call in the test.
    SlowOpenThread(TTestPlayer* player, std::atomic<bool>* done) : TThread(true), FPlayer(player), FDone(done) {}

protected:
    void Execute() override
    {
        TThread::Sleep(100);
        // done is stored only at the end of Execute, after the 100 ms sleep, from the player's
        // getters read at that moment.
        FDone->store(!FPlayer->Playing() && FPlayer->LastErrorMessage().empty());
    }

private:
    TTestPlayer* FPlayer;
    std::atomic<bool>* FDone;
};

TEST(Player, DestroyWaitsForAnOpenStillRunning)
{
    std::atomic<bool> done{false};
    auto* p = new TTestPlayer();
    auto thread = std::make_unique<SlowOpenThread>(p, &done);
    thread->Start();
    // From here the player owns the thread.
    p->FOpenThread = std::move(thread);
    // done is read after delete returns, so it is true only if destruction waited for Execute to
    // finish.
    delete p;
    EXPECT_TRUE(done);
}

} // namespace
