/*
 * Exercises the stream: URL protocol, which opens a registered stream object named by its decimal
 * address in the URL, both through the demuxer (Demux) and through the raw URL harness. An address
 * opens only while it is registered, and registrations are counted. The tests cover URL parsing,
 * how read and write failures are reported, seeks and size queries, and that close leaves the
 * object alone. The AsyncStream tests cover TAVAsyncStream, a buffer that one thread writes and
 * another reads. Its reads wait and return EAGAIN when nothing is unread, and return AVERROR_EOF
 * once SetEOF is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "media/StreamProtocol.h"
#include "media/StreamProtocolRecord.h"
#include "media/avlib.h"
#include "rtl/Streams.h"
#include "rtl/Thread.h"
#include "tests/media/test_records.h"
#include "tests/media/url_harness.h"
#include "tests/media/url_testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both clips come from the test media directory fixed at build time. The mp4 is used for file
// tests and the mkv for the streamed demux.
const std::string kClipMp4 = LUMEVO_TEST_MEDIA_DIR "/clip.mp4";
const std::string kClipMkv = LUMEVO_TEST_MEDIA_DIR "/clip.mkv";

// Compared field by field, so two demux runs can be checked packet for packet.
struct Packet {
    int stream;
    int64_t pts;
    int64_t dts;
    int size;
    bool operator==(const Packet&) const = default;
};

struct Demuxed {
    // Only the first failure is kept. Demux returns as soon as it sees one.
    int error = 0; // the first failure, or 0
    std::string format;
    std::vector<AVCodecID> codecs;
    std::vector<Packet> packets;
};

// Opens url as the player does, probes it and reads every packet.
Demuxed Demux(const std::string& url, const AVIOInterruptCB* interrupt = nullptr)
{
    Demuxed out;
    AVFormatContext* ic = avformat_alloc_context();
    // The interrupt is set before avformat_open_input, so the probing reads during the open can be
    // cut short too.
    if (interrupt)
        ic->interrupt_callback = *interrupt;
    out.error = avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
    if (out.error < 0) {
        // avformat_open_input frees the supplied context on failure and sets the pointer to null.
        EXPECT_EQ(ic, nullptr) << "a failed open leaves no input behind";
        return out;
    }
    // Closes the input on every later return. The deleter receives &ic, which matches
    // avformat_close_input's AVFormatContext** parameter.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> input(&ic, avformat_close_input);
    if ((out.error = avformat_find_stream_info(ic, nullptr)) < 0)
        return out;
    // avformat_find_stream_info may return a non-negative value other than 0, so success is reset
    // to exactly 0 for comparison.
    out.error = 0;
    out.format = ic->iformat->name;
    for (unsigned i = 0; i < ic->nb_streams; i++)
        out.codecs.push_back(ic->streams[i]->codecpar->codec_id);
    AVPacket* pkt = av_packet_alloc();
    int err;
    while ((err = av_read_frame(ic, pkt)) >= 0) {
        out.packets.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size});
        // Each packet is unreferenced before the next read reuses it.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // AVERROR_EOF is the normal end. Any other negative result is recorded as the failure.
    if (err != AVERROR_EOF)
        out.error = err;
    return out;
}

class StreamProtocol : public ::testing::Test {
protected:
    // Registers the protocol before the suite's tests run. AsyncStream inherits this set-up.
    static void SetUpTestSuite() { RegisterStreamProtocol(); }
};

// A separate suite name for the async-buffer tests, sharing the fixture's set-up.
class AsyncStream : public StreamProtocol {};

TEST_F(StreamProtocol, FileStreamDemuxesAsTheFileWithOrWithoutExtension)
{
    const Demuxed direct = Demux(kClipMp4);
    ASSERT_EQ(direct.error, 0);
    ASSERT_EQ(direct.codecs.size(), 2u);
    ASSERT_FALSE(direct.packets.empty());

    TFileStream file(kClipMp4, fmOpenRead);
    TStreamRegistration registration(file);
    // The URL is "stream:", then the address as a decimal integer, then "." and the extension when
    // one is given.
    EXPECT_EQ(StreamURL(&file, "mp4"), "stream:" + std::to_string(reinterpret_cast<intptr_t>(&file)) + ".mp4");
    // Each open rewinds the object, so opening it again after a full read works.
    for (const char* extension : {"", "mp4", ".mp4"}) {
        SCOPED_TRACE(StreamURL(&file, extension));
        const Demuxed viaStream = Demux(StreamURL(&file, extension));
        EXPECT_EQ(viaStream.error, 0);
        EXPECT_EQ(viaStream.format, direct.format);
        EXPECT_EQ(viaStream.codecs, direct.codecs);
        EXPECT_EQ(viaStream.packets, direct.packets);
    }
}

TEST_F(StreamProtocol, OnlyRegisteredNumbersOpen)
{
    TFileStream file(kClipMp4, fmOpenRead);
    TStreamRegistration registration(file);
    // Alive but never registered: its address must not be trusted.
    TMemoryStream unregistered;
    unregistered.Write("abcdefgh", 8);
    // Position 5 is checked at the end to show that no refused open touched the object.
    unregistered.SetPosition(5);

    struct Case {
        std::string url;
        int error;
    };
    // Malformed, hex, space-prefixed or overflowing numbers give EINVAL. Well-formed numbers that
    // are not registered, including 0 and -1, give ENOENT.
    const Case cases[] = {
        {"stream:", AVERROR(EINVAL)},
        {"stream:.mp4", AVERROR(EINVAL)},
        {"stream:abc", AVERROR(EINVAL)},
        {"stream:12abc", AVERROR(EINVAL)},
        {"stream: 12", AVERROR(EINVAL)},
        {"stream:0x10", AVERROR(EINVAL)},
        {"stream:99999999999999999999", AVERROR(EINVAL)},
        {StreamURL(&file) + "/clip", AVERROR(EINVAL)}, // the extension is only cut after the last "/"
        {"stream:0", AVERROR(ENOENT)},
        {"stream:-1", AVERROR(ENOENT)},
        {StreamURL(&unregistered), AVERROR(ENOENT)},
        {StreamURL(&unregistered, "mp4"), AVERROR(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Demux(c.url).error, c.error);
        // The same URL is also opened through the harness, which must report the same error and
        // leave no context.
        OpenURL url(c.url);
        EXPECT_EQ(url.Error(), c.error);
        EXPECT_EQ(url.Context(), nullptr);
    }
    EXPECT_EQ(unregistered.Position(), 5);
}

TEST_F(StreamProtocol, RegistrationsAreCounted)
{
    TMemoryStream stream;
    const std::string url = StreamURL(&stream);
    // Two registrations need two unregistrations. The URL still opens after the first and gives
    // ENOENT after the second.
    RegisterStream(&stream);
    RegisterStream(&stream);
    UnregisterStream(&stream);
    EXPECT_EQ(OpenURL(url).Error(), 0);
    UnregisterStream(&stream);
    EXPECT_EQ(OpenURL(url).Error(), AVERROR(ENOENT));
    UnregisterStream(&stream); // one too many does no harm
    EXPECT_EQ(OpenURL(url).Error(), AVERROR(ENOENT));
}

TEST_F(StreamProtocol, FileStreamReadsToEndAndKnowsItsSize)
{
    const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(kClipMp4));
    TFileStream file(kClipMp4, fmOpenRead);
    TStreamRegistration registration(file);
    OpenURL url(StreamURL(&file, "mp4"));
    ASSERT_EQ(url.Error(), 0);

    // AVSEEK_SIZE reports the total size. An offset of -8 from SEEK_END lands 8 bytes before it,
    // and SEEK_SET 0 rewinds for the read loop.
    EXPECT_EQ(url_harness_seek(url.Context(), 0, AVSEEK_SIZE), fileSize);
    EXPECT_EQ(url_harness_seek(url.Context(), -8, SEEK_END), fileSize - 8);
    EXPECT_EQ(url_harness_seek(url.Context(), 0, SEEK_SET), 0);
    std::vector<unsigned char> buffer(4096);
    int64_t total = 0;
    int n;
    while ((n = url_harness_read(url.Context(), buffer.data(), static_cast<int>(buffer.size()))) > 0)
        total += n;
    // The loop ends on AVERROR_EOF, not on 0, and the total must equal the file size.
    EXPECT_EQ(n, AVERROR_EOF);
    EXPECT_EQ(total, fileSize);
    // A read after the end keeps returning AVERROR_EOF.
    EXPECT_EQ(url_harness_read(url.Context(), buffer.data(), 1), AVERROR_EOF);
}

// The calling thread's FFmpeg log lines, for the scope.
class ScopedRecording {
public:
    // Loggers are keyed by thread id, so only this thread's lines are captured while the object
    // lives. The destructor removes the entry.
    ScopedRecording() { ThreadLoggers()->Add(TThread::CurrentThreadId(), &Logger); }
    ~ScopedRecording() { ThreadLoggers()->Remove(TThread::CurrentThreadId()); }
    ScopedRecording(const ScopedRecording&) = delete;
    ScopedRecording& operator=(const ScopedRecording&) = delete;
    // Matches any captured line that contains text as a substring.
    bool Logged(const std::string& text)
    {
        const std::vector<std::string> lines = Logger.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    RecordingLogger Logger;
};

// Every write throws EWriteError, so the protocol must catch it and turn it into an error code.
class ThrowingStream : public TMemoryStream {
public:
    int64_t Write(const void*, int64_t) override { throw EWriteError("disk on fire"); }
};

TEST_F(StreamProtocol, AFailedWriteIsAnErrorAtOnce)
{
    TMemoryStream memory;
    // Opened for reading only: its handle refuses every write.
    TFileStream readOnly(kClipMp4, fmOpenRead);
    ThrowingStream throwing;
    struct Case {
        const char* name;
        TStream* stream;
        int result;
        const char* logged;
    };
    const Case cases[] = {
        {"memory stream", &memory, 64, nullptr},
        {"handle that refuses writes", &readOnly, AVERROR(EIO), "Stream object wrote nothing"},
        {"stream that throws", &throwing, AVERROR(EIO), "Stream object failed"},
    };
    // A write loop that retries fails the test through this interrupt.
    struct Deadline {
        Clock::time_point at = Clock::now() + 5s;
        // A nonzero return asks FFmpeg to abort the blocked operation. It returns 1 once the
        // 5-second deadline has passed.
        static int Passed(void* self) { return Clock::now() > static_cast<Deadline*>(self)->at; }
    } deadline;
    const AVIOInterruptCB interrupt{Deadline::Passed, &deadline};
    const std::vector<unsigned char> bytes(64, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStreamRegistration registration(*c.stream);
        URLContext* h = nullptr;
        // The write handle gets the deadline interrupt, so a retrying write loop ends instead of
        // hanging.
        ASSERT_EQ(url_harness_open_write(&h, StreamURL(c.stream).c_str(), &interrupt), 0);
        // Recording starts after the open, so only the write's log lines are checked.
        ScopedRecording log;
        // A write that stores nothing must fail with EIO on the first call rather than report 0
        // bytes.
        EXPECT_EQ(url_harness_write(h, bytes.data(), static_cast<int>(bytes.size())), c.result);
        url_harness_close(h);
        if (c.logged) {
            EXPECT_TRUE(log.Logged(c.logged));
        }
    }
    // Still before the deadline, so no case was stuck in a retry loop until the interrupt fired.
    EXPECT_LT(Clock::now(), deadline.at);
    // The memory stream received exactly the 64 bytes.
    EXPECT_EQ(memory.Size(), 64);
}

TEST_F(StreamProtocol, AFailedFileReadIsAReadErrorNotTheEnd)
{
    // Opened for writing only: its handle refuses every read.
    TFileStream writeOnly(kClipMp4, fmOpenWrite);
    TStreamRegistration registration(writeOnly);
    {
        OpenURL url(StreamURL(&writeOnly, "mp4"));
        ASSERT_EQ(url.Error(), 0);
        ScopedRecording log;
        unsigned char buffer[16];
        // A handle that refuses reads must give EIO with a logged failure, not AVERROR_EOF.
        EXPECT_EQ(url_harness_read(url.Context(), buffer, sizeof buffer), AVERROR(EIO));
        EXPECT_TRUE(log.Logged("Stream object failed"));
    }
    // The demuxer learns of the error rather than of an empty file.
    EXPECT_EQ(Demux(StreamURL(&writeOnly, "mp4")).error, AVERROR(EIO));
}

TEST_F(StreamProtocol, AReadThatClaimsMoreThanAskedCountsAsWhatWasAsked)
{
    // Fills what it is asked for and claims 100 bytes more.
    class TBoastingStream : public TMemoryStream {
    public:
        // Fills what is asked, then claims 100 bytes more than it read.
        int64_t Read(void* buffer, int64_t count) override { return TMemoryStream::Read(buffer, count) + 100; }
    };
    TBoastingStream stream;
    stream.Write(std::string(4096, 'x').data(), 4096);
    TStreamRegistration registration(stream);
    OpenURL url(StreamURL(&stream));
    ASSERT_EQ(url.Error(), 0);
    // 100 zeroed bytes follow the 16 requested, so any copy past the request would show at
    // buffer[16].
    unsigned char buffer[16 + 100] = {};
    // The reported count is clamped to the 16 bytes asked.
    EXPECT_EQ(url_harness_read(url.Context(), buffer, 16), 16);
    EXPECT_EQ(buffer[16], 0) << "nothing written past the request";
}

TEST_F(StreamProtocol, CloseLeavesTheObjectAndReopenStartsAtZero)
{
    TFileStream file(kClipMp4, fmOpenRead);
    unsigned char head[8];
    // Reading 8 bytes first moves the object off zero, so the later open must rewind for its bytes
    // to match head.
    file.ReadBuffer(head, sizeof head);
    TStreamRegistration registration(file);
    const std::string url = StreamURL(&file);

    OpenURL first(url);
    ASSERT_EQ(first.Error(), 0);
    std::vector<unsigned char> buffer(100);
    ASSERT_EQ(url_harness_read(first.Context(), buffer.data(), 100), 100);
    first.Close();
    // After reading 100 bytes, close leaves the object at position 100.
    EXPECT_EQ(file.Position(), 100) << "close neither frees nor rewinds the object";

    OpenURL second(url);
    ASSERT_EQ(second.Error(), 0);
    // The second open rewinds, so its first 8 bytes equal head.
    ASSERT_EQ(url_harness_read(second.Context(), buffer.data(), sizeof head), static_cast<int>(sizeof head));
    EXPECT_EQ(std::memcmp(buffer.data(), head, sizeof head), 0);
}

TEST_F(StreamProtocol, AsyncStreamHasNoSizeOrEnd)
{
    TAVAsyncStream async;
    async.Write("0123456789", 10);
    TStreamRegistration registration(async);
    OpenURL url(StreamURL(&async));
    ASSERT_EQ(url.Error(), 0);
    // An async stream has no known size, so both AVSEEK_SIZE and SEEK_END give -1.
    EXPECT_EQ(url_harness_seek(url.Context(), 0, AVSEEK_SIZE), -1);
    EXPECT_EQ(url_harness_seek(url.Context(), 0, SEEK_END), -1);
    // SEEK_SET still works and moves the object's own position to 3.
    EXPECT_EQ(url_harness_seek(url.Context(), 3, SEEK_SET), 3);
    EXPECT_EQ(async.Position(), 3);
    EXPECT_EQ(url_harness_seek(url.Context(), 0, SEEK_SET), 0);
}

TEST_F(StreamProtocol, UnsupportedWhenceReportsAnAssertionAndKeepsThePosition)
{
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    TStreamRegistration registration(stream);
    OpenURL url(StreamURL(&stream));
    ASSERT_EQ(url.Error(), 0);
    ASSERT_EQ(url_harness_seek(url.Context(), 4, SEEK_SET), 4);

    RecordingLogger logger;
    const uint32_t thread = TThread::CurrentThreadId();
    ThreadLoggers()->Add(thread, &logger);
    // Whence 3 is none of SEEK_SET, SEEK_CUR or SEEK_END. The seek gives -1, keeps position 4 and
    // logs exactly one line.
    const int64_t result = url_harness_seek(url.Context(), 1, 3);
    ThreadLoggers()->Remove(thread);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(stream.Position(), 4);
    const std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 is a prefix test. The line must start with the AV_LOG_ERROR level number
    // and the assertion text.
    EXPECT_EQ(lines[0].rfind(std::to_string(AV_LOG_ERROR) + " Assertion failed (StreamProtocol, line ", 0), 0u)
        << lines[0];
}

TEST_F(StreamProtocol, RegisteringAgainKeepsTheProtocolListFinite)
{
    // The suite's set-up registered it already; a second append would link
    // the record to itself (one call only: a third would spin on that loop).
    RegisterStreamProtocol();
    // The record must not point to itself, so the list still ends for lookups.
    ASSERT_NE(url_harness_protocol_next(&StreamURLProtocol), &StreamURLProtocol);
    EXPECT_EQ(lumevo_find_protocol("stream:1"), &StreamURLProtocol);
    EXPECT_EQ(lumevo_find_protocol("nosuchscheme:1"), nullptr);
}

TEST_F(AsyncStream, ReadWithNothingUnreadWaitsThenAsksAgain)
{
    TAVAsyncStream async;
    // With nothing written, Read waits about the 50 ms timeout before giving EAGAIN. The check
    // allows 10 ms of clock slack.
    async.SetWaitTimeout(50);
    char buffer[10];
    const auto start = Clock::now();
    EXPECT_EQ(async.Read(buffer, sizeof buffer), AVERROR(EAGAIN));
    EXPECT_GE(Clock::now() - start, 40ms);
}

TEST_F(AsyncStream, WritesAppendWithoutMovingTheReader)
{
    TAVAsyncStream async;
    async.SetWaitTimeout(10);
    char buffer[100] = {};
    EXPECT_EQ(async.Write("0123456789", 10), 10);
    // Writing appends at the end and leaves the read position at 0.
    EXPECT_EQ(async.Position(), 0);
    EXPECT_EQ(async.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(async.Write("abcde", 5), 5);
    EXPECT_EQ(async.Position(), 4);
    // Returns 11 bytes: the 6 left of the first write plus the 5 just written, reading from 4 up
    // to 15.
    EXPECT_EQ(async.Read(buffer, 100), 11);
    EXPECT_EQ(std::string(buffer, 11), "456789abcde");
    EXPECT_EQ(async.Read(buffer, 100), AVERROR(EAGAIN)) << "caught up with the producer";

    // A seek ahead of the producer waits for data too, rather than ending.
    async.SetPosition(20);
    EXPECT_EQ(async.Read(buffer, 100), AVERROR(EAGAIN));
}

TEST_F(AsyncStream, EOFStopsTheReaderAtOnceEvenWithDataUnread)
{
    TAVAsyncStream async;
    async.SetWaitTimeout(2000);
    char buffer[100];
    async.Write("0123456789", 10);
    ASSERT_EQ(async.Read(buffer, 4), 4);
    // Setting EOF makes Read give AVERROR_EOF at once, though 6 bytes remain unread. The position
    // stays at 4.
    async.SetEOF(true);
    EXPECT_TRUE(async.IsEOF());
    const auto start = Clock::now();
    EXPECT_EQ(async.Read(buffer, 100), AVERROR_EOF);
    EXPECT_LT(Clock::now() - start, 1000ms) << "no wait once EOF is set";
    EXPECT_EQ(async.Position(), 4);
}

TEST_F(AsyncStream, WriteDoesNotWaitForAWaitingReader)
{
    // The reader must be inside its wait when the write starts; a slow start
    // of the reader thread lets the write win, so such a round is run again.
    for (int attempt = 0; attempt < 5; attempt++) {
        TAVAsyncStream async;
        async.SetWaitTimeout(500);
        int64_t readResult = 0;
        Clock::time_point readerDone;
        std::thread reader([&] {
            char buffer[16];
            readResult = async.Read(buffer, sizeof buffer);
            readerDone = Clock::now();
        });
        // Gives the reader thread 50 ms to enter its 500 ms wait before the write.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(async.Write("0123456789", 10), 10);
        const Clock::time_point writeDone = Clock::now();
        reader.join();
        // If the reader got data instead of EAGAIN, it was not yet waiting when the write came, so
        // the round is retried.
        if (readResult != AVERROR(EAGAIN))
            continue;
        // The write finished more than 200 ms before the reader returned, so it did not block on
        // the reader's wait.
        EXPECT_LT(writeDone + 200ms, readerDone) << "the write waited for the reader";
        char buffer[16];
        // The data written while the reader waited is still there for the next read.
        EXPECT_EQ(async.Read(buffer, sizeof buffer), 10);
        return;
    }
    FAIL() << "the reader never waited";
}

TEST_F(AsyncStream, ProducerFeedsTheDemuxerWhileItReads)
{
    // A clip that reads front to back: an MP4 with its index at the end needs a
    // seek back after the last byte, which a reader stopped by EOF cannot make.
    const Demuxed direct = Demux(kClipMkv);
    ASSERT_EQ(direct.error, 0);
    ASSERT_FALSE(direct.packets.empty());
    TMemoryStream source;
    source.LoadFromFile(kClipMkv);

    TAVAsyncStream async;
    async.SetWaitTimeout(10);
    TStreamRegistration registration(async);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        // Writes the clip in 2048-byte pieces, 2 ms apart, so the demuxer repeatedly reads faster
        // than the producer writes.
        constexpr int64_t kChunk = 2048;
        const auto* bytes = static_cast<const uint8_t*>(source.Memory());
        for (int64_t at = 0; at < source.Size() && !stop; at += kChunk) {
            async.Write(bytes + at, std::min(kChunk, source.Size() - at));
            std::this_thread::sleep_for(2ms);
        }
        // EOF stops the reader at once, so wait until it has taken everything.
        while (!stop && async.Position() < async.Size())
            std::this_thread::sleep_for(1ms);
        // Set only after the reader has consumed everything written, or after the demux has ended.
        async.SetEOF(true);
    });

    // A stuck reader fails the test instead of hanging it.
    struct Deadline {
        Clock::time_point at = Clock::now() + 30s;
        static int Passed(void* self) { return Clock::now() > static_cast<Deadline*>(self)->at; }
    } deadline;
    const AVIOInterruptCB interrupt{Deadline::Passed, &deadline};
    // The "mkv" extension is part of the URL handed to the demuxer, along with the 30-second
    // interrupt.
    const Demuxed viaStream = Demux(StreamURL(&async, "mkv"), &interrupt);
    // Stops the producer's loops if the demux ended before the producer finished.
    stop = true;
    producer.join();

    EXPECT_EQ(viaStream.error, 0);
    EXPECT_EQ(viaStream.codecs, direct.codecs);
    EXPECT_EQ(viaStream.packets, direct.packets);
    // The producer reached SetEOF, so the demux ended on the stream's end rather than on the
    // interrupt.
    EXPECT_TRUE(async.IsEOF());
}

} // namespace
