#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVIOInterruptCB;
struct URLContext;
struct URLProtocol;

/* FFmpeg's own URL opening (lookup, whitelist, open), for reading. */
int url_harness_open(struct URLContext **h, const char *url);
/* The same with an interrupt callback (may be null). */
int url_harness_open_interruptible(struct URLContext **h, const char *url, const struct AVIOInterruptCB *interrupt);
/* For writing, with an interrupt callback (may be null). */
int url_harness_open_write(struct URLContext **h, const char *url, const struct AVIOInterruptCB *interrupt);
int url_harness_write(struct URLContext *h, const unsigned char *buf, int size);
/* The same under a protocol whitelist. */
int url_harness_open_whitelist(struct URLContext **h, const char *url, const char *whitelist);
int url_harness_read(struct URLContext *h, unsigned char *buf, int size);
/* The protocol's own read callback, without FFmpeg's retry loop around it. */
int url_harness_protocol_read(struct URLContext *h, unsigned char *buf, int size);
int64_t url_harness_seek(struct URLContext *h, int64_t pos, int whence);
int url_harness_close(struct URLContext *h);
/* The run-time list's link of a registered protocol. */
const struct URLProtocol *url_harness_protocol_next(const struct URLProtocol *protocol);

#ifdef __cplusplus
}
#endif
