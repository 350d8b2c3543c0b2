/* The "stream" URL protocol record; its callbacks are C++ (StreamProtocol.cpp). */
#include "libavformat/url.h"

#include "media/StreamProtocolRecord.h"

URLProtocol StreamURLProtocol = {
    .name                = "stream",
    .url_open2           = StreamProtocolOpen,
    .url_read            = StreamProtocolRead,
    .url_write           = StreamProtocolWrite,
    .url_seek            = StreamProtocolSeek,
    .url_close           = StreamProtocolClose,
    .url_get_file_handle = StreamProtocolGetFileHandle,
    .priv_data_size      = sizeof(StreamContext),
    .default_whitelist   = "stream,http,https,tls,rtp,tcp,udp,crypto",
};

StreamContext *lumevo_stream_context(URLContext *h)
{
    return h->priv_data;
}

int64_t lumevo_stream_inner_seek(URLContext *hd, int64_t pos, int whence)
{
    return ffurl_seek(hd, pos, whence);
}

int lumevo_stream_inner_close(URLContext *hd)
{
    return ffurl_close(hd);
}

static int stream_protocol_found(void)
{
    URLContext *h = NULL;
    int found;

    /* Allocating does not open, so no callback of ours runs. */
    if (ffurl_alloc(&h, "stream:", AVIO_FLAG_READ, NULL) < 0)
        return 0;
    found = h->prot == &StreamURLProtocol;
    ffurl_close(h);
    return found;
}

int lumevo_stream_protocol_register(void)
{
    if (stream_protocol_found())
        return 0;
    return ffurl_register_protocol(&StreamURLProtocol);
}
