// Interruptions of the audio session, fired through the session's test hook.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <string>

#include "audiotoolbox/AudioSession.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/DiskOutput.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
constexpr double kTone = AudioAnalysis::kToneAmplitude;
// kA is the frequency of tone-4s.mp4, and kB is the frequency of tone-660-48k-4s.mp4. Together
// they tell the two players apart in one recording.
constexpr double kA = AudioAnalysis::kToneFrequency; // tone-4s.mp4
constexpr double kB = 660;                           // tone-660-48k-4s.mp4

// The test treats the mixer's device as open when Mix_QuerySpec answers exactly 1.
bool DeviceOpen() { return Mix_QuerySpec(nullptr, nullptr, nullptr) == 1; }

UInt32 Category()
{
    // Starts at 0, so 0 is returned if the property read does not write into it.
    UInt32 category = 0;
    UInt32 size = sizeof category;
    AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &category);
    return category;
}

// The fixture initialises SDL's video for each test and restores the application state afterwards.
class Interruption : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The app's window keeps SDL's video up through every interruption.
        FVideo = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    void TearDown() override
    {
        // The state is restored to active even when a test fails midway, so a test that moved the
        // app to the background cannot change how the next test's interruption behaves.
        SharedApplication().SetApplicationState(UIApplicationStateActive);
        // Video is quit only if SetUp's init succeeded, which keeps SDL's init and quit calls
        // paired.
        if (FVideo)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    bool FVideo = false;
};

TEST_F(Interruption, PausesThePlayingPlayersAndResumesOnlyThem)
{
    TTestPlayer a, b, c, d;
    a.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    b.OpenMovie(kMedia + "/tone-660-48k-4s.mp4", false, true);
    c.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    d.OpenMovie(kMedia + "/tone-660-48k-4s.mp4", false, true);
    // c and d are paused by the user before the interruption. They are the players that its end
    // must leave paused.
    c.Pause(); // by the user
    d.Pause();
    EXPECT_EQ(Category(), kAudioSessionCategory_MediaPlayback);
    EXPECT_TRUE(AudioSessionIsActive());

    // The begin pauses only the players that were playing, marking them FInterrupted. It gives up
    // every player's mixer channel, closes the device, and, with the app active, quits SDL's
    // audio.
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    EXPECT_TRUE(a.Paused() && b.Paused());
    EXPECT_TRUE(a.FInterrupted && b.FInterrupted);
    EXPECT_FALSE(c.FInterrupted || d.FInterrupted);
    for (TTestPlayer* p : {&a, &b, &c, &d})
        EXPECT_EQ(p->MixChannel(), -1) << "every output is given up";
    EXPECT_EQ(AudioOpenCount(), 0);
    EXPECT_FALSE(DeviceOpen());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    if (FVideo) {
        EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "SDL's video is the app's";
    }

    AudioSessionFireInterruption(kAudioSessionEndInterruption);
    EXPECT_TRUE(AudioSessionIsActive());
    EXPECT_FALSE(a.Paused() || b.Paused());
    EXPECT_FALSE(a.FInterrupted || b.FInterrupted);
    EXPECT_GE(a.MixChannel(), 0);
    EXPECT_GE(b.MixChannel(), 0);
    EXPECT_TRUE(c.Paused() && d.Paused());
    EXPECT_EQ(c.MixChannel(), -1);
    // Two opens after the end: one each for a and b, because c and d stay without an output.
    EXPECT_EQ(AudioOpenCount(), 2);
    std::vector<int16_t> pcm = DiskOutput::Record(0.4, 0.2);
    // The 660 Hz clip is 48 kHz, so hearing both tones at their pitch shows the reopened outputs
    // convert to the device format again.
    EXPECT_NEAR(DiskOutput::Level(pcm, kA), kTone, 0.1 * kTone) << "at its pitch: converted again";
    EXPECT_NEAR(DiskOutput::Level(pcm, kB), kTone, 0.1 * kTone);

    a.CloseMovie();
    b.CloseMovie();
    // A player paused through the interruption plays again with a new output,
    // and either can be closed.
    c.Play();
    EXPECT_GE(c.MixChannel(), 0);
    EXPECT_FALSE(c.Paused());
    pcm = DiskOutput::Record(0.4, 0.2);
    EXPECT_NEAR(DiskOutput::Level(pcm, kA), kTone, 0.1 * kTone);
    EXPECT_NO_THROW(c.CloseMovie());
    EXPECT_NO_THROW(d.CloseMovie());
    EXPECT_FALSE(d.Playing());
}

