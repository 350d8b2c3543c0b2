/*
 * Implements the stream classes. The base class builds Size, whole-buffer reads and writes, and
 * copying on top of the virtual Read, Write and Seek. The handle stream maps these onto POSIX
 * calls on a descriptor, which the file stream opens and closes. The memory streams keep bytes in
 * a vector with their own position.
 */
#include "rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

int64_t TStream::Size()
{
    // Saves the position, seeks to the end for the size, then restores it.
    const int64_t position = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

// Streams that cannot change size ignore the request.
void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Read may move fewer bytes than asked, so it loops: count 10 may arrive as 6 then 4. A 0
    // means the data ended early.
    while (count > 0) {
        const int64_t n = Read(bytes, count);
        if (n <= 0)
            throw EReadError("Stream read error");
        bytes += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int64_t n = Write(bytes, count);
        if (n <= 0)
            throw EWriteError("Stream write error");
        bytes += n;
        count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // Example: count 0 with a 100-byte source rewinds it and copies 100 bytes.
    if (count <= 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int64_t kChunk = 64 * 1024;
    // The buffer is at most 64 KiB: a 200 KiB copy runs chunks of 64, 64, 64 and 8.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kChunk)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min(left, kChunk);
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

int64_t THandleStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    ssize_t n;
    // Retried on EINTR so a signal does not end the read.
    do
        n = ::read(FHandle, buffer, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    // Not 0: a reader would take the failure for the end of the data.
    if (n < 0)
        throw EReadError(Format("Stream read error. %s", std::strerror(errno)));
    return n;
}

int64_t THandleStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    ssize_t n;
    do
        n = ::write(FHandle, buffer, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    // A failure becomes 0, which WriteBuffer turns into EWriteError.
    return n < 0 ? 0 : n;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, static_cast<off_t>(offset), whence);
}

void THandleStream::SetSize(int64_t newSize)
{
    // Example: position 100 and newSize 40 leave the position at the new end, 40.
    const int64_t position = Position();
    if (::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0)
        throw EStreamError(Format("Cannot set the stream size. %s", std::strerror(errno)));
    if (position > newSize)
        Seek(0, soEnd);
}

namespace {

std::string Expanded(const std::string& fileName)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(fileName, error);
    // The name as given if it cannot be made absolute.
    return error ? fileName : absolute.string();
}

int OpenFile(const std::string& fileName, uint16_t mode)
{
    // All fmCreate bits must be set, so sharing flags alone never create a file.
    if ((mode & fmCreate) == fmCreate) {
        const int handle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (handle < 0)
            throw EFCreateError(
                Format("Cannot create file \"%s\". %s", Expanded(fileName).c_str(), std::strerror(errno)));
        return handle;
    }
    // The low two bits choose the access; the value 3 falls back to read-only.
    const int access = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
    int handle = ::open(fileName.c_str(), access | O_CLOEXEC);
    // Saved now, since fstat and close may change errno.
    int error = errno;
    struct stat info;
    // Opening a directory read-only succeeds on POSIX, so it is closed and reported as EISDIR.
    if (handle >= 0 && ::fstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(handle);
        handle = -1;
        error = EISDIR;
    }
    if (handle < 0)
        throw EFOpenError(Format("Cannot open file \"%s\". %s", Expanded(fileName).c_str(), std::strerror(error)));
    return handle;
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(OpenFile(fileName, mode)), FFileName(fileName)
{
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = DataSize();
    // A negative or past-the-end position reads nothing rather than failing.
    if (count <= 0 || FPosition < 0 || FPosition >= size)
        return 0;
    // Example: size 10, position 7, count 5 copies 3 bytes.
    const int64_t n = std::min(count, size - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // No bounds check; Read and Write handle out-of-range positions.
    switch (origin) {
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = DataSize() + offset; break;
    }
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream& stream)
{
    if (!FData.empty())
        stream.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TCustomMemoryStream::SaveToFile(const std::string& fileName)
{
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0 || FPosition < 0)
        return 0;
    const int64_t end = FPosition + count;
    // Writing past the end grows the vector and zero-fills the gap: size 4, position 10, 2 bytes
    // gives size 12 with bytes 4 to 9 zero.
    if (end > DataSize())
        FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    // A negative size empties the stream.
    newSize = std::max<int64_t>(newSize, 0);
    FData.resize(static_cast<size_t>(newSize));
    if (FPosition > newSize)
        FPosition = newSize;
}

void TMemoryStream::Clear()
{
    // Swapping with an empty vector also frees the capacity, which clear() keeps.
    std::vector<uint8_t>().swap(FData);
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream)
{
    // The whole source is loaded from its start, whatever its position.
    stream.SetPosition(0);
    const int64_t size = stream.Size();
    // The buffer is sized first so ReadBuffer can fill it in place; it raises if the source yields
    // less.
    SetSize(size);
    if (size > 0)
        stream.ReadBuffer(FData.data(), size);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}
