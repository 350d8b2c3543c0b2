// Generated clips played through the shared device, checked in what it wrote out.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "tests/player/PlayerAccess.h"
#include "tests/support/DiskOutput.h"

namespace {

// These tests stand in for the mixer's thread: they set and read the feed's
// state directly, one thread at a time, without the feed's lock.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety"
#endif

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
constexpr double kTone = AudioAnalysis::kToneAmplitude;

// The tone's level, and the loudest of its neighbours a semitone off: a
// clip played at the wrong rate moves its tone onto one of them.
struct TPitch {
    double tone;
    double neighbours;
};

TPitch Pitch(const std::vector<int16_t>& pcm, double frequency, size_t first, size_t count)
{
    const double down = DiskOutput::Level(pcm, frequency / 1.0595, first, count);
    const double up = DiskOutput::Level(pcm, frequency * 1.0595, first, count);
    return {DiskOutput::Level(pcm, frequency, first, count), std::max(down, up)};
}

// Plays a clip to its end and returns all that was written meanwhile.
std::vector<int16_t> PlayThrough(TTestPlayer& p, const std::string& clip, double seconds)
{
    const size_t from = DiskOutput::Size();
    p.OpenMovie(kMedia + "/" + clip, false, true);
    DiskOutput::WaitPast(from, seconds + 0.6);
    p.CloseMovie();
    return DiskOutput::Read(from, DiskOutput::Size());
}

TEST(AudioOutput, ToneComesOutAtItsPitchAndLength)
{
    struct Case {
        const char* clip;
        double level;
    };
    const Case cases[] = {
        {"tone-1s.mp4", kTone},
        // Mono spreads over both channels at -3 dB.
        {"tone-48k-mono-1s.mp4", kTone * M_SQRT1_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        TTestPlayer p;
        const std::vector<int16_t> pcm = PlayThrough(p, c.clip, 1.0);
        const auto [first, last] = DiskOutput::Sounding(pcm);
        ASSERT_GE(first, 0) << "nothing came out";
        EXPECT_NEAR((last - first + 1) / 44100.0, 1.0, 0.03);
        const TPitch pitch = Pitch(pcm, AudioAnalysis::kToneFrequency, first + 44100 * 0.2, 44100 * 0.6);
        EXPECT_NEAR(pitch.tone, c.level, 0.1 * c.level);
        EXPECT_LT(pitch.neighbours, 0.1 * pitch.tone);
    }
}

TEST(AudioOutput, DeviceRunsInTheEngineFormat)
{
    TTestPlayer p;
    p.OpenMovie(kMedia + "/tone-48k-mono-1s.mp4", false, true);
    int rate = 0, channels = 0;
    Uint16 format = 0;
    ASSERT_EQ(Mix_QuerySpec(&rate, &format, &channels), 1);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(format, AUDIO_S16LSB);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(p.FFeed.audio_tgt.freq, 44100);
    EXPECT_EQ(p.FFeed.audio_tgt.channels, 2);
    EXPECT_EQ(p.FFeed.audio_tgt.channel_layout, 3);
    EXPECT_EQ(p.FFeed.audio_tgt.fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(p.FFeed.audio_tgt.frame_size, 4);
    EXPECT_EQ(p.FFeed.audio_tgt.bytes_per_sec, 176400);
    EXPECT_EQ(p.FFeed.audio_src.freq, 44100) << "the resampler starts from the device format";
    EXPECT_EQ(p.FAudio.audio_filter_src.freq, 48000);
    EXPECT_EQ(p.FAudio.audio_filter_src.channels, 1);
    EXPECT_GE(p.MixChannel(), 0);
    p.CloseMovie();
    EXPECT_EQ(p.MixChannel(), -1);
}

TEST(AudioOutput, VolumeScalesAndAPausedPlayerIsSilent)
{
    TTestPlayer p;
    std::atomic<int> buffers{0};
    p.OnAudioBuffer = [&](TObject*, void*, int) { buffers++; };
    p.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    DiskOutput::WaitPast(DiskOutput::Size(), 0.2);

    struct Case {
        double volume;
        double level;
    };
    for (const Case& c : {Case{1.0, kTone}, Case{0.5, kTone / 2}, Case{0.0, 0.0}}) {
        SCOPED_TRACE(c.volume);
        p.SetVolume(c.volume);
        const std::vector<int16_t> pcm = DiskOutput::Record(0.4);
        if (c.volume == 0)
            EXPECT_TRUE(DiskOutput::Silent(pcm));
        else
            EXPECT_NEAR(DiskOutput::Level(pcm, AudioAnalysis::kToneFrequency), c.level, 0.1 * c.level);
    }

    p.SetVolume(1.0);
    p.Pause();
    DiskOutput::WaitPast(DiskOutput::Size(), 0.1); // the block under way ends
    const int before = buffers;
    EXPECT_TRUE(DiskOutput::Silent(DiskOutput::Record(0.4)));
    EXPECT_EQ(buffers, before) << "no OnAudioBuffer while paused";

    p.Play();
    EXPECT_NEAR(DiskOutput::Level(DiskOutput::Record(0.3), AudioAnalysis::kToneFrequency), kTone, 0.1 * kTone);
    EXPECT_GT(buffers, before);
    p.CloseMovie();
}

TEST(AudioOutput, AtempoPlaysInHalfTheTimeAtThePitch)
{
    TTestPlayer p;
    p.SetAudioFilters("atempo=2.0");
    const std::vector<int16_t> pcm = PlayThrough(p, "tone-1s.mp4", 1.0);
    const auto [first, last] = DiskOutput::Sounding(pcm);
    ASSERT_GE(first, 0);
    // The amount of sound, not its span: the filter runs slowly under a sanitizer.
    EXPECT_NEAR(DiskOutput::SoundingSeconds(pcm), 0.5, 0.05)
        << "span " << (last - first + 1) / 44100.0 << " s";
    const TPitch pitch = Pitch(pcm, AudioAnalysis::kToneFrequency, first + 44100 * 0.1, 44100 * 0.3);
    EXPECT_NEAR(pitch.tone, kTone, 0.15 * kTone);
    EXPECT_LT(pitch.neighbours, 0.15 * pitch.tone);
}

TEST(AudioOutput, TwoPlayersMixOnTheirOwnChannelsOfOneDevice)
{
    constexpr double kOther = 660;
    TTestPlayer a, b;
    a.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    const int opens = AudioOpenCount();
    b.OpenMovie(kMedia + "/tone-660-48k-4s.mp4", false, true);
    EXPECT_EQ(AudioOpenCount(), opens + 1) << "the second output joins the open device";
    EXPECT_GE(a.MixChannel(), 0);
    EXPECT_GE(b.MixChannel(), 0);
    EXPECT_NE(a.MixChannel(), b.MixChannel());

    std::vector<int16_t> pcm = DiskOutput::Record(0.4, 0.3);
    EXPECT_NEAR(DiskOutput::Level(pcm, AudioAnalysis::kToneFrequency), kTone, 0.1 * kTone);
    EXPECT_NEAR(DiskOutput::Level(pcm, kOther), kTone, 0.1 * kTone);

    a.CloseMovie();
    pcm = DiskOutput::Record(0.4);
    EXPECT_LT(DiskOutput::Level(pcm, AudioAnalysis::kToneFrequency), 0.01 * kTone);
    EXPECT_NEAR(DiskOutput::Level(pcm, kOther), kTone, 0.1 * kTone) << "the other plays on";

    // The device stays open for the next stream.
    b.CloseMovie();
    EXPECT_EQ(AudioOpenCount(), opens + 1);
    EXPECT_EQ(Mix_QuerySpec(nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(DiskOutput::Silent(DiskOutput::Record(0.2)));
    a.OpenMovie(kMedia + "/tone-1s.mp4", false, true);
    EXPECT_EQ(AudioOpenCount(), opens + 2);
    a.CloseMovie();
}

TEST(AudioOutput, AChannelEffectThatFailsIsReportedNotRaisedIntoTheMixer)
{
    TTestPlayer p;
    std::atomic<bool> fail{true};
    p.OnAudioBuffer = [&](TObject*, void*, int) {
        if (fail)
            throw std::runtime_error("handler failed");
    };
    p.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return !p.LastErrorMessage().empty(); }, 5000));
    EXPECT_EQ(p.LastErrorMessage(), "Audio output failed: handler failed");
    EXPECT_TRUE(DiskOutput::Silent(DiskOutput::Record(0.2)));
    fail = false;
    EXPECT_GT(DiskOutput::Level(DiskOutput::Record(0.3), AudioAnalysis::kToneFrequency), 0.5 * kTone)
        << "the output goes on";
    p.CloseMovie();
}

// The audio clock against what is written out. A post-mix effect sees each
// device buffer just before the driver writes it, together with the clock
// that the player's fill has just set: it keeps both. The beeps, at whole
// seconds of the clip, then tell which clip time every buffer starts with.
class ClockProbe {
public:
    struct TBuffer {
        size_t offset; // bytes of output before this buffer
        int bytes;
        double clock;  // the audio clock as set by this buffer's fill
    };

    explicit ClockProbe(TTestPlayer& p) : FPlayer(p) {}
    void Start() { ASSERT_NE(Mix_RegisterEffect(MIX_CHANNEL_POST, &ClockProbe::Effect, nullptr, this), 0); }
    void Stop() { Mix_UnregisterEffect(MIX_CHANNEL_POST, &ClockProbe::Effect); }

    std::vector<int16_t> Pcm;
    std::vector<TBuffer> Buffers;

private:
    static void SDLCALL Effect(int, void* stream, int len, void* udata)
    {
        auto* self = static_cast<ClockProbe*>(udata);
        const auto* samples = static_cast<const int16_t*>(stream);
        self->Buffers.push_back({self->Pcm.size() * 2, len, self->FPlayer.audclk.Read().pts});
        self->Pcm.insert(self->Pcm.end(), samples, samples + len / 2);
    }

    TTestPlayer& FPlayer;
};

// The clock as each piece of a device buffer left it: the mixer hands a
// buffer to the player's channel in pieces of its chunk.
class PieceProbe {
public:
    void Start(int channel) { ASSERT_NE(Mix_RegisterEffect(channel, &PieceProbe::Effect, nullptr, this), 0); }
    void Stop(int channel) { Mix_UnregisterEffect(channel, &PieceProbe::Effect); }
    explicit PieceProbe(TTestPlayer& p) : FPlayer(p) {}

    std::vector<TClockState> Clocks;

private:
    static void SDLCALL Effect(int, void*, int, void* udata)
    {
        auto* self = static_cast<PieceProbe*>(udata);
        self->Clocks.push_back(self->FPlayer.audclk.Read());
    }

    TTestPlayer& FPlayer;
};

TEST(AudioOutput, ClockIsWithinOneDeviceBufferOfTheOutput)
{
    TTestPlayer p;
    if (Mix_QuerySpec(nullptr, nullptr, nullptr) == 0) {
        p.OpenMovie(kMedia + "/tone-1s.mp4", true, true); // the device, for the probe
        p.CloseMovie();
    }
    ClockProbe probe(p);
    probe.Start();
    PieceProbe pieces(p);
    p.OpenMovie(kMedia + "/tone-4s.mp4", false, true);
    const int channel = p.MixChannel();
    pieces.Start(channel);
    DiskOutput::WaitPast(DiskOutput::Size(), 3.3);
    pieces.Stop(channel);
    probe.Stop();
    p.CloseMovie();

    // Every piece of one buffer tells the same clock (the time heard when the
    // buffer's fill began), or a reader between two pieces (the sample
    // correction) would see it off by part of a buffer. From the second
    // second on: before the first frame the fill plays silence.
    int compared = 0, differing = 0;
    double worst = 0;
    for (size_t i = 1; i < pieces.Clocks.size(); i++) {
        const TClockState &a = pieces.Clocks[i - 1], &b = pieces.Clocks[i];
        if (std::isnan(a.pts) || a.pts < 1.0 || b.last_updated - a.last_updated > 0.005)
            continue; // not the same device buffer
        compared++;
        const double apart = std::fabs(b.pts - a.pts);
        differing += apart > 0.001;
        worst = std::max(worst, apart);
    }
    EXPECT_GT(compared, 50);
    EXPECT_EQ(differing, 0) << "pieces of one buffer up to " << worst * 1000 << " ms apart";

    ASSERT_FALSE(probe.Buffers.empty());
    for (const auto& b : probe.Buffers)
        ASSERT_EQ(b.bytes, 4096) << "the device buffer as opened: 1024 sample frames";

    const std::vector<double> onsets = AudioAnalysis::FindBeepOnsets(probe.Pcm.data(), DiskOutput::Frames(probe.Pcm),
                                                                     2, 44100);
    ASSERT_GE(onsets.size(), 3u);
    double sum = 0;
    int n = 0;
    for (size_t k = 1; k < onsets.size() && k < 4; k++) {
        ASSERT_NEAR(onsets[k] - onsets[k - 1], 1.0, 0.003) << "the clip played without a gap";
        // Clip time of every output byte near this beep, and the clock there.
        const double beepByte = onsets[k] * DiskOutput::kBytesPerSecond;
        for (const auto& b : probe.Buffers) {
            const double at = static_cast<double>(k) + (b.offset - beepByte) / DiskOutput::kBytesPerSecond;
            if (std::fabs(at - static_cast<double>(k)) > 0.3 || std::isnan(b.clock))
                continue;
            sum += b.clock - at;
            n++;
        }
    }
    ASSERT_GT(n, 0);
    const double offset = sum / n;
    RecordProperty("audio_clock_minus_output_ms", std::to_string(offset * 1000));
    std::printf("audio clock - written output: %.1f ms\n", offset * 1000);
    // The disk driver queues nothing past the buffer being written, so the
    // clock, which allows for one more on the way to the speaker, may lag it
    // by that buffer.
    EXPECT_LE(offset, 0.002);
    EXPECT_GE(offset, -(4096.0 / 176400 + 0.003));
}

} // namespace
