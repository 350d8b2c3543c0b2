// The audio path without a device: the filter graph, and the mixer's fill
// driven by hand from a sample queue of made-up frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/player/PlayerAccess.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

// These tests stand in for the mixer's thread: they set and read the feed's
// state directly, one thread at a time, without the feed's lock.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety"
#endif

namespace {

// The device format is 44100 Hz stereo S16. frame_size 4 is 2 channels × 2 bytes, and
// bytes_per_sec 176400 is 44100 × 4.
void SetDeviceFormat(TTestPlayer& p)
{
    p.FFeed.audio_tgt.freq = 44100;
    p.FFeed.audio_tgt.channels = 2;
    p.FFeed.audio_tgt.channel_layout = AV_CH_LAYOUT_STEREO;
    p.FFeed.audio_tgt.fmt = AV_SAMPLE_FMT_S16;
    p.FFeed.audio_tgt.frame_size = 4;
    p.FFeed.audio_tgt.bytes_per_sec = 176400;
}

TEST(AudioFormats, DifferAndValidLayouts)
{
    struct Case {
        AVSampleFormat fmt1;
        int channels1;
        AVSampleFormat fmt2;
        int channels2;
        bool differ;
    };
    const Case cases[] = {
        {AV_SAMPLE_FMT_FLTP, 1, AV_SAMPLE_FMT_FLT, 1, false}, // mono: planar is packed
        {AV_SAMPLE_FMT_FLTP, 2, AV_SAMPLE_FMT_FLT, 2, true},
        {AV_SAMPLE_FMT_S16, 2, AV_SAMPLE_FMT_S16, 1, true},
        {AV_SAMPLE_FMT_S16P, 1, AV_SAMPLE_FMT_FLTP, 1, true},
        {AV_SAMPLE_FMT_S16, 2, AV_SAMPLE_FMT_S16, 2, false},
    };
    // With one channel, planar and packed layouts lay samples out identically, so FLTP and FLT
    // mono count as the same format. A change in channel count or sample type counts as a
    // difference.
    for (const Case& c : cases)
        EXPECT_EQ(AudioFormatsDiffer(c.fmt1, c.channels1, c.fmt2, c.channels2), c.differ)
            << av_get_sample_fmt_name(c.fmt1) << "/" << c.channels1 << " vs " << av_get_sample_fmt_name(c.fmt2) << "/"
            << c.channels2;
    EXPECT_EQ(ValidChannelLayout(AV_CH_LAYOUT_STEREO, 2), AV_CH_LAYOUT_STEREO);
    // ValidChannelLayout returns the mask only when its channel count matches. Stereo has two
    // channels, not one, and a zero mask always yields 0.
    EXPECT_EQ(ValidChannelLayout(AV_CH_LAYOUT_STEREO, 1), 0);
    EXPECT_EQ(ValidChannelLayout(0, 2), 0);
}

class AudioGraph : public ::testing::Test {
protected:
    // The device format is set before each test, because forced configuration converts to it.
    void SetUp() override { SetDeviceFormat(p); }
    // The graph is freed after each test so that a graph from one test is not left for the next.
    void TearDown() override { p.FAudio.FreeAudioFilterGraph(); }

    // Sets what the decoder reported, which is the graph's input format.
    void Source(int rate, AVSampleFormat fmt, int channels, int64_t layout)
    {
        p.FAudio.audio_filter_src.freq = rate;
        p.FAudio.audio_filter_src.fmt = fmt;
        p.FAudio.audio_filter_src.channels = channels;
        p.FAudio.audio_filter_src.channel_layout = layout;
    }
    // The link that enters the buffer sink carries the format the graph negotiated for its output.
    AVFilterLink* SinkInput() { return p.FAudio.out_audio_filter->inputs[0]; }
    AVFilterLink* SourceOutput() { return p.FAudio.in_audio_filter->outputs[0]; }

