/*
 * Selects codec options from a user dictionary. CodecOptionsFor keeps the entries that the generic
 * codec class or the codec's private class accept for the given direction and media type. It also
 * strips a one-letter type prefix from keys that are otherwise unknown. StreamInfoOptions builds
 * one such decoder dictionary per stream of an opened input.
 */
#include "media/CmdUtils.h"

#include "rtl/SysUtils.h"

const AVOption* FindOptionWithFlags(void* obj, const char* name, const char* unit, int opt_flags,
                                    int search_flags)
{
    const AVOption* o = av_opt_find(obj, name, unit, opt_flags, search_flags);
    // An option that is found but carries no flags is treated as not found.
    if (o && !o->flags)
        return nullptr;
    return o;
}

AVDictionary** StreamInfoOptions(AVFormatContext* input, AVDictionary* codec_opts)
{
    // With no streams, nothing is allocated.
    if (!input->nb_streams)
        return nullptr;
    // One zeroed slot per stream, handed to the caller, which owns the array and its dictionaries.
    auto** opts = static_cast<AVDictionary**>(av_mallocz(sizeof(AVDictionary*) * input->nb_streams));
    if (!opts)
        throw Exception("Could not alloc memory for stream options.");
    for (unsigned i = 0; i < input->nb_streams; i++)
        opts[i] = CodecOptionsFor(codec_opts, input->streams[i]->codecpar->codec_id, false);
    return opts;
}

AVDictionary* CodecOptionsFor(AVDictionary* opts, AVCodecID codec_id, bool encoder)
{
    const AVCodec* codec = encoder ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);
    // If no codec is registered for the id, no options are passed on.
    if (!codec)
        return nullptr;

    int flags = encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    const AVClass* cc = avcodec_get_class();
    const AVClass* priv = codec->priv_class;
    auto applies = [&](const AVClass* const* cls, const char* key) {
        // AV_OPT_SEARCH_FAKE_OBJ lets the lookup run on a class pointer without a codec instance.
        return av_opt_find(const_cast<AVClass**>(cls), key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
    };

    AVDictionary* ret = nullptr;
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        // A key that is a plain option of either class is kept as it stands. Otherwise, for a
        // video codec, "vthreads" is checked as "threads" against the generic class only.
        if (applies(&cc, t->key) || (priv && applies(&priv, t->key)))
            av_dict_set(&ret, t->key, t->value, 0);
        else if (prefix && t->key[0] == prefix && applies(&cc, t->key + 1))
            av_dict_set(&ret, t->key + 1, t->value, 0);
    }
    return ret;
}
