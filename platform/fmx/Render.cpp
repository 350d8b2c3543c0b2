/*
 * Paints control trees into bitmaps, either whole or only within the root's marked update area,
 * and reads and writes PNG files through libpng's simplified API. TRenderAccess reads control
 * internals to paint each visible control, then its children depth-first, each offset by its
 * accumulated position. Both renders clear the root's update rect afterwards. The PNG functions
 * convert to and from 8-bit RGBA and copy rows through a mapped bitmap.
 */
#include "fmx/Render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fmx/Canvas.h"

struct TRenderAccess {
    static void PaintTree(TControl& control, TCanvas& canvas, const TPointF& origin)
    {
        if (!control.FVisible)
            return;
        // Saving and restoring keeps one control's offset and child clip from reaching its
        // siblings.
        const TCanvasSaveState state = canvas.SaveState();
        canvas.SetOffset(origin);
        {
            // The scope clears FCanvas even if Paint throws, so no control keeps a pointer to a
            // canvas that is gone.
            struct TPaintScope {
                TControl& Control;
                ~TPaintScope() { Control.FCanvas = nullptr; }
            } scope{control};
            control.FCanvas = &canvas;
            control.Paint();
        }
        // The clip is set after the control's own Paint, so it limits only the children.
        if (control.FClipChildren)
            canvas.IntersectClipRect(control.LocalRect());
        // By index: a paint handler may change the tree.
        for (size_t i = 0; i < control.FControls.size(); ++i) {
            TControl& child = *control.FControls[i];
            // Example: a list at (10, 40) holding an item at (0, -30) paints that item at (10,
            // 10).
            PaintTree(child, canvas, {origin.X + child.FX, origin.Y + child.FY});
        }
        canvas.RestoreState(state);
    }

    static void Rendered(TControl& root) { root.FUpdateRect = TRectF(); }
};

void RenderControl(TControl& root, TBitmap& target, TAlphaColor background)
{
    // Fractional sizes round up: a width of 100.2 gives 101 pixels.
    target.SetSize(static_cast<int>(std::ceil(root.Width())), static_cast<int>(std::ceil(root.Height())));
    {
        TCanvas canvas(target);
        canvas.Clear(background);
        TRenderAccess::PaintTree(root, canvas, {0, 0});
    }
    TRenderAccess::Rendered(root);
}

TRect RenderControlUpdate(TControl& root, TBitmap& target, TAlphaColor background)
{
    const int width = static_cast<int>(std::ceil(root.Width())), height = static_cast<int>(std::ceil(root.Height()));
    // A size change makes the old pixels useless, so the whole tree is rendered and the whole area
    // returned.
    if (target.Width() != width || target.Height() != height) {
        RenderControl(root, target, background);
        return {0, 0, width, height};
    }
    // The marked area in the root's coordinates, out to whole pixels.
    const TRectF marked = root.UpdateRect();
    TRect area{0, 0, 0, 0};
    if (!marked.IsEmpty()) {
        const TPointF topLeft = root.AbsoluteToLocal({marked.Left, marked.Top});
        const TPointF bottomRight = root.AbsoluteToLocal({marked.Right, marked.Bottom});
        // The area rounds outward and is clamped to the target. Example: (3.5, 2.2)-(10.1, 8)
        // becomes (3, 2, 11, 8).
        area = {std::max(0, static_cast<int>(std::floor(topLeft.X))), std::max(0, static_cast<int>(std::floor(topLeft.Y))),
                std::min(width, static_cast<int>(std::ceil(bottomRight.X))),
                std::min(height, static_cast<int>(std::ceil(bottomRight.Y)))};
    }
    if (!area.IsEmpty()) {
        TCanvas canvas(target);
        canvas.IntersectClipRect({static_cast<float>(area.Left), static_cast<float>(area.Top),
                                  static_cast<float>(area.Right), static_cast<float>(area.Bottom)});
        // Only the clipped area is cleared; the rest keeps the previous render.
        canvas.ClearClip(background);
        // The whole tree is walked, but the clip limits drawing to the area.
        TRenderAccess::PaintTree(root, canvas, {0, 0});
    } else {
        // Any empty area, such as one clamped away entirely, is returned as all zeros.
        area = {0, 0, 0, 0};
    }
    TRenderAccess::Rendered(root);
    return area;
}

namespace {

// Far beyond any picture of ours; keeps a forged header from asking for
// gigabytes.
constexpr uint64_t MaxPngPixels = uint64_t{1} << 26;

[[noreturn]] void Fail(const std::string& path, const char* why)
{
    // The message is prefixed with the path.
    throw Exception(Format("%s: %s", path.c_str(), why));
}

// libpng's simplified API: any PNG in, 8-bit RGBA (our bitmaps' byte order)
// out, and the same written back.
struct TPngImage : png_image {
    // libpng's simplified API needs a zeroed png_image with its version set.
    TPngImage() : png_image{}
    {
        version = PNG_IMAGE_VERSION;
        format = PNG_FORMAT_RGBA;
    }
    // Freeing here also releases read state left behind when Fail throws between begin and finish.
    ~TPngImage() { png_image_free(this); }
    TPngImage(const TPngImage&) = delete;
    TPngImage& operator=(const TPngImage&) = delete;
};

} // namespace

void SavePNG(const TBitmap& bitmap, const std::string& path)
{
    if (bitmap.IsEmpty())
        Fail(path, "cannot save an empty bitmap as PNG");
    // Reading changes nothing, so a const bitmap may be mapped.
    TBitmap& source = const_cast<TBitmap&>(bitmap);
    TBitmapData data;
    if (!source.Map(TMapAccess::Read, data))
        Fail(path, "cannot read the bitmap");
    TPngImage image;
    image.width = static_cast<png_uint_32>(data.Width);
    image.height = static_cast<png_uint_32>(data.Height);
    // The stride counts components, which are bytes at 8 bits.
    const int written = png_image_write_to_file(&image, path.c_str(), 0, data.Data, data.Pitch, nullptr);
    // The bitmap is unmapped before any failure is raised, so a failed write does not leave it
    // mapped.
    source.Unmap(data);
    if (!written)
        Fail(path, image.message);
}

void LoadPNG(const std::string& path, TBitmap& bitmap)
{
    TPngImage image;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        Fail(path, image.message);
    // The 64-bit product cannot overflow. The limit is 2^26 = 67,108,864 pixels, so 8192 x 8192
    // passes and 8193 x 8192 fails.
    if (uint64_t{image.width} * image.height > MaxPngPixels)
        Fail(path, "unsupported PNG size");
    // begin_read sets format to the file's own layout, so it is set back to RGBA to get the
    // conversion.
    image.format = PNG_FORMAT_RGBA;
    const size_t rowBytes = PNG_IMAGE_ROW_STRIDE(image);
    std::vector<uint8_t> pixels(PNG_IMAGE_BUFFER_SIZE(image, rowBytes));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(rowBytes), nullptr))
        Fail(path, image.message);

    // The whole image is decoded before the bitmap is touched, so a failed read leaves the bitmap
    // unchanged.
    bitmap.SetSize(static_cast<int>(image.width), static_cast<int>(image.height));
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Write, data))
        Fail(path, "cannot write the bitmap");
    for (int y = 0; y < data.Height; ++y)
        std::memcpy(data.GetScanline(y), pixels.data() + rowBytes * static_cast<size_t>(y), rowBytes);
    bitmap.Unmap(data);
}