    TTestPlayer p;
};

TEST_F(AudioGraph, SourceTakesTheDecodedFormatAndTheSinkGivesS16)
{
    struct Case {
        int rate;
        AVSampleFormat fmt;
        int channels;
        int64_t layout; // as audio_filter_src holds it
        bool force;
        int outRate;
        int outChannels;
    };
    // Unforced, the rate and channel count pass through unchanged. Forced, the output takes the
    // device's 44100 Hz stereo: for example, 6 channels at 48000 Hz become 2 channels at 44100 Hz,
    // and mono at 22050 Hz becomes stereo at 44100 Hz.
    const Case cases[] = {
        {48000, AV_SAMPLE_FMT_FLTP, 1, 0, false, 48000, 1},
        {48000, AV_SAMPLE_FMT_FLTP, 2, 3, false, 48000, 2},
        {48000, AV_SAMPLE_FMT_FLTP, 6, 1551, false, 48000, 6},
        {48000, AV_SAMPLE_FMT_FLTP, 6, 1551, true, 44100, 2},
        {22050, AV_SAMPLE_FMT_S16, 1, 0, true, 44100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch layout " +
                     std::to_string(c.layout) + (c.force ? " forced" : ""));
        Source(c.rate, c.fmt, c.channels, c.layout);
        EXPECT_GE(p.FAudio.ConfigureAudioFilters(c.force), 0);
        ASSERT_NE(p.FAudio.agraph, nullptr);
        // The filters found by name in the graph must be the very ones the audio state holds as
        // its two ends.
        EXPECT_EQ(avfilter_graph_get_filter(p.FAudio.agraph, "lumevo_abuffer"), p.FAudio.in_audio_filter);
        EXPECT_EQ(avfilter_graph_get_filter(p.FAudio.agraph, "lumevo_abuffersink"), p.FAudio.out_audio_filter);
        // The layout given in hexadecimal reaches the source as the same mask.
        EXPECT_EQ(static_cast<int64_t>(SourceOutput()->channel_layout), c.layout);
        EXPECT_EQ(SourceOutput()->time_base.num, 1);
        // The source counts time in samples: at 48000 Hz its time base is 1/48000.
        EXPECT_EQ(SourceOutput()->time_base.den, c.rate);
        EXPECT_EQ(SinkInput()->format, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(SinkInput()->sample_rate, c.outRate);
        EXPECT_EQ(SinkInput()->channels, c.outChannels);
        if (c.force) {
            EXPECT_EQ(SinkInput()->channel_layout, static_cast<uint64_t>(AV_CH_LAYOUT_STEREO));
        }
    }
}

TEST_F(AudioGraph, EmptyChainLinksTheEndsAndARebuildReplacesTheGraph)
{
    Source(44100, AV_SAMPLE_FMT_S16, 2, AV_CH_LAYOUT_STEREO);
    // With no user filters and a source already in the device format, the source feeds the sink
    // directly.
    p.FAudio.ConfigureAudioFilters(false);
    EXPECT_EQ(SourceOutput()->dst, p.FAudio.out_audio_filter) << "nothing to convert, nothing between";

    p.SetAudioFilters("atempo=2.0");
    p.FAudio.ConfigureAudioFilters(true);
    EXPECT_NE(SourceOutput()->dst, p.FAudio.out_audio_filter);
    // libavfilter names parsed filters Parsed_<name>_<index>, so this checks that atempo now sits
    // in the rebuilt graph.
    EXPECT_NE(avfilter_graph_get_filter(p.FAudio.agraph, "Parsed_atempo_0"), nullptr);
}

TEST_F(AudioGraph, FailuresRaiseAndLeaveNoGraph)
{
    // A source with zero channels cannot be created, so the build fails before any chain is
    // parsed.
    Source(44100, AV_SAMPLE_FMT_S16, 0, 0); // no channels at all
    EXPECT_EQ(ErrorOf([&] { p.FAudio.ConfigureAudioFilters(false); }), "Can not create filter");
    EXPECT_EQ(p.FAudio.agraph, nullptr);

    Source(44100, AV_SAMPLE_FMT_S16, 2, 0);
    p.SetAudioFilters("no_such_filter");
    EXPECT_EQ(ErrorOf([&] { p.FAudio.ConfigureAudioFilters(false); }), "Parse Graph Failed with Filter no_such_filter");
    // After a failed build, the graph and both end pointers are null, so no later free or rebuild
    // sees a half-built graph.
    EXPECT_EQ(p.FAudio.agraph, nullptr);
    EXPECT_EQ(p.FAudio.in_audio_filter, nullptr);
    EXPECT_EQ(p.FAudio.out_audio_filter, nullptr);
}

// A player whose fill reads a sample queue that the test fills.
class Feed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The packet queue shares the player's flush and EOF packets, and is started so that its
        // serial is live for the frames and the clock below.
        p.FAudio.FAudioQ = std::make_unique<TAVPacketQueue>(&p.FFlushPkt, &p.FEofPkt);
        p.FAudio.FAudioQ->Start();
        p.FAudio.sampq = std::make_unique<TFrameQueue>(p.FAudio.FAudioQ.get(), 9, 1);
        // The stream comes from the holder, which is declared before p and so is destroyed after
        // it. TearDown also clears the pointer.
        p.FAudio.FStream = streams.Add(AV_CODEC_ID_AAC, AVMEDIA_TYPE_AUDIO);
        // Only the audio clock follows the packet queue's serial. The video and external clocks
        // are given none.
        InitClock(p.audclk, p.FAudio.FAudioQ->SerialPtr());
        InitClock(p.vidclk, nullptr);
        InitClock(p.extclk, nullptr);
        SetDeviceFormat(p);
        // The feed's source format starts equal to the target, so device-format frames need no
        // resampler.
        p.FFeed.audio_src = p.FFeed.audio_tgt;
        // One hardware buffer is 4096 bytes, or 1024 sample frames. The drift threshold is that
        // buffer's length in seconds, 4096 / 176400 ≈ 0.0232 s.
        p.FFeed.FAudioHWBufSize = 4096;
        p.FFeed.audio_diff_threshold = 4096.0 / 176400;
        // The coefficient is 0.01^(1/20) ≈ 0.794, so a difference's weight falls to 1% after 20
        // further differences.
        p.FFeed.audio_diff_avg_coef = std::exp(std::log(0.01) / 20);
        // Collects every byte handed to OnAudioBuffer, and checks that the player passes itself as
        // the sender.
        p.OnAudioBuffer = [this](TObject* sender, void* buf, int size) {
            EXPECT_EQ(sender, &p);
            const auto* bytes = static_cast<const uint8_t*>(buf);
            Raised.insert(Raised.end(), bytes, bytes + size);
        };
    }
    void TearDown() override
    {
        p.FFeed.FreeResampler();
        p.FAudio.FStream = nullptr;
        p.FVideo.FStream = nullptr;
    }

