// Sorting user options into the dictionaries FFmpeg expects, and the
// per-stream decoding record whose hardware hooks the player calls.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

enum HWAccelID { HWACCEL_NONE, HWACCEL_AUTO, HWACCEL_DXVA2, HWACCEL_VDA };

struct HWAccel {
    const char* name;
    int (*init)(AVCodecContext* s);
    HWAccelID id;
    AVPixelFormat pix_fmt;
};

// One input stream's decoding state. Only the hardware hooks are used; the
// player keeps one, zero-filled, and calls a hook only when it is set.
struct InputStream {
    AVStream* st;
    AVCodecContext* dec_ctx;
    const AVCodec* dec;
    AVFrame* decoded_frame;
    AVFrame* filter_frame;
    int64_t start;
    int64_t next_dts;
    int64_t dts;
    int64_t next_pts;
    int64_t pts;
    AVDictionary* decoder_opts;

    HWAccelID hwaccel_id;
    char* hwaccel_device;
    void* hwaccel_ctx;
    void (*hwaccel_uninit)(AVCodecContext* s);
    int (*hwaccel_get_buffer)(AVCodecContext* s, AVFrame* frame, int flags);
    int (*hwaccel_retrieve_data)(AVCodecContext* s, AVFrame* frame);
    AVPixelFormat hwaccel_pix_fmt;
    AVPixelFormat hwaccel_retrieved_pix_fmt;
};

// Declared for completeness of the option module; nothing reads them.
struct OutputStream {
    int file_index;
    int index;
    AVStream* st;
    AVCodecContext* enc_ctx;
};
struct TInputFilter {
    AVFilterContext* filter;
    InputStream* ist;
};
struct TOutputFilter {
    AVFilterContext* filter;
    OutputStream* ost;
};
struct TAVFilterGraph {
    int index;
    AVFilterGraph* graph;
};
struct PrevSub {
    int got_output;
    int ret;
    AVSubtitle subtitle;
};
struct SubVideo {
    int64_t last_pts;
    int64_t end_pts;
    AVFrame* frame;
};

// av_opt_find, except that an option carrying no flags counts as not found.
const AVOption* FindOptionWithFlags(void* obj, const char* name, const char* unit, int opt_flags,
                                    int search_flags);
// One dictionary per stream of the input, for stream probing; null when it has
// no streams. The caller frees the dictionaries and the array (av_free).
AVDictionary** StreamInfoOptions(AVFormatContext* input, AVDictionary* codec_opts);
// The options that apply to the codec of that id; null when none or no codec.
AVDictionary* CodecOptionsFor(AVDictionary* opts, AVCodecID codec_id, bool encoder);
