/*
 * Sets FFmpeg up once and tears it down, sends FFmpeg's log lines to a logger chosen by thread,
 * and gives the engine pixel, string and rotation helpers. AVLibUnitStartUp creates the shared
 * thread-to-logger map. AVLibInitialize fills FFmpeg's registries and the program's own records,
 * then installs AVLogCallback, which looks the calling thread up in that map for every line.
 * AVLibUnitShutDown finalises FFmpeg and restores FFmpeg's default callback before it frees the
 * map.
 */
#include "media/avlib.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "fmx/Bitmap.h"
#include "media/BitmapCap.h"
#include "media/BufferProtocol.h"
#include "media/IOSDec.h"
#include "media/StreamProtocol.h"
#include "rtl/Thread.h"
#include "uikit/UIApplication.h"

// The set-up calls FFmpeg's registration functions, deprecated but still the
// entry points of its registries.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::unique_ptr<TThreadLoggers> GThreadLoggers;
bool GAVLibInitialized = false;

void MaskFloatingPointExceptions()
{
    // Threads created later inherit this environment.
    fedisableexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    // ORs the mask bits into the current MXCSR, so its rounding and flush settings stay as they
    // were.
    _mm_setcsr(_mm_getcsr() | _MM_MASK_MASK); // invalid, denormal, zero-divide, overflow, underflow, inexact
#endif
}

} // namespace

void TThreadLoggers::Add(uint32_t threadId, IAVLogger* logger)
{
    std::unique_lock lock(FLock);
    // operator[] inserts or overwrites, so a second Add for the same thread replaces the first
    // logger.
    FMap[threadId] = logger;
}

void TThreadLoggers::Remove(uint32_t threadId)
{
    std::unique_lock lock(FLock);
    FMap.erase(threadId);
}

IAVLogger* TThreadLoggers::Find(uint32_t threadId) const
{
    // A shared lock lets many threads look up at once, while Add and Remove lock exclusively.
    std::shared_lock lock(FLock);
    auto it = FMap.find(threadId);
    return it == FMap.end() ? nullptr : it->second;
}

size_t TThreadLoggers::Count() const
{
    std::shared_lock lock(FLock);
    return FMap.size();
}

TThreadLoggers* ThreadLoggers() { return GThreadLoggers.get(); }

void AVLibUnitStartUp()
{
    MaskFloatingPointExceptions();
    if (!GThreadLoggers)
        GThreadLoggers = std::make_unique<TThreadLoggers>();
}

void AVLibUnitShutDown()
{
    AVLibFinalize();
    // A late log line must not find a freed map.
    av_log_set_callback(av_log_default_callback);
    GThreadLoggers.reset();
}

void AVLibInitialize()
{
    if (GAVLibInitialized)
        return;
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    avformat_network_init();
    avcodec_register_all();
    // Devices first: appending an input format finds the chain's end through them.
    avdevice_register_all();
    avfilter_register_all();
    av_register_all();
    // The program's own records. A registry leaves a record that is already
    // in its chain where it is, so a set-up run again after a tear-down
    // registers nothing twice.
    RegisterStreamProtocol();
    RegisterBufferProtocol();
    av_register_input_format(&BitmapCapInputFormat);
    RegisterVideoToolboxCodec();
    // Installed after registration, so lines logged during set-up go to whichever callback was in
    // place before.
    av_log_set_callback(AVLogCallback);
    SharedApplication().beginReceivingRemoteControlEvents();
    GAVLibInitialized = true;
}

void AVLibFinalize()
{
    if (!GAVLibInitialized)
        return;
    // Clears the lock manager and undoes avformat_network_init. The registries keep their records,
    // and the next AVLibInitialize counts on that.
    av_lockmgr_register(nullptr);
    avformat_network_deinit();
    GAVLibInitialized = false;
}

bool AVLibInitialized() { return GAVLibInitialized; }

void AVLogCallback(void* /*avcl*/, int level, const char* fmt, va_list vl) noexcept
{
    try {
        TThreadLoggers* loggers = GThreadLoggers.get();
        if (!loggers || !fmt)
            return;
        // Lines from threads without a logger are dropped, and so are lines less severe than the
        // logger's level. FFmpeg levels rise as severity falls, so AV_LOG_DEBUG (48) reaches only
        // a logger whose GetLevel is 48 or more.
        IAVLogger* logger = loggers->Find(TThread::CurrentThreadId());
        if (!logger || level > logger->GetLevel())
            return;
        // The line as FFmpeg itself would print it, without the context's
        // prefix; a "%" that its content carries is defused.
        char line[1024];
        // A null context leaves out the "[name @ address]" prefix. If formatting fails, text stays
        // empty and an empty line is still logged.
        int printPrefix = 0;
        std::string text;
        if (av_log_format_line2(nullptr, level, fmt, vl, line, sizeof line, &printPrefix) >= 0)
            text = line;
        // A logger that passes the text to a printf-style function then finds no conversion
        // specifiers in it; for example "100%" arrives as "100_".
        for (char& c : text)
            if (c == '%')
                c = '_';
        logger->Log(level, text);
    } catch (...) {
        // A failing logger loses only this line.
    }
}

