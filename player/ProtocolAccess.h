/* The URL protocol context behind an input's I/O context, which FFmpeg's
 * public API does not reach. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct AVIOContext;
struct URLContext;

/* Null when the I/O context is not served by a URL protocol. */
struct URLContext *lumevo_io_url_context(struct AVIOContext *pb);
/* The protocol's private data when it has options (an AVClass); else null. */
void *lumevo_url_priv_data(struct URLContext *h);

#ifdef __cplusplus
}
#endif
