/* The "stream" URL protocol record; its callbacks are C++ (StreamProtocol.cpp). */
#include "libavformat/url.h"

#include "media/StreamProtocolRecord.h"

/* The default whitelist limits which protocols may be opened beneath this one. priv_data_size has
   FFmpeg allocate one StreamContext for each open URL. */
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

/* The header keeps URLContext incomplete, so the C++ callbacks reach their StreamContext through
   here. */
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

/* Returns ffurl_register_protocol's result unchanged. */
int lumevo_stream_protocol_register(void)
{
    return ffurl_register_protocol(&StreamURLProtocol);
}
