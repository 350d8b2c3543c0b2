// A frame whose every plane ends at its last pixel, right before a page that
// cannot be read or written: reading past a plane ends the test with SIGSEGV.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

class TGuardedFrame {
public:
    // linesizes in bytes, one per plane of the format (RGBA 1, YUV420P 3, NV12
    // 2).
    TGuardedFrame(AVPixelFormat format, int width, int height, std::vector<int> linesizes)
    {
        FFrame = av_frame_alloc();
        FFrame->format = format;
        FFrame->width = width;
        FFrame->height = height;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        std::vector<std::array<int, 2>> planes; // row bytes, rows
        if (format == AV_PIX_FMT_RGBA)
            planes = {{4 * width, height}};
        else if (format == AV_PIX_FMT_NV12)
            planes = {{width, height}, {2 * cw, ch}};
        else
            planes = {{width, height}, {cw, ch}, {cw, ch}};
        if (linesizes.size() != planes.size())
            throw std::invalid_argument("one line size per plane");
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        for (size_t p = 0; p < planes.size(); ++p) {
            const auto [rowBytes, rows] = planes[p];
            const size_t size = static_cast<size_t>(linesizes[p]) * static_cast<size_t>(rows - 1) + rowBytes;
            const size_t mapped = (size + page - 1) / page * page + page;
            auto* base = static_cast<uint8_t*>(
                mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (base == MAP_FAILED)
                throw std::bad_alloc();
            mprotect(base + mapped - page, page, PROT_NONE);
            FMaps.push_back({base, mapped});
            uint8_t* data = base + mapped - page - size;
            FFrame->data[p] = data;
            FFrame->linesize[p] = linesizes[p];
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < rowBytes; ++x)
                    data[static_cast<size_t>(y) * linesizes[p] + x] = Sample(static_cast<int>(p), x, y);
        }
    }
    ~TGuardedFrame()
    {
        av_frame_free(&FFrame);
        for (auto [base, size] : FMaps)
            munmap(base, size);
    }
    TGuardedFrame(const TGuardedFrame&) = delete;
    TGuardedFrame& operator=(const TGuardedFrame&) = delete;

    AVFrame* get() const { return FFrame; }
    // The byte at column x (in bytes) of row y of plane p; never 0.
    static uint8_t Sample(int p, int x, int y) { return static_cast<uint8_t>(1 + (p * 71 + x * 3 + y * 7) % 254); }

private:
    AVFrame* FFrame;
    std::vector<std::pair<uint8_t*, size_t>> FMaps;
};
