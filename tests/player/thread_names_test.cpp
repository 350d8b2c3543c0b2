#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "media/StreamProtocol.h"
#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

std::string CallingThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The names of the process's threads, as top and debuggers show them.
std::set<std::string> ProcessThreadNames()
{
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.insert(name);
    }
    return names;
}

// A file stream that notes the name of every thread that reads it.
class ReaderNamingStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    int64_t Read(void* buffer, int64_t count) override
    {
        {
            std::lock_guard lock(FLock);
            FReaders.insert(CallingThreadName());
        }
        return TFileStream::Read(buffer, count);
    }
    std::set<std::string> Readers()
    {
        std::lock_guard lock(FLock);
        return FReaders;
    }

private:
    std::mutex FLock;
    std::set<std::string> FReaders;
};

TEST(ThreadNames, EachEngineThreadIsNamedAfterItsWork)
{
    ReaderNamingStream file(kMedia + "/clip-long.mp4", fmOpenRead | fmShareDenyWrite);
    TStreamRegistration registration(file);
    TTestPlayer p;
    bool started = false;
    p.OnStart = [&](TObject*) { started = true; };
    p.OpenMovie(StreamURL(&file, ".mp4"), false, false);
    // A seek asked for while the open thread still runs is not taken.
    ASSERT_TRUE(PumpUntil([&] { return started && !p.OpenInProgress(); }, 10000));
    // Far past what the open's probing buffered: the read thread reads the file.
    p.SetPosition(30);
    ASSERT_TRUE(PumpUntil([&] { return p.Position() > 30 && file.Readers().count("lumevo-read"); }, 10000));
    const std::set<std::string> names = ProcessThreadNames();
    p.CloseMovie();

    for (const char* name : {"lumevo-read", "lumevo-video", "lumevo-audio", "lumevo-refresh"})
        EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_EQ(file.Readers().count("lumevo-open"), 1u) << "the open thread probes the input";

    // With a subtitle track, its decoding thread too.
    p.OpenMovie(kMedia + "/clip-sub-srt.mkv", false, true);
    EXPECT_TRUE(PumpUntil([] { return ProcessThreadNames().count("lumevo-subtitle") == 1; }, 5000));
    p.CloseMovie();
}

} // namespace
