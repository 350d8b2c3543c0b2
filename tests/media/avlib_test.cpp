/*
 * Tests the bridge that routes FFmpeg's av_log lines to a logger registered for the calling
 * thread, and small helpers from media/avlib.h. RecordingLogger keeps what it receives under a
 * lock, and ScopedLogger adds it to ThreadLoggers() under the current thread id and removes it at
 * scope end. A thread with no entry reaches no logger. One test shuts the unit down and starts it
 * again, so the tests after it run against the restarted bridge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "fmx/Bitmap.h"
#include "media/avlib.h"
#include "rtl/Thread.h"
#include "uikit/UIApplication.h"

namespace {

// Keeps every line it is given, or throws while FThrow is set. GetLevel tells the bridge which
// levels to forward.
class RecordingLogger : public IAVLogger {
public:
    explicit RecordingLogger(int level = AV_LOG_WARNING) : FLevel(level) {}

    void Log(int level, const std::string& text) override
    {
        if (FThrow)
            throw std::runtime_error("sink failed");
        // Lines can come from other threads, so the vector is guarded; Lines() returns a copy
        // taken under the same lock.
        std::lock_guard lock(FLock);
        FLines.push_back({level, text});
    }
    int GetLevel() override { return FLevel; }

    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> Lines()
    {
        std::lock_guard lock(FLock);
        return FLines;
    }

    int FLevel;
    bool FThrow = false;

private:
    std::mutex FLock;
    std::vector<Line> FLines;
};

// Registers a logger for the calling thread for the scope's life.
class ScopedLogger {
public:
    // Keyed by the constructing thread's id. Adding a second logger for the same id replaces the
    // first, as MapHoldsOneLoggerPerThread checks.
    explicit ScopedLogger(IAVLogger* logger) : FId(TThread::CurrentThreadId())
    {
        ThreadLoggers()->Add(FId, logger);
    }
    ~ScopedLogger() { ThreadLoggers()->Remove(FId); }

private:
    uint32_t FId;
};

TEST(LogBridge, LinesUpToTheLoggersLevelArriveFormatted)
{
    RecordingLogger logger(AV_LOG_WARNING);
    ScopedLogger scope(&logger);
    // Seven calls, one per level. Only the four at or below AV_LOG_WARNING (smaller numbers are
    // more severe) are forwarded; with the three error lines below, that makes seven.
    for (int level : {AV_LOG_PANIC, AV_LOG_FATAL, AV_LOG_ERROR, AV_LOG_WARNING, AV_LOG_INFO,
                      AV_LOG_VERBOSE, AV_LOG_DEBUG})
        av_log(nullptr, level, "level %d\n", level);
    av_log(nullptr, AV_LOG_ERROR, "Could not find codec parameters for stream %d (%s): %s\n", 1, "video",
           "unspecified size");
    // A line without a trailing newline arrives without one.
    av_log(nullptr, AV_LOG_ERROR, "no conversions");
    // A "%" in the content is defused, as in a format.
    av_log(nullptr, AV_LOG_ERROR, "No such filter: '%s'\n", "50%");

    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 7u);
    const int expected[] = {AV_LOG_PANIC, AV_LOG_FATAL, AV_LOG_ERROR, AV_LOG_WARNING};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(lines[i].level, expected[i]);
        EXPECT_EQ(lines[i].text, "level " + std::to_string(expected[i]) + "\n");
    }
    EXPECT_EQ(lines[4].text, "Could not find codec parameters for stream 1 (video): unspecified size\n");
    EXPECT_EQ(lines[5].text, "no conversions");
    // The "%" that came from the argument arrives as "_".
    EXPECT_EQ(lines[6].text, "No such filter: '50_'\n");
}

TEST(LogBridge, EachThreadReachesOnlyItsOwnLogger)
{
    RecordingLogger mine, theirs;
    ScopedLogger scope(&mine);
    // An unregistered thread: its line must reach neither logger.
    std::thread unregistered([] { av_log(nullptr, AV_LOG_ERROR, "from an unregistered thread"); });
    unregistered.join();
    std::thread registered([&] {
        ScopedLogger other(&theirs);
        av_log(nullptr, AV_LOG_ERROR, "from the other thread");
    });
    registered.join();
    av_log(nullptr, AV_LOG_ERROR, "from this thread");

    ASSERT_EQ(mine.Lines().size(), 1u);
    EXPECT_EQ(mine.Lines()[0].text, "from this thread");
    ASSERT_EQ(theirs.Lines().size(), 1u);
    EXPECT_EQ(theirs.Lines()[0].text, "from the other thread");
}

TEST(LogBridge, FailingLoggerLosesOnlyThatLine)
{
    RecordingLogger logger;
    ScopedLogger scope(&logger);
    // The exception from Log must not escape through av_log, and the next line must be delivered
    // normally.
    logger.FThrow = true;
    av_log(nullptr, AV_LOG_ERROR, "lost");
    logger.FThrow = false;
    av_log(nullptr, AV_LOG_ERROR, "kept");
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].text, "kept");
}

TEST(LogBridge, MapHoldsOneLoggerPerThread)
{
    RecordingLogger first, second;
    const uint32_t id = TThread::CurrentThreadId();
    ThreadLoggers()->Add(id, &first);
    ThreadLoggers()->Add(id, &second);
    EXPECT_EQ(ThreadLoggers()->Find(id), &second);
    ThreadLoggers()->Remove(id);
    EXPECT_FALSE(ThreadLoggers()->Contains(id));
}

TEST(LogBridge, LateLineAfterFinalisationIsHarmless)
{
    RecordingLogger logger;
    ThreadLoggers()->Add(TThread::CurrentThreadId(), &logger);
    // Shutting down frees the map and marks the library uninitialised.
    AVLibUnitShutDown();
    EXPECT_EQ(ThreadLoggers(), nullptr);
    EXPECT_FALSE(AVLibInitialized());
    // The line goes to FFmpeg's own output: our callback, which would look
    // for the freed map, is no longer installed.
    ::testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "after the map is gone\n");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("after the map is gone"), std::string::npos) << printed;
    EXPECT_TRUE(logger.Lines().empty());

    // Restarts and initialises the unit again, so the later tests find a working bridge.
    AVLibUnitStartUp();
    AVLibInitialize();
    EXPECT_TRUE(AVLibInitialized());
    ScopedLogger scope(&logger);
    av_log(nullptr, AV_LOG_ERROR, "routed again");
    EXPECT_EQ(logger.Lines().size(), 1u);
}

TEST(SetUp, AsksForRemoteControlEvents)
{
    EXPECT_TRUE(AVLibInitialized());
    EXPECT_TRUE(SharedApplication().IsReceivingRemoteControlEvents());
}

TEST(Helpers, LogLevelMapping)
{
    // Levels map to FFmpeg's values in steps of 8. An out-of-range value (9) falls back to the
    // debug level, 48.
    const std::pair<TAVLogLevel, int> cases[] = {
        {llPanic, 0}, {llFatal, 8}, {llError, 16}, {llWarning, 24}, {llInfo, 32}, {llVerbose, 40},
        {llDebug, 48}, {static_cast<TAVLogLevel>(9), 48},
    };
    for (auto [level, av] : cases)
        EXPECT_EQ(LogLevelToAVLevel(level), av) << level;
}

TEST(Helpers, ClampInt)
{
    // Below the range gives the low bound, above it the high bound, and a value inside or on a
    // bound is returned as is.
    EXPECT_EQ(ClampInt(5, 10, 20), 10);
    EXPECT_EQ(ClampInt(25, 10, 20), 20);
    EXPECT_EQ(ClampInt(15, 10, 20), 15);
    EXPECT_EQ(ClampInt(10, 10, 20), 10);
}

TEST(Helpers, StreamRotation)
{
    AVFormatContext* ic = avformat_alloc_context();
    AVStream* plain = avformat_new_stream(ic, nullptr);
    // A stream without a display matrix reports 0.
    EXPECT_EQ(GetStreamRotation(plain), 0);

    // What av_display_rotation_get reports for the matrix -> the stream's rotation.
    const std::pair<double, double> cases[] = {
        {-90, 90}, {90, 270}, {0.5, -0.5}, {-0.5, 0.5}, {0, 0}, {180, 180}, {-179, 179},
    };
    // Each expected rotation is the negated reported angle. Whole negative results are wrapped by
    // 360 (90 gives 270), while fractional ones keep their sign (0.5 gives -0.5).
    for (auto [get, expected] : cases) {
        AVStream* st = avformat_new_stream(ic, nullptr);
        auto* m = reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4));
        av_display_rotation_set(m, -get); // FFmpeg's setter and getter turn opposite ways
        // First checks that the matrix really holds the intended angle, modulo 360, so a failure
        // here points at the set-up and not at GetStreamRotation.
        ASSERT_NEAR(std::remainder(av_display_rotation_get(m) - get, 360), 0, 0.01) << get;
        EXPECT_NEAR(GetStreamRotation(st), expected, 0.01) << get;
    }

    // A zero matrix has no angle: no rotation rather than an undefined one.
    AVStream* degenerate = avformat_new_stream(ic, nullptr);
    auto* m = av_stream_new_side_data(degenerate, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4);
    std::memset(m, 0, 9 * 4);
    EXPECT_EQ(GetStreamRotation(degenerate), 0);
    avformat_free_context(ic);
}

TEST(Helpers, CStringConversions)
{
    char url[1024] = {};
    std::strcpy(url, "stream:12345.mp4");
    // The length argument is the array's last index (1023 for 1024 bytes). Without a zero byte,
    // all length + 1 bytes are taken.
    EXPECT_EQ(CStrToString(url, 1023), "stream:12345.mp4");

    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(CStrToString(full, 3), "abcd"); // no zero byte: the whole array

    char buffer[256] = {};
    const std::string text = "scale=w=1:h=2,日本é";
    // Multibyte UTF-8 text is copied byte for byte and terminated, so strlen equals the string's
    // byte count.
    StringToCStr(text, buffer);
    EXPECT_EQ(std::strlen(buffer), text.size());
    EXPECT_EQ(std::memcmp(buffer, text.data(), text.size()), 0);
}

TEST(Helpers, FillAlphaReachesTheSameRowsWhateverTheStrideSign)
{
    const int width = 3, height = 4, stride = 16; // rows padded beyond 12 bytes
    std::vector<uint8_t> down(stride * height, 0), up(stride * height, 0);
    // The same pointer with a negative stride must give an identical buffer. Every row gets 255 at
    // each fourth byte of its first width*4 bytes, and the padding stays 0.
    FillAlpha(down.data(), width, height, stride);
    FillAlpha(up.data(), width, height, -stride);
    EXPECT_EQ(down, up);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < stride; x++) {
            const bool alpha = x < width * 4 && x % 4 == 3;
            EXPECT_EQ(down[y * stride + x], alpha ? 255 : 0) << x << "," << y;
        }
}

TEST(Helpers, BitmapCopiesBothPitches)
{
    const int w = 5, h = 3;
    std::vector<uint8_t> src(w * h * 4);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<uint8_t>(i * 7 + 1);

    // With 0 and 12 bytes of pitch padding, the round trip only reproduces the source if both
    // copies step by the bitmap's pitch and not by width*4.
    for (int padding : {0, 12}) {
        TBitmap bitmap(w, h);
        bitmap.SetPitchPadding(padding);
        CopyBufferToBitmap(src.data(), bitmap, w, h);
        std::vector<uint8_t> back(src.size(), 0);
        CopyBitmapToBuffer(bitmap, back.data(), w, h);
        EXPECT_EQ(back, src) << "padding " << padding;
    }

    // A default bitmap has no pixels, so both copies do nothing and the 9s stay.
    TBitmap empty;
    std::vector<uint8_t> untouched(src.size(), 9);
    CopyBufferToBitmap(src.data(), empty, w, h);
    CopyBitmapToBuffer(empty, untouched.data(), w, h);
    EXPECT_EQ(untouched, std::vector<uint8_t>(src.size(), 9));
}

} // namespace
