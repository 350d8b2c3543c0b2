#include "media/StreamProtocol.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "media/CallbackErrors.h"
#include "media/ObjectRegistry.h"
#include "media/StreamProtocolRecord.h"

#define STREAM_PROTOCOL_STR2(x) #x
#define STREAM_PROTOCOL_STR(x) STREAM_PROTOCOL_STR2(x)
// A literal format, so the unit and line survive the log bridge, which hands
// loggers the format text only.
#define STREAM_PROTOCOL_ASSERT_FAILED(h)                                                                      \
    av_log(h, AV_LOG_ERROR, "Assertion failed (StreamProtocol, line " STREAM_PROTOCOL_STR(__LINE__) ")\n")

namespace {

TObjectRegistry& Registry()
{
    static TObjectRegistry registry;
    return registry;
}

uintptr_t AddressOf(const TStream* stream) { return reinterpret_cast<uintptr_t>(stream); }

// The number of a "stream:" URL, or false when the text holds none.
bool ParseStreamNumber(const char* url, int64_t& number)
{
    std::string text(url);
    if (const size_t at = text.find("stream:"); at != std::string::npos)
        text.erase(at, std::strlen("stream:"));
    if (const size_t cut = text.find_last_of("./"); cut != std::string::npos && text[cut] == '.')
        text.resize(cut);
    return ParseObjectNumber(text, number);
}

TStream* FindRegisteredStream(int64_t number) { return static_cast<TStream*>(Registry().Find(number)); }

int ReportException(URLContext* h) noexcept { return ReportCallbackException(h, "Stream object"); }

TStream* StreamOf(URLContext* h) { return lumevo_stream_context(h)->stream; }

} // namespace

void RegisterStream(TStream* stream) { Registry().Register(stream); }

void UnregisterStream(TStream* stream) { Registry().Unregister(stream); }

std::string StreamURL(const TStream* stream, const std::string& extension)
{
    std::string url = "stream:" + ObjectNumber(stream);
    if (!extension.empty()) {
        if (extension.front() != '.')
            url += '.';
        url += extension;
    }
    return url;
}

void RegisterStreamProtocol()
{
    static std::mutex lock;
    std::lock_guard guard(lock);
    lumevo_stream_protocol_register();
}

// The callbacks FFmpeg calls. None lets an exception out.

int StreamProtocolOpen(URLContext* h, const char* url, int /*flags*/, AVDictionary** /*options*/) noexcept
{
    try {
        int64_t number = 0;
        if (!url || !ParseStreamNumber(url, number)) {
            av_log(h, AV_LOG_ERROR, "Not a stream object URL: %s\n", url ? url : "");
            return AVERROR(EINVAL);
        }
        TStream* stream = FindRegisteredStream(number);
        if (!stream) {
            av_log(h, AV_LOG_ERROR, "No registered stream object for %s\n", url);
            return AVERROR(ENOENT);
        }
        stream->SetPosition(0);
        lumevo_stream_context(h)->stream = stream;
        return 0;
    } catch (...) {
        return ReportException(h);
    }
}

int StreamProtocolRead(URLContext* h, unsigned char* buf, int size) noexcept
{
    try {
        const int64_t n = StreamOf(h)->Read(buf, size);
        // The AVERROR_EOF and AVERROR(EAGAIN) of an async stream pass as they are.
        if (n == 0)
            return AVERROR_EOF;
        // FFmpeg moves on by what it is told: never past what it asked for.
        if (n > size) {
            av_log(h, AV_LOG_WARNING, "Stream object read more than asked\n");
            return size;
        }
        return n < INT_MIN ? AVERROR(EIO) : static_cast<int>(n);
    } catch (...) {
        return ReportException(h);
    }
}

int StreamProtocolWrite(URLContext* h, const unsigned char* buf, int size) noexcept
{
    try {
        const int64_t n = StreamOf(h)->Write(buf, size);
        if (n > 0 || size <= 0)
            return static_cast<int>(n);
        // Never 0 for a failure: FFmpeg's write loop would retry it until
        // an interrupt.
        av_log(h, AV_LOG_ERROR, "Stream object wrote nothing\n");
        return AVERROR(EIO);
    } catch (...) {
        return ReportException(h);
    }
}

int64_t StreamProtocolSeek(URLContext* h, int64_t pos, int whence) noexcept
{
    try {
        StreamContext* context = lumevo_stream_context(h);
        if (context->hd)
            return lumevo_stream_inner_seek(context->hd, pos, whence);
        TStream* stream = context->stream;
        // A producer is still growing an async stream: it has no end yet.
        const bool growing = dynamic_cast<TAVAsyncStream*>(stream) != nullptr;
        switch (whence) {
        case SEEK_SET: return stream->Seek(pos, soBeginning);
        case SEEK_CUR: return stream->Seek(pos, soCurrent);
        case SEEK_END: return growing ? -1 : stream->Seek(pos, soEnd);
        case AVSEEK_SIZE: return growing ? -1 : stream->Size();
        default:
            // FFmpeg strips AVSEEK_FORCE before calling: nothing else can come.
            STREAM_PROTOCOL_ASSERT_FAILED(h);
            return -1;
        }
    } catch (...) {
        ReportException(h);
        return -1;
    }
}

int StreamProtocolClose(URLContext* h) noexcept
{
    try {
        // The stream object is the application's: neither freed nor rewound.
        StreamContext* context = lumevo_stream_context(h);
        if (context->hd)
            lumevo_stream_inner_close(context->hd);
        context->hd = nullptr;
        context->stream = nullptr;
    } catch (...) {
        ReportException(h);
    }
    return 0;
}

int StreamProtocolGetFileHandle(URLContext* h) noexcept
{
    return static_cast<int>(static_cast<uint32_t>(AddressOf(StreamOf(h))));
}

int64_t TAVAsyncStream::Read(void* buffer, int64_t count)
{
    {
        std::lock_guard lock(FMutex);
        if (FEOF)
            return AVERROR_EOF;
        // A position past the end (a seek ahead of the producer) also waits.
        if (FPosition < DataSize())
            return TMemoryStream::Read(buffer, count);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(WaitTimeout(), 0)));
    return AVERROR(EAGAIN);
}

int64_t TAVAsyncStream::Write(const void* buffer, int64_t count)
{
    std::lock_guard lock(FMutex);
    const int64_t position = FPosition;
    FPosition = DataSize();
    try {
        const int64_t written = TMemoryStream::Write(buffer, count);
        FPosition = position;
        return written;
    } catch (...) {
        FPosition = position;
        throw;
    }
}

int64_t TAVAsyncStream::Seek(int64_t offset, TSeekOrigin origin)
{
    std::lock_guard lock(FMutex);
    return TMemoryStream::Seek(offset, origin);
}

int64_t TAVAsyncStream::Size()
{
    std::lock_guard lock(FMutex);
    return DataSize();
}

void TAVAsyncStream::SetSize(int64_t newSize)
{
    std::lock_guard lock(FMutex);
    TMemoryStream::SetSize(newSize);
}

bool TAVAsyncStream::IsEOF()
{
    std::lock_guard lock(FMutex);
    return FEOF;
}

void TAVAsyncStream::SetEOF(bool value)
{
    std::lock_guard lock(FMutex);
    FEOF = value;
}
