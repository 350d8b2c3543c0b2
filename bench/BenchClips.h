// The generated clips the benchmarks play, made once and kept in /tmp.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// 20 s of 1080p30 (moving and grainy, or flat grey) and 10 s of 2160p30.
inline std::string Clip1080p(bool flat)
{
    return flat ? "/tmp/lumevo-bench-1080p30-flat.mp4" : "/tmp/lumevo-bench-1080p30-textured.mp4";
}
inline std::string Clip1080pOptions(bool flat)
{
    return std::string("--size 1920x1080 --fps 30 --duration 20") + (flat ? "" : " --texture");
}
inline const char* kClip2160p = "/tmp/lumevo-bench-2160p30-textured.mp4";
inline const char* kClip2160pOptions = "--size 3840x2160 --fps 30 --duration 10 --texture";
// The same with x264's defaults (adaptive B-frames, its "medium" preset), as
// 4K files have: they take more to decode than the quicker settings above.
inline const char* kClip2160pAdaptive = "/tmp/lumevo-bench-2160p30-adaptive.mp4";
inline const char* kClip2160pAdaptiveOptions = "--size 3840x2160 --fps 30 --duration 10 --texture --adaptive-bframes";

// Writes FILE with the clip tool unless it is there already.
inline bool GenerateClip(const std::string& file, const std::string& options)
{
    if (std::filesystem::exists(file))
        return true;
    std::fprintf(stderr, "generating %s ...\n", file.c_str());
    const std::string make = std::string(LUMEVO_MKMEDIA) + " " + file + ".part.mp4 " + options + " > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not generate %s\n", file.c_str());
        return false;
    }
    std::filesystem::rename(file + ".part.mp4", file);
    return true;
}