    int Serial() const { return p.FAudio.FAudioQ->Serial(); }

    // Queues a frame whose samples are a ramp from first; S16 samples are
    // the ramp itself, float samples the ramp / 32768.
    void Push(int nb, int rate, AVSampleFormat fmt, int channels, double pts, int serial, int first = 0)
    {
        // The write slot is taken from the sample queue; the assertion stops the test if none is
        // returned.
        TVideoFrame* vp = p.FAudio.sampq->peek_writable();
        ASSERT_NE(vp, nullptr);
        AVFrame* f = vp->frame;
        f->format = fmt;
        f->nb_samples = nb;
        f->sample_rate = rate;
        f->channels = channels;
        f->channel_layout = av_get_default_channel_layout(channels);
        // Allocates the buffers for the format, sample count and channel layout set above.
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
        const int planes = av_sample_fmt_is_planar(fmt) ? channels : 1;
        // Planar formats get one plane per channel of nb samples each. Packed formats get one
        // plane of nb × channels interleaved samples: for example, 1024 stereo S16 samples give
        // 2048 values.
        const int perPlane = av_sample_fmt_is_planar(fmt) ? nb : nb * channels;
        for (int pl = 0; pl < planes; pl++)
            for (int i = 0; i < perPlane; i++) {
                // first + 2i is narrowed to int16, so a long ramp wraps around rather than
                // overflowing.
                const int v = static_cast<int16_t>(first + 2 * i);
                if (fmt == AV_SAMPLE_FMT_S16 || fmt == AV_SAMPLE_FMT_S16P)
                    reinterpret_cast<int16_t*>(f->extended_data[pl])[i] = static_cast<int16_t>(v);
                else
                    reinterpret_cast<float*>(f->extended_data[pl])[i] = v / 32768.0f;
            }
        vp->pts = pts;
        vp->serial = serial;
        // The duration is nb / rate, for example 1024 / 44100 ≈ 0.0232 s.
        vp->duration = static_cast<double>(nb) / rate;
        p.FAudio.sampq->push();
    }

