/* The "buffer" URL protocol (see BufferProtocol.h). */
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/error.h"
#include "libavutil/log.h"

#include <string.h>

#include "media/BufferProtocol.h"

#define BUFFER_MAX_PACKET_SIZE 65536
/* "buffer:" URLs inside one another: each level opens the next on the stack. */
#define BUFFER_MAX_NESTING 8

#define BUFFER_PROTOCOL_STR2(x) #x
#define BUFFER_PROTOCOL_STR(x) BUFFER_PROTOCOL_STR2(x)
/* A literal format, so the unit and line survive the log bridge, which hands
 * loggers the format text only. */
#define BUFFER_PROTOCOL_ASSERT_FAILED(h) \
    av_log(h, AV_LOG_ERROR, "Assertion failed (BufferProtocol, line " BUFFER_PROTOCOL_STR(__LINE__) ")\n")

/* How many "buffer:" URLs the text holds, also behind other protocols' prefixes;
 * counting stops past the limit, so a long URL costs no more than a short one. */
static int buffer_nesting(const char *url)
{
    int n = 0;
    while (n <= BUFFER_MAX_NESTING && (url = strstr(url, "buffer:"))) {
        n++;
        url += 7;
    }
    return n;
}

static int buffer_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    BufferContext *c = h->priv_data;

    if (buffer_nesting(url) > BUFFER_MAX_NESTING) {
        av_log(h, AV_LOG_ERROR, "More than %d nested buffer: URLs\n", BUFFER_MAX_NESTING);
        return AVERROR(EINVAL);
    }
    /* A close of the input during the open ends it here, between two levels. */
    if (ff_check_interrupt(&h->interrupt_callback))
        return AVERROR_EXIT;
    av_strstart(url, "buffer:", &url);
    h->max_packet_size = BUFFER_MAX_PACKET_SIZE;
    /* Under the outer URL's lists: the inner one gets no more than the caller allowed. */
    return ffurl_open_whitelist(&c->inner, url, flags, &h->interrupt_callback, options,
                                h->protocol_whitelist, h->protocol_blacklist, h);
}

static int buffer_read(URLContext *h, unsigned char *buf, int size)
{
    BufferContext *c = h->priv_data;
    int remaining = size;

    c->CurDataCount = 0;
    if (size <= 0) {
        /* FFmpeg never asks for nothing. */
        BUFFER_PROTOCOL_ASSERT_FAILED(h);
        return size;
    }
    while (remaining > 0) {
        int n = ffurl_read(c->inner, buf + (size - remaining), remaining);
        if (n == 0)
            break;
        if (n < 0) {
            /* The bytes before an end are delivered; the end shows at the next
             * read, which finds nothing more. Errors pass as they are. */
            if (n == AVERROR_EOF && remaining < size)
                break;
            return n;
        }
        remaining -= n;
    }
    return size - remaining;
}

static int64_t buffer_seek(URLContext *h, int64_t pos, int whence)
{
    BufferContext *c = h->priv_data;

    return ffurl_seek(c->inner, pos, whence);
}

static int buffer_close(URLContext *h)
{
    BufferContext *c = h->priv_data;

    ffurl_closep(&c->inner);
    return 0;
}

URLProtocol BufferURLProtocol = {
    .name           = "buffer",
    .url_open2      = buffer_open,
    .url_read       = buffer_read,
    .url_seek       = buffer_seek,
    .url_close      = buffer_close,
    .priv_data_size = sizeof(BufferContext),
};

void RegisterBufferProtocol(void)
{
    ffurl_register_protocol(&BufferURLProtocol);
}