TEST_F(Interruption, WithNoPlayerInTheBackgroundOrOfAnUnknownState)
{
    // Nobody playing: the device still closes, and the next open opens it again.
    {
        TTestPlayer p;
        p.OpenMovie(kMedia + "/tone-1s.mp4", false, true);
        p.CloseMovie();
    }
    // No player is open at this point, yet the begin still closes the device and resets the open
    // count to 0.
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    EXPECT_FALSE(DeviceOpen());
    EXPECT_EQ(AudioOpenCount(), 0);
    AudioSessionFireInterruption(kAudioSessionEndInterruption);

    TTestPlayer p;
    p.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    EXPECT_TRUE(DeviceOpen());
    EXPECT_EQ(AudioOpenCount(), 1);

    // Other states are not interruptions.
    AudioSessionFireInterruption(7);
    // The unknown state 7 leaves the player playing, with its channel intact.
    EXPECT_FALSE(p.Paused());
    EXPECT_GE(p.MixChannel(), 0);

    // In the background SDL stays up; the device closes all the same.
    SharedApplication().SetApplicationState(UIApplicationStateBackground);
    // In the background the begin still pauses the player and closes the device, but SDL's audio
    // subsystem stays initialised.
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    EXPECT_TRUE(p.Paused());
    EXPECT_FALSE(DeviceOpen());
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    AudioSessionFireInterruption(kAudioSessionEndInterruption);
    EXPECT_FALSE(p.Paused());
    EXPECT_TRUE(DeviceOpen());
    EXPECT_GT(DiskOutput::Level(DiskOutput::Record(0.3, 0.2), kA), 0.5 * kTone) << "plays on in the background";
    SharedApplication().SetApplicationState(UIApplicationStateActive);

    // A player closed during an interruption is not reopened at its end.
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    // Closed while interrupted: the end must not reopen an output for a player that no longer has
    // a movie.
    p.CloseMovie();
    AudioSessionFireInterruption(kAudioSessionEndInterruption);
    EXPECT_FALSE(p.Playing());
    EXPECT_EQ(p.MixChannel(), -1);
}

TEST_F(Interruption, AnOutputThatCannotReopenStaysWithThePlayerNotTheListener)
{
    TTestPlayer p;
    p.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    // SDL's audio cannot start again.
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "no-such-driver", SDL_HINT_OVERRIDE);
    // The reopen failure must not throw out of the session's listener. It is recorded on the
    // player instead, as the next check shows.
    EXPECT_NO_THROW(AudioSessionFireInterruption(kAudioSessionEndInterruption));
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    // rfind with position 0 checks for a prefix: it returns 0 only when the message starts with
    // that text.
    EXPECT_EQ(p.LastErrorMessage().rfind("Could not init SDL:", 0), 0u) << p.LastErrorMessage();
    // Without an output there is no audio clock to run on, so the player stays paused rather than
    // playing silently.
    EXPECT_TRUE(p.Paused()) << "no clock to run on";
    EXPECT_EQ(p.MixChannel(), -1);

    // Playing it tries again.
    p.Play();
    // Play() tries the output again, and with the driver hint reset the open succeeds.
    EXPECT_FALSE(p.Paused());
    EXPECT_GE(p.MixChannel(), 0);
    EXPECT_GT(DiskOutput::Level(DiskOutput::Record(0.3, 0.2), kA), 0.5 * kTone);
    EXPECT_NO_THROW(p.CloseMovie());
}

} // namespace

TEST_F(Interruption, ASecondBeginBeforeTheEndStillResumes)
{
    TTestPlayer a;
    a.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    // A second begin must not turn the interruption's pause into a user pause. Otherwise the
    // single end would leave the player paused.
    AudioSessionFireInterruption(kAudioSessionBeginInterruption);
    EXPECT_TRUE(a.Paused());
    EXPECT_TRUE(a.FInterrupted) << "still the interruption's pause";
    AudioSessionFireInterruption(kAudioSessionEndInterruption);
    EXPECT_FALSE(a.Paused());
    EXPECT_GE(a.MixChannel(), 0);
    const std::vector<int16_t> pcm = DiskOutput::Record(0.3, 0.2);
    EXPECT_NEAR(DiskOutput::Level(pcm, kA), kTone, 0.1 * kTone);
    a.CloseMovie();
}
