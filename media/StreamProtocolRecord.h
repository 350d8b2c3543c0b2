/* The "stream" URL protocol record and the few FFmpeg internals that its
 * C++ callbacks need; FFmpeg's URL API is not public, so C reaches it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
class TStream;
#define STREAM_PROTOCOL_NOEXCEPT noexcept
extern "C" {
#else
typedef struct TStream TStream; /* opaque to C */
#define STREAM_PROTOCOL_NOEXCEPT
#endif

struct AVDictionary;
struct URLContext;
struct URLProtocol;

/* The private data of one open "stream:" URL. */
typedef struct StreamContext {
    struct URLContext *hd;  /* inner URL: seek and close act on it when set */
    TStream *stream;        /* borrowed, never freed here */
} StreamContext;

extern struct URLProtocol StreamURLProtocol;

/* The callbacks of the record, defined in StreamProtocol.cpp. */
int StreamProtocolOpen(struct URLContext *h, const char *url, int flags,
                       struct AVDictionary **options) STREAM_PROTOCOL_NOEXCEPT;
int StreamProtocolRead(struct URLContext *h, unsigned char *buf, int size) STREAM_PROTOCOL_NOEXCEPT;
int StreamProtocolWrite(struct URLContext *h, const unsigned char *buf, int size) STREAM_PROTOCOL_NOEXCEPT;
int64_t StreamProtocolSeek(struct URLContext *h, int64_t pos, int whence) STREAM_PROTOCOL_NOEXCEPT;
int StreamProtocolClose(struct URLContext *h) STREAM_PROTOCOL_NOEXCEPT;
int StreamProtocolGetFileHandle(struct URLContext *h) STREAM_PROTOCOL_NOEXCEPT;

StreamContext *lumevo_stream_context(struct URLContext *h);
int64_t lumevo_stream_inner_seek(struct URLContext *hd, int64_t pos, int whence);
int lumevo_stream_inner_close(struct URLContext *hd);

/* Appends the record to the run-time protocol list; the list leaves a
 * record already in it where it is, so a second call adds nothing. The
 * list has no lock: the caller serialises calls. */
int lumevo_stream_protocol_register(void);

#ifdef __cplusplus
}
#endif
