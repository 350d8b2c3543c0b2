// Helpers for tests that drive URL protocols through FFmpeg's URL layer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/avlib.h"
#include "tests/media/url_harness.h"

// A URL opened through FFmpeg's URL layer (under a protocol whitelist when
// one is given), closed with the scope.
class OpenURL {
public:
    explicit OpenURL(const std::string& url, const char* whitelist = nullptr)
        : FError(whitelist ? url_harness_open_whitelist(&FContext, url.c_str(), whitelist)
                           : url_harness_open(&FContext, url.c_str()))
    {
    }
    ~OpenURL() { Close(); }
    OpenURL(const OpenURL&) = delete;
    OpenURL& operator=(const OpenURL&) = delete;

    int Error() const { return FError; }
    URLContext* Context() const { return FContext; }
    void Close()
    {
        if (FContext)
            url_harness_close(FContext);
        FContext = nullptr;
    }

private:
    URLContext* FContext = nullptr;
    int FError;
};

// Error lines as "<level> <text>".
class RecordingLogger : public IAVLogger {
public:
    void Log(int level, const std::string& text) override
    {
        std::lock_guard lock(FLock);
        FLines.push_back(std::to_string(level) + " " + text);
    }
    int GetLevel() override { return AV_LOG_ERROR; }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
};
