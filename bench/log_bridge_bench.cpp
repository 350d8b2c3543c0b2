// Cost of FFmpeg's log callback on the thread-to-logger map: every FFmpeg log
// line of every thread goes through it, most of them to no logger.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/avlib.h"
#include "rtl/Thread.h"
#include "tests/support/MediaUnits.h"

namespace {

// Asks for AV_LOG_DEBUG so every line the benchmark logs is handed to it, and only adds up their
// bytes.
class CountingLogger : public IAVLogger {
public:
    void Log(int, const std::string& text) override { FBytes += text.size(); }
    int GetLevel() override { return AV_LOG_DEBUG; }
    size_t FBytes = 0;
};

// Every thread logs the same number of lines; thread start and join are inside the timing, and the
// total is divided by lines times threads, e.g. 200000 × 4 = 800000.
double NanosecondsPerLine(int lines, int threads, bool registered)
{
    auto work = [&] {
        CountingLogger logger;
        const uint32_t id = TThread::CurrentThreadId();
        // Registered, the thread's own id maps to its local logger; otherwise each lookup for this
        // thread finds no logger.
        if (registered)
            ThreadLoggers()->Add(id, &logger);
        for (int i = 0; i < lines; i++)
            av_log(nullptr, AV_LOG_DEBUG, "Could not find codec parameters for stream %d (%s): %s\n", i, "v", "x");
        if (registered)
            ThreadLoggers()->Remove(id);
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / (double(lines) * threads);
}

} // namespace

int main()
{
    const MediaUnits units;
    AVLibInitialize();
    // Some players' threads, to give the map realistic contents.
    CountingLogger others;
    // Sixteen entries sharing one logger, so each lookup searches a filled map.
    for (uint32_t id = 1; id <= 16; id++)
        ThreadLoggers()->Add(0x7fff0000u + id, &others);

    const int lines = 200000;
    // Four runs: 1 and 4 threads, each with and without a logger.
    for (int threads : {1, 4})
        for (bool registered : {false, true})
            std::printf("log bridge: %d thread(s), %s: %.0f ns per line\n", threads,
                        registered ? "logger registered" : "no logger", NanosecondsPerLine(lines, threads, registered));
    return 0;
}
