// The input format "bmpcap": a bitmap of this process captured as a live
// raw-video source. Each packet is a snapshot of the bitmap's pixels (RGBA,
// 30000/1001 announced), stamped with the wall-clock time of the capture in
// microseconds; the format does not pace itself, the reader decides how often
// it reads. It opens no file: the URL is the bitmap's number.
//
//     RegisterBitmap(&bitmap);
//     avformat_open_input(&ic, BitmapCapURL(&bitmap).c_str(), av_find_input_format("bmpcap"), ...);
//
// The number is honoured only for registered bitmaps, so a URL cannot make the
// process read through an arbitrary address: any other number fails the open
// with AVERROR(ENOENT), and text that is not a number with AVERROR(EINVAL), as
// does a bitmap of a size FFmpeg cannot take as a picture (empty, or too big).
//
// Lifetime: the owner keeps the bitmap alive from the open until the close,
// and its size as it was at the open; a packet read after the size changed
// fails with AVERROR(EINVAL). Code that draws into a captured bitmap from
// another thread takes BitmapCapLock() around its drawing.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ObjectRegistry.h"
#include "rtl/Sync.h"

class TBitmap;

extern AVInputFormat BitmapCapInputFormat;

// Held during every frame copy of every open "bmpcap" input.
TCriticalSection& BitmapCapLock();

// Thread-safe. Registrations are counted: each RegisterBitmap needs its own
// UnregisterBitmap before the bitmap stops being found.
void RegisterBitmap(TBitmap* bitmap);
void UnregisterBitmap(TBitmap* bitmap);

// Registers a bitmap for the guard's life.
using TBitmapRegistration = TScopedRegistration<TBitmap, RegisterBitmap, UnregisterBitmap>;

// The bitmap's "bmpcap" URL: its number. Does not register the bitmap.
std::string BitmapCapURL(const TBitmap* bitmap);
