// FFmpeg's one-time set-up, the per-thread log bridge and small helpers
// that the engine shares.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "rtl/Classes.h"

extern "C" {
#include <libavformat/avformat.h>
}

class TBitmap;
class UIApplication;

enum TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// A sink for FFmpeg's log lines. The thread-to-logger map does not own its
// loggers: whoever registers one removes it before the logger goes away.
class IAVLogger {
public:
    // One line: FFmpeg's level and its format text (see AVLogCallback).
    virtual void Log(int level, const std::string& text) = 0;
    // The least severe (numerically highest) FFmpeg level the sink wants.
    virtual int GetLevel() = 0;

protected:
    ~IAVLogger() = default;
};

using TAVLogEvent = std::function<void(TObject* Sender, int level, const std::string& Log)>;
using TAVErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TAVOnAudioBufferEvent = std::function<void(TObject* Sender, void* AudioBuf, int DataSize)>;

// Thread id -> logger, at most one per thread; safe for concurrent use.
class TThreadLoggers {
public:
    // Replaces any logger the thread had.
    void Add(uint32_t threadId, IAVLogger* logger);
    void Remove(uint32_t threadId);
    IAVLogger* Find(uint32_t threadId) const;
    bool Contains(uint32_t threadId) const { return Find(threadId) != nullptr; }
    size_t Count() const;

private:
    mutable std::shared_mutex FLock;
    std::unordered_map<uint32_t, IAVLogger*> FMap;
};

// Null before the unit's start-up and after its shut-down.
TThreadLoggers* ThreadLoggers();

// The unit's start-up and shut-down, called by the program in its fixed
// order: the start-up masks floating-point exceptions and creates the map;
// the shut-down tears FFmpeg down (AVLibFinalize), puts FFmpeg's own log
// callback back and frees the map.
void AVLibUnitStartUp();
void AVLibUnitShutDown();

// The one-time FFmpeg set-up, by the first player or view: registers the
// engine's codec, input format and protocols. Later calls do nothing.
void AVLibInitialize();
void AVLibFinalize();
bool AVLibInitialized();

// FFmpeg's log callback: hands the line, unformatted, to the calling thread's logger.
void AVLogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept;

int LogLevelToAVLevel(TAVLogLevel level);
UIApplication& SharedApplication();
// Degrees, from the stream's display matrix; in [-0.9, 359.1).
double GetStreamRotation(const AVStream* stream);
// Writes the UTF-8 bytes of s without a terminator; buffer must be longer than that.
void StringToCStr(const std::string& s, char* buffer);
// The text of chars[0..maxIndex] up to its first zero byte.
std::string CStrToString(const char* chars, int maxIndex);
int ClampInt(int value, int low, int high);
void FillAlpha(uint8_t* pixels, int width, int height, int stride);
// Tightly packed RGBA <-> bitmap; the bitmap must be width x height.
void CopyBufferToBitmap(const uint8_t* data, TBitmap& bitmap, int width, int height);
void CopyBitmapToBuffer(TBitmap& bitmap, uint8_t* data, int width, int height);

// An RGBA buffer of VideoWidth x VideoHeight pixels, tightly packed, that
// copies to and from bitmaps. The buffer is borrowed: neither copied nor freed.
class TAVBitmap : public TObject {
public:
    TAVBitmap(void* buffer, int32_t width, int32_t height);
    // Raises "Bitmap Width incorrect" or "Bitmap Height incorrect", copying
    // nothing, when the bitmap's size is not the buffer's.
    void CopyDataFromBitmap(TBitmap& bitmap);
    // Gives the bitmap the buffer's size first.
    void CopyDataToBitmap(TBitmap& bitmap);

private:
    uint8_t* FBuffer;
    int32_t FVideoWidth;
    int32_t FVideoHeight;
};

// A capture area; descendants say where it lies. The class's own methods
// raise EAbstractError.
class TAVCapture : public TObject {
public:
    virtual int32_t GetWidth();
    virtual int32_t GetHeight();
    virtual int32_t GetXOffset();
    virtual int32_t GetYOffset();
};
