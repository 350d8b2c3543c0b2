/* FFmpeg's internal URL API, for tests that drive a protocol directly. */
#include "libavformat/url.h"

#include "tests/media/url_harness.h"

int url_harness_open(URLContext **h, const char *url)
{
    /* The trailing nulls leave out options, whitelist, blacklist and parent, so no whitelist
       applies. */
    return ffurl_open_whitelist(h, url, AVIO_FLAG_READ, NULL, NULL, NULL, NULL, NULL);
}

int url_harness_open_interruptible(URLContext **h, const char *url, const AVIOInterruptCB *interrupt)
{
    return ffurl_open_whitelist(h, url, AVIO_FLAG_READ, interrupt, NULL, NULL, NULL, NULL);
}

int url_harness_open_write(URLContext **h, const char *url, const AVIOInterruptCB *interrupt)
{
    return ffurl_open_whitelist(h, url, AVIO_FLAG_WRITE, interrupt, NULL, NULL, NULL, NULL);
}

int url_harness_write(URLContext *h, const unsigned char *buf, int size)
{
    return ffurl_write(h, buf, size);
}

int url_harness_open_whitelist(URLContext **h, const char *url, const char *whitelist)
{
    /* A protocol whose name is not in the comma-separated whitelist fails to open. */
    return ffurl_open_whitelist(h, url, AVIO_FLAG_READ, NULL, NULL, whitelist, NULL, NULL);
}

int url_harness_protocol_read(URLContext *h, unsigned char *buf, int size)
{
    /* Returns short reads and errors exactly as the protocol gives them, so tests can see each
       callback result one by one. */
    return h->prot->url_read(h, buf, size);
}

int url_harness_read(URLContext *h, unsigned char *buf, int size)
{
    return ffurl_read(h, buf, size);
}

int64_t url_harness_seek(URLContext *h, int64_t pos, int whence)
{
    return ffurl_seek(h, pos, whence);
}

int url_harness_close(URLContext *h)
{
    return ffurl_close(h);
}

const URLProtocol *url_harness_protocol_next(const URLProtocol *protocol)
{
    /* Follows the link set by registration, letting a test walk the protocols registered after
       this one. */
    return protocol->next;
}
