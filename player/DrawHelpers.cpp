// Drawing a video frame into bitmaps without a view: the RGBA picture, the
// packed YUV bitmap, the planar and NV12 planes, and a software YUV to RGB
// conversion.
#include "player/DrawHelpers.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "fmx/Types.h"
#include "player/AVPlayer.h"

uint8_t ClampByte(double value)
{
    // Negative values, zero and NaN all fail "value > 0" and give 0.
    if (!(value > 0)) // also NaN
        return 0;
    if (value >= 255)
        return 255;
    // Halves round to the even neighbour, so 126.5 gives 126 and 127.5 gives 128.
    return static_cast<uint8_t>(RoundHalfEven(value));
}

void CopyPlane(const uint8_t* source, uint8_t* dest, int sourceLinesize, int destPitch, int rows, int bytes)
{
    // Zero or negative widths copy nothing, even when rows is positive.
    if (bytes <= 0)
        return;
    for (int y = 0; y < rows; ++y) {
        std::memcpy(dest, source, static_cast<size_t>(bytes));
        source += sourceLinesize;
        dest += destPitch;
    }
}

void PackYUV420(const AVFrame* frame, uint8_t* dest, int destPitch, int width, int height)
{
    const uint8_t* Y = frame->data[0];
    const uint8_t* U = frame->data[1];
    const uint8_t* V = frame->data[2];
    // Limiting to the frame's own size keeps the reads inside its planes, however large the
    // destination is.
    width = std::min(width, frame->width);
    height = std::min(height, frame->height);
    for (int y = 0; y < height; ++y) {
        uint8_t* p = dest;
        for (int x = 0; x < width; ++x, p += 4) {
            p[0] = Y[x];
            // Two neighbouring pixels share one chroma sample, so columns 4 and 5 both read U[2]
            // and V[2].
            p[1] = U[x >> 1];
            p[2] = V[x >> 1];
        }
        Y += frame->linesize[0];
        // The chroma rows advance only after odd rows, so rows 0 and 1 use chroma row 0, and rows
        // 2 and 3 use chroma row 1.
        if (y & 1) {
            U += frame->linesize[1];
            V += frame->linesize[2];
        }
        dest += destPitch;
    }
}

TRGBCopy PlanRGBCopy(int frameWidth, int frameHeight, int frameLinesize, int bitmapWidth, int bitmapHeight,
                     int bitmapPitch)
{
    TRGBCopy plan;
    plan.Rows = std::max(0, std::min(frameHeight, bitmapHeight));
    // The pixel count is bounded by both the frame's width and line size and the bitmap's width
    // and pitch, so neither side is read or written past a row.
    plan.RowPixels =
        std::max(0, std::min({AlignedWidth(frameWidth), frameWidth, frameLinesize / 4, bitmapWidth, bitmapPitch / 4}));
    // The default plan has Block false and Rows 0, so the caller copies nothing.
    if (plan.Rows == 0 || plan.RowPixels == 0)
        return {};
    // For example, a frame line size of 400 and a bitmap pitch of 400 with 100 pixels per row make
    // one copy of 400 times Rows bytes. A line size of 448 instead means 100 pixels are copied row
    // by row.
    plan.Block = bitmapPitch == frameLinesize && plan.RowPixels * 4 == bitmapPitch;
    if (plan.Block)
        plan.BlockBytes = static_cast<size_t>(bitmapPitch) * static_cast<size_t>(plan.Rows);
    return plan;
}

