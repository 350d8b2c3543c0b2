/*
 * Implements a bitmap stored as a zero-filled byte vector of FHeight rows, each Pitch() bytes
 * long, with 4 bytes per pixel. Access goes through Map, which exposes the pixel pointer and pitch
 * in a TBitmapData, and Unmap, which clears that data and reports a change unless the mapping was
 * read-only. Size changes are checked so a row's byte count fits an int, then they reallocate and
 * report through Changed. Changed bumps a counter and calls OnChange. Pixel memory of 2 MiB or
 * more is aligned to 2 MiB and hinted for huge pages.
 */
#include "fmx/Bitmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>

#include "rtl/SysUtils.h"

TAlphaColor TBitmapData::GetPixel(int x, int y) const
{
    const uint8_t* p = GetScanline(y) + 4 * x;
    // Bits 16–23, 8–15 and 0–7 are stored first, then the top byte, so 0x80112233 is held as 11 22
    // 33 80; SetPixel and FillPixels use the same order.
    return (TAlphaColor{p[3]} << 24) | (TAlphaColor{p[0]} << 16) | (TAlphaColor{p[1]} << 8) | p[2];
}

void TBitmapData::SetPixel(int x, int y, TAlphaColor color)
{
    uint8_t* p = GetScanline(y) + 4 * x;
    p[0] = static_cast<uint8_t>(color >> 16);
    p[1] = static_cast<uint8_t>(color >> 8);
    p[2] = static_cast<uint8_t>(color);
    p[3] = static_cast<uint8_t>(color >> 24);
}

void FillPixels(uint8_t* row, int count, TAlphaColor color)
{
    const uint8_t px[4] = {static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8),
                           static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 24)};
    // Copying the bytes into a word and back out keeps their order exact whatever the host's
    // endianness.
    uint32_t word;
    std::memcpy(&word, px, 4);
    // Whole words: the compiler turns this into wide stores.
    for (int x = 0; x < count; ++x)
        std::memcpy(row + 4 * static_cast<ptrdiff_t>(x), &word, 4);
}

template <class T>
void* TPixelAllocator<T>::AllocatePixels(size_t bytes)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes < kHugePage) {
        // A request for zero bytes asks malloc for 1, so a null result always means failure.
        if (void* p = std::malloc(bytes ? bytes : 1))
            return p;
        throw std::bad_alloc();
    }
    // The size is rounded up to whole 2 MiB units, so 5 MiB becomes 6 MiB.
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0)
        throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE); // a hint: without it the pages are small
    return p;
}

template <class T>
void TPixelAllocator<T>::FreePixels(void* p) noexcept
{
    // Both allocation paths return memory from malloc or posix_memalign, and std::free accepts
    // either.
    std::free(p);
}

template struct TPixelAllocator<uint8_t>;

namespace {

// Rows are addressed by an int pitch: a size whose rows do not fit one
// raises, as FireMonkey does for a bitmap too big, and changes nothing.
void CheckBitmapSize(int width, int padding)
{
    // The test is done in 64 bits so it cannot overflow itself: a width of 536870912 gives
    // 2147483648 and raises.
    if (int64_t{width} * 4 + padding > INT_MAX)
        throw Exception("Bitmap size too big");
}

} // namespace

TBitmap::TBitmap(int width, int height) : FWidth(std::max(width, 0)), FHeight(std::max(height, 0))
{
    CheckBitmapSize(FWidth, FPadding);
    Reallocate();
}

void TBitmap::Reallocate()
{
    // Every reallocation zero-fills, discarding the previous pixels.
    if (IsEmpty())
        FPixels.clear();
    else
        FPixels.assign(static_cast<size_t>(Pitch()) * static_cast<size_t>(FHeight), 0);
}

void TBitmap::Changed()
{
    // The counter goes first, so an OnChange handler sees the new count.
    ++FChangeCount;
    if (OnChange)
        OnChange(this);
}

void TBitmap::SetSize(int width, int height)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    // A size that is the same after clamping returns early, keeping the pixels and reporting no
    // change.
    if (width == FWidth && height == FHeight)
        return;
    // The check runs before any field is written, so a throw leaves the size and pixels as they
    // were.
    CheckBitmapSize(width, FPadding);
    FWidth = width;
    FHeight = height;
    Reallocate();
    Changed();
}

void TBitmap::SetPitchPadding(int extraBytes)
{
    CheckBitmapSize(FWidth, std::max(extraBytes, 0));
    FPadding = std::max(extraBytes, 0);
    Reallocate();
}

void TBitmap::Clear(TAlphaColor color)
{
    TBitmapData data;
    // An empty bitmap cannot be mapped, so Clear then does nothing.
    if (!Map(TMapAccess::Write, data))
        return;
    for (int y = 0; y < FHeight; ++y)
        FillPixels(data.GetScanline(y), FWidth, color);
    // Unmapping this write mapping is what reports the change.
    Unmap(data);
}

void TBitmap::Assign(const TBitmap& source)
{
    if (&source == this)
        return;
    FWidth = source.FWidth;
    FHeight = source.FHeight;
    FPadding = source.FPadding;
    // This is a full copy of the pixel vector; OnChange and the change count are not taken from
    // the source.
    FPixels = source.FPixels;
    Changed();
}

bool TBitmap::Map(TMapAccess access, TBitmapData& data)
{
    if (IsEmpty())
        return false;
    // The pointer stays valid until the next reallocation.
    data.Data = FPixels.data();
    data.Pitch = Pitch();
    data.Width = FWidth;
    data.Height = FHeight;
    data.Access = access;
    return true;
}

void TBitmap::Unmap(TBitmapData& data)
{
    // A second Unmap finds Data null and reports nothing.
    const bool wrote = data.Data && data.Access != TMapAccess::Read;
    data = TBitmapData{};
    if (wrote)
        Changed();
}
