// The renderer of control trees into bitmaps, and PNG files for bitmaps.
#pragma once

#include <string>

#include "fmx/Bitmap.h"
#include "fmx/Controls.h"

// Sizes target to root (rounded up), clears it to background and paints the
// visible tree: each control, then its children in order, clipped to it when
// it clips its children. Clears the tree's UpdateRect.
void RenderControl(TControl& root, TBitmap& target, TAlphaColor background = TAlphaColors::Black);

// Paints only the tree's UpdateRect over what target holds from the last
// render, and returns that area in pixels (empty when nothing was marked).
// A target of another size is rendered whole.
TRect RenderControlUpdate(TControl& root, TBitmap& target, TAlphaColor background = TAlphaColors::Black);

// Files through libpng. SavePNG writes 8-bit RGBA; LoadPNG reads any PNG
// (grey, palette, RGB, 16 bits, interlaced) as 8-bit RGBA. Failures raise
// Exception; LoadPNG leaves the bitmap as it was when it fails.
void SavePNG(const TBitmap& bitmap, const std::string& path);
void LoadPNG(const std::string& path, TBitmap& bitmap);
