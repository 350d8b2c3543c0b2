/*
 * Drives the test player through opening, failing, closing, play ranges, the end-of-playback
 * event, seeking and realtime detection. Opens with the last argument true complete before
 * OpenMovie returns; with it false the outcome comes later through OnStart or OnConnectionError,
 * and the test pumps the main loop until the handler has run. ErrorOf yields the text an open
 * raised, ExpectClosed checks that nothing is left open after a close or failure, and the fixture
 * checks that every thread the player started has left the logger map by the end of each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <string>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tests/support/SizeView.h"
#include "tools/CutMedia.h"
#include "tools/UndecodableMedia.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

// After a close or a failed open: not playing, no stream selected (-1), no streams counted and no
// codec contexts.
void ExpectClosed(TTestPlayer& p)
{
    EXPECT_FALSE(p.Playing());
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    EXPECT_EQ(p.AudioStreamIndex(), -1);
    EXPECT_EQ(p.SubtitleStreamIndex(), -1);
    EXPECT_EQ(p.VideoStreamCount() + p.AudioStreamCount() + p.SubtitleStreamCount(), 0);
    EXPECT_EQ(p.VideoCodecCtx(), nullptr);
    EXPECT_EQ(p.AudioCodecCtx(), nullptr);
}

class Open : public ::testing::Test {
protected:
    // The count before the test is the baseline TearDown compares against, so a thread that
    // outlives the test shows up as an extra logger.
    void SetUp() override { FLoggersBefore = ThreadLoggers()->Count(); }
    void TearDown() override { EXPECT_EQ(ThreadLoggers()->Count(), FLoggersBefore) << "no thread left in the map"; }
    size_t FLoggersBefore = 0;
};

TEST_F(Open, GeneratedClipsOpenWithTheirStreamsAndClose)
{
    for (const char* name : {"clip.mp4", "clip.mkv"}) {
        SCOPED_TRACE(name);
        TTestPlayer p;
        SizeView view;
        p.RegisterView(&view);
        int started = 0;
        // Raised once, on the main thread, with the player as sender; with a synchronous open it
        // has already run when OpenMovie returns.
        p.OnStart = [&](TObject* sender) {
            EXPECT_EQ(sender, &p);
            EXPECT_TRUE(IsMainThread());
            started++;
        };
        p.OpenMovie(kMedia + "/" + name, false, true);
        EXPECT_EQ(started, 1);
        EXPECT_TRUE(p.Playing());
        EXPECT_EQ(p.VideoStreamCount(), 1);
        EXPECT_EQ(p.AudioStreamCount(), 1);
        EXPECT_EQ(p.SubtitleStreamCount(), 0);
        EXPECT_EQ(p.VideoStreamIndex(), 0);
        EXPECT_EQ(p.AudioStreamIndex(), 0);
        EXPECT_EQ(p.SubtitleStreamIndex(), -1);
        ASSERT_EQ(p.VideoStreamProperties().size(), 1u);
        EXPECT_EQ(p.VideoStreamProperties()[0]->CodecName(), "h264");
        EXPECT_EQ(p.AudioStreamProperties()[0]->CodecName(), "aac");
        EXPECT_NEAR(p.Duration(), 4.0, 0.05);
        EXPECT_FALSE(p.Infinite());
        EXPECT_EQ(p.VideoWidth(), 320);
        EXPECT_EQ(p.VideoHeight(), 240);
        EXPECT_DOUBLE_EQ(p.VideoFrameRate(), 25.0);
        EXPECT_GT(p.Metadatas().Count(), 0);
        ASSERT_NE(p.VideoCodecCtx(), nullptr);
        // A background task is held while audio is open and released at the close.
        EXPECT_EQ(SharedApplication().ActiveBackgroundTasks().size(), 1u) << "audio keeps a background task";
        // The view is sized 0x0 at open; the close adds a second entry.
        ASSERT_EQ(view.Sizes.size(), 1u) << "the empty cover's size at open";
        EXPECT_EQ(view.Sizes[0], std::make_pair(0, 0));

        EXPECT_TRUE(p.CloseMovie());
        ExpectClosed(p);
        EXPECT_EQ(view.Sizes.size(), 2u);
        // Duration stays readable after the close while Position goes back to 0.
        EXPECT_NEAR(p.Duration(), 4.0, 0.05) << "kept after the close";
        EXPECT_TRUE(SharedApplication().ActiveBackgroundTasks().empty());
        EXPECT_EQ(p.Position(), 0);
        p.UnRegisterView(&view);
    }
}

TEST_F(Open, FailuresAreReportedAndLeaveNothingOpen)
{
    const std::string missing = kMedia + "/no-such-file.mp4";
    TTestPlayer p;
    // ErrorOf gives the raised text; rfind with start 0 is a prefix test, since the system's
    // reason follows the fixed text.
    const std::string blocked = ErrorOf([&] { p.OpenMovie(missing, false, true); });
    EXPECT_EQ(blocked.rfind("Failed to open the file:Can not open file " + missing + " with error! ", 0), 0u)
        << blocked;
    ExpectClosed(p);

    // A format option the demuxer does not take.
    TStringList options;
    options.Add("movflags=faststart");
    p.SetOptions(options);
    const std::string option = ErrorOf([&] { p.OpenMovie(kMedia + "/clip.mp4", false, true); });
    EXPECT_EQ(option.rfind("Failed to open the file:Option movflags not found!", 0), 0u) << option;
    ExpectClosed(p);
    // Options stay set on the player, so they are cleared before the next open.
    p.SetOptions(TStringList());

    // Unknown option names are dropped without a word.
    options.Clear();
    options.Add("no_such_option_anywhere=1");
    p.SetOptions(options);
    // An option no component knows does not fail the open.
    EXPECT_NO_THROW(p.OpenMovie(kMedia + "/clip.mp4", false, true));
    EXPECT_TRUE(p.Playing());
    p.CloseMovie();
    p.SetOptions(TStringList());

    // Subtitles alone are not playable.
    const std::string srt = kMedia + "/subtitles-only.srt";
    // Two cues and no video or audio stream, so opening the codecs fails.
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";
    const std::string codecs = ErrorOf([&] { p.OpenMovie(srt, false, true); });
    EXPECT_EQ(codecs.rfind("Failed to open the file:Could not open codecs", 0), 0u) << codecs;
    ExpectClosed(p);
    std::remove(srt.c_str());
}

// The reason follows the fixed text: FFmpeg's line where it logged one, else
// what its code says. A file that no format takes has none: the text says it.
TEST_F(Open, AFailedOpenSaysWhy)
{
    // The process id keeps these file names apart between concurrent runs.
    const std::string temp = testing::TempDir() + std::to_string(getpid());
    const std::string empty = temp + "-open-empty.mp4";
    // An empty file: FFmpeg logs a line for it, which becomes the reason.
    std::ofstream(empty).close();
    const std::string notes = temp + "-open-notes.txt";
    // Plain text that no format takes, so the reason is empty and the error ends right after "with
    // error! ".
    std::ofstream(notes) << "milk\nbread\n";
    const struct {
        std::string url;
        std::string reason;
    } cases[] = {
        {kMedia + "/no-such-file.mp4", "No such file or directory"},
        {kMedia, "Is a directory"},
        {"nosuchscheme://host/clip.mp4", "Protocol not found"},
        {empty, "moov atom not found\n"}, // FFmpeg's own line
        {notes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TTestPlayer p;
        const std::string error = ErrorOf([&] { p.OpenMovie(c.url, false, true); });
        // LastErrorMessage holds only the reason; the raised text adds the fixed prefix and URL
        // before it.
        EXPECT_EQ(p.LastErrorMessage(), c.reason);
        EXPECT_EQ(error, "Failed to open the file:Can not open file " + c.url + " with error! " + c.reason);
        ExpectClosed(p);
    }
    std::remove(empty.c_str());
    std::remove(notes.c_str());
}

TEST_F(Open, AsynchronousFailureRaisesOnConnectionError)
{
    const std::string missing = kMedia + "/no-such-file.mkv";
    TTestPlayer p;
    std::string error;
    // On an asynchronous failure the text has no "Failed to open the file:" prefix and no reason,
    // and LastErrorMessage holds that same text.
    p.OnConnectionError = [&](TObject* sender, const std::string& e) {
        EXPECT_EQ(sender, &p);
        EXPECT_TRUE(IsMainThread());
        error = e;
    };
    p.OpenMovie(missing, false, false);
    ASSERT_TRUE(PumpUntil([&] { return !error.empty(); }, 10000));
    EXPECT_EQ(error, "Can not open file " + missing + " with error!");
    EXPECT_EQ(p.LastErrorMessage(), error);
    EXPECT_FALSE(p.Playing());
}

TEST_F(Open, AsynchronousOpenStartsOnTheMainThread)
{
    TTestPlayer p;
    bool started = false;
    p.OnStart = [&](TObject*) {
        EXPECT_TRUE(IsMainThread());
        started = true;
    };
    p.OpenMovie(kMedia + "/clip.mp4", false, false);
    ASSERT_TRUE(PumpUntil([&] { return started; }, 10000));
    EXPECT_TRUE(p.Playing());
    p.CloseMovie();
    ExpectClosed(p);
}

TEST_F(Open, SecondOpenClosesTheFirstAndIdleCloseIsHarmless)
{
    TTestPlayer p;
    // A close with nothing open returns true.
    EXPECT_TRUE(p.CloseMovie());
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    // The second open replaces the first: one video stream and one property entry, not one from
    // each input.
    p.OpenMovie(kMedia + "/clip.mkv", false, true);
    EXPECT_TRUE(p.Playing());
    EXPECT_EQ(p.VideoStreamCount(), 1);
    EXPECT_EQ(p.VideoStreamProperties().size(), 1u);
}

TEST_F(Open, DisabledKindsAreNotOpened)
{
    TTestPlayer p;
    // With video disabled no video stream is counted and the width is 0, while audio is still
    // selected at index 0.
    p.SetDisableVideo(true);
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    EXPECT_EQ(p.VideoStreamCount(), 0);
    EXPECT_EQ(p.VideoStreamIndex(), -1);
    EXPECT_EQ(p.AudioStreamIndex(), 0);
    EXPECT_EQ(p.VideoWidth(), 0);
    p.CloseMovie();

    p.SetDisableVideo(false);
    p.SetDisableAudio(true);
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    EXPECT_EQ(p.AudioStreamIndex(), -1);
    EXPECT_EQ(p.VideoStreamIndex(), 0);
    // Matches the one task held while audio was open above.
    EXPECT_TRUE(SharedApplication().ActiveBackgroundTasks().empty()) << "no audio, no background task";
}

TEST_F(Open, PlayRangeSetsDurationAndEndsEarly)
{
    // Declared before the player, so it is destroyed after it and still exists while the player
    // may draw.
    NumberView view; // outlives the player
    TTestPlayer p;
    p.RegisterView(&view);
    // Times are in microseconds: 1.0 s to 2.5 s gives a duration of 1.5 s, and at 25 per second
    // the pictures are 25 (1.00 s) to 62 (2.48 s), since 63 falls at 2.52 s.
    p.SetStartTime(1000000);
    p.SetEndTime(2500000);
    p.SetFrameDrop(false); // every picture, however slow the build
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    // The range's end, not an early one: pictures 25 (1 s) to 62 (2.48 s).
    auto last = [&] { return view.Numbers.empty() ? -1 : *std::max_element(view.Numbers.begin(), view.Numbers.end()); };
    // The same player opens the clip three times, so the range has to apply again on each open.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        view.Numbers.clear();
        finished = 0;
        p.OpenMovie(kMedia + "/clip.mp4", false, true);
        EXPECT_NEAR(p.Duration(), 1.5, 1e-9);
        // The end may be reported before the last picture is drawn, so the last one is awaited
        // separately.
        ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
        EXPECT_TRUE(PumpUntil([&] { return last() >= 62; }, 10000)) << "played to the end of the range";
        // Pumps on for a while with no condition, giving any picture past the range time to
        // arrive.
        PumpUntil([] { return false; }, 200);
        ASSERT_FALSE(view.Numbers.empty());
        EXPECT_GE(view.Numbers.front(), 25);
        EXPECT_EQ(last(), 62) << "and no further";
        p.CloseMovie();
    }
    p.UnRegisterView(&view);
}

TEST_F(Open, EndOfInputRaisesOnPlaybackFinished)
{
    TTestPlayer p;
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject* sender) {
        EXPECT_EQ(sender, &p);
        finished++;
    };
    p.OpenMovie(kMedia + "/clip.mkv", false, true);
    ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
    // Further pumping shows whether a second event follows the first.
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(finished, 1) << "one end of input, one event";
    p.CloseMovie();
}

TEST_F(Open, AnEndNotYetReportedDoesNotCarryIntoTheNextInput)
{
    TTestPlayer p;
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    // A pending end set directly, as if left by the previous input; one timer tick after the open
    // must not report it.
    p.FPlaybackFinished = true; // the previous input's end, before any tick
    p.OpenMovie(kMedia + "/clip.mp4", false, true);
    p.StateTimerHandler(nullptr);
    EXPECT_EQ(finished, 0);
    p.CloseMovie();
}

TEST_F(Open, PresentedTellsWhetherTheInputGaveAPictureOrASound)
{
    const std::string cut = kMedia + "/clip-before-first-frame.mkv";
    // Writes a copy of clip.mkv that ends before its first frame.
    ASSERT_TRUE(CutMatroskaBeforeFirstFrame(kMedia + "/clip.mkv", cut));

    const struct {
        std::string path;
        bool presented;
    } cases[] = {
        {kMedia + "/clip-rot90.mp4", true},     // pictures only
        {kMedia + "/clip-audioonly.mp4", true}, // sound only
        {cut, false},                           // after inputs that did present
    };
    // One player for all cases in this order, so the cut file's false comes right after inputs
    // that did present and shows the flag is reset on each open.
    TTestPlayer p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int finished = 0;
        p.OnPlaybackFinished = [&](TObject*) { finished++; };
        p.OpenMovie(c.path, false, true);
        ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
        EXPECT_EQ(p.Presented(), c.presented);
    }
    p.CloseMovie();
    std::remove(cut.c_str());
}

// The end comes once the last picture is on screen and the last sound has
// gone to the device, not when the decoder takes the end marker: the queues
// hold seconds of it then (2.3 s of 8 kHz sound).
TEST_F(Open, TheEndComesOnceWhatWasQueuedIsShownAndHeard)
{
    struct Case {
        const char* clip;
        double seconds; // of sound
        int pictures;
    };
    const Case cases[] = {
        {"tone-8k.wav", 4.0, 0},
        {"clip.mp4", 4.0, 100},
        {"clip-noaudio.mp4", 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        NumberView view; // outlives the player
        TTestPlayer p;
        p.RegisterView(&view);
        p.SetFrameDrop(false);
        std::mutex lock;
        // Written by the audio handler and read in the end handler, both under lock.
        int64_t heardBytes = 0; // handed to the mixer
        p.OnAudioBuffer = [&](TObject*, void*, int size) {
            std::lock_guard guard(lock);
            heardBytes += size;
        };
        int finished = 0;
        size_t picturesAtEnd = 0;
        int64_t bytesAtEnd = 0;
        p.OnPlaybackFinished = [&](TObject*) {
            finished++;
            picturesAtEnd = view.Numbers.size();
            std::lock_guard guard(lock);
            bytesAtEnd = heardBytes;
        };
        p.OpenMovie(kMedia + "/" + c.clip, false, true);
        ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 15000));
        // 44100 Hz stereo 16-bit; a device buffer of slack for the resampler.
        EXPECT_GE(bytesAtEnd, static_cast<int64_t>((c.seconds - 0.03) * 44100) * 4) << "all the sound before the end";
        // For the line above: 4.0 s gives (4.0 - 0.03) * 44100 = 175077 frames, times 4 bytes =
        // 700308 bytes; without sound the bound is negative and always met.
        EXPECT_EQ(picturesAtEnd, static_cast<size_t>(c.pictures)) << "every picture before the end";
        // After the end, pumping longer must add no picture and no second event.
        Pump(300);
        EXPECT_EQ(view.Numbers.size(), picturesAtEnd) << "none after it";
        EXPECT_EQ(finished, 1);
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

// An input of one picture ends only after that picture was presented.
TEST_F(Open, AOnePictureInputShowsItsPictureBeforeItsEnd)
{
    for (const char* clip : {"one-picture.mp4", "picture.png"}) {
        SCOPED_TRACE(clip);
        NumberView view; // outlives the player
        TTestPlayer p;
        p.RegisterView(&view);
        bool presentedAtEnd = false;
        size_t picturesAtEnd = 0;
        int finished = 0;
        p.OnPlaybackFinished = [&](TObject*) {
            finished++;
            presentedAtEnd = p.Presented();
            picturesAtEnd = view.Numbers.size();
        };
        p.OpenMovie(kMedia + "/" + clip, false, true);
        // Held before its picture is shown: the end marker is taken meanwhile.
        p.Pause();
        Pump(300);
        p.Play();
        ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 5000));
        EXPECT_TRUE(presentedAtEnd);
        ASSERT_EQ(picturesAtEnd, 1u);
        EXPECT_EQ(view.Numbers[0], 0) << "the picture itself";
        p.CloseMovie();
        p.UnRegisterView(&view);
    }
}

// An input that opens but of which nothing can be seen or heard fails the
// open with the reason, as the app's message needs it, instead of playing
// nothing for ever.
TEST_F(Open, AnInputWhoseEveryDecoderFailsFailsTheOpenWithTheReason)
{
    const std::string path = kMedia + "/undecodable.nut";
    // Writes an input that opens as a container but whose decoders all fail.
    ASSERT_TRUE(WriteUndecodableClip(path));
    TTestPlayer p;
    const std::string error = ErrorOf([&] { p.OpenMovie(path, false, true); });
    // Unlike the failures above, a reason follows the fixed text after a space.
    EXPECT_EQ(error.rfind("Failed to open the file:Could not open codecs ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Failed to open the file:Could not open codecs ").size())
        << "with the decoders' reason";
    ExpectClosed(p);

    // The same on the open thread.
    std::string reported;
    p.OnConnectionError = [&](TObject*, const std::string& text) { reported = text; };
    // With the last argument false the handler gets the bare text, without the decoders' reason.
    p.OpenMovie(path, false, false);
    ASSERT_TRUE(PumpUntil([&] { return !reported.empty(); }, 5000));
    EXPECT_EQ(reported, "Could not open codecs");
    p.CloseMovie();
    ExpectClosed(p);
    std::remove(path.c_str());
}

// A position that is no number seeks nowhere; one out of every range is
// clamped, not converted into an undefined time.
TEST_F(Open, PositionsOutOfRangeOrNotANumberAreHandled)
{
    TTestPlayer p;
    // Waits until the initial seek request has been taken before setting positions.
    p.OpenMovie(kMedia + "/clip.mp4", true, true);
    ASSERT_TRUE(PumpUntil([&] { return !p.FSeek.FSeekReq; }, 5000));
    // NaN and both infinities leave no seek request.
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        p.SetPosition(value);
        EXPECT_FALSE(p.FSeek.FSeekReq) << value;
    }
    struct Case {
        double value;
        bool positive;
    };
    // Values far beyond any time are clamped: the target and the relative step keep the sign of
    // the value.
    for (const Case c : {Case{1e300, true}, Case{-1e300, false}, Case{1e17, true}}) {
        SCOPED_TRACE(c.value);
        p.SetPosition(c.value);
        EXPECT_EQ(p.FSeek.FSeekPos > 0, c.positive) << p.FSeek.FSeekPos;
        EXPECT_EQ(p.FSeek.FSeekRel > 0, c.positive) << p.FSeek.FSeekRel;
        // Each request is taken by the read thread before the next is set.
        ASSERT_TRUE(PumpUntil([&] { return !p.FSeek.FSeekReq; }, 5000)) << "the read thread takes it";
    }
    p.Play();
    EXPECT_TRUE(PumpUntil([&] { return p.Playing(); }, 1000));
    p.CloseMovie();
}

// An input whose time starts late (MPEG-TS, 1.4 s here): a seek from its
// first seconds is measured from where playback is, not from twice the start.
TEST_F(Open, ASeekNearTheStartOfALateInputGoesTheWayItPoints)
{
    TTestPlayer p;
    p.OpenMovie(kMedia + "/clip.ts", true, true);
    ASSERT_TRUE(PumpUntil([&] { return !p.FSeek.FSeekReq && p.PositionKnown(); }, 5000));
    const double start = 1.4;
    const double from = start + p.Position();
    p.SetPosition(1.0);
    // The target adds the input's start: (1.4 + 1.0) * 1000000 = 2400000.
    EXPECT_EQ(p.FSeek.FSeekPos, static_cast<int64_t>((start + 1.0) * 1000000));
    EXPECT_GT(p.FSeek.FSeekRel, 0) << "forward";
    // The step is target minus the playing position, so target minus step comes back to where
    // playback is.
    EXPECT_NEAR((p.FSeek.FSeekPos - p.FSeek.FSeekRel) / 1000000.0, from, 0.05) << "measured from the position";
    p.CloseMovie();
}

TEST_F(Open, InputFormatForcesOrProbes)
{
    TTestPlayer p;
    // A blank or unknown name falls back to probing, and "mov" reads this file; forcing "matroska"
    // on it fails the open.
    for (const char* format : {"   ", "no-such-format", "mov"}) {
        p.SetInputFormat(format);
        EXPECT_NO_THROW(p.OpenMovie(kMedia + "/clip.mp4", false, true)) << format;
        EXPECT_TRUE(p.Playing());
        p.CloseMovie();
    }
    p.SetInputFormat("matroska");
    EXPECT_FALSE(ErrorOf([&] { p.OpenMovie(kMedia + "/clip.mp4", false, true); }).empty());
    ExpectClosed(p);
}

} // namespace

// A realtime source: the read-ahead then ignores the byte limit.
TEST_F(Open, RealtimeInputsByFormatNameOrUrl)
{
    // Realtime by format name, compared without regard to case, or by a "udp:" or "rtp:" URL start
    // compared the same way, which counts only when the input has an I/O context.
    struct Case {
        const char* format; // FFmpeg's input format of that name; "RTSP" is one named in capitals
        const char* url;
        bool io; // the input reads through an I/O context
        bool realtime;
    };
    const Case cases[] = {
        {"rtp", "", false, true},
        {"rtsp", "rtsp://host/x", false, true},
        {"sdp", "session.sdp", true, true},
        {"RTSP", "", false, true},
        {"mpegts", "udp://239.0.0.1:1234", true, true},
        {"mpegts", "UDP://239.0.0.1:1234", true, true},
        {"mpegts", "rtp://239.0.0.1:5004", true, true},
        {"mpegts", "Rtp:239.0.0.1:5004", true, true},
        {nullptr, "udp://239.0.0.1:1234", true, true},
        // The URL counts only through an I/O context.
        {"mpegts", "udp://239.0.0.1:1234", false, false},
        // Only the first four characters of the URL.
        {"mpegts", "rtsp://host/x", true, false},
        {"mpegts", "http://udp:80/rtp:", true, false},
        {"mpegts", "udp", true, false},
        {"mpegts", "stream:123", true, false},
        {"mov", "/tmp/film.mp4", true, false},
    };
    // A format made here, named in capitals, to show the name match ignores case.
    AVInputFormat capitals{};
    capitals.name = "RTSP";
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(4096));
    // One I/O context with no callbacks serves every case; only its presence is looked at.
    AVIOContext* pb = avio_alloc_context(buffer, 4096, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(pb, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format ? c.format : "no format") + ", " + c.url + (c.io ? "" : ", no I/O"));
        AVInputFormat* format = nullptr;
        if (c.format) {
            // Any other name must be a format this FFmpeg knows, or the case is stopped.
            format = std::string(c.format) == "RTSP" ? &capitals : av_find_input_format(c.format);
            ASSERT_NE(format, nullptr) << "a format of this FFmpeg";
        }
        AVFormatContext* ic = avformat_alloc_context();
        ic->iformat = format;
        ic->url = av_strdup(c.url);
        ic->pb = c.io ? pb : nullptr;
        EXPECT_EQ(TTestPlayer::IsRealtimeInput(ic), c.realtime);
        // Detached before the context is freed, leaving the shared I/O context and the local
        // format to be dealt with outside the loop.
        ic->pb = nullptr;
        ic->iformat = nullptr;
        avformat_free_context(ic);
    }
    // The buffer is freed through the context's own pointer, then the context itself.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}
