// The entries of the subtitle tracks that lumevo-mkmedia writes with
// --subtitle-tracks, so that tests know what is due when.
//
// Entry n begins 210 ms into second n and lasts 480 ms, off the 40 ms grid
// of 25 fps pictures; entry 2 lasts until 3.89 s, past the start of entry 3.
// A text entry reads "<label> <n>"; a bitmap entry is an opaque red
// rectangle at a fixed place in the picture.
//
// Header-only and free of FFmpeg.
#pragma once

#include <cstdint>
#include <string>

namespace SubtitleSchedule {

struct Entry {
    int number;
    int64_t startMs;
    int64_t endMs;
};

inline Entry At(int n)
{
    const int64_t start = n * int64_t{1000} + 210;
    return {n, start, n == 2 ? 3890 : start + 480};
}

// The entries that begin within a clip of that length.
inline int Count(double seconds)
{
    int n = 0;
    while (At(n).startMs < seconds * 1000)
        n++;
    return n;
}

// The entry on screen at time t (seconds): one that has begun and not ended,
// and whose successor has not begun; -1 for none.
inline int Showing(double t, double seconds)
{
    const double ms = t * 1000;
    const int count = Count(seconds);
    for (int n = 0; n < count; n++) {
        const Entry e = At(n);
        if (ms >= e.startMs && ms <= e.endMs && (n + 1 == count || ms <= At(n + 1).startMs))
            return n;
    }
    return -1;
}

inline std::string Text(const std::string& label, int n) { return label + " " + std::to_string(n); }

// The bitmap entries' rectangle, in picture pixels of a 320 x 240 clip: in
// the lower third, below the frame code.
constexpr int kRectX = 80;
constexpr int kRectY = 184;
constexpr int kRectW = 160;
constexpr int kRectH = 32;
constexpr uint32_t kRectColor = 0xFFFF0000; // opaque red, 0xAARRGGBB

} // namespace SubtitleSchedule
