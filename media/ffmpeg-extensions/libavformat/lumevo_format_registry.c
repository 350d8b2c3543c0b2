/*
 * Run-time input-format registry.
 *
 * Included by libavformat/allformats.c right after its generated muxer and
 * demuxer lists, in place of FFmpeg's own iteration functions. Built-in
 * formats, then device formats, are linked into chains through their next
 * members; av_register_input_format() appends to the end of the input chain.
 * Every iteration, FFmpeg's probing and av_find_input_format() included,
 * walks the chains, so an appended format is seen after all others.
 */

static const AVInputFormat * const *indev_list = NULL;
static const AVOutputFormat * const *outdev_list = NULL;

static AVMutex avpriv_register_devices_mutex = AV_MUTEX_INITIALIZER;
static AVOnce lumevo_format_link_once = AV_ONCE_INIT;

FF_DISABLE_DEPRECATION_WARNINGS
/* Links built-ins, then devices; the last element's next is left alone so
 * that formats appended after it survive a relink. */
static void lumevo_format_link(void)
{
    AVOutputFormat *prevout = NULL, *out;
    AVInputFormat *previn = NULL, *in;

    ff_mutex_lock(&avpriv_register_devices_mutex);

    for (int i = 0; (out = (AVOutputFormat *)muxer_list[i]); i++) {
        if (prevout)
            prevout->next = out;
        prevout = out;
    }
    for (int i = 0; outdev_list && (out = (AVOutputFormat *)outdev_list[i]); i++) {
        if (prevout)
            prevout->next = out;
        prevout = out;
    }

    for (int i = 0; (in = (AVInputFormat *)demuxer_list[i]); i++) {
        if (previn)
            previn->next = in;
        previn = in;
    }
    for (int i = 0; indev_list && (in = (AVInputFormat *)indev_list[i]); i++) {
        if (previn)
            previn->next = in;
        previn = in;
    }

    ff_mutex_unlock(&avpriv_register_devices_mutex);
}

static void lumevo_format_prepare(void)
{
    ff_thread_once(&lumevo_format_link_once, lumevo_format_link);
}

/* The cursor holds the format returned last, not an index. */
const AVOutputFormat *av_muxer_iterate(void **opaque)
{
    const AVOutputFormat *f = *opaque;

    lumevo_format_prepare();
    f = f ? f->next : muxer_list[0];
    *opaque = (void *)f;
    return f;
}

const AVInputFormat *av_demuxer_iterate(void **opaque)
{
    const AVInputFormat *f = *opaque;

    lumevo_format_prepare();
    f = f ? f->next : demuxer_list[0];
    *opaque = (void *)f;
    return f;
}

AVInputFormat *av_iformat_next(const AVInputFormat *f)
{
    lumevo_format_prepare();
    return f ? (AVInputFormat *)f->next : (AVInputFormat *)demuxer_list[0];
}

AVOutputFormat *av_oformat_next(const AVOutputFormat *f)
{
    lumevo_format_prepare();
    return f ? (AVOutputFormat *)f->next : (AVOutputFormat *)muxer_list[0];
}

void av_register_all(void)
{
    lumevo_format_prepare();
}

/* Device inputs must be registered before the first append: registering
 * them relinks the chain after the built-ins. A format already in the chain
 * stays where it is: appending it again would link it to itself, or cut off
 * what follows it; the walk starts at the first built-in to see them all. */
void av_register_input_format(AVInputFormat *format)
{
    AVInputFormat *last;

    lumevo_format_prepare();
    for (last = (AVInputFormat *)demuxer_list[0]; last != format; last = (AVInputFormat *)last->next) {
        if (!last->next) {
            format->next = NULL;
            last->next   = format;
            return;
        }
    }
}

void av_register_output_format(AVOutputFormat *format)
{
    lumevo_format_prepare();
}
FF_ENABLE_DEPRECATION_WARNINGS

void avpriv_register_devices(const AVOutputFormat * const o[], const AVInputFormat * const i[])
{
    ff_mutex_lock(&avpriv_register_devices_mutex);
    outdev_list = o;
    indev_list  = i;
    ff_mutex_unlock(&avpriv_register_devices_mutex);
    lumevo_format_link();
}