    // Ramp(n, first) equals what Push writes for packed S16 with the same first value.
    static std::vector<int16_t> Ramp(int count, int first = 0)
    {
        std::vector<int16_t> v(count);
        for (int i = 0; i < count; i++)
            v[i] = static_cast<int16_t>(first + 2 * i);
        return v;
    }

    std::vector<int16_t> Fill(int bytes)
    {
        // The buffer is prefilled with 0x5555, so any byte the fill leaves untouched shows up as
        // non-zero rather than passing for silence.
        std::vector<int16_t> out(bytes / 2, 0x5555);
        p.FFeed.FillAudio(reinterpret_cast<uint8_t*>(out.data()), bytes);
        return out;
    }

    static bool Silent(const std::vector<int16_t>& v)
    {
        for (int16_t s : v)
            if (s)
                return false;
        return true;
    }

    StreamHolder streams;
    TTestPlayer p;
    std::vector<uint8_t> Raised; // what OnAudioBuffer was handed
};

TEST_F(Feed, VolumeCopiesMixesOrSilencesAndTheEventSeesTheDecodedBytes)
{
    const std::vector<int16_t> ramp = Ramp(2048, -2000);
    for (double volume : {1.0, 0.5, 0.0}) {
        SCOPED_TRACE(volume);
        Raised.clear();
        p.SetVolume(volume);
        Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 1.0, Serial(), -2000);
        const std::vector<int16_t> out = Fill(4096);
        // The mixer's volume runs from 0 to 128. For example, 0.5 × 128 gives 64, so a sample of
        // −2000 comes out as −1000.
        const int sdlVolume = static_cast<int>(std::lrint(volume * 128));
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i], volume == 1.0 ? ramp[i] : ramp[i] * sdlVolume / 128) << "sample " << i;
        ASSERT_EQ(Raised.size(), 4096u);
        // The event is handed the decoded bytes, before the volume is applied.
        EXPECT_EQ(std::memcmp(Raised.data(), ramp.data(), 4096), 0) << "before the volume";
    }
}

TEST_F(Feed, DeviceFormatFramesPassThroughAndSetTheClock)
{
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 2.0, Serial());
    EXPECT_EQ(Fill(4096), Ramp(2048));
    // A frame already in the device format needs no resampler, so the feed plays straight from the
    // frame's own plane.
    EXPECT_EQ(p.FFeed.FSwrCtx, nullptr);
    EXPECT_EQ(p.FFeed.FAudioBuf, p.FFeed.FAudioFrame->data[0]) << "the frame's own plane";
    // The audio clock is the end of the frame: 2.0 + 1024 / 44100 ≈ 2.0232 s.
    EXPECT_DOUBLE_EQ(p.FFeed.audio_clock, 2.0 + 1024.0 / 44100);
    EXPECT_EQ(p.FFeed.audio_clock_serial, Serial());
    EXPECT_EQ(p.AudioWriteBufSize(), 0);
    EXPECT_GT(p.AudioCallbackTime(), 0);
    // Two device buffers of latency.
    EXPECT_NEAR(p.audclk.Read().pts, 2.0 + 1024.0 / 44100 - 8192.0 / 176400, 1e-12);
    EXPECT_NEAR(GetClock(p.extclk), GetClock(p.audclk), 0.01) << "the external clock follows";
}

