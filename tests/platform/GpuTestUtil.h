// A headless OpenGL ES context for tests, failing loudly where none can be
// made.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fmx/Context3D.h"
#include "fmx/Materials.h"

inline std::unique_ptr<TContext3D> MakeTestContext(int width, int height)
{
    try {
        return TContextManager::CreateOffscreen(width, height);
    } catch (const EContext3DException& e) {
        ADD_FAILURE() << "No OpenGL ES 2 context can be made here "
                         "(scripts/setup.sh installs Mesa's EGL and "
                         "GLES; headless runs need SDL_VIDEODRIVER=offscreen): "
                      << e.Message();
        return nullptr;
    }
}

#define ASSERT_CONTEXT(ctx)                                                                                            \
    if (!(ctx))                                                                                                        \
    GTEST_FATAL_FAILURE_("no OpenGL ES context")

// Draws the material over the whole context at the opacity and reads it back.
inline TBitmap DrawAndRead(TContext3D& context, TMaterial& material, float opacity = 1)
{
    context.BeginScene();
    context.Clear(0xFF102030);
    context.FillRect({0, 0, static_cast<float>(context.Width()), static_cast<float>(context.Height())}, material,
                     opacity);
    context.EndScene();
    TBitmap out;
    context.CopyToBitmap(out);
    return out;
}

// The 4 bytes of a pixel, R, G, B, A.
struct TRGBA {
    int R, G, B, A;
};
inline TRGBA BytesAt(TBitmap& bitmap, int x, int y)
{
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Read, data))
        return {-1, -1, -1, -1};
    const uint8_t* p = data.GetScanline(y) + 4 * x;
    const TRGBA result{p[0], p[1], p[2], p[3]};
    bitmap.Unmap(data);
    return result;
}
