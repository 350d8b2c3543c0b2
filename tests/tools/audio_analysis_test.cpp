/*
 * Checks the audio analysis helpers against synthetic signals. Synthesize builds interleaved
 * 16-bit PCM of the quiet reference tone, with optional bursts at chosen start times, frequencies
 * and amplitudes. The tests feed that PCM to FindBeepOnsets and Level. Onset finding is tried
 * across sample rates, channel counts, starts between analysis steps, a quieter burst, a burst at
 * another frequency and no bursts at all. Level is checked to pick out one frequency inside a
 * window.
 */
#include "tools/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// One sine added for kBeepSeconds: start in seconds from the first sample, frequency in Hz, and
// amplitude as a fraction of full scale before the 32767 scaling.
struct Burst {
    double start;
    double frequency;
    double amplitude;
};

// Interleaved s16: the clip's quiet tone plus 50 ms bursts.
std::vector<int16_t> Synthesize(int rate, int channels, double seconds, const std::vector<Burst>& bursts)
{
    // Truncates, so 2.5 s at 44100 Hz gives 110250 frames.
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * channels);
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        double value = AudioAnalysis::kToneAmplitude * std::sin(2 * kPi * AudioAnalysis::kToneFrequency * t);
        // Each burst adds to the tone, and its phase restarts at its own start, so every burst
        // begins at zero.
        for (const Burst& b : bursts)
            if (t >= b.start && t < b.start + AudioAnalysis::kBeepSeconds)
                value += b.amplitude * std::sin(2 * kPi * b.frequency * (t - b.start));
        // Every channel gets the same value, so the channel count changes only the interleaving.
        for (int c = 0; c < channels; ++c)
            pcm[n * channels + c] = static_cast<int16_t>(std::lround(value * 32767));
    }
    return pcm;
}

TEST(AudioAnalysis, FindsBeepOnsetsWithinAMillisecond)
{
    struct Case {
        int rate;
        int channels;
        std::vector<Burst> bursts;
        std::vector<double> expected;
    };
    const double beep = AudioAnalysis::kBeepFrequency;
    const Case cases[] = {
        {44100, 2, {{0.0, beep, 0.5}, {1.0, beep, 0.5}, {2.0, beep, 0.5}}, {0.0, 1.0, 2.0}},
        // Onsets between analysis steps, a quieter beep, one at the very end.
        {48000, 1, {{0.2503, beep, 0.5}, {0.6177, beep, 0.25}, {1.449, beep, 0.5}}, {0.2503, 0.6177, 1.449}},
        {8000, 1, {{0.1, beep, 0.5}, {0.7, beep, 0.5}}, {0.1, 0.7}},
        // Another frequency is not a beep.
        {44100, 2, {{0.3, 2000.0, 0.5}, {0.8, beep, 0.5}}, {0.8}},
        {44100, 2, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<int16_t> pcm = Synthesize(c.rate, c.channels, 2.5, c.bursts);
        const std::vector<double> onsets =
            AudioAnalysis::FindBeepOnsets(pcm.data(), pcm.size() / c.channels, c.channels, c.rate);
        // ASSERT ends the test at the first count mismatch, so the index loop below never reads
        // past expected.
        ASSERT_EQ(onsets.size(), c.expected.size()) << c.rate << " Hz, " << c.bursts.size() << " bursts";
        for (size_t i = 0; i < onsets.size(); ++i)
            EXPECT_NEAR(onsets[i], c.expected[i], 0.001) << c.rate << " Hz, onset " << i;
    }
}

TEST(AudioAnalysis, LevelMeasuresOneFrequency)
{
    const std::vector<int16_t> pcm = Synthesize(44100, 2, 0.2, {{0.1, AudioAnalysis::kBeepFrequency, 0.5}});
    // 2205 frames is 50 ms at 44100 Hz. The window at 0 ends before the burst at 0.1 s, and the
    // window at frame 4410 (0.1 s) covers the burst exactly.
    const size_t window = 2205;
    EXPECT_NEAR(AudioAnalysis::Level(pcm.data(), 0, window, 2, 44100, AudioAnalysis::kToneFrequency), 0.1, 0.005);
    EXPECT_LT(AudioAnalysis::Level(pcm.data(), 0, window, 2, 44100, AudioAnalysis::kBeepFrequency), 0.01);
    EXPECT_NEAR(AudioAnalysis::Level(pcm.data(), 4410, window, 2, 44100, AudioAnalysis::kBeepFrequency), 0.5, 0.01);
}

} // namespace
