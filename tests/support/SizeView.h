// A view that records the sizes the engine sets it to, and nothing of what
// it draws.
#pragma once

#include <utility>
#include <vector>

#include "player/Views.h"

class SizeView : public IAVView {
public:
    void DrawFrame(AVFrame*) override {}
    void SetSize(int Width, int Height) override { Sizes.emplace_back(Width, Height); }
    void Clear(TAlphaColor) override {}
    std::vector<std::pair<int, int>> Sizes;
};
