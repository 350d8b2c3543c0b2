/*
 * Tests the "buffer:" protocol, which wraps an inner URL, against two kinds of inner URL. The
 * first is a scripted one, "lumevoscript:", whose chunk size, total length and end result come
 * from the global lumevo_script and which counts its reads and closes there. The second is a real
 * file. The tests expect each 64 KiB request to be filled by repeated inner reads until the inner
 * URL ends or fails, and zero or negative requests to be logged. Reads, sizes, seeks and protocol
 * whitelists must carry through to the inner URL, and nesting must be bounded, with the interrupt
 * asked once per level that opens. The script has to be set before each OpenURL, because the
 * counters checked afterwards start from that assignment.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "media/BufferProtocol.h"
#include "rtl/Thread.h"
#include "tests/media/test_records.h"
#include "tests/media/url_harness.h"
#include "tests/media/url_testing.h"

namespace {

// Every read asks for this many bytes, and the avio test expects it as the buffered URL's
// max_packet_size.
constexpr int kRequest = 65536;

// Each case is one inner script plus what successive outer reads must return. In
// ThousandBytesAtATime, 65536 / 1000 gives 65 full reads plus a partial one, so the first request
// makes 66 inner reads. In EndAfter30000, 30 reads reach 30000 and the 31st meets the end. In
// ErrorAfter30000 the error replaces those 30000 bytes rather than following them.
struct ScriptCase {
    const char* name;
    int chunk;
    long long total;
    int endResult;
    std::vector<int> results; // of successive 64 KiB requests
    int innerReads;           // made by the first request
};

class BufferOverScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(BufferOverScript, FillsEachRequestUntilTheInnerEndsOrFails)
{
    const ScriptCase& c = GetParam();
    // Reassigning the whole script zeroes its counters, so the read and close counts checked below
    // come from this URL alone.
    lumevo_script = LumevoScript{c.chunk, c.total, c.endResult, 0, 0};
    OpenURL url("buffer:lumevoscript:");
    ASSERT_EQ(url.Error(), 0);
    std::vector<unsigned char> buffer(kRequest);
    for (size_t i = 0; i < c.results.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(url_harness_read(url.Context(), buffer.data(), kRequest), c.results[i]);
        // Inner reads are checked only after the first request, since later requests add inner
        // reads of their own.
        if (i == 0) {
            EXPECT_EQ(lumevo_script.reads, c.innerReads);
        }
    }
    // No close may happen during reads, even after the end or an error; only closing the outer URL
    // closes the inner one.
    EXPECT_EQ(lumevo_script.closes, 0);
    url.Close();
    EXPECT_EQ(lumevo_script.closes, 1) << "closing the outer URL closes the inner one";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BufferOverScript,
    ::testing::Values(ScriptCase{"ThousandBytesAtATime", 1000, 1LL << 30, AVERROR_EOF, {kRequest, kRequest}, 66},
                      // The bytes before the end are delivered, then the end.
                      ScriptCase{"EndAfter30000", 1000, 30000, AVERROR_EOF, {30000, AVERROR_EOF, AVERROR_EOF}, 31},
                      ScriptCase{"ErrorAfter30000", 1000, 30000, AVERROR(EIO), {AVERROR(EIO)}, 31},
                      ScriptCase{"WholeRequestInOneRead", kRequest, 1LL << 30, AVERROR_EOF, {kRequest}, 1},
                      ScriptCase{"EmptyInner", 1000, 0, AVERROR_EOF, {AVERROR_EOF}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferProtocol, RequestsOfNothingOrLessAreReportedAndReturnedUnchanged)
{
    // The inner script here would serve 1 GiB in 1000-byte chunks, so any inner read at all would
    // show in the count.
    lumevo_script = LumevoScript{1000, 1LL << 30, AVERROR_EOF, 0, 0};
    OpenURL url("buffer:lumevoscript:");
    ASSERT_EQ(url.Error(), 0);
    RecordingLogger logger;
    // The logger is registered for this thread only and removed right after the two reads, so it
    // captures just their messages.
    const uint32_t thread = TThread::CurrentThreadId();
    ThreadLoggers()->Add(thread, &logger);
    unsigned char byte = 0;
    // Zero and negative sizes must come back unchanged, with no inner read and one error line
    // each.
    const int zero = url_harness_protocol_read(url.Context(), &byte, 0);
    const int negative = url_harness_protocol_read(url.Context(), &byte, -5);
    ThreadLoggers()->Remove(thread);

    EXPECT_EQ(zero, 0);
    EXPECT_EQ(negative, -5);
    EXPECT_EQ(lumevo_script.reads, 0);
    const std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        // Each line must start with the numeric error level and this prefix; the prefix check uses
        // rfind at position 0, and stoi parses the line number that follows, which must be
        // positive.
        const std::string head = std::to_string(AV_LOG_ERROR) + " Assertion failed (BufferProtocol, line ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_GT(std::stoi(line.substr(head.size())), 0) << line;
    }
}

// Files live in a folder named after the process id under the temp directory, and TearDown removes
// the folder after each test.
class BufferOverFile : public ::testing::Test {
protected:
    // A file of random bytes in the test's own folder.
    std::string MakeFile(size_t size)
    {
        std::filesystem::create_directories(FFolder);
        const std::string path = (FFolder / ("data-" + std::to_string(size))).string();
        std::vector<char> bytes(size);
        // The generator is seeded with the size, so each size's content is the same on every run.
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& b : bytes)
            b = static_cast<char>(random());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any URL opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void TearDown() override { std::filesystem::remove_all(FFolder); }

    static std::vector<unsigned char> ReadAll(const std::string& url)
    {
        OpenURL opened(url);
        EXPECT_EQ(opened.Error(), 0) << url;
        std::vector<unsigned char> all, buffer(kRequest);
        int n;
        // The loop stops at the first result of 0 or less, so both the end and an error finish it;
        // the Context() check covers a failed open.
        while (opened.Context() && (n = url_harness_read(opened.Context(), buffer.data(), kRequest)) > 0)
            all.insert(all.end(), buffer.begin(), buffer.begin() + n);
        return all;
    }

    std::filesystem::path FFolder = std::filesystem::temp_directory_path() /
                                    ("lumevo-buffer-" + std::to_string(::getpid()));
};

TEST_F(BufferOverFile, ReadsExactlyTheBytesOfTheInnerURL)
{
    // The sizes are empty, under one request, an exact three requests (196608), and three requests
    // plus a partial fourth (197842).
    for (size_t size : {size_t{0}, size_t{100}, size_t{3} * kRequest, size_t{3} * kRequest + 1234}) {
        SCOPED_TRACE(size);
        const std::string file = "file:" + MakeFile(size);
        const std::vector<unsigned char> direct = ReadAll(file);
        ASSERT_EQ(direct.size(), size);
        EXPECT_EQ(ReadAll("buffer:" + file), direct);

        OpenURL buffered("buffer:" + file);
        ASSERT_EQ(buffered.Error(), 0);
        // AVSEEK_SIZE asks for the total size, which must equal the inner file's length, including
        // 0 for the empty file.
        EXPECT_EQ(url_harness_seek(buffered.Context(), 0, AVSEEK_SIZE), static_cast<int64_t>(size));
    }
}

TEST_F(BufferOverFile, WholeRequestsThroughAvio)
{
    const std::string path = MakeFile(2 * kRequest + 77);
    AVIOContext* io = nullptr;
    ASSERT_EQ(avio_open(&io, ("buffer:" + path).c_str(), AVIO_FLAG_READ), 0);
    EXPECT_EQ(io->max_packet_size, kRequest);
    std::vector<unsigned char> all(3 * kRequest);
    // The buffer holds three requests but the file has 131149 bytes, so avio_read returns only
    // what exists.
    EXPECT_EQ(avio_read(io, all.data(), static_cast<int>(all.size())), 2 * kRequest + 77);
    // A seek back goes through to the inner URL.
    EXPECT_EQ(avio_seek(io, 5, SEEK_SET), 5);
    unsigned char byte = 0;
    EXPECT_EQ(avio_read(io, &byte, 1), 1);
    EXPECT_EQ(byte, all[5]);
    avio_closep(&io);
}

TEST_F(BufferOverFile, TheInnerURLOpensUnderTheOuterURLsLists)
{
    const std::string file = "file:" + MakeFile(10);
    struct Case {
        std::string url;
        const char* whitelist;
        int error;
    };
    // The whitelist has to allow both the outer and the inner protocol. Nesting "buffer:" again
    // does not avoid this, since the innermost URL is still a file. With no whitelist, the inner
    // URL's own open errors come back unchanged.
    const Case cases[] = {
        {"buffer:" + file, "buffer,file", 0},
        {"buffer:" + file, "buffer", AVERROR(EINVAL)}, // the inner protocol is not allowed
        {"buffer:buffer:" + file, "buffer", AVERROR(EINVAL)},
        {"buffer:" + file, "file", AVERROR(EINVAL)},
        {"buffer:" + file + "-missing", nullptr, AVERROR(ENOENT)},
        {"buffer:nosuchscheme:x", nullptr, AVERROR_PROTOCOL_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " under " + (c.whitelist ? c.whitelist : "no whitelist"));
        OpenURL url(c.url, c.whitelist);
        EXPECT_EQ(url.Error(), c.error);
        EXPECT_EQ(url.Context() != nullptr, c.error == 0);
    }

    // The same through avio, as a demuxer opens its input.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "buffer", 0);
    AVIOContext* io = nullptr;
    // A whitelist passed as an option must also reach the inner URL; a failed avio_open2 leaves io
    // null.
    EXPECT_LT(avio_open2(&io, ("buffer:" + file).c_str(), AVIO_FLAG_READ, nullptr, &options), 0);
    EXPECT_EQ(io, nullptr);
    av_dict_free(&options);
}

} // namespace

TEST_F(BufferOverFile, NestingIsBoundedAndEveryLevelHearsTheInterrupt)
{
    const std::string file = "file:" + MakeFile(10);
    auto nested = [&](int levels) {
        std::string url;
        for (int i = 0; i < levels; i++)
            url += "buffer:";
        return url + file;
    };
    // Eight levels of "buffer:" open, while nine are refused.
    EXPECT_EQ(OpenURL(nested(8)).Error(), 0);
    EXPECT_EQ(OpenURL(nested(9)).Error(), AVERROR(EINVAL));

    // Each level that opens asks the interrupt once: a URL nested too deep is
    // refused by the first level, before it opens any.
    struct Countdown {
        int calls = 0, interruptAt;
        // Check returns nonzero once the call count reaches interruptAt, and the call that
        // interrupts is counted too.
        static int Check(void* opaque) { auto* c = static_cast<Countdown*>(opaque); return ++c->calls >= c->interruptAt; }
    };
    URLContext* h = nullptr;
    // An interruptAt of INT_MAX never interrupts, so this callback only counts calls.
    Countdown never{0, INT_MAX};
    const AVIOInterruptCB counting{&Countdown::Check, &never};
    EXPECT_EQ(url_harness_open_interruptible(&h, nested(60000).c_str(), &counting), AVERROR(EINVAL));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(never.calls, 0) << "refused, not opened level by level";

    // An interrupt raised while the levels open ends the open.
    Countdown countdown{0, 2};
    const AVIOInterruptCB interrupt{&Countdown::Check, &countdown};
    EXPECT_EQ(url_harness_open_interruptible(&h, nested(4).c_str(), &interrupt), AVERROR_EXIT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(countdown.calls, 2);
}
