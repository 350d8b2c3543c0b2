// What a view offers the player, and the registration of views.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// ARGB, 0xAARRGGBB.
using TAlphaColor = uint32_t;

// A view the player draws into, on the main thread.
class IAVView {
public:
    virtual void DrawFrame(AVFrame* Frame) = 0;
    virtual void SetSize(int Width, int Height) = 0;
    virtual void Clear(TAlphaColor Color) = 0;

protected:
    ~IAVView() = default;
};

// A picture width rounded to the nearest multiple of 16 (a remainder of 8
// rounds up), at least 16: the width the video graph announces and views
// address pictures by.
inline int AlignedWidth(int width)
{
    const int aligned = (width + 8) / 16 * 16;
    return aligned < 16 ? 16 : aligned;
}