namespace {

bool IsPlanar420(const AVFrame* frame)
{
    return frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
}

const char* FormatName(int format)
{
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name ? name : "no format";
}

// A frame whose format a draw cannot read is refused before any bitmap is
// touched: reading it as another layout would go past its planes.
void CheckFrame(const AVFrame* frame, bool formatOk, const char* needs, int line)
{
    if (!frame)
        AssertFailed("AVPlayer", line, "No frame to draw");
    if (!formatOk)
        AssertFailed("AVPlayer", line, Format("The frame is %s, not %s", FormatName(frame->format), needs));
}

// One plane into its bitmap, within the plane's own row width and rows and
// the bitmap's pitch and rows.
void DrawPlane(TBitmap& bitmap, const uint8_t* plane, int linesize, int rowBytes, int rows)
{
    TBitmapMapping map(bitmap, TMapAccess::Write);
    if (!map.Mapped())
        return;
    const TBitmapData& data = map.Data();
    CopyPlane(plane, data.Data, linesize, data.Pitch, std::min(rows, data.Height),
              std::min({rowBytes, linesize, data.Pitch}));
}

// The resize steps, on the main thread.
void ResizeRGBSurface(TBitmap* ASurface, int w, int h) { ASurface->SetSize(w, h); }

void ResizeYUVSurfaces(TBitmap* YSurface, TBitmap* USurface, TBitmap* VSurface, int w, int h)
{
    YSurface->SetSize(w, h);
    USurface->SetSize(w / 2, h / 2);
    VSurface->SetSize(w / 2, h / 2);
}

void ResizeNV12Surfaces(TBitmap* YSurface, TBitmap* UVSurface, int w, int h)
{
    YSurface->SetSize(w, h);
    UVSurface->SetSize(w / 2, h / 2);
}

bool SizeDiffers(const TBitmap* surface, const AVFrame* frame)
{
    return surface->Width() != frame->width || surface->Height() != frame->height;
}

} // namespace

void TAVPlayer::DrawVideo(TBitmap* ASurface, AVFrame* AFrame)
{
    // The frame struct only describes the bitmap's memory for the copy, so it is made once and
    // kept in FVideo.
    if (!FVideo.FFrameRGB)
        FVideo.FFrameRGB = av_frame_alloc();
    if (!ASurface)
        AssertFailed("AVPlayer", __LINE__);
    const bool rgb = RGBMode();
    CheckFrame(AFrame, AFrame && (rgb ? AFrame->format == AV_PIX_FMT_RGBA : IsPlanar420(AFrame)),
               rgb ? "rgba" : "yuv420p", __LINE__);
    const int w = AFrame->width, h = AFrame->height;
    // Resizing runs on the main thread through Synchronize. It happens before the mapping, so the
    // mapping sees the new size.
    if (SizeDiffers(ASurface, AFrame))
        TThread::Synchronize(nullptr, [=] { ResizeRGBSurface(ASurface, w, h); });
    TBitmapMapping map(*ASurface, TMapAccess::Write);
    if (!map.Mapped())
        return;
    const TBitmapData& data = map.Data();
    if (!rgb) {
        // The width is also limited to pitch/4 because each packed pixel takes 4 bytes and must
        // stay inside its row.
        PackYUV420(AFrame, data.Data, data.Pitch, std::min(data.Width, data.Pitch / 4), data.Height);
        return;
    }
    if (!FVideo.FFrameRGB)
        throw Exception("Out of memory");
    // This points data[0] at the mapped bitmap. The linesize it computes from the width is then
    // replaced by the bitmap's real pitch.
    av_image_fill_arrays(FVideo.FFrameRGB->data, FVideo.FFrameRGB->linesize, data.Data, AV_PIX_FMT_RGBA, AlignedWidth(w), h, 1);
    FVideo.FFrameRGB->linesize[0] = data.Pitch;
    const TRGBCopy plan = PlanRGBCopy(w, h, AFrame->linesize[0], data.Width, data.Height, data.Pitch);
    // When the plan has zero rows, neither branch runs and the bitmap is left as it was.
    if (plan.Block)
        std::memcpy(FVideo.FFrameRGB->data[0], AFrame->data[0], plan.BlockBytes);
    else if (plan.Rows > 0)
        av_image_copy_plane(FVideo.FFrameRGB->data[0], FVideo.FFrameRGB->linesize[0], AFrame->data[0], AFrame->linesize[0],
                            plan.RowPixels * 4, plan.Rows);
    // The bitmap memory is valid only while the mapping lives, so the pointer is cleared before
    // the mapping ends.
    FVideo.FFrameRGB->data[0] = nullptr;
}

