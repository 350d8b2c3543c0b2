// An RGBA bitmap in memory: bytes R, G, B, A per pixel, rows Pitch bytes apart.
// Not locked: Map and Unmap may be called from any thread, and the caller keeps
// one thread at a time on a bitmap. OnChange runs on the thread that changed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtl/Classes.h"

using TAlphaColor = uint32_t; // 0xAARRGGBB

enum class TMapAccess { Read, Write, ReadWrite };

struct TBitmapData {
    uint8_t* Data = nullptr;
    int Pitch = 0;
    int Width = 0;
    int Height = 0;
    TMapAccess Access = TMapAccess::Read;

    uint8_t* GetScanline(int y) const { return Data + static_cast<ptrdiff_t>(y) * Pitch; }
    TAlphaColor GetPixel(int x, int y) const;
    void SetPixel(int x, int y, TAlphaColor color);
};

// Picture-sized pixel memory in transparent huge pages where the system
// offers them: a fresh 1080p bitmap is 2048 page faults otherwise, which
// took 25-40 ms while decoder threads fault in their own buffers.
template <class T>
struct TPixelAllocator {
    using value_type = T;
    TPixelAllocator() = default;
    template <class U>
    TPixelAllocator(const TPixelAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(AllocatePixels(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { FreePixels(p); }
    template <class U>
    bool operator==(const TPixelAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const TPixelAllocator<U>&) const noexcept
    {
        return false;
    }
    static void* AllocatePixels(size_t bytes);
    static void FreePixels(void* p) noexcept;
};

// Sets count pixels from row on to color.
void FillPixels(uint8_t* row, int count, TAlphaColor color);

class TBitmap : public TObject {
public:
    TBitmap() = default;
    TBitmap(int width, int height);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    bool IsEmpty() const { return FWidth == 0 || FHeight == 0; }
    // A new size gets zeroed pixels; the same size changes nothing.
    void SetSize(int width, int height);
    void Clear(TAlphaColor color);
    void Assign(const TBitmap& source);

    // False for an empty bitmap. Unmap after a mapping with write access raises
    // OnChange.
    bool Map(TMapAccess access, TBitmapData& data);
    void Unmap(TBitmapData& data);

    // Test hook: rows get extraBytes of padding (the pixels are zeroed).
    void SetPitchPadding(int extraBytes);
    // Always fits an int: a size whose rows would not raises "Bitmap size
    // too big" (the constructor, SetSize, SetPitchPadding).
    int Pitch() const { return FWidth * 4 + FPadding; }

    // Rises with every change (new size, assigned pixels, a written mapping),
    // so a copy of the pixels can tell it is stale.
    uint64_t ChangeCount() const { return FChangeCount; }

    TNotifyEvent OnChange;

private:
    void Reallocate();
    void Changed();

    int FWidth = 0;
    int FHeight = 0;
    int FPadding = 0;
    uint64_t FChangeCount = 0;
    std::vector<uint8_t, TPixelAllocator<uint8_t>> FPixels;
};

// A bitmap mapped for the guard's life; an empty bitmap is not mapped.
class TBitmapMapping {
public:
    TBitmapMapping(TBitmap& Bitmap, TMapAccess Access) : FBitmap(Bitmap) { FMapped = Bitmap.Map(Access, FData); }
    ~TBitmapMapping()
    {
        if (FMapped)
            FBitmap.Unmap(FData);
    }
    TBitmapMapping(const TBitmapMapping&) = delete;
    TBitmapMapping& operator=(const TBitmapMapping&) = delete;

    bool Mapped() const { return FMapped; }
    const TBitmapData& Data() const { return FData; }

private:
    TBitmap& FBitmap;
    TBitmapData FData;
    bool FMapped = false;
};
