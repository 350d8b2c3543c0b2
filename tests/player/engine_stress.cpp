// Random orders of the calls the app makes, and of public calls it does not
// make, on several players at once: opens (blocking or not, with the getters
// polled while one runs on its own thread), closes, pauses, plays, steps,
// seeks, stream and program switches, filter changes and the getters, the
// programs' among them on MPEG-TS, the settings an open reads (set around
// opens), a cover that takes over from video switched off, volumes that are
// no number, for a bounded time from a fixed seed. A
// watchdog ends the run when a call hangs; at the end every player must still
// play a clip. Built plain and under the sanitizers (scripts/test.sh).
//
//   engine_stress [--seconds N] [--seed N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player/AVPlayer.h"
#include "rtl/MainLoop.h"
#include "tests/support/PlayerUnits.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;
const char* const kClips[] = {"clip-multi.mkv",     "clip-multi.mp4", "clip.mp4",          "clip-noaudio.mp4",
                              "clip-audioonly.mp4", "clip.ts",        "clip-sub-dvdsub.mkv", "clip-subs.mkv",
                              "clip-multi.ts",      "clip-keyint10.mp4", "no-such-clip.mp4"};
const char* const kVideoFilters[] = {"", "null", "hflip", "scale=160:120", "no_such_filter"};
const char* const kAudioFilters[] = {"", "anull", "atempo=1.5", "volume=0.5", "no_such_filter"};
const char* const kInputFormats[] = {"", "", "matroska", "mp4", "no_such_format"};
const char* const kOptions[] = {"probesize=65536", "analyzeduration=500000", "threads=2", "no_such_option=1",
                                "fflags=nobuffer"};
