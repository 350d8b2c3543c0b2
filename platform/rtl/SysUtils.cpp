/*
 * Implements the runtime's exception types, the abstract-method and assertion raisers,
 * printf-style formatting, blank trimming, substring replacement, a local clock counted in days,
 * and a settable OS major version. AssertFailed builds its message through Format, and
 * LUMEVO_ASSERT passes it UnitNameOf(__FILE__).
 */
#include "rtl/SysUtils.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

Exception::Exception(std::string message) : FMessage(std::move(message)) {}

void AbstractError() { throw EAbstractError("Abstract Error"); }

void AssertFailed(const char* unit, int line, const std::string& msg)
{
    // An empty msg falls back to the default text, so leaving out the argument and passing "" give
    // the same report.
    const std::string text = msg.empty() ? std::string("Assertion failed") : msg;
    throw EAssertionFailed(Format("%s (%s, line %d)", text.c_str(), unit, line));
}

std::string UnitNameOf(const char* path)
{
    std::string name(path);
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const auto dot = name.find_last_of('.');
    // The dot > 0 test keeps a name that starts with a dot whole: "dir/Thread.cpp" gives "Thread",
    // but ".profile" stays ".profile".
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

std::string Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    // The first pass only measures and uses up args, so the copy feeds the second pass; a zero or
    // negative (error) length yields an empty string.
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string result;
    if (length > 0) {
        result.resize(static_cast<size_t>(length));
        // vsnprintf writes the terminator into the string's own spare byte.
        std::vsnprintf(result.data(), result.size() + 1, fmt, again);
    }
    va_end(again);
    return result;
}

double Now()
{
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const double seconds = duration<double>(since).count();
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&whole, &local);
    constexpr double kUnixEpochDays = 25569.0; // 1970-01-01 in days since 1899-12-30
    // The local UTC offset is added before scaling: 90000 s after the epoch at UTC+1 gives 25569 +
    // 93600/86400, about 25570.083.
    return kUnixEpochDays + (seconds + static_cast<double>(local.tm_gmtoff)) / 86400.0;
}

std::string StringReplace(const std::string& s, const std::string& from, const std::string& to)
{
    if (from.empty())
        return s;
    std::string out;
    size_t start = 0;
    // Matches do not overlap, and the scan resumes past each one: "aaa" with "aa" replaced by "b"
    // gives "ba".
    for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size())
        out.append(s, start, at - start).append(to);
    return out.append(s, start, std::string::npos);
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 sequences, from counting as
    // blanks.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        b++;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        e--;
    return s.substr(b, e - b);
}

namespace {
std::atomic<int> GOSMajorVersion{12};
}

int TOSVersion::Major() { return GOSMajorVersion.load(std::memory_order_relaxed); }
void TOSVersion::SetMajor(int major) { GOSMajorVersion.store(major, std::memory_order_relaxed); }
