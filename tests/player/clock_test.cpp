/*
 * Tests the player's clocks against a fake time source, so elapsed time is exactly what a test
 * adds to GFakeNow. The first tests cover a single clock: validity tied to a queue serial,
 * pausing, speed, and following a slave clock. PlayerClocks builds a player whose three clocks run
 * on their own serials. It also builds a format context holding one video and one audio stream.
 * With these it checks master choice, frame delay and duration, external clock speed steps, pause
 * and resume, and video clock updates. Its TearDown clears the player's stream pointers before
 * resetting the player.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/player/PlayerAccess.h"

namespace {

// Reset to 1000 s in SetUp; tests move time forward by adding seconds.
double GFakeNow = 1000.0;
double FakeNow() { return GFakeNow; }

class Clocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        GFakeNow = 1000.0;
        // From here until TearDown passes nullptr, clocks read the current time from FakeNow.
        SetClockTimeSource(FakeNow);
    }
    void TearDown() override { SetClockTimeSource(nullptr); }
};

TEST_F(Clocks, NoTimeUntilSetWithTheQueuesSerial)
{
    std::atomic<int> queueSerial{6};
    TClock c;
    InitClock(c, &queueSerial);
    // A freshly initialised clock reads NaN.
    EXPECT_TRUE(std::isnan(GetClock(c)));
    SetClock(c, 3.0, 5);
    EXPECT_TRUE(std::isnan(GetClock(c))) << "older serial";
    SetClock(c, 3.0, 6);
    EXPECT_DOUBLE_EQ(GetClock(c), 3.0);
    GFakeNow += 2;
    // Example: set to 3.0 at fake time 1000, so at 1002 it reads 3.0 + 2 = 5.0.
    EXPECT_DOUBLE_EQ(GetClock(c), 5.0);
    queueSerial = 7; // a seek
    // The clock's serial 6 no longer matches the queue's 7, so it reads NaN.
    EXPECT_TRUE(std::isnan(GetClock(c)));

    TClock own;
    // With no queue serial, the clock is checked against its own serial.
    InitClock(own, nullptr);
    SetClock(own, 1.0, 42);
    EXPECT_DOUBLE_EQ(GetClock(own), 1.0) << "a clock on its own serial is always valid";
}

TEST_F(Clocks, PausedClockStaysAndSpeedScales)
{
    TClock c;
    InitClock(c, nullptr);
    SetClock(c, 10.0, 0);
    SetClockPaused(c, true);
    GFakeNow += 100;
    EXPECT_DOUBLE_EQ(GetClock(c), 10.0);

    SetClockPaused(c, false);
    // Set again after unpausing, so the 4 s below run from 10.0.
    SetClock(c, 10.0, 0);
    SetClockSpeed(c, 1.01);
    GFakeNow += 4;
    // Example: 10 + 1.01 × 4 = 14.04.
    EXPECT_NEAR(GetClock(c), 10.0 + 1.01 * 4, 1e-9);
    SetClockSpeed(c, 1.0); // re-anchored: no jump
    EXPECT_NEAR(GetClock(c), 10.0 + 1.01 * 4, 1e-9);
}

TEST_F(Clocks, FollowSlaveClock)
{
    struct Case {
        double own, slave;
        bool moves;
    };
    // From these cases, a 10.5 s gap moves the clock and a 9.5 s gap does not. A NaN own time is
    // replaced, and a NaN slave changes nothing.
    const Case cases[] = {
        {0.0, 10.5, true}, {0.0, 9.5, false}, {NAN, 3.0, true}, {1.0, NAN, false},
    };
    for (const Case& k : cases) {
        TClock c, slave;
        InitClock(c, nullptr);
        InitClock(slave, nullptr);
        SetClock(c, k.own, 0);
        SetClock(slave, k.slave, 9);
        FollowSlaveClock(c, slave);
        const double expected = k.moves ? k.slave : k.own;
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(GetClock(c)));
        } else {
            EXPECT_DOUBLE_EQ(GetClock(c), expected) << k.own << " " << k.slave;
        }
        if (k.moves) {
            // A clock that moves also takes the slave's serial, 9.
            EXPECT_EQ(c.Read().serial, 9);
        }
    }
}

class PlayerClocks : public Clocks {
protected:
    void SetUp() override
    {
        Clocks::SetUp();
        P = std::make_unique<TTestPlayer>();
        InitClock(P->audclk, nullptr);
        InitClock(P->vidclk, nullptr);
        InitClock(P->extclk, nullptr);
        // The 12.0 and 20.0 cases below exceed this 10 s limit.
        P->max_frame_duration = 10.0;
        Video = streams.Add(AVMEDIA_TYPE_VIDEO);
        Audio = streams.Add(AVMEDIA_TYPE_AUDIO);
    }
    void TearDown() override
    {
        // The streams belong to the format context in `streams`, so the player must not keep
        // pointers to them.
        P->FVideo.FStream = nullptr;
        P->FAudio.FStream = nullptr;
        P.reset();
        Clocks::TearDown();
    }

    struct Streams {
        AVFormatContext* ic = avformat_alloc_context();
        ~Streams() { avformat_free_context(ic); }
        AVStream* Add(AVMediaType type)
        {
            AVStream* st = avformat_new_stream(ic, nullptr);
            st->codecpar->codec_type = type;
            return st;
        }
    } streams;
    std::unique_ptr<TTestPlayer> P;
    AVStream* Video = nullptr;
    AVStream* Audio = nullptr;
};

TEST_F(PlayerClocks, MasterChoice)
{
    struct Case {
        TAVClock type;
        bool video, audio;
        TAVClock master;
    };
    // Each row gives the requested type, which streams exist, and the expected master. A video
    // master falls back to audio, and an audio master falls back to external, when its stream is
    // missing.
    const Case cases[] = {
        {clVideo, true, true, clVideo},     {clVideo, false, true, clAudio},   {clAudio, true, true, clAudio},
        {clAudio, true, false, clExternal}, {clExternal, true, true, clExternal},
    };
    for (const Case& c : cases) {
        P->SetClockType(c.type);
        P->FVideo.FStream = c.video ? Video : nullptr;
        P->FAudio.FStream = c.audio ? Audio : nullptr;
        EXPECT_EQ(P->MasterSyncType(), c.master) << c.type << c.video << c.audio;
    }
    // An audio file's cover picture is shown once: at the player screen's
    // speeds (video clock) the position follows the audio.
    Video->disposition |= AV_DISPOSITION_ATTACHED_PIC;
    P->SetClockType(clVideo);
    P->FVideo.FStream = Video;
    P->FAudio.FStream = Audio;
    EXPECT_EQ(P->MasterSyncType(), clAudio);
    Video->disposition = 0;
    P->SetClockType(clAudio);
    P->FAudio.FStream = Audio;
    SetClock(P->audclk, 7.0, 0);
    // Paused, so MasterClock reads exactly 7.0 whatever the fake time.
    SetClockPaused(P->audclk, true);
    EXPECT_DOUBLE_EQ(P->MasterClock(), 7.0);
}

TEST_F(PlayerClocks, FrameDelayForSync)
{
    // With the external clock as master, the video clock is measured against extclk.
    P->SetClockType(clExternal);
    struct Case {
        double delay, diff, expected;
    };
    const Case cases[] = {
        {0.04, 0.05, 0.08},  // ahead, short frame: shown twice as long
        {0.2, 0.15, 0.35},   // ahead, long frame: delay + diff
        {0.04, -0.3, 0.0},   // behind: no wait
        {0.04, -0.01, 0.04}, // within the threshold
        {0.04, 12.0, 0.04},  // beyond max_frame_duration: left alone
    };
    for (const Case& c : cases) {
        SetClock(P->extclk, 100.0, 0);
        // diff is the video clock minus the external clock, both set at the same fake time.
        SetClock(P->vidclk, 100.0 + c.diff, 0);
        EXPECT_NEAR(P->FrameDelayForSync(c.delay), c.expected, 1e-9) << c.delay << " " << c.diff;
    }
    // An unset video clock leaves the delay unchanged.
    SetClock(P->vidclk, NAN, 0);
    EXPECT_EQ(P->FrameDelayForSync(0.04), 0.04);
    P->SetClockType(clVideo);
    P->FVideo.FStream = Video;
    SetClock(P->vidclk, 0, 0);
    EXPECT_EQ(P->FrameDelayForSync(0.04), 0.04) << "video master";
}

TEST_F(PlayerClocks, FrameDuration)
{
    TVideoFrame a, b;
    a.serial = b.serial = 1;
    a.pts = 1.00;
    a.duration = 0.033;
    b.pts = 1.04;
    // The gap to the next picture, 1.04 − 1.00 = 0.04, is used over a's own 0.033.
    EXPECT_NEAR(P->FrameDuration(&a, &b), 0.04, 1e-12);
    b.pts = 0.9; // backwards
    EXPECT_EQ(P->FrameDuration(&a, &b), 0.033);
    b.pts = 20.0; // beyond max_frame_duration
    EXPECT_EQ(P->FrameDuration(&a, &b), 0.033);
    b.pts = NAN;
    EXPECT_EQ(P->FrameDuration(&a, &b), 0.033);
    // Frames of different serials give 0.
    b.serial = 2;
    EXPECT_EQ(P->FrameDuration(&a, &b), 0);
}

TEST_F(PlayerClocks, ExternalClockSpeedSteps)
{
    AVPacket* flush = &P->FFlushPkt;
    P->FVideo.FVideoQ = std::make_unique<TAVPacketQueue>(flush, &P->FEofPkt);
    P->FAudio.FAudioQ = std::make_unique<TAVPacketQueue>(flush, &P->FEofPkt);
    P->FVideo.FVideoQ->Start();
    P->FAudio.FAudioQ->Start();
    // Flushing first makes each queue hold exactly n packets.
    auto fill = [](TAVPacketQueue& q, int n) {
        q.Flush();
        for (int i = 0; i < n; i++)
            q.put_nullpacket(0);
    };
    struct Case {
        double speed;
        int videoIndex, videoPackets, audioPackets, audioIndex;
        double expected;
    };
    // Fields are the starting speed, the video index (−1 means none), the video packets, the audio
    // packets, the audio index, and the expected speed. Example: balanced queues at 1.003 step
    // 0.001 towards 1, giving 1.002.
    const Case cases[] = {
        {0.9005, 0, 2, 20, 0, 0.9},    // floor, not 0.8995
        {1.0095, -1, 0, 11, 0, 1.01},  // no video; one full queue speeds up
        {1.003, 0, 5, 5, 0, 1.002},    // back towards 1
        {0.995, 0, 5, 5, 0, 0.996},
        {1.0, 0, 5, 5, 0, 1.0},
    };
    for (const Case& c : cases) {
        SetClock(P->extclk, 0, 0);
        SetClockSpeed(P->extclk, c.speed);
        P->FVideo.FStreamIndex = c.videoIndex;
        P->FAudio.FStreamIndex = c.audioIndex;
        fill(*P->FVideo.FVideoQ, c.videoPackets);
        fill(*P->FAudio.FAudioQ, c.audioPackets);
        P->AdjustExternalClockSpeed();
        EXPECT_NEAR(P->extclk.Read().speed, c.expected, 1e-12) << c.speed;
    }
    P->FVideo.FStreamIndex = -1;
    P->FAudio.FStreamIndex = -1;
    P->FVideo.FVideoQ.reset();
    P->FAudio.FAudioQ.reset();
}

TEST_F(PlayerClocks, PauseKeepsTheVideoClockOfALocalFile)
{
    P->FReadPauseReturn = AVERROR(ENOSYS); // a file cannot pause its input
    SetClock(P->vidclk, 5.0, 0);
    SetClock(P->extclk, 5.0, 0);
    // Equal to the fake time, 1000, so resuming after 3 paused seconds moves it to 1003.
    P->FPresenter.frame_timer = 1000.0;
    P->TogglePause();
    EXPECT_TRUE(P->Paused());
    EXPECT_TRUE(P->vidclk.Read().paused && P->audclk.Read().paused && P->extclk.Read().paused);
    GFakeNow += 3;
    EXPECT_DOUBLE_EQ(GetClock(P->vidclk), 5.0);
    EXPECT_DOUBLE_EQ(GetClock(P->extclk), 5.0);
    P->TogglePause();
    EXPECT_FALSE(P->Paused());
    EXPECT_DOUBLE_EQ(GetClock(P->vidclk), 5.0) << "no jump on resume";
    EXPECT_DOUBLE_EQ(P->FPresenter.frame_timer, 1003.0) << "pictures are timed on from the pause";
    GFakeNow += 1;
    EXPECT_DOUBLE_EQ(GetClock(P->vidclk), 6.0);
    EXPECT_DOUBLE_EQ(GetClock(P->extclk), 6.0);

    // An input that can pause: the video clock moves on by the paused time.
    P->FReadPauseReturn = 0;
    P->TogglePause();
    GFakeNow += 2;
    P->TogglePause();
    // Example: the video clock is 6.0 at the pause and moves on by the 2 paused seconds to 8.0.
    // The external clock stays at 6.0.
    EXPECT_DOUBLE_EQ(GetClock(P->vidclk), 8.0);
    EXPECT_DOUBLE_EQ(GetClock(P->extclk), 6.0);
}

TEST_F(PlayerClocks, UpdateVideoClockDrivesTheExternalClock)
{
    SetClock(P->extclk, 0.0, 0);
    // Setting the video clock to 30 also moves the external clock from 0 to 30.
    P->UpdateVideoClock(30.0, 0);
    EXPECT_DOUBLE_EQ(GetClock(P->vidclk), 30.0);
    EXPECT_DOUBLE_EQ(GetClock(P->extclk), 30.0);
}

} // namespace