const double kVolumes[] = {0.5, 1.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
constexpr int kPlayers = 3;
constexpr int kHangSeconds = 60;

class CountingView final : public IAVView {
public:
    void DrawFrame(AVFrame*) override { Pictures++; }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    int Pictures = 0; // main thread
};

// Every getter, as a caller polls them; the results are not checked, only
// that reading them is safe whatever the player's threads do meanwhile.
void ReadGetters(TAVPlayer& p, int program)
{
    volatile double sink = p.Duration() + p.Position() + p.VideoFrameRate() + p.FPS();
    sink = sink + p.VideoWidth() + p.VideoHeight() + p.VideoStreamCount() + p.AudioStreamCount() +
           p.SubtitleStreamCount() + p.ProgramCount() + p.Infinite() + p.Playing() + p.Paused() +
           p.PositionKnown() + p.VideoStreamIndex() + p.AudioStreamIndex() + p.SubtitleStreamIndex() +
           p.Volume() + (p.VideoCodecCtx() != nullptr) + (p.AudioCodecCtx() != nullptr);
    sink = sink + static_cast<double>(p.GetProgramName(program).size() + p.GetShoutcastMeta().size() +
                                      p.GetShoutcastMetaHeader().size() + p.LastErrorMessage().size());
    // The lists' every byte: a caller iterates them.
    for (const std::string& line : p.Metadatas())
        sink = sink + static_cast<double>(line.size());
    for (const auto& list : {p.VideoStreamProperties(), p.AudioStreamProperties(), p.SubtitleStreamProperties()})
        for (const auto& props : list)
            sink = sink + static_cast<double>(props->CodecName().size() + props->Metas().Count());
    (void)sink;
}

// Ends the process when the main thread's current call takes too long.
class Watchdog {
public:
    Watchdog()
        : FThread([this] {
            while (!FStop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const auto since = Clock::now() - Clock::time_point(Clock::duration(FLastBeat.load()));
                if (since > std::chrono::seconds(kHangSeconds)) {
                    std::fprintf(stderr, "engine_stress: hung for %d s in: %s\n", kHangSeconds, FWhat.load());
                    std::abort();
                }
            }
        })
    {
    }
    ~Watchdog()
    {
        FStop = true;
        FThread.join();
    }
    void Beat(const char* what)
    {
        FWhat = what;
        FLastBeat = Clock::now().time_since_epoch().count();
    }

private:
    std::atomic<bool> FStop{false};
    std::atomic<const char*> FWhat{"start"};
    std::atomic<Clock::rep> FLastBeat{Clock::now().time_since_epoch().count()};
    std::thread FThread;
};

// The settings that the next open reads.
void SetOpenSettings(TAVPlayer& p, const std::function<int(int)>& pick)
{
    switch (pick(3)) {
    case 0: p.SetInputFormat(kInputFormats[pick(std::size(kInputFormats))]); break;
    case 1: {
        TStringList options;
        for (int i = pick(3); i > 0; i--)
            options.Add(kOptions[pick(std::size(kOptions))]);
        p.SetOptions(options);
        break;
    }
    default: p.SetThreadCount(pick(3)); break;
    }
}

int Run(int seconds, unsigned seed)
{
    std::mt19937 random(seed);
    const std::function<int(int)> pick = [&](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };
    TBitmap cover(48, 32);
    cover.Clear(0xFF2040FF);
    Watchdog watchdog;
    std::vector<std::unique_ptr<TAVPlayer>> players;
    std::vector<std::unique_ptr<CountingView>> views;
    for (int i = 0; i < kPlayers; i++) {
        players.push_back(std::make_unique<TAVPlayer>(nullptr));
        views.push_back(std::make_unique<CountingView>());
        players.back()->RegisterView(views.back().get());
    }

    long calls = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        TAVPlayer& p = *players[pick(kPlayers)];
        calls++;
        try {
            switch (pick(16)) {
            case 0:
            case 1: {
                watchdog.Beat("OpenMovie");
                const std::string clip = kMedia + "/" + kClips[pick(std::size(kClips))];
                const bool block = pick(2) == 0;
                p.OpenMovie(clip, pick(4) == 0, block);
                if (!block) {
                    // The open runs on its own thread meanwhile.
                    watchdog.Beat("getters during an open");
                    for (int i = pick(30); i > 0; i--) {
                        ReadGetters(p, pick(2));
                        if (pick(4) == 0)
                            SetOpenSettings(p, pick);
                        PumpUntil([] { return false; }, pick(3));
                    }
                }
                break;
            }
            case 2: watchdog.Beat("CloseMovie"); p.CloseMovie(); break;
            case 3: watchdog.Beat("Pause"); p.Pause(); break;
            case 4: watchdog.Beat("Play"); p.Play(); break;
            case 5: watchdog.Beat("StepForward"); p.StepForward(); break;
            case 6: watchdog.Beat("Position"); p.SetPosition(pick(90) / 10.0); break;
            case 7: watchdog.Beat("AudioStreamIndex"); p.SetAudioStreamIndex(pick(4) - 1); break;
            case 8: watchdog.Beat("VideoStreamIndex"); p.SetVideoStreamIndex(pick(3) - 1); break;
            case 9: watchdog.Beat("SubtitleStreamIndex"); p.SetSubtitleStreamIndex(pick(3) - 1); break;
            case 10: watchdog.Beat("VideoFilters"); p.SetVideoFilters(kVideoFilters[pick(std::size(kVideoFilters))]); break;
            case 11: watchdog.Beat("AudioFilters"); p.SetAudioFilters(kAudioFilters[pick(std::size(kAudioFilters))]); break;
            case 12:
                watchdog.Beat("getters");
                for (int i = pick(20); i > 0; i--)
                    ReadGetters(p, pick(2));
                break;
            case 13: watchdog.Beat("SetProgramIndex"); p.SetProgramIndex(pick(3) - 1); break;
            case 14: watchdog.Beat("GetProgramName"); (void)p.GetProgramName(0); break;
            case 15:
                // Settings the read thread and the opens read.
                watchdog.Beat("settings");
                switch (pick(7)) {
                case 0: p.SetDisableSubtitle(pick(4) == 0); break;
                case 1: p.SetDisableAudio(pick(8) == 0); break;
                case 2: p.SetSeekMode(pick(2) ? smKeyFrame : smAnyFrame); break;
                case 3: p.SetVolume(kVolumes[pick(std::size(kVolumes))]); break;
                case 4:
                    // Then video off while playing hands the screen to it.
                    p.SetCoverImage(pick(3) ? cover : TBitmap());
                    break;
                default: SetOpenSettings(p, pick); break;
                }
                break;
            default: break;
            }
        } catch (const Exception&) {
            // A refused index or a file that cannot be opened: reported as designed.
        }
        watchdog.Beat("pumping");
        PumpUntil([] { return false; }, pick(40));
    }

    // Every player still plays a clip from start to picture.
    int dead = 0;
    for (int i = 0; i < kPlayers; i++) {
        TAVPlayer& p = *players[i];
        watchdog.Beat("final open");
        p.SetVideoFilters("");
        p.SetAudioFilters("");
        p.SetInputFormat("");
        p.SetOptions(TStringList());
        try {
            p.OpenMovie(kMedia + "/clip.mp4", false, true);
        } catch (const Exception& e) {
            std::fprintf(stderr, "engine_stress: player %d cannot open: %s\n", i, e.Message().c_str());
        }
        const int before = views[i]->Pictures;
        watchdog.Beat("final pictures");
        if (!PumpUntil([&] { return views[i]->Pictures >= before + 5; }, 30000)) {
            std::fprintf(stderr, "engine_stress: player %d shows no pictures (playing %d, paused %d)\n", i,
                         p.Playing(), p.Paused());
            dead++;
        }
        watchdog.Beat("final close");
        p.CloseMovie();
    }
    watchdog.Beat("destroying");
    for (int i = 0; i < kPlayers; i++)
        players[i]->UnRegisterView(views[i].get());
    players.clear();
    std::printf("engine_stress: %ld calls in %d s from seed %u on %d players; %d dead\n", calls, seconds, seed,
                kPlayers, dead);
    std::fflush(stdout); // before the sanitizers' exit-time reports
    return dead == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    const PlayerUnits units;
    return Run(seconds, seed);
}
