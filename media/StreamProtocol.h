// The URL protocol "stream", through which FFmpeg reads an application stream
// object, and TAVAsyncStream, a memory stream that a producer fills on one
// thread while FFmpeg reads it on another.
//
// A "stream:" URL is "stream:", the object's address in decimal and an
// optional extension that format probing may use: "stream:140241866082304.mp4".
// The number is honoured only for objects in the registry below, so a URL
// from elsewhere (a playlist entry, a nested open) cannot make the process
// call through an arbitrary address; any other number fails the open with
// AVERROR(ENOENT), and text that is not a number with AVERROR(EINVAL).
//
// Lifetime: register a stream before opening its URL and unregister it before
// freeing it. Unregistering does not close inputs already open on it: the
// object must stay alive from the open of the URL until its close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "media/ObjectRegistry.h"
#include "rtl/Streams.h"
#include "rtl/Sync.h"

// Thread-safe. Registrations are counted: each RegisterStream needs its own
// UnregisterStream before the object stops being found.
void RegisterStream(TStream* stream);
void UnregisterStream(TStream* stream);

// Registers a stream for the guard's life.
using TStreamRegistration = TScopedRegistration<TStream, RegisterStream, UnregisterStream>;

// "stream:<address>", plus "." and the extension when one is given (a leading
// dot in it is not doubled). Does not register the stream.
std::string StreamURL(const TStream* stream, const std::string& extension = "");

// Adds the protocol to FFmpeg's run-time protocol list once per process;
// later calls do nothing. Call it on the set-up thread, before any input opens.
void RegisterStreamProtocol();

// Read, Write, Seek, Size, SetSize and EOF take the stream's lock; the other
// memory-stream operations do not and belong before the stream is shared.
//
// Read does not follow TStream's contract: with nothing unread it waits
// WaitTimeout milliseconds (without the lock, so writers go on) and returns
// AVERROR(EAGAIN), and once EOF is set it returns AVERROR_EOF at once, even
// with data unread. A producer that wants everything read sets EOF only when
// Position() has reached Size(); setting it earlier stops the reader.
class TAVAsyncStream : public TMemoryStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    // Appends, whatever the position, and leaves the reader's position alone.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t newSize) override;

    // The EOF property (the C library owns the name EOF).
    bool IsEOF();
    void SetEOF(bool value);
    // Milliseconds; set before reading starts.
    int32_t WaitTimeout() const { return FWaitTimeout.load(std::memory_order_relaxed); }
    void SetWaitTimeout(int32_t value) { FWaitTimeout.store(value, std::memory_order_relaxed); }

private:
    TCriticalSection FMutex; // guards the position, the contents and FEOF
    bool FEOF = false;
    std::atomic<int32_t> FWaitTimeout{100};
};
