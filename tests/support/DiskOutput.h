// What the shared device wrote out: SDL's disk driver puts the mixed audio,
// 44100 Hz signed 16-bit stereo, into a file as it plays it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "rtl/MainLoop.h"
#include "tools/AudioAnalysis.h"

class DiskOutput {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr size_t kBytesPerSecond = kRate * kChannels * 2;

    static std::string Path() { return std::getenv("SDL_DISKAUDIOFILE"); }

    // Bytes written so far, whole sample frames.
    static size_t Size()
    {
        struct stat st {};
        if (stat(Path().c_str(), &st) != 0)
            return 0;
        return static_cast<size_t>(st.st_size) / 4 * 4;
    }

    // Pumps the main loop until seconds of audio past from have been written.
    static bool WaitPast(size_t from, double seconds)
    {
        const size_t until = from + static_cast<size_t>(seconds * kRate) * 4;
        return PumpUntil([&] { return Size() >= until; }, static_cast<int>(seconds * 1000) + 5000);
    }

    // Interleaved samples between two byte offsets.
    static std::vector<int16_t> Read(size_t from, size_t to)
    {
        std::vector<int16_t> pcm;
        if (to <= from)
            return pcm;
        FILE* f = std::fopen(Path().c_str(), "rb");
        if (!f)
            return pcm;
        pcm.resize((to - from) / 2);
        std::fseek(f, static_cast<long>(from), SEEK_SET);
        pcm.resize(std::fread(pcm.data(), 2, pcm.size(), f) / 2 * 2);
        std::fclose(f);
        return pcm;
    }

    // The next seconds of output, after a short settling time.
    static std::vector<int16_t> Record(double seconds, double settle = 0.1)
    {
        const size_t start = Size();
        WaitPast(start, settle);
        const size_t from = Size();
        WaitPast(from, seconds);
        return Read(from, from + static_cast<size_t>(seconds * kRate) * 4);
    }

    static size_t Frames(const std::vector<int16_t>& pcm) { return pcm.size() / kChannels; }

    static double Level(const std::vector<int16_t>& pcm, double frequency, size_t first = 0, size_t count = 0)
    {
        if (!count)
            count = Frames(pcm) - first;
        return AudioAnalysis::Level(pcm.data(), first, count, kChannels, kRate, frequency);
    }

    // First and last sample frame louder than threshold (fraction of full scale); -1 when none.
    static std::pair<long, long> Sounding(const std::vector<int16_t>& pcm, double threshold = 0.01)
    {
        const int limit = static_cast<int>(threshold * 32768);
        long first = -1, last = -1;
        for (size_t i = 0; i < pcm.size(); i++)
            if (pcm[i] > limit || pcm[i] < -limit) {
                if (first < 0)
                    first = static_cast<long>(i / kChannels);
                last = static_cast<long>(i / kChannels);
            }
        return {first, last};
    }

    // Seconds of sound, counted in 5 ms windows that reach threshold: unlike the span from the
    // first to the last sound, it does not grow when a slow machine leaves the device a gap.
    static double SoundingSeconds(const std::vector<int16_t>& pcm, double threshold = 0.01)
    {
        constexpr size_t kWindow = kRate / 200;
        const int limit = static_cast<int>(threshold * 32768);
        size_t sounding = 0;
        for (size_t start = 0; start < pcm.size(); start += kWindow * kChannels) {
            const size_t end = std::min(pcm.size(), start + kWindow * kChannels);
            for (size_t i = start; i < end; i++)
                if (pcm[i] > limit || pcm[i] < -limit) {
                    sounding++;
                    break;
                }
        }
        return static_cast<double>(sounding * kWindow) / kRate;
    }

    static bool Silent(const std::vector<int16_t>& pcm)
    {
        for (int16_t s : pcm)
            if (s)
                return false;
        return true;
    }
};

// When the device wrote which bytes (steady-clock seconds): the output file's size, sampled from a
// thread of its own. The file reaches a byte one buffer period before the
// byte's own buffer is written, and a written buffer is heard once the one
// before it has played out: a byte is heard two buffer periods after the
// file reached it.
class OutputTimeline {
public:
    explicit OutputTimeline(std::chrono::microseconds interval = std::chrono::microseconds(300))
        : FInterval(interval), FThread([this] { Run(); })
    {
    }
    // No sampling: whoever sees the device write tells Wrote.
    struct TFed {};
    explicit OutputTimeline(TFed) {}
    ~OutputTimeline() { Stop(); }

    // Ends the sampling; returns the CPU seconds the sampling thread took.
    double Stop()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        return FCpuSeconds;
    }

    // The output file reached size bytes at t (the Now scale).
    void Wrote(double t, size_t size)
    {
        std::lock_guard lock(FLock);
        FPoints.emplace_back(t, size);
    }

    // The moment the byte at offset was heard; nullopt when not sampled.
    std::optional<double> HeardAt(size_t offset)
    {
        std::lock_guard lock(FLock);
        // Buffers are written evenly: interpolate between the sizes seen.
        for (size_t i = 1; i < FPoints.size(); i++) {
            const auto [t0, s0] = FPoints[i - 1];
            const auto [t1, s1] = FPoints[i];
            if (offset >= s0 && offset < s1)
                return t0 + (t1 - t0) * static_cast<double>(offset - s0) / static_cast<double>(s1 - s0) +
                       2 * kBuffer;
        }
        return std::nullopt;
    }

    static constexpr double kBuffer = 1024.0 / DiskOutput::kRate;

    // How fast the device wrote, against real time (1 = 44100 frames a
    // second), from the first write sampled to the last; NaN when too few.
    double Rate()
    {
        std::lock_guard lock(FLock);
        if (FPoints.size() < 2 || FPoints.back().first <= FPoints.front().first)
            return std::numeric_limits<double>::quiet_NaN();
        const double bytes = static_cast<double>(FPoints.back().second - FPoints.front().second);
        return bytes / (FPoints.back().first - FPoints.front().first) / DiskOutput::kBytesPerSecond;
    }

    // Steady-clock seconds, the time line of HeardAt.
    static double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

private:
    void Run()
    {
        size_t last = DiskOutput::Size();
        while (!FStop) {
            const size_t size = DiskOutput::Size();
            if (size != last) {
                Wrote(Now(), size);
                last = size;
            }
            std::this_thread::sleep_for(FInterval);
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        FCpuSeconds = cpu.tv_sec + cpu.tv_nsec / 1e9;
    }

    std::mutex FLock;
    std::vector<std::pair<double, size_t>> FPoints;
    std::atomic<bool> FStop{false};
    std::chrono::microseconds FInterval;
    double FCpuSeconds = 0;
    std::thread FThread;
};
