// Plays a generated 1080p clip at 1x into a view, headless, and prints what
// it cost: CPU seconds per second of media, pictures dropped, and with audio
// the offset of each picture against the audio clock; each through the
// built-in H.264 decoder and through the hardware one.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AVPlayer.h"
#include "FrameCode.h"
#include "rtl/MainLoop.h"

namespace {

constexpr double kSeconds = 10;
constexpr double kFps = 25;

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

class BenchPlayer : public TAVPlayer {
public:
    BenchPlayer() : TAVPlayer(nullptr) {}
    double AudioClock() const { return GetClock(audclk); }
};

// Copies every picture into its bitmap as the real view does, and notes the
// picture's number and its offset against the audio clock.
class CountingView : public TAVView {
public:
    CountingView(BenchPlayer& p) : TAVView(nullptr), FPlayer(p) {}
    void DrawFrame(AVFrame* f) override
    {
        TAVView::DrawFrame(f);
        const int n = FrameCode::Read(f->data[0], f->width, f->height, f->linesize[0]);
        if (n >= 0) {
            Numbers.push_back(n);
            const double offset = n / kFps - FPlayer.AudioClock();
            if (!std::isnan(offset))
                Offsets.push_back(std::fabs(offset));
        }
    }
    std::vector<int> Numbers;
    std::vector<double> Offsets;

private:
    BenchPlayer& FPlayer;
};

void Run(const std::string& clip, bool audio, bool hardware)
{
    BenchPlayer player;
    CountingView view(player);
    view.SetPlayer(&player);
    player.SetDisableAudio(!audio);
    player.SetHardwareAccelerated(hardware);
    bool finished = false;
    player.OnPlaybackFinished = [&](TObject*) { finished = true; };
    const double cpu0 = CpuSeconds();
    player.OpenMovie(clip, false, true);
    PumpUntil([&] { return finished; }, static_cast<int>(kSeconds * 1000 * 3));
    PumpUntil([] { return false; }, 300); // the last pictures after the end marker
    player.CloseMovie();
    const double cpu = CpuSeconds() - cpu0;

    const int frames = static_cast<int>(kSeconds * kFps);
    const int shown = static_cast<int>(view.Numbers.size());
    const char* path = hardware ? "hardware" : "software";
    std::printf("1080p %s, %s: %.3f CPU s per media s, %d of %d pictures shown, %d dropped\n",
                audio ? "with audio" : "video only", path, cpu / kSeconds, shown, frames, frames - shown);
    if (audio && !view.Offsets.empty()) {
        std::vector<double> o = view.Offsets;
        std::sort(o.begin(), o.end());
        std::printf("1080p with audio, %s: A/V offset median %.1f ms, worst %.1f ms\n", path,
                    1000 * o[o.size() / 2], 1000 * o.back());
    }
    view.SetPlayer(nullptr);
}

} // namespace

int main()
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const std::string clip = "/tmp/lumevo-bench-1080p.mp4";
    const std::string make = std::string(LUMEVO_MKMEDIA) + " " + clip + " --size 1920x1080 --duration 10 > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not generate %s\n", clip.c_str());
        return 1;
    }
    MainThreadInitialize();
    avlibInitialization();
    AVPlayerInitialization();
    for (bool audio : {false, true})
        for (bool hardware : {false, true})
            Run(clip, audio, hardware);
    AVPlayerFinalization();
    avlibFinalization();
    std::remove(clip.c_str());
    return 0;
}
