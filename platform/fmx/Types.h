// Geometry, colours and alignment shared by the canvas and the controls.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

using TAlphaColor = uint32_t; // 0xAARRGGBB

namespace TAlphaColors {
inline constexpr TAlphaColor Null = 0x00000000;
inline constexpr TAlphaColor Black = 0xFF000000;
inline constexpr TAlphaColor White = 0xFFFFFFFF;
inline constexpr TAlphaColor Red = 0xFFFF0000;
inline constexpr TAlphaColor Lime = 0xFF00FF00;
inline constexpr TAlphaColor Green = 0xFF008000;
inline constexpr TAlphaColor Blue = 0xFF0000FF;
inline constexpr TAlphaColor Gray = 0xFF808080;
inline constexpr TAlphaColor Whitesmoke = 0xFFF5F5F5;
inline constexpr TAlphaColor Orangered = 0xFFFF4500;
} // namespace TAlphaColors

struct TPointF {
    float X = 0;
    float Y = 0;

    bool operator==(const TPointF&) const = default;
};

// Left/Top inclusive, Right/Bottom exclusive; a rectangle with no area is empty.
struct TRectF {
    float Left = 0;
    float Top = 0;
    float Right = 0;
    float Bottom = 0;

    constexpr TRectF() = default;
    constexpr TRectF(float left, float top, float right, float bottom)
        : Left(left), Top(top), Right(right), Bottom(bottom)
    {
    }

    float Width() const { return Right - Left; }
    float Height() const { return Bottom - Top; }
    TPointF TopLeft() const { return {Left, Top}; }
    bool IsEmpty() const { return !(Right > Left && Bottom > Top); }

    void Offset(float dx, float dy)
    {
        Left += dx;
        Right += dx;
        Top += dy;
        Bottom += dy;
    }
    // Grows each side by dx, dy; negative values shrink it.
    void Inflate(float dx, float dy)
    {
        Left -= dx;
        Right += dx;
        Top -= dy;
        Bottom += dy;
    }

    bool Contains(const TPointF& p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
    bool IntersectsWith(const TRectF& r) const
    {
        return Left < r.Right && r.Left < Right && Top < r.Bottom && r.Top < Bottom;
    }
    // The common part; an empty rectangle when there is none.
    static TRectF Intersect(const TRectF& a, const TRectF& b)
    {
        if (!a.IntersectsWith(b))
            return {};
        return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                std::min(a.Bottom, b.Bottom)};
    }
    void Intersect(const TRectF& r) { *this = Intersect(*this, r); }
    // The smallest rectangle holding both; an empty one adds nothing.
    static TRectF Union(const TRectF& a, const TRectF& b)
    {
        if (a.IsEmpty())
            return b;
        if (b.IsEmpty())
            return a;
        return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
                std::max(a.Bottom, b.Bottom)};
    }

    bool operator==(const TRectF&) const = default;
};

// A rectangle of whole pixels; Right and Bottom are excluded.
struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
};

enum class TAlignLayout { None, Top, Left, Right, Bottom, Client, Contents, Center };

// Nearest integer, halves to the even neighbour, whatever the FPU rounding mode.
inline int64_t RoundHalfEven(double x)
{
    const double floor = std::floor(x);
    const double diff = x - floor;
    double result = floor;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0))
        result = floor + 1.0;
    return static_cast<int64_t>(result);
}
