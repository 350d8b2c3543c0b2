#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
    // The interrupted read ends the input; its end is reported, and the
    // last error says why, whatever the decoders said of the cut input.
    EXPECT_TRUE(PumpUntil([&] { return finished > 0; }, 10000));
    const std::string timedOut = "Reading the input timed out after 1 s";
    EXPECT_NE(std::find(errors.begin(), errors.end(), timedOut), errors.end());
    EXPECT_EQ(p.LastErrorMessage(), timedOut);
    p.CloseMovie();
}

// A file over HTTP on the loopback, with byte ranges, that sends nothing
// from one offset on: a read there waits until the server is stopped.
class TStallingHttpServer {
public:
    TStallingHttpServer(std::vector<char> file, size_t stallAt) : FFile(std::move(file)), FStallAt(stallAt)
    {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(FListener, 8) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { Accept(); });
    }
    ~TStallingHttpServer()
    {
        FStop = true;
        if (FAcceptor.joinable())
            FAcceptor.join();
        for (std::thread& t : FClients)
            t.join();
        if (FListener >= 0)
            ::close(FListener);
    }
    std::string URL(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(FPort) + "/" + name; }
    int Port() const { return FPort; }

private:
    bool Ready(int fd, short events) const
    {
        pollfd one{fd, events, 0};
        while (!FStop)
            if (::poll(&one, 1, 50) > 0)
                return true;
        return false;
    }
    void Accept()
    {
        while (Ready(FListener, POLLIN)) {
            const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0)
                FClients.emplace_back([this, client] {
                    Serve(client);
                    ::close(client);
                });
        }
    }
    void Send(int client, const char* data, size_t size) const
    {
        while (size > 0 && Ready(client, POLLOUT)) {
            const ssize_t n = ::send(client, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return;
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
            }
        }
    }
    void Serve(int client) const
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && Ready(client, POLLIN)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        size_t from = 0;
        const size_t range = request.find("Range: bytes=");
        if (range != std::string::npos)
            from = std::min<size_t>(std::stoull(request.substr(range + 13)), FFile.size());
        const std::string head = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                                 std::to_string(FFile.size() - from) + "\r\nContent-Range: bytes " +
                                 std::to_string(from) + "-" + std::to_string(FFile.size() - 1) + "/" +
                                 std::to_string(FFile.size()) + "\r\n\r\n";
        Send(client, head.data(), head.size());
        const size_t to = from < FStallAt ? FStallAt : FFile.size();
        Send(client, FFile.data() + from, to - from);
        Ready(client, 0); // holds the connection open until the stop
    }

    std::vector<char> FFile;
    size_t FStallAt;
    int FListener = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FAcceptor;
    std::vector<std::thread> FClients; // the acceptor's until it is joined
};

TEST(StreamOpen, AStalledHttpInputEndsWithATimeOut)
{
    // Stalled within a picture: the part of it that came in still reaches
    // the decoder, which logs what it makes of it.
    const std::vector<char> clip = ReadFile(kMedia + "/clip-long.mp4");
    TStallingHttpServer server(clip, 15000); // some 2 s in
    ASSERT_NE(server.Port(), 0);
    TTestPlayer p;
    p.SetTimeout(2);
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    p.OpenMovie(server.URL("clip-long.mp4"), false, true);
    ASSERT_TRUE(p.Playing());
    // A network time-out, not a damaged file: the caller can tell them apart.
    EXPECT_TRUE(PumpUntil([&] { return finished > 0; }, 30000));
    EXPECT_EQ(p.LastErrorMessage(), "Reading the input timed out after 2 s");
    p.CloseMovie();
}

TEST(StreamOpen, WhyTheReadFailedOutlivesTheErrorsAfterItUntilTheNextOpen)
{
    TTestPlayer p;
    p.Log(AV_LOG_ERROR, "a decoder's line before");
    p.SetInputFailure("Reading the input timed out after 2 s");
    p.Log(AV_LOG_ERROR, "Input buffer exhausted before END element found");
    EXPECT_EQ(p.LastErrorMessage(), "Reading the input timed out after 2 s");
    p.OpenMovie(kMedia + "/clip.mkv", true, true);
    EXPECT_EQ(p.LastErrorMessage(), "");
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
        if (level <= AV_LOG_ERROR && text.rfind("Reading the input failed: ", 0) == 0)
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
    EXPECT_EQ(p.LastErrorMessage().rfind("Reading the input failed: ", 0), 0u) << p.LastErrorMessage();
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
