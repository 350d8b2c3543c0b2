/*
 * Turns the exception being handled into an FFmpeg error code: an allocation failure becomes
 * ENOMEM without logging, while anything else is logged with its subject and becomes EIO.
 */
#include "media/CallbackErrors.h"

#include <cstdint>
#include <exception>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

int ReportCallbackException(void* avcl, const char* subject) noexcept
{
    try {
        // Rethrows the active exception so it can be classified, which is why this must run inside
        // a catch block.
        throw;
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    } catch (const std::exception& e) {
        av_log(avcl, AV_LOG_ERROR, "%s failed: %s\n", subject, e.what());
    } catch (...) {
        av_log(avcl, AV_LOG_ERROR, "%s failed\n", subject);
    }
    return AVERROR(EIO);
}
