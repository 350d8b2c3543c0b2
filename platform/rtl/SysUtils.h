// Exceptions, assertion reports, printf-style formatting and the date-time clock.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message);
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
};

class EAbstractError : public Exception {
public:
    using Exception::Exception;
};

// Raises EAbstractError: a method that its class leaves to descendants was called.
[[noreturn]] void AbstractError();

// Raises EAssertionFailed with "<msg> (<unit>, line <line>)"; msg defaults to
// "Assertion failed".
[[noreturn]] void AssertFailed(const char* unit, int line, const std::string& msg = "");

// The unit of a source path: its base name without the extension.
std::string UnitNameOf(const char* path);

#define LUMEVO_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::AssertFailed(::UnitNameOf(__FILE__).c_str(), __LINE__))

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Local date and time as days since 1899-12-30 (the fraction is the time of day).
double Now();

// Without leading and trailing blanks and control characters (bytes up to ' ').
std::string Trim(const std::string& s);

// The operating system's version as the device reports it. Tests may set the
// major number; it starts at a version with hardware H.264 decoding.
struct TOSVersion {
    static int Major();
    static void SetMajor(int major);
};

// s with every occurrence of from (not empty) replaced by to.
std::string StringReplace(const std::string& s, const std::string& from, const std::string& to);
