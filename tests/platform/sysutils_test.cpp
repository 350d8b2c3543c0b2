/*
 * Checks three helpers: printf-style Format at any output length, AssertFailed and LUMEVO_ASSERT
 * with their message text, and Now as a local date-time counted in days.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "rtl/SysUtils.h"

TEST(SysUtils, FormatIsPrintfStyleAtAnyLength)
{
    EXPECT_EQ(Format("Option %s not found!", "probesize"), "Option probesize not found!");
    EXPECT_EQ(Format("%d/%u %.2f", -3, 7u, 0.5), "-3/7 0.50");
    EXPECT_EQ(Format("%s", ""), "");
    const std::string wide(5000, 'x');
    // A 5000-character argument comes back whole, so the result is not cut at a fixed buffer
    // length.
    EXPECT_EQ(Format("[%s]", wide.c_str()), "[" + wide + "]");
}

TEST(SysUtils, AssertionFailuresNameUnitAndLine)
{
    try {
        // Without a message the text reads "Assertion failed (unit, line N)"; with one, the
        // message takes the place of "Assertion failed".
        AssertFailed("StreamProtocol", 144);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Assertion failed (StreamProtocol, line 144)");
        EXPECT_STREQ(e.what(), "Assertion failed (StreamProtocol, line 144)");
    }
    try {
        AssertFailed("BufferProtocol", 56, "size <= 0");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "size <= 0 (BufferProtocol, line 56)");
    }

    // The number is the line of the lambda below; the macro reports the file's base name without
    // its extension and the line it stands on.
    const int line = __LINE__ + 1;
    auto fail = [] { LUMEVO_ASSERT(1 + 1 == 3); };
    try {
        fail();
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), Format("Assertion failed (sysutils_test, line %d)", line));
    }
    EXPECT_NO_THROW(LUMEVO_ASSERT(true));
}

TEST(SysUtils, NowIsLocalDaysSince1899)
{
    const std::time_t before = std::time(nullptr);
    const double now = Now();
    std::tm local{};
    localtime_r(&before, &local);
    // Day 25569.0 is the Unix epoch, so subtracting it and multiplying by 86400 gives local
    // seconds; subtracting tm_gmtoff turns them into UTC. For example, 25569.5 with an offset of
    // 3600 gives 43200 - 3600 = 39600 seconds.
    const double unixSeconds = (now - 25569.0) * 86400.0 - static_cast<double>(local.tm_gmtoff);
    EXPECT_NEAR(unixSeconds, static_cast<double>(before), 2.0);
}
