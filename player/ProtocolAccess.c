#include "player/ProtocolAccess.h"

#include "libavformat/avio_internal.h"
#include "libavformat/url.h"

struct URLContext *lumevo_io_url_context(struct AVIOContext *pb)
{
    return pb ? ffio_geturlcontext(pb) : NULL;
}

void *lumevo_url_priv_data(struct URLContext *h)
{
    /* Only a class of its own makes the private data an options object. */
    return h && h->prot && h->prot->priv_data_class ? h->priv_data : NULL;
}