void TAVPlayer::DrawVideo(TBitmap* YSurface, TBitmap* USurface, TBitmap* VSurface, AVFrame* AFrame)
{
    if (!YSurface || !USurface || !VSurface)
        AssertFailed("AVPlayer", __LINE__);
    CheckFrame(AFrame, AFrame && IsPlanar420(AFrame), "yuv420p", __LINE__);
    const int w = AFrame->width, h = AFrame->height;
    if (SizeDiffers(YSurface, AFrame))
        TThread::Synchronize(nullptr, [=] { ResizeYUVSurfaces(YSurface, USurface, VSurface, w, h); });
    // Odd widths round up, so w 641 gives 321 chroma samples per row.
    const int cw = (w + 1) / 2; // chroma samples per row
    DrawPlane(*YSurface, AFrame->data[0], AFrame->linesize[0], w, h);
    // DrawPlane also limits rows and bytes to each bitmap's height and pitch, so a surface that
    // did not take the new size is not overrun.
    DrawPlane(*USurface, AFrame->data[1], AFrame->linesize[1], cw, h / 2);
    DrawPlane(*VSurface, AFrame->data[2], AFrame->linesize[2], cw, h / 2);
}

void TAVPlayer::DrawVideo(TBitmap* YSurface, TBitmap* UVSurface, AVFrame* AFrame)
{
    if (!YSurface || !UVSurface)
        AssertFailed("AVPlayer", __LINE__);
    CheckFrame(AFrame, AFrame && AFrame->format == AV_PIX_FMT_NV12, "nv12", __LINE__);
    const int w = AFrame->width, h = AFrame->height;
    if (SizeDiffers(YSurface, AFrame))
        TThread::Synchronize(nullptr, [=] { ResizeNV12Surfaces(YSurface, UVSurface, w, h); });
    DrawPlane(*YSurface, AFrame->data[0], AFrame->linesize[0], w, h);
    // NV12 interleaves U and V in one plane, so a row holds two bytes per chroma sample; w 641
    // gives 642 bytes.
    DrawPlane(*UVSurface, AFrame->data[1], AFrame->linesize[1], 2 * ((w + 1) / 2), h / 2);
}

void TAVPlayer::DrawVideo(AVFrame* /*AFrame*/) { }

void TAVPlayer::SaveFrameToBitmap(AVFrame* AFrame, TBitmap* ABitmap)
{
    if (!ABitmap)
        AssertFailed("AVPlayer", __LINE__);
    CheckFrame(AFrame, AFrame && IsPlanar420(AFrame), "yuv420p", __LINE__);
    ABitmap->SetSize(AFrame->width, AFrame->height);
    TBitmapMapping map(*ABitmap, TMapAccess::Write);
    if (!map.Mapped())
        return;
    const TBitmapData& data = map.Data();
    // Both the frame and the mapped bitmap bound the loop, in case the bitmap's mapped size
    // differs from the size that was set.
    const int w = std::min(AFrame->width, data.Width), h = std::min(AFrame->height, data.Height);
    for (int y = 0; y < h; ++y) {
        const uint8_t* Y = AFrame->data[0] + static_cast<ptrdiff_t>(y) * AFrame->linesize[0];
        // Each chroma row serves two picture rows, so y/2 selects it; rows 6 and 7 both read
        // chroma row 3.
        const uint8_t* U = AFrame->data[1] + static_cast<ptrdiff_t>(y / 2) * AFrame->linesize[1];
        const uint8_t* V = AFrame->data[2] + static_cast<ptrdiff_t>(y / 2) * AFrame->linesize[2];
        uint8_t* p = data.GetScanline(y);
        for (int x = 0; x < w; ++x, p += 4) {
            // Luma is offset by 16 and scaled, and chroma is centred on 128. Y 16 with U and V 128
            // gives c, d and e all 0, so the pixel is black. Y 235 gives c of about 254.9, which
            // ClampByte turns into 255.
            const double c = 1.164 * (Y[x] - 16);
            const double d = U[x / 2] - 128;
            const double e = V[x / 2] - 128;
            p[0] = ClampByte(c + 1.596 * e);
            p[1] = ClampByte(c - 0.813 * e - 0.391 * d);
            p[2] = ClampByte(c + 2.018 * d);
            // Every pixel is written fully opaque.
            p[3] = 255;
        }
    }
}
