#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct URLContext;

/* FFmpeg's own URL opening (lookup, whitelist, open), for reading. */
int url_harness_open(struct URLContext **h, const char *url);
int url_harness_read(struct URLContext *h, unsigned char *buf, int size);
int64_t url_harness_seek(struct URLContext *h, int64_t pos, int whence);
int url_harness_close(struct URLContext *h);

#ifdef __cplusplus
}
#endif
