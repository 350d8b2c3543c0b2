/*
 * Implements an FFmpeg input format that reads a bitmap of this process as raw RGBA video. The
 * header callback turns the URL into a number and looks it up in a process-wide registry. It then
 * checks the bitmap's size under the shared lock and fills one stream and the input's private
 * data. Each packet read takes the same lock, checks that the size is unchanged, copies the pixels
 * and stamps the packet with the wall-clock time. Close frees nothing, since the bitmap is
 * borrowed.
 */
#include "media/BitmapCap.h"

#include <mutex>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
#include <libavutil/time.h>
}

#include "fmx/Bitmap.h"
#include "media/CallbackErrors.h"
#include "media/FormatInternals.h"
#include "media/ObjectRegistry.h"
#include "media/avlib.h"

namespace {

// The private data of one open input.
struct BitmapData {
    TBitmap* bmp;      // borrowed
    // Computed in 64 bits, e.g. 640x480 gives 1,228,800; the size check at the open keeps it
    // within the int that av_new_packet takes.
    int64_t imageSize; // bytes per frame: width x height x 4
};

TObjectRegistry& Registry()
{
    // Built on first use and shared by every open input and by RegisterBitmap/UnregisterBitmap.
    static TObjectRegistry registry;
    return registry;
}

BitmapData* DataOf(AVFormatContext* s) { return static_cast<BitmapData*>(s->priv_data); }

int ReportException(AVFormatContext* s) noexcept { return ReportCallbackException(s, "Bitmap capture"); }

// The callbacks FFmpeg calls. None lets an exception out.

int BitmapCapReadHeader(AVFormatContext* s) noexcept
{
    try {
        const std::string url = CStrToString(s->url ? s->url : "", 1023);
        int64_t number = 0;
        if (!ParseObjectNumber(url, number)) {
            av_log(s, AV_LOG_ERROR, "Not a bitmap number: %s\n", url.c_str());
            return AVERROR(EINVAL);
        }
        // Only registered numbers resolve, so an unknown number ends in ENOENT and is never used
        // as an address.
        auto* bmp = static_cast<TBitmap*>(Registry().Find(number));
        if (!bmp) {
            av_log(s, AV_LOG_ERROR, "No registered bitmap for %s\n", url.c_str());
            return AVERROR(ENOENT);
        }
        // Taken before reading the size, so the check and the stream parameters see the same
        // dimensions while another thread may be drawing.
        std::lock_guard lock(BitmapCapLock()); // the size as one copy would see it
        // A picture FFmpeg cannot take, whose bytes might not even fit a packet.
        if (const int err = av_image_check_size(bmp->Width(), bmp->Height(), 0, s); err < 0)
            return err;
        // The only stream; ReadPacket relies on it being streams[0].
        AVStream* st = avformat_new_stream(s, nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        BitmapData* data = DataOf(s);
        data->bmp = bmp;
        data->imageSize = int64_t{bmp->Width()} * bmp->Height() * 4;
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_RAWVIDEO;
        par->codec_tag = 0;
        par->format = AV_PIX_FMT_RGBA;
        par->bits_per_coded_sample = 32;
        par->width = bmp->Width();
        par->height = bmp->Height();
        // The "ntsc" rate is 30000/1001; it is only announced and does not pace reads.
        av_parse_video_rate(&st->avg_frame_rate, "ntsc");
        // A time base of 1/1000000 matches the microseconds av_gettime returns in ReadPacket.
        lumevo_set_pts_info(st, 64, 1, 1000000);
        return 0;
    } catch (...) {
        return ReportException(s);
    }
}

int BitmapCapReadPacket(AVFormatContext* s, AVPacket* pkt) noexcept
{
    try {
        const BitmapData* data = DataOf(s);
        const AVCodecParameters* par = s->streams[0]->codecpar;
        {
            // Held across the size check and the copy, so a drawer holding the same lock cannot
            // tear the frame.
            std::lock_guard lock(BitmapCapLock());
            TBitmap& bmp = *data->bmp;
            // The packet holds a frame of the size announced at the open.
            if (bmp.Width() != par->width || bmp.Height() != par->height) {
                av_log(s, AV_LOG_ERROR, "The bitmap is %dx%d, not %dx%d as at the open\n", bmp.Width(),
                       bmp.Height(), par->width, par->height);
                return AVERROR(EINVAL);
            }
            if (av_new_packet(pkt, static_cast<int>(data->imageSize)) < 0)
                return AVERROR(EIO);
            try {
                CopyBitmapToBuffer(bmp, pkt->data, par->width, par->height);
            } catch (...) {
                // Frees the packet buffer before the outer catch turns the exception into an error
                // code; the lock_guard unlocks as the exception unwinds.
                av_packet_unref(pkt);
                throw;
            }
        }
        // Stamped after the lock is released, in microseconds to match the time base.
        pkt->pts = av_gettime();
        pkt->stream_index = 0;
        return pkt->size;
    } catch (...) {
        return ReportException(s);
    }
}

// The private data itself belongs to FFmpeg, so there is nothing to release here.
int BitmapCapReadClose(AVFormatContext* /*s*/) noexcept
{
    // The bitmap is the owner's.
    return 0;
}

} // namespace

// Every member not named is zero, as FFmpeg's own records have it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
AVInputFormat BitmapCapInputFormat = {
    .name = "bmpcap",
    .flags = AVFMT_NOFILE,
    .priv_data_size = sizeof(BitmapData),
    .read_header = BitmapCapReadHeader,
    .read_packet = BitmapCapReadPacket,
    .read_close = BitmapCapReadClose,
};
#pragma GCC diagnostic pop

// One lock for all inputs, taken by the capture callbacks and by code that draws into captured
// bitmaps.
TCriticalSection& BitmapCapLock()
{
    static TCriticalSection lock;
    return lock;
}

void RegisterBitmap(TBitmap* bitmap) { Registry().Register(bitmap); }

void UnregisterBitmap(TBitmap* bitmap) { Registry().Unregister(bitmap); }

std::string BitmapCapURL(const TBitmap* bitmap) { return ObjectNumber(bitmap); }
