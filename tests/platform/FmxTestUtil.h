// Test helpers: pixels of bitmaps, and controls placed in a tree.
#pragma once

#include <initializer_list>

#include "fmx/Bitmap.h"
#include "fmx/Controls.h"

// A T owned by and placed in parent.
template <class T = TControl>
T* AddChild(TControl& parent, float x, float y, float w, float h)
{
    auto* c = new T(&parent);
    c->SetParent(&parent);
    c->SetBounds(x, y, w, h);
    return c;
}

inline TAlphaColor PixelAt(TBitmap& bitmap, int x, int y)
{
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Read, data))
        return 0;
    const TAlphaColor color = data.GetPixel(x, y);
    bitmap.Unmap(data);
    return color;
}

// A w x h bitmap filled row by row from pixels (ARGB).
inline void FillPixels(TBitmap& bitmap, int w, int h, std::initializer_list<TAlphaColor> pixels)
{
    bitmap.SetSize(w, h);
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Write, data))
        return;
    int i = 0;
    for (TAlphaColor color : pixels) {
        data.SetPixel(i % w, i / w, color);
        ++i;
    }
    bitmap.Unmap(data);
}

inline int Red(TAlphaColor c) { return static_cast<int>((c >> 16) & 0xFF); }
inline int Alpha(TAlphaColor c) { return static_cast<int>(c >> 24); }