TEST_F(Feed, APlayedBlockOutlivesAFlushOfTheQueue)
{
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 0.0, Serial(), 100);
    const std::vector<int16_t> ramp = Ramp(2048, 100);
    const std::vector<int16_t> first = Fill(2048);
    // Half of the 4096-byte frame is still waiting to be written.
    EXPECT_EQ(p.AudioWriteBufSize(), 2048);
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 1024.0 / 44100, Serial(), 7);
    p.FAudio.sampq->flush(); // as the decoder thread does when the filters change
    // Freed memory of this size would be handed to the next allocation.
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 1.0, Serial(), -30000);
    p.FAudio.sampq->flush();
    const std::vector<int16_t> rest = Fill(2048);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), ramp.begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ramp.begin() + 1024)) << "the rest of the block as decoded";
    EXPECT_TRUE(Silent(Fill(1024))) << "the flushed frames are not played";
}

TEST_F(Feed, SilenceWhenPausedStarvedOrSwitching)
{
    // Nothing queued: four silence blocks of 1024 bytes.
    EXPECT_TRUE(Silent(Fill(4096)));
    // With nothing queued, each silent block is 1024 bytes, so 4096 bytes take four blocks. The
    // index ends at the end of the last block.
    EXPECT_EQ(p.FFeed.FAudioBufSize, 1024u);
    EXPECT_EQ(p.FFeed.audio_buf_index, 1024);
    EXPECT_EQ(p.AudioWriteBufSize(), 0);
    EXPECT_TRUE(Raised.empty());

    // Sound sets the clock; starved after it, the feed leaves the clock
    // running on from there: time passes while nothing is heard.
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 5.0, Serial());
    EXPECT_FALSE(Silent(Fill(4096)));
    const TClockState heard = p.audclk.Read();
    EXPECT_NEAR(heard.pts, 5.0 + 1024.0 / 44100 - 8192.0 / 176400, 1e-12);
    EXPECT_TRUE(Silent(Fill(4096)));
    // Silence after starvation does not set the clock again: last_updated stays as the sound left
    // it.
    EXPECT_EQ(p.audclk.Read().last_updated, heard.last_updated) << "not set again by silence";
    Raised.clear();

    // Paused: the frame waits, and the clock stays where the sound left it.
    p.TogglePause();
    const double paused = GetClock(p.audclk);
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 9.0, Serial());
    EXPECT_TRUE(Silent(Fill(4096)));
    EXPECT_TRUE(Raised.empty());
    // While paused, the pushed frame stays in the queue, unplayed.
    EXPECT_EQ(p.FAudio.sampq->nb_remaining(), 1);
    EXPECT_DOUBLE_EQ(GetClock(p.audclk), paused) << "a paused clock stays";
    p.TogglePause();

    // A stream switch in progress: silence, and the callback time stays.
    p.FAudio.FStreamChanged = true;
    const int64_t before = p.AudioCallbackTime();
    EXPECT_TRUE(Silent(Fill(4096)));
    // While a stream switch is in progress, the callback time is not updated and the frame is not
    // taken.
    EXPECT_EQ(p.AudioCallbackTime(), before);
    EXPECT_EQ(p.FAudio.sampq->nb_remaining(), 1);
    p.FAudio.FStreamChanged = false;
}

TEST_F(Feed, StaleFramesAreDroppedUnplayed)
{
    // A serial one below the queue's marks this frame as stale, from before a flush.
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 0.0, Serial() - 1, 1000);
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 0.5, Serial(), 3);
    EXPECT_EQ(Fill(4096), Ramp(2048, 3));
    // The clock comes from the frame that was played (pts 0.5), not from the stale frame.
    EXPECT_DOUBLE_EQ(p.FFeed.audio_clock, 0.5 + 1024.0 / 44100);

    // While aborting, only stale frames left: silence.
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 1.0, Serial() - 1, 1000);
    // While aborting, with only a stale frame queued, the fill outputs silence.
    p.FAbortRequest = true;
    EXPECT_TRUE(Silent(Fill(4096)));
    p.FAbortRequest = false;
}

