/* The URL protocol "buffer": "buffer:" followed by any URL FFmpeg can open
 * (the inner URL), read in whole requests of up to 64 KiB. Each request is
 * filled by as many inner reads as it takes; only the inner URL's end or an
 * error cuts it short. The inner URL is opened as a child of the outer one,
 * under its protocol white- and blacklists, so "buffer:" reaches no protocol
 * that the caller excluded. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct URLContext;
struct URLProtocol;

/* The private data of one open "buffer:" URL. */
typedef struct BufferContext {
    int32_t CurDataCount;     /* zeroed at the start of every read */
    struct URLContext *inner; /* owned */
} BufferContext;

extern struct URLProtocol BufferURLProtocol;

/* Adds the protocol to FFmpeg's run-time protocol list; once it is there,
 * later calls change nothing. Call it on the set-up thread. */
void RegisterBufferProtocol(void);

#ifdef __cplusplus
}
#endif