int LogLevelToAVLevel(TAVLogLevel level)
{
    switch (level) {
    case llPanic: return AV_LOG_PANIC;
    case llFatal: return AV_LOG_FATAL;
    case llError: return AV_LOG_ERROR;
    case llWarning: return AV_LOG_WARNING;
    case llInfo: return AV_LOG_INFO;
    case llVerbose: return AV_LOG_VERBOSE;
    default: return AV_LOG_DEBUG;
    }
}

UIApplication& SharedApplication() { return UIApplication::sharedApplication(); }

double GetStreamRotation(const AVStream* stream)
{
    double theta = 0;
    if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        // av_display_rotation_get measures counter-clockwise, so the sign is flipped to give a
        // clockwise angle.
        theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        // A degenerate matrix gives NaN: treat it as no rotation.
        if (std::isnan(theta))
            theta = 0;
    }
    // Wraps theta into [-0.9, 359.1). For -90, floor(-0.2475) is -1, giving 270. For 359.5,
    // floor(1.0011) is 1, giving -0.5, so angles just under 360 land near zero.
    return theta - 360 * static_cast<int32_t>(std::floor(theta / 360 + 0.0025));
}

void StringToCStr(const std::string& s, char* buffer)
{
    std::memcpy(buffer, s.data(), s.size());
}

std::string CStrToString(const char* chars, int maxIndex)
{
    // maxIndex is the last index to look at, so 9 scans 10 bytes; a negative maxIndex gives an
    // empty string without reading chars.
    const size_t size = maxIndex < 0 ? 0 : static_cast<size_t>(maxIndex) + 1;
    const void* zero = std::memchr(chars, 0, size);
    return std::string(chars, zero ? static_cast<const char*>(zero) - chars : size);
}

int ClampInt(int value, int low, int high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

void FillAlpha(uint8_t* pixels, int width, int height, int stride)
{
    // With a negative stride, pixels is the lowest address of the image. The pointer starts height
    // - 1 rows above it and each step moves back one row; for example, height 3 and stride -16
    // start 32 bytes in.
    if (stride < 0)
        pixels += static_cast<ptrdiff_t>(height - 1) * -stride;
    for (int y = 0; y < height; ++y, pixels += stride)
        for (int x = 0; x < width; ++x)
            pixels[4 * x + 3] = 255;
}

void CopyBufferToBitmap(const uint8_t* data, TBitmap& bitmap, int width, int height)
{
    TBitmapData map;
    if (!bitmap.Map(TMapAccess::Write, map))
        return;
    // When the bitmap rows are tightly packed the image is one contiguous block; for example,
    // width 100 needs a pitch of 400. Otherwise av_image_copy copies row by row using the two line
    // sizes.
    if (map.Pitch == width * 4)
        std::memcpy(map.Data, data, static_cast<size_t>(width) * height * 4);
    else {
        uint8_t* dst[4] = {map.Data};
        int dstLinesize[4] = {map.Pitch};
        const uint8_t* src[4] = {data};
        int srcLinesize[4] = {width * 4};
        av_image_copy(dst, dstLinesize, src, srcLinesize, AV_PIX_FMT_RGBA, width, height);
    }
    bitmap.Unmap(map);
}

void CopyBitmapToBuffer(TBitmap& bitmap, uint8_t* data, int width, int height)
{
    TBitmapData map;
    if (!bitmap.Map(TMapAccess::Read, map))
        return;
    if (map.Pitch == width * 4)
        std::memcpy(data, map.Data, static_cast<size_t>(width) * height * 4);
    else {
        uint8_t* dst[4] = {data};
        int dstLinesize[4] = {width * 4};
        const uint8_t* src[4] = {map.Data};
        int srcLinesize[4] = {map.Pitch};
        av_image_copy(dst, dstLinesize, src, srcLinesize, AV_PIX_FMT_RGBA, width, height);
    }
    bitmap.Unmap(map);
}

TAVBitmap::TAVBitmap(void* buffer, int32_t width, int32_t height)
    : FBuffer(static_cast<uint8_t*>(buffer)), FVideoWidth(width), FVideoHeight(height)
{
}

void TAVBitmap::CopyDataFromBitmap(TBitmap& bitmap)
{
    if (bitmap.Width() != FVideoWidth)
        throw Exception("Bitmap Width incorrect");
    if (bitmap.Height() != FVideoHeight)
        throw Exception("Bitmap Height incorrect");
    CopyBitmapToBuffer(bitmap, FBuffer, FVideoWidth, FVideoHeight);
}

void TAVBitmap::CopyDataToBitmap(TBitmap& bitmap)
{
    if (bitmap.Width() != FVideoWidth || bitmap.Height() != FVideoHeight)
        bitmap.SetSize(FVideoWidth, FVideoHeight);
    CopyBufferToBitmap(FBuffer, bitmap, FVideoWidth, FVideoHeight);
}

// A descendant that does not override a getter raises here when that getter is called.
int32_t TAVCapture::GetWidth() { AbstractError(); }
int32_t TAVCapture::GetHeight() { AbstractError(); }
int32_t TAVCapture::GetXOffset() { AbstractError(); }
int32_t TAVCapture::GetYOffset() { AbstractError(); }
