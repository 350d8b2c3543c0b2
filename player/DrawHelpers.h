// The pieces of TAVPlayer's frame drawing (DrawVideo, SaveFrameToBitmap)
// that work on plain memory.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// The nearest integer, halves to the even one, clamped to 0..255.
uint8_t ClampByte(double value);

// rows rows of bytes bytes each; source and destination advance by their
// own line sizes.
void CopyPlane(const uint8_t* source, uint8_t* dest, int sourceLinesize, int destPitch, int rows, int bytes);

// Packs a planar YUV 4:2:0 frame into 4-byte pixels: Y, U, V in bytes 0, 1,
// 2 (byte 3 untouched), chroma at column x div 2 and row y div 2. At most
// width x height pixels of the destination are written.
void PackYUV420(const AVFrame* frame, uint8_t* dest, int destPitch, int width, int height);

// How an RGBA picture is copied into a bitmap: as one block when the line
// sizes agree and each row fills the whole pitch, otherwise row by row.
// Rows and pixels never exceed the picture's own height, width, aligned
// width and line size, nor the bitmap's.
struct TRGBCopy {
    bool Block = false;
    size_t BlockBytes = 0;
    int Rows = 0;
    int RowPixels = 0;
};
TRGBCopy PlanRGBCopy(int frameWidth, int frameHeight, int frameLinesize, int bitmapWidth, int bitmapHeight,
                     int bitmapPitch);
