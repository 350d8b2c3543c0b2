// What the app holds on its file list after large files.
//
//   app_memory_bench [--pairs N] [--seconds S] [FILE...]
//
// Opens a generated 10 s 2160p30 clip and a 20 s 1080p30 clip (or the FILEs)
// in turn on the player screen, as the file list does, plays S seconds of
// each (2 by default), goes Back and reads what the process holds on the file
// list: its resident memory, and the allocator's heap (the bytes taken from the
// system, and of those the bytes free) and its mapped blocks. N rounds (8 by
// default); last, the resident memory after the last round against the first.
// Headless: SDL's offscreen video and dummy sound.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AndroidPlayer.h"
#include "app/Program.h"
#include "app/Unit2.h"
#include "bench/BenchClips.h"
#include "fmx/Forms.h"
#include "foundation/NSFileManager.h"
#include "rtl/MainLoop.h"

namespace {

double ResidentMiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    const bool read = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

int Usage()
{
    std::puts("usage: app_memory_bench [--pairs N] [--seconds S] [FILE...]");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 8;
    double seconds = 2;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc)
            pairs = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a.rfind("--", 0) == 0)
            return Usage();
        else
            files.push_back(a);
    }
    if (pairs < 1 || !(seconds > 0))
        return Usage();
    if (files.empty()) {
        if (!GenerateClip(kClip2160p, kClip2160pOptions) || !GenerateClip(Clip1080p(false), Clip1080pOptions(false)))
            return 1;
        files = {kClip2160p, Clip1080p(false)};
    }

    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string home = "/tmp/lumevo-memory-bench-" + std::to_string(getpid());
    SetApplicationHome(home);
    ProgramInitialize();
    Application.CreateWindow();
    Form1->Show();
    PumpUntil([] { return false; }, 200);
    std::printf("on the file list at start: %.0f MiB resident\n\n", ResidentMiB());
    std::printf("%5s  %-40s %9s %9s %9s %9s\n", "round", "file", "resident", "heap", "free", "mapped");

    double first = 0, last = 0;
    for (int round = 1; round <= pairs; round++) {
        for (const std::string& file : files) {
            Form2->OpenForPlayback(file);
            if (!Form2->Visible()) {
                std::fprintf(stderr, "cannot play %s: %s\n", file.c_str(), Application.LastMessage().c_str());
                return 1;
            }
            PumpUntil([] { return false; }, static_cast<int>(seconds * 1000));
            Form2->Button2Click(nullptr);
            PumpUntil([] { return false; }, 300);
            const struct mallinfo2 m = mallinfo2();
            last = ResidentMiB();
            std::printf("%5d  %-40s %9.0f %9.0f %9.0f %9.0f\n", round,
                        std::filesystem::path(file).filename().c_str(), last, MiB(m.arena), MiB(m.fordblks),
                        MiB(m.hblkhd));
        }
        if (round == 1)
            first = last;
    }
    std::printf("\nresident after round %d against round 1: %.0f / %.0f MiB = %.2f\n", pairs, last, first,
                last / first);

    Application.Reset();
    ProgramFinalize();
    std::filesystem::remove_all(home);
    return 0;
}
