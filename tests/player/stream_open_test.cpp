#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "media/StreamProtocol.h"
#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StreamOpen, FileStreamsOpenThroughStreamUrlsWithAndWithoutBlock)
{
    for (const char* name : {"clip.mp4", "clip.mkv"}) {
        for (bool block : {true, false}) {
            SCOPED_TRACE(std::string(name) + (block ? " blocking" : " on the open thread"));
            TFileStream file(kMedia + "/" + name, fmOpenRead | fmShareDenyWrite);
            TStreamRegistration registration(file);
            TTestPlayer p;
            bool started = false;
            p.OnStart = [&](TObject*) { started = true; };
            p.OpenMovie(StreamURL(&file, ".mp4"), false, block);
            ASSERT_TRUE(PumpUntil([&] { return started; }, 5000));
            EXPECT_EQ(p.VideoStreamCount(), 1);
            EXPECT_EQ(p.AudioStreamCount(), 1);
            EXPECT_NEAR(p.Duration(), 4.0, 0.05);
            p.CloseMovie();
        }
    }
}

TEST(StreamOpen, AnUnregisteredNumberFailsTheOpen)
{
    TMemoryStream stream;
    TTestPlayer p;
    std::string error;
    try {
        p.OpenMovie(StreamURL(&stream), false, true); // never registered
    } catch (const Exception& e) {
        error = e.Message();
    }
    EXPECT_EQ(error.rfind("Failed to open the file:Can not open file stream:", 0), 0u) << error;
    EXPECT_FALSE(p.Playing());
}

TEST(StreamOpen, TimeoutInterruptsAReadThatNobodyFeeds)
{
    // The clip's first part, then nothing: the packet read blocks until the
    // player's time-out interrupts it.
    const std::vector<char> clip = ReadFile(kMedia + "/clip.mkv");
    TAVAsyncStream stream;
    stream.SetWaitTimeout(5);
    stream.Write(clip.data(), static_cast<int64_t>(clip.size() / 3));
    TStreamRegistration registration(stream);
    TTestPlayer p;
    p.SetTimeout(1);
    std::vector<std::string> errors;
    p.OnLog = [&](TObject*, int level, const std::string& text) {
        if (level <= AV_LOG_ERROR)
            errors.push_back(text);
    };
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    const std::string url = StreamURL(&stream, ".mkv");
    p.OpenMovie(url, false, true);
    ASSERT_TRUE(p.Playing());
    // The interrupted read ends the input; its end is reported.
    EXPECT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Reading the input failed: " + url + "\n"), errors.end());
    p.CloseMovie();
}

TEST(StreamOpen, AFileWhoseReadsFailMidwayIsAReadError)
{
    const std::string path = kMedia + "/clip-long.mp4";
    TFileStream file(path, fmOpenRead | fmShareDenyWrite);
    TStreamRegistration registration(file);
    TTestPlayer p;
    const std::string url = StreamURL(&file, ".mp4");
    // Logged on the read thread while the main thread waits for it.
    std::atomic<bool> readError{false};
    p.OnLog = [&](TObject*, int level, const std::string& text) {
        if (level <= AV_LOG_ERROR && text == "Reading the input failed: " + url + "\n")
            readError = true;
    };
    // Paused, the read thread stops at its queue limits, far from the end.
    p.OpenMovie(url, true, true);
    ASSERT_TRUE(p.Playing());
    PumpUntil([] { return false; }, 300);
    // Not Size(): it moves the handle's offset under the read thread.
    ASSERT_LT(file.Position(), static_cast<int64_t>(std::filesystem::file_size(path) / 2));
    // From here on the stream's handle refuses to read.
    const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    ASSERT_GE(::dup2(writeOnly, file.Handle()), 0);
    ::close(writeOnly);
    p.Play();
    EXPECT_TRUE(PumpUntil([&] { return readError.load(); }, 10000));
    p.CloseMovie();
}

TEST(StreamOpen, AProducerFeedingTheStreamIsPlayedToTheEnd)
{
    // The time-out is in seconds: a producer that stalls for a fifth of one
    // between its writes is waited for.
    struct Case {
        const char* what;
        int chunks;
        int pauseMs;
    };
    const Case cases[] = {{"steady", 64, 2}, {"stalling", 6, 200}};
    const std::vector<char> clip = ReadFile(kMedia + "/clip.mkv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TAVAsyncStream stream;
        stream.SetWaitTimeout(5);
        const size_t head = std::min<size_t>(64 * 1024, clip.size() / 4);
        stream.Write(clip.data(), static_cast<int64_t>(head));
        TStreamRegistration registration(stream);
        std::atomic<bool> done{false};
        std::thread producer([&] {
            const size_t chunk = std::max<size_t>((clip.size() - head + c.chunks - 1) / c.chunks, 1024);
            for (size_t at = head; at < clip.size(); at += chunk) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
                stream.Write(clip.data() + at, static_cast<int64_t>(std::min(chunk, clip.size() - at)));
            }
            done = true;
        });

        TTestPlayer p;
        p.SetTimeout(1);
        std::atomic<bool> readError{false};
        p.OnLog = [&](TObject*, int level, const std::string&) {
            if (level <= AV_LOG_ERROR)
                readError = true;
        };
        int finished = 0;
        p.OnPlaybackFinished = [&](TObject*) { finished++; };
        p.OpenMovie(StreamURL(&stream, ".mkv"), false, true);
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 10000));
        // All is written; the reader reaches the end and the stream is closed.
        EXPECT_TRUE(PumpUntil([&] { return stream.Position() >= stream.Size(); }, 10000));
        EXPECT_EQ(finished, 0) << "no end before the stream's";
        EXPECT_FALSE(readError) << "no read was interrupted";
        stream.SetEOF(true);
        EXPECT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
        p.CloseMovie();
        producer.join();
    }
}

} // namespace

namespace {

// A file stream that, once told to, refuses every seek: the demuxer cannot
// get to the next packet of a place it was sought to.
class TSeeklessStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    std::atomic<bool> Failing{false};
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        if (Failing && !(origin == soCurrent && offset == 0))
            return -1;
        return TFileStream::Seek(offset, origin);
    }
};

} // namespace

// Reads that keep failing, with nothing read between them, would stall
// playback for good: they end the input, with the demuxer's reason.
TEST(StreamOpen, ReadsThatKeepFailingEndTheInputWithTheReason)
{
    TSeeklessStream file(kMedia + "/clip-multi.mp4", fmOpenRead | fmShareDenyWrite);
    TStreamRegistration registration(file);
    TTestPlayer p;
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    p.OpenMovie(StreamURL(&file, ".mp4"), false, true);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() > 0.3; }, 5000));
    // The MP4 demuxer seeks to each sample; from another place it must.
    file.Failing = true;
    p.SetPosition(5);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 8000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4)) << "within a few seconds";
    EXPECT_NE(p.LastErrorMessage().find("partial file"), std::string::npos) << p.LastErrorMessage();
    p.CloseMovie();
}
