/*
 * Run-time codec registry.
 *
 * Included by libavcodec/allcodecs.c right after its generated codec_list,
 * in place of FFmpeg's own iteration and lookup functions. The built-in
 * codecs are linked into one chain through AVCodec.next, in table order;
 * avcodec_register() appends to its end. Every lookup, FFmpeg's internal
 * callers included, walks that chain, so an appended codec is found exactly
 * like a built-in one, and a built-in one of the same name or id wins.
 */

static AVOnce lumevo_codec_static_once = AV_ONCE_INIT;
static AVOnce lumevo_codec_link_once   = AV_ONCE_INIT;

static void lumevo_codec_init_static(void)
{
    for (int i = 0; codec_list[i]; i++)
        if (codec_list[i]->init_static_data)
            codec_list[i]->init_static_data((AVCodec *)codec_list[i]);
}

FF_DISABLE_DEPRECATION_WARNINGS
static void lumevo_codec_link(void)
{
    /* The last built-in keeps its next, so records appended later stay. */
    for (int i = 0; codec_list[i] && codec_list[i + 1]; i++)
        ((AVCodec *)codec_list[i])->next = (AVCodec *)codec_list[i + 1];
}

static void lumevo_codec_prepare(void)
{
    ff_thread_once(&lumevo_codec_static_once, lumevo_codec_init_static);
    ff_thread_once(&lumevo_codec_link_once, lumevo_codec_link);
}

/* The cursor holds the codec returned last, not an index. */
const AVCodec *av_codec_iterate(void **opaque)
{
    const AVCodec *c = *opaque;

    lumevo_codec_prepare();
    c = c ? c->next : codec_list[0];
    *opaque = (void *)c;
    return c;
}

/* A codec already in the chain stays where it is: appending it again would
 * link it to itself, or cut off what follows it. */
av_cold void avcodec_register(AVCodec *codec)
{
    AVCodec *last;

    ff_thread_once(&lumevo_codec_link_once, lumevo_codec_link);
    for (last = (AVCodec *)codec_list[0]; last != codec; last = last->next) {
        if (!last->next) {
            codec->next = NULL;
            last->next  = codec;
            return;
        }
    }
}

AVCodec *av_codec_next(const AVCodec *c)
{
    ff_thread_once(&lumevo_codec_link_once, lumevo_codec_link);
    return c ? c->next : (AVCodec *)codec_list[0];
}

void avcodec_register_all(void)
{
    ff_thread_once(&lumevo_codec_link_once, lumevo_codec_link);
}
FF_ENABLE_DEPRECATION_WARNINGS

static AVCodec *find_codec(enum AVCodecID id, int (*x)(const AVCodec *))
{
    const AVCodec *p, *experimental = NULL;
    void *i = NULL;

    while ((p = av_codec_iterate(&i))) {
        if (!x(p) || p->id != id)
            continue;
        if (p->capabilities & AV_CODEC_CAP_EXPERIMENTAL && !experimental)
            experimental = p;
        else
            return (AVCodec *)p;
    }
    return (AVCodec *)experimental;
}

AVCodec *avcodec_find_encoder(enum AVCodecID id)
{
    return find_codec(id, av_codec_is_encoder);
}

AVCodec *avcodec_find_decoder(enum AVCodecID id)
{
    return find_codec(id, av_codec_is_decoder);
}

static AVCodec *find_codec_by_name(const char *name, int (*x)(const AVCodec *))
{
    const AVCodec *p;
    void *i = NULL;

    if (!name)
        return NULL;
    while ((p = av_codec_iterate(&i)))
        if (x(p) && !strcmp(name, p->name))
            return (AVCodec *)p;
    return NULL;
}

AVCodec *avcodec_find_encoder_by_name(const char *name)
{
    return find_codec_by_name(name, av_codec_is_encoder);
}

AVCodec *avcodec_find_decoder_by_name(const char *name)
{
    return find_codec_by_name(name, av_codec_is_decoder);
}
