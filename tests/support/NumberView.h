// A view that reads the frame number of every picture drawn into it, on the
// main thread where pictures are presented.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "player/Views.h"
#include "rtl/MainLoop.h"
#include "tools/FrameCode.h"

class NumberView : public IAVView {
public:
    using Clock = std::chrono::steady_clock;

    void DrawFrame(AVFrame* Frame) override
    {
        Numbers.push_back(FrameCode::Read(Frame->data[0], Frame->width, Frame->height, Frame->linesize[0]));
        Times.push_back(Clock::now());
        FrameSizes.emplace_back(Frame->width, Frame->height);
    }
    void SetSize(int Width, int Height) override { Sizes.emplace_back(Width, Height); }
    void Clear(TAlphaColor Color) override { Clears.push_back(Color); }

    std::vector<int> Numbers;
    std::vector<Clock::time_point> Times;
    std::vector<std::pair<int, int>> FrameSizes, Sizes;
    std::vector<TAlphaColor> Clears;
};

// Runs the main loop for ms milliseconds.
inline void Pump(int ms)
{
    PumpUntil([] { return false; }, ms);
}

// Runs the main loop until the view has drawn count pictures; false when
// they did not come in time.
inline bool ShownAtLeast(const NumberView& view, size_t count, int timeoutMs = 5000)
{
    return PumpUntil([&] { return view.Numbers.size() >= count; }, timeoutMs);
}
