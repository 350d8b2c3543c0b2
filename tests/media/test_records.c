/* Test-only codec, input-format and protocol records, registered at run time
 * the way the program registers its own. */
#include <string.h>

#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/error.h"

#include "tests/media/test_records.h"

/* Consumes the whole packet by returning its size, yet never reports a frame, so a decode loop
   sees input used up with no output. All three decoders share it. */
static int test_decode(AVCodecContext *avctx, void *frame, int *got_frame, AVPacket *pkt)
{
    *got_frame = 0;
    return pkt->size;
}

/* Same id as lumevo_test_decoder; the two differ only in the experimental capability flag. */
AVCodec lumevo_test_experimental_decoder = {
    .name         = "lumevo_test_experimental",
    .type         = AVMEDIA_TYPE_DATA,
    .id           = AV_CODEC_ID_BIN_DATA,
    .capabilities = AV_CODEC_CAP_EXPERIMENTAL,
    .decode       = test_decode,
};

AVCodec lumevo_test_decoder = {
    .name   = "lumevo_test",
    .type   = AVMEDIA_TYPE_DATA,
    .id     = AV_CODEC_ID_BIN_DATA,
    .decode = test_decode,
};

/* Same name and id as a built-in decoder: must never be found. */
AVCodec lumevo_test_h264_decoder = {
    .name   = "h264",
    .type   = AVMEDIA_TYPE_VIDEO,
    .id     = AV_CODEC_ID_H264,
    .decode = test_decode,
};

/* Always fails, so opening any input with this format stops before packets are read. */
static int test_read_header(AVFormatContext *s)
{
    return AVERROR_INVALIDDATA;
}

/* Reports end of stream at once. */
static int test_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    return AVERROR_EOF;
}

AVInputFormat lumevo_test_input_format = {
    .name        = "lumevo_testfmt",
    .long_name   = "Lumevo test input format",
    .read_header = test_read_header,
    .read_packet = test_read_packet,
};

/* "lumevotest:N" reads N bytes of 'L'. */
typedef struct TestProtocolContext {
    /* Bytes still to hand out: set from the URL at open and counted down by each read. */
    int64_t remaining;
} TestProtocolContext;

/* av_strstart moves url past the prefix only when it is present; a "file:..." URL stays whole,
   strtoll gives 0, and the first read hits end of stream. Non-digits after the prefix also give 0. */
static int test_open(URLContext *h, const char *url, int flags)
{
    TestProtocolContext *c = h->priv_data;
    av_strstart(url, "lumevotest:", &url);
    c->remaining = strtoll(url, NULL, 10);
    h->is_streamed = 1;
    return 0;
}

/* Example: "lumevotest:5" read with size 4 returns 4 bytes, then 1, then AVERROR_EOF. */
static int test_read(URLContext *h, unsigned char *buf, int size)
{
    TestProtocolContext *c = h->priv_data;
    if (c->remaining <= 0)
        return AVERROR_EOF;
    if (size > c->remaining)
        size = c->remaining;
    memset(buf, 'L', size);
    c->remaining -= size;
    return size;
}

static int test_close(URLContext *h)
{
    return 0;
}

URLProtocol lumevo_test_protocol = {
    .name           = "lumevotest",
    .url_open       = test_open,
    .url_read       = test_read,
    .url_close      = test_close,
    .priv_data_size = sizeof(TestProtocolContext),
};

/* Same name as a built-in protocol: the built-in one must win. */
URLProtocol lumevo_test_file_protocol = {
    .name      = "file",
    .url_open  = test_open,
    .url_read  = test_read,
    .url_close = test_close,
    .priv_data_size = sizeof(TestProtocolContext),
};

/* One script shared by every lumevoscript connection: tests set chunk, total and end_result before
   opening and check reads and closes afterwards. */
LumevoScript lumevo_script;

typedef struct ScriptContext {
    /* Bytes this connection has handed out, compared against the shared total. */
    long long delivered;
} ScriptContext;

static int script_open(URLContext *h, const char *url, int flags)
{
    h->is_streamed = 1;
    return 0;
}

/* Every call is counted, including those past the end. Example: chunk 3, total 7, asked for 10:
   returns 3, 3, 1, then end_result on each later read. */
static int script_read(URLContext *h, unsigned char *buf, int size)
{
    ScriptContext *c = h->priv_data;
    lumevo_script.reads++;
    if (c->delivered >= lumevo_script.total)
        return lumevo_script.end_result;
    size = FFMIN(size, lumevo_script.chunk);
    size = (int)FFMIN(size, lumevo_script.total - c->delivered);
    memset(buf, 'S', size);
    c->delivered += size;
    return size;
}

static int script_close(URLContext *h)
{
    /* Lets a test check how many times the URL layer closed connections. */
    lumevo_script.closes++;
    return 0;
}

URLProtocol lumevo_script_protocol = {
    .name           = "lumevoscript",
    .url_open       = script_open,
    .url_read       = script_read,
    .url_close      = script_close,
    .priv_data_size = sizeof(ScriptContext),
};

/* Must run before any lookup of these names, since it puts each record on the library's run-time
   lists. */
void lumevo_register_test_records(void)
{
    avcodec_register(&lumevo_test_experimental_decoder);
    avcodec_register(&lumevo_test_decoder);
    avcodec_register(&lumevo_test_h264_decoder);
    av_register_input_format(&lumevo_test_input_format);
    ffurl_register_protocol(&lumevo_test_protocol);
    ffurl_register_protocol(&lumevo_test_file_protocol);
    ffurl_register_protocol(&lumevo_script_protocol);
}

/* ffurl_alloc performs the scheme lookup and allocates a context without connecting; the protocol
   record outlives that context, so its pointer is still valid after closing. Returns null when no
   protocol matches or allocation fails. */
const void *lumevo_find_protocol(const char *url)
{
    URLContext *h = NULL;
    const void *prot;
    if (ffurl_alloc(&h, url, AVIO_FLAG_READ, NULL) < 0)
        return NULL;
    prot = h->prot;
    ffurl_close(h);
    return prot;
}
