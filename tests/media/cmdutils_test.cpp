/*
 * Tests how a shared option dictionary is narrowed to the options one codec accepts. The fixture
 * fills FOpts with generic keys, keys with a media prefix, codec-private keys, a key with a stream
 * specifier and an unknown key. For() runs CodecOptionsFor, copies the result into a std::map so
 * whole results compare at once, and frees the returned dictionary. Further tests check
 * StreamInfoOptions' per-stream dictionaries and FindOptionWithFlags against a hand-built AVClass.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "media/CmdUtils.h"

namespace {

using Entries = std::map<std::string, std::string>;

// An empty key with AV_DICT_IGNORE_SUFFIX matches every key, and passing the previous entry
// continues the walk; a null dictionary gives an empty map.
Entries ToMap(AVDictionary* d)
{
    Entries out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out[e->key] = e->value;
    return out;
}

class CodecOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"threads", "2"},
                 {"refcounted_frames", "1"},
                 {"vskip_frame", "nokey"},           // video prefix + a video decoding option
                 {"arequest_channel_layout", "3"},   // audio prefix + an audio decoding option
                 {"ssub_charenc", "UTF-8"},          // subtitle prefix + a subtitle decoding option
                 {"enable_er", "1"},                 // private option of the h264 decoder
                 {"preset", "fast"},                 // private option of the x264 encoder
                 {"threads:v", "3"},                 // stream specifiers are not interpreted
                 {"no_such_option", "x"},
             })
            av_dict_set(&FOpts, k, v, 0);
    }
    void TearDown() override { av_dict_free(&FOpts); }

    Entries For(AVCodecID id, bool encoder = false)
    {
        // The returned dictionary belongs to the caller; when nothing applies it is null, which
        // both ToMap and av_dict_free accept.
        AVDictionary* d = CodecOptionsFor(FOpts, id, encoder);
        Entries out = ToMap(d);
        av_dict_free(&d);
        return out;
    }

    AVDictionary* FOpts = nullptr;
};

TEST_F(CodecOptions, EachDecoderGetsWhatAppliesToIt)
{
    // The "v" prefix is stripped for a video codec, so vskip_frame arrives as skip_frame.
    // "threads:v" and the unknown key never arrive.
    EXPECT_EQ(For(AV_CODEC_ID_H264),
              (Entries{{"threads", "2"}, {"refcounted_frames", "1"}, {"skip_frame", "nokey"}, {"enable_er", "1"}}));
    EXPECT_EQ(For(AV_CODEC_ID_AAC),
              (Entries{{"threads", "2"}, {"refcounted_frames", "1"}, {"request_channel_layout", "3"}}));
    // A subtitle decoder gets only its prefixed option, not threads or refcounted_frames.
    EXPECT_EQ(For(AV_CODEC_ID_SUBRIP), (Entries{{"sub_charenc", "UTF-8"}}));
}

TEST_F(CodecOptions, EncoderLookupUsesEncodingFlags)
{
    // With encoder set, the lookup finds the encoder's private preset and generic threads, but no
    // decoding-only options.
    const Entries x264 = For(AV_CODEC_ID_H264, true);
    EXPECT_EQ(x264.count("preset"), 1u);
    EXPECT_EQ(x264.count("threads"), 1u);
    EXPECT_EQ(x264.count("enable_er"), 0u);
    EXPECT_EQ(x264.count("skip_frame"), 0u);
}

TEST_F(CodecOptions, NoCodecMeansNoOptions)
{
    // This precondition guarantees no decoder exists, so the null result below comes from the
    // missing codec.
    ASSERT_EQ(avcodec_find_decoder(AV_CODEC_ID_SMPTE_KLV), nullptr);
    EXPECT_EQ(CodecOptionsFor(FOpts, AV_CODEC_ID_SMPTE_KLV, false), nullptr);
    AVDictionary* none = nullptr;
    av_dict_set(&none, "no_such_option", "1", 0);
    // When no key matches, the result is null rather than an empty dictionary.
    EXPECT_EQ(CodecOptionsFor(none, AV_CODEC_ID_H264, false), nullptr);
    av_dict_free(&none);
}

TEST_F(CodecOptions, StreamInfoOptionsFollowTheCodecNotTheStream)
{
    AVFormatContext* ic = avformat_alloc_context();
    EXPECT_EQ(StreamInfoOptions(ic, FOpts), nullptr);

    const std::pair<AVMediaType, AVCodecID> streams[] = {
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MPEG4}, // claims audio, but the codec is video
    };
    for (auto [type, id] : streams) {
        AVStream* st = avformat_new_stream(ic, nullptr);
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = id;
    }
    AVDictionary** per = StreamInfoOptions(ic, FOpts);
    ASSERT_NE(per, nullptr);
    // Stream 2 is declared as audio, but its options follow the MPEG-4 video codec: it gets
    // skip_frame and no request_channel_layout.
    EXPECT_EQ(ToMap(per[0]).count("skip_frame"), 1u);
    EXPECT_EQ(ToMap(per[1]).count("request_channel_layout"), 1u);
    EXPECT_EQ(ToMap(per[2]).count("skip_frame"), 1u);
    EXPECT_EQ(ToMap(per[2]).count("request_channel_layout"), 0u);
    // The array holds one dictionary per stream, and each must be freed before the array itself.
    for (unsigned i = 0; i < ic->nb_streams; i++)
        av_dict_free(&per[i]);
    av_free(per);
    avformat_free_context(ic);
}

// An object with one option that carries flags and one that carries none.
struct FlagsObject {
    const AVClass* cls;
    int with_flags;
    int without_flags;
};

// Only with_flags carries a flag (decoding); the all-null entry ends the list that option lookup
// walks.
const AVOption kFlagsOptions[] = {
    {"with_flags", "", offsetof(FlagsObject, with_flags), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"without_flags", "", offsetof(FlagsObject, without_flags), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// The lambda builds the class once at static initialisation, so the options array above must
// already be defined.
const AVClass kFlagsClass = [] {
    AVClass c{};
    c.class_name = "flags_object";
    c.item_name = av_default_item_name;
    c.option = kFlagsOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

TEST(FindOptionWithFlags, OptionWithoutFlagsCountsAsMissing)
{
    FlagsObject obj{&kFlagsClass, 0, 0};
    EXPECT_NE(av_opt_find(&obj, "without_flags", nullptr, 0, 0), nullptr);
    // av_opt_find finds the option, but FindOptionWithFlags treats an option whose flags are 0 as
    // missing.
    EXPECT_EQ(FindOptionWithFlags(&obj, "without_flags", nullptr, 0, 0), nullptr);
    EXPECT_NE(FindOptionWithFlags(&obj, "with_flags", nullptr, 0, 0), nullptr);
    // Asking for the encoding flag misses an option marked for decoding only.
    EXPECT_EQ(FindOptionWithFlags(&obj, "with_flags", nullptr, AV_OPT_FLAG_ENCODING_PARAM, 0), nullptr);
    EXPECT_EQ(FindOptionWithFlags(&obj, "missing", nullptr, 0, 0), nullptr);
}

} // namespace