TEST_F(Feed, AStepPlaysOneFrameThenPauses)
{
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 0.0, Serial());
    Push(1024, 44100, AV_SAMPLE_FMT_S16, 2, 0.1, Serial());
    // With only the audio mark set, audio alone drives the step: it clears the mark and pauses
    // after one frame.
    p.FStep = p.kAudioStepMark; // alone
    EXPECT_FALSE(Silent(Fill(4096)));
    EXPECT_EQ(p.FStep, 0);
    EXPECT_TRUE(p.Paused());
    EXPECT_EQ(p.FAudio.sampq->nb_remaining(), 1);
    p.TogglePause();

    // The video mark still set: the step goes on.
    p.FVideo.FStream = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
    // With a video stream present and both marks set, the audio fill clears only its own mark and
    // leaves the pause to the video step.
    p.FStep = p.kVideoStepMark | p.kAudioStepMark;
    Fill(4096);
    EXPECT_EQ(p.FStep, p.kVideoStepMark);
    EXPECT_FALSE(p.Paused());
}

TEST_F(Feed, OtherFormatsAreResampledAlsoAfterTheResamplerWasFreed)
{
    Push(1024, 48000, AV_SAMPLE_FMT_FLTP, 1, 0.0, Serial());
    // FetchAudioFrame returns the byte size of the frame it converted.
    const int size = p.FFeed.FetchAudioFrame();
    ASSERT_GT(size, 0);
    ASSERT_NE(p.FFeed.FSwrCtx, nullptr);
    // Converted samples go to FAudioBuf1, not to the frame's own plane.
    EXPECT_EQ(p.FFeed.FAudioBuf, p.FFeed.FAudioBuf1);
    EXPECT_EQ(size % 4, 0);
    // For example, 1024 × 44100 / 48000 gives 940 sample frames; adding a margin of 256 and
    // multiplying by 4 bytes caps the size at 4784 bytes.
    EXPECT_LE(size, (1024 * 44100 / 48000 + 256) * 4);
    EXPECT_EQ(p.FFeed.audio_src.freq, 48000);
    EXPECT_EQ(p.FFeed.audio_src.fmt, AV_SAMPLE_FMT_FLTP);
    // The source format now records the frame's format, which is what the next frame is compared
    // against.
    EXPECT_EQ(p.FFeed.audio_src.channel_layout, static_cast<int64_t>(AV_CH_LAYOUT_MONO));
    EXPECT_DOUBLE_EQ(p.FFeed.audio_clock, 1024.0 / 48000);

    // Closing the output frees the resampler; the next frame must not be
    // taken for device-format audio.
    p.FFeed.FreeResampler();
    // The source format still says 48 kHz mono after the free. A frame in that format must still
    // be resampled, not played as if it were in the device format.
    Push(1024, 48000, AV_SAMPLE_FMT_FLTP, 1, 1024.0 / 48000, Serial());
    ASSERT_GT(p.FFeed.FetchAudioFrame(), 0);
    EXPECT_NE(p.FFeed.FSwrCtx, nullptr);
    EXPECT_EQ(p.FFeed.FAudioBuf, p.FFeed.FAudioBuf1);
}

class Correction : public Feed {
protected:
    // The video clock is the master, and both clocks are paused, so the difference set by Wanted
    // stays fixed while it is measured.
    void SetUp() override
    {
        Feed::SetUp();
        p.FVideo.FStream = streams.Add(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO);
        p.SetClockType(clVideo);
        InitClock(p.audclk, nullptr);
        SetClockPaused(p.audclk, true);
        SetClockPaused(p.vidclk, true);
        SetClock(p.vidclk, 10.0, 0);
    }
    // The wanted count for a 1024-sample frame with the audio clock diff ahead.
    int Wanted(double diff)
    {
        // Sets the audio clock diff seconds ahead of the video clock, which sits at 10.0.
        SetClock(p.audclk, 10.0 + diff, 0);
        return p.FFeed.CorrectAudioSamples(1024);
    }
};

