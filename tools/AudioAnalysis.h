// The sound of test clips and the analysis that finds its beeps again.
//
// Clips carry a quiet continuous tone and, from each flash frame's
// timestamp on, a louder beep mixed in. Sync tests find the beep onsets in
// the audio a player produced and compare them with the flash times.
//
// Header-only and free of FFmpeg.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

class AudioAnalysis {
public:
    static constexpr double kToneFrequency = 440.0;
    static constexpr double kToneAmplitude = 0.1;
    static constexpr double kBeepFrequency = 1000.0;
    static constexpr double kBeepAmplitude = 0.5;
    static constexpr double kBeepSeconds = 0.05;

    // Amplitude (fraction of full scale) of frequency in count frames of
    // interleaved signed 16-bit PCM starting at frame first, channels mixed:
    // a Goertzel filter, which needs no whole number of periods.
    static double Level(const int16_t* pcm, size_t first, size_t count, int channels, int sampleRate,
                        double frequency)
    {
        if (count == 0 || channels <= 0 || sampleRate <= 0)
            return 0;
        const double coefficient = 2 * std::cos(2 * kPi * frequency / sampleRate);
        double s1 = 0;
        double s2 = 0;
        for (size_t n = first; n < first + count; ++n) {
            double sample = 0;
            for (int c = 0; c < channels; ++c)
                sample += pcm[n * channels + c];
            const double s0 = sample / (channels * 32768.0) + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        return 2 * std::sqrt(power > 0 ? power : 0) / count;
    }

    // Onset times in seconds, from the first frame, of bursts of frequency
    // louder than threshold (fraction of full scale) in frameCount frames of
    // interleaved signed 16-bit PCM. A burst must fall below half the
    // threshold before the next one counts.
    static std::vector<double> FindBeepOnsets(const int16_t* pcm, size_t frameCount, int channels,
                                              int sampleRate, double frequency = kBeepFrequency,
                                              double threshold = 0.1)
    {
        std::vector<double> onsets;
        if (!pcm || channels <= 0 || sampleRate <= 0)
            return onsets;
        // 5 ms windows moved 0.5 ms at a time: short enough to place an
        // onset within a millisecond, long enough to tell 1000 Hz from 440.
        const size_t window = static_cast<size_t>(sampleRate * 0.005);
        const size_t hop = window / 10 > 0 ? window / 10 : 1;
        if (window == 0 || frameCount < window)
            return onsets;
        const size_t windows = (frameCount - window) / hop + 1;
        auto level = [&](size_t i) { return Level(pcm, i * hop, window, channels, sampleRate, frequency); };

        bool inBurst = false;
        for (size_t i = 0; i < windows; ++i) {
            const double current = level(i);
            if (inBurst) {
                inBurst = current >= threshold / 2;
                continue;
            }
            if (current < threshold)
                continue;
            inBurst = true;
            // The level climbs linearly while the window slides onto the
            // onset, so the window that reaches half the burst's full level
            // is centred on it.
            double full = current;
            for (size_t j = i; j < windows && j <= i + 2 * (window / hop); ++j) {
                const double next = level(j);
                full = next > full ? next : full;
            }
            const double half = full / 2;
            size_t k = i;
            if (current >= half) {
                while (k > 0 && level(k - 1) >= half)
                    --k;
            } else {
                while (k + 1 < windows && level(k) < half)
                    ++k;
            }
            double position = static_cast<double>(k * hop);
            if (k == 0 && current >= half) {
                // Already on at the first sample.
                onsets.push_back(0);
                continue;
            }
            if (k > 0) {
                const double below = level(k - 1);
                const double above = level(k);
                if (above > below)
                    position -= hop * (above - half) / (above - below);
            }
            onsets.push_back((position + window / 2.0) / sampleRate);
        }
        return onsets;
    }

private:
    static constexpr double kPi = 3.14159265358979323846;
};
