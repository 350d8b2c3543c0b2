#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

// URLProtocol's layout comes from FFmpeg's internal header; the test only
// needs names, flags and the chain, which a C shim reads for it.
extern "C" {
struct URLProtocol;
void lookup_harness_set_builtins(const URLProtocol* const* table);
const URLProtocol* lookup_harness_find(const char* url);
int ffurl_register_protocol(URLProtocol* protocol);
URLProtocol* lookup_test_make_protocol(const char* name, int flags);
const char* lookup_test_protocol_name(const URLProtocol* p);
const URLProtocol* lookup_test_protocol_next(const URLProtocol* p);
}

namespace {

std::mutex GLogMutex;
std::vector<std::string> GWarnings;

void CaptureLog(void*, int level, const char* fmt, va_list)
{
    std::lock_guard lock(GLogMutex);
    if (level == AV_LOG_WARNING)
        GWarnings.emplace_back(fmt);
}

class ProtocolLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        lookup_harness_set_builtins(Builtins());
        Stream = lookup_test_make_protocol("stream", 0);
        Https = lookup_test_make_protocol("https", 0);
        ShadowedHttp = lookup_test_make_protocol("http", 0);
        ffurl_register_protocol(Stream);
        ffurl_register_protocol(Https);
        ffurl_register_protocol(ShadowedHttp);
        av_log_set_callback(CaptureLog);
    }
    static void TearDownTestSuite() { av_log_set_callback(av_log_default_callback); }

    void SetUp() override
    {
        std::lock_guard lock(GLogMutex);
        GWarnings.clear();
    }

    static const URLProtocol* const* Builtins()
    {
        static const URLProtocol* builtins[] = {
            lookup_test_make_protocol("file", 0),
            lookup_test_make_protocol("http", 0),
            lookup_test_make_protocol("nest", 1), // takes "nest+inner:" URLs
            lookup_test_make_protocol("subfile", 0),
            nullptr,
        };
        return builtins;
    }

    static std::string Found(const char* url)
    {
        const URLProtocol* p = lookup_harness_find(url);
        return p ? lookup_test_protocol_name(p) : "(none)";
    }

    static size_t Warnings()
    {
        std::lock_guard lock(GLogMutex);
        return GWarnings.size();
    }

    static inline URLProtocol* Stream;
    static inline URLProtocol* Https;
    static inline URLProtocol* ShadowedHttp;
};

TEST_F(ProtocolLookup, ChoosesByScheme)
{
    struct Case {
        const char* url;
        const char* protocol;
    };
    const std::string longScheme = std::string(200, 'x') + ":y";
    const Case cases[] = {
        {"/tmp/a.mp4", "file"},
        {"relative/a b.mp4", "file"},
        {"a b:c", "file"}, // a space ends the scheme before the colon
        {"stream:140737488355328", "stream"},
        {"stream:12345.mp4", "stream"},
        {"nest+tcp://host", "nest"},
        {"nest:x", "nest"},
        {"subfile,,start,0,end,10,,:/tmp/a.mp4", "subfile"},
        {"subfile,nocolon", "file"},
        {"unknown:x", "(none)"},
        {longScheme.c_str(), "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Found(c.url), c.protocol) << c.url;
    EXPECT_EQ(Warnings(), 0u);
}

TEST_F(ProtocolLookup, BuiltInWinsOverRunTimeOfSameName)
{
    EXPECT_EQ(lookup_harness_find("http://host/"), lookup_harness_find("http://other/"));
    EXPECT_NE(lookup_harness_find("http://host/"), ShadowedHttp);
}

TEST_F(ProtocolLookup, HttpsWithoutBuiltInWarnsThenUsesRunTime)
{
    EXPECT_EQ(lookup_harness_find("https://host/"), Https);
    EXPECT_EQ(Warnings(), 1u);
    EXPECT_EQ(Found("tls:host"), "(none)");
    ASSERT_EQ(Warnings(), 2u);
    std::lock_guard lock(GLogMutex);
    EXPECT_EQ(GWarnings[0], "https protocol not found, recompile FFmpeg with openssl, gnutls or "
                            "securetransport enabled.\n");
}

TEST_F(ProtocolLookup, FailedTableFetchFindsNothing)
{
    lookup_harness_set_builtins(nullptr);
    EXPECT_EQ(lookup_harness_find("stream:1"), nullptr);
    lookup_harness_set_builtins(Builtins());
}

// The "stream" record is registered by every set-up, and a set-up may run
// again: a record already in the list stays where it is, whether it ends the
// list, stands in its middle or starts it.
TEST_F(ProtocolLookup, RegisteringARecordAgainLeavesTheListAsItIs)
{
    // From the first record, a few steps at the most: a looped list ends the walk.
    auto chain = [] {
        std::vector<std::string> names;
        for (const URLProtocol* p = Stream; p && names.size() < 5; p = lookup_test_protocol_next(p))
            names.emplace_back(lookup_test_protocol_name(p));
        return names;
    };
    for (URLProtocol* again : {ShadowedHttp, Https, Stream}) {
        ffurl_register_protocol(again);
        ASSERT_EQ(chain(), (std::vector<std::string>{"stream", "https", "http"})) << lookup_test_protocol_name(again);
    }
}

} // namespace