TEST_F(Correction, StretchesOrSqueezesWithinTenPercentOnceAveraged)
{
    struct Case {
        double cum; // the sum so far, with 20 differences counted
        double diff;
        int wanted;
    };
    // For example, in the third case: 1024 + 0.002 × 44100 = 1024 + 88.2, kept as 1112. The bounds
    // 921 and 1126 are 1024 × 0.9 and 1024 × 1.1, truncated.
    const Case cases[] = {
        {1.0, 0.1, 1126},     // 1024 + 4410, clamped
        {-1.0, -0.1, 921},    // clamped below
        {1.0, 0.002, 1112},   // 1024 + trunc(88.2)
        {0.0, 0.01, 1024},    // average below the threshold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diff);
        p.FFeed.audio_diff_avg_count = 20;
        p.FFeed.audio_diff_cum = c.cum;
        EXPECT_EQ(Wanted(c.diff), c.wanted);
    }
}

TEST_F(Correction, AveragesTwentyDifferencesAndRestartsOnNoTimeOrFarApart)
{
    p.FFeed.audio_diff_avg_count = 0;
    p.FFeed.audio_diff_cum = 0;
    // The first 20 differences are only counted and summed; no correction is made yet.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(Wanted(0.1), 1024) << "difference " << i;
    EXPECT_EQ(p.FFeed.audio_diff_avg_count, 20);
    // The 21st difference uses the average, so it is corrected and clamped at the upper bound.
    EXPECT_EQ(Wanted(0.1), 1126);

    // Differences of 10 s and −12 s, and a NaN, all reset the count and the sum, and leave the
    // frame uncorrected.
    for (double far : {10.0, -12.0, std::numeric_limits<double>::quiet_NaN()}) {
        p.FFeed.audio_diff_avg_count = 20;
        p.FFeed.audio_diff_cum = 1.0;
        EXPECT_EQ(Wanted(far), 1024);
        EXPECT_EQ(p.FFeed.audio_diff_avg_count, 0);
        EXPECT_EQ(p.FFeed.audio_diff_cum, 0.0);
    }

    // Audio as the master is never corrected.
    p.SetClockType(clAudio);
    p.FFeed.audio_diff_avg_count = 20;
    p.FFeed.audio_diff_cum = 1.0;
    EXPECT_EQ(Wanted(0.1), 1024);
}

} // namespace

TEST_F(Correction, ALongFrameIsStretchedToo)
{
    // 60000 samples stretched by a tenth: the compensation distance in
    // device samples is past what 32 bits hold once multiplied by the rate.
    p.FFeed.audio_diff_avg_count = 20;
    p.FFeed.audio_diff_cum = 1.0;
    p.FFeed.audio_clock_serial = Serial(); // well into the segment, past its catch-up with the picture
    // The audio clock is 10.1 against the video clock's 10.0, a difference of 0.1 s: 0.1 × 44100 =
    // 4410 extra samples, so 60000 becomes 64410. Multiplied by 44100, that distance is about
    // 2.84e9, past the 2^31 ≈ 2.15e9 limit of a signed 32-bit value.
    SetClock(p.audclk, 10.1, 0);
    Push(60000, 44100, AV_SAMPLE_FMT_S16, 2, 0.0, Serial());
    EXPECT_FALSE(Silent(Fill(4096)));
    EXPECT_NE(p.FFeed.FSwrCtx, nullptr);
    // FAudioBufSize / 4 counts stereo S16 sample frames, which should come to about 64410.
    EXPECT_NEAR(static_cast<double>(p.FFeed.FAudioBufSize) / 4, 60000 + 4410, 100) << "stretched to the wanted count";
}
