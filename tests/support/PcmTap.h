// What a player hands the mixer, as the tests hear it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "player/AVPlayer.h"
#include "tools/AudioAnalysis.h"

// What a player hands the mixer, 16-bit stereo at 44.1 kHz (silence it
// plays for want of sound is not handed out); set before the open.
class PcmTap {
public:
    using Clock = std::chrono::steady_clock;

    explicit PcmTap(TAVPlayer& p)
    {
        p.OnAudioBuffer = [this](TObject*, void* data, int size) {
            std::lock_guard guard(FLock);
            const auto* samples = static_cast<const int16_t*>(data);
            FPcm.insert(FPcm.end(), samples, samples + size / 2);
            if (!FFirst)
                FFirst = Clock::now();
        };
    }
    void Clear()
    {
        std::lock_guard guard(FLock);
        FPcm.clear();
        FFirst.reset();
    }
    // When the first sound since the last Clear was handed out.
    std::optional<Clock::time_point> FirstHeard()
    {
        std::lock_guard guard(FLock);
        return FFirst;
    }
    std::vector<int16_t> Samples()
    {
        std::lock_guard guard(FLock);
        return FPcm;
    }
    size_t Frames()
    {
        std::lock_guard guard(FLock);
        return FPcm.size() / 2;
    }

private:
    std::mutex FLock;
    std::vector<int16_t> FPcm;
    std::optional<Clock::time_point> FFirst;
};

// The clips' second audio track is a tone of 880 Hz, the first one of 440.
inline void ExpectTheSecondTracksTone(const std::vector<int16_t>& pcm)
{
    const size_t frames = pcm.size() / 2;
    ASSERT_GT(frames, 4410u) << "the new track is heard";
    EXPECT_GT(AudioAnalysis::Level(pcm.data(), 0, frames, 2, 44100, 880),
              3 * AudioAnalysis::Level(pcm.data(), 0, frames, 2, 44100, 440))
        << "the second track's tone";
}
