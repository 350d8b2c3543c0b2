// Arbitrary subtitle files drawn by the "ass_old" filter: a small graph
// (buffer -> ass_old -> buffersink) is configured with the file and a few
// frames are pushed through it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

void Run(const std::string& file)
{
    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterContext *src = nullptr, *ass = nullptr, *sink = nullptr;
    // The font and colour stay fixed, so only the subtitle file changes from input to input.
    // Creating the filter needs all three options.
    const std::string args = "filename=" + file + ":font=" LUMEVO_SUBTITLE_FONT ":color=FFFFFF00";
    AVFrame* frame = av_frame_alloc();
    // Each step runs only if the one before returned a non-negative result, so any failure goes
    // straight to the frees below. av_frame_free and avfilter_graph_free also accept the null
    // pointers that a failed allocation leaves.
    if (graph && frame &&
        avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "src",
                                     "video_size=64x48:pix_fmt=yuv420p:time_base=1/1000:pixel_aspect=1/1", nullptr,
                                     graph) >= 0 &&
        avfilter_graph_create_filter(&ass, avfilter_get_by_name("ass_old"), "ass", args.c_str(), nullptr, graph) >= 0 &&
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, graph) >=
            0 &&
        avfilter_link(src, 0, ass, 0) >= 0 && avfilter_link(ass, 0, sink, 0) >= 0 &&
        avfilter_graph_config(graph, nullptr) >= 0) {
        // These are milliseconds in the source's 1/1000 time base, spread out so that entries at
        // different times in the file can be drawn.
        for (int64_t pts : {0, 1000, 2500, 60000}) {
            frame->width = 56; // narrower than announced, as the player's graphs are
            frame->height = 48;
            frame->format = AV_PIX_FMT_YUV420P;
            frame->pts = pts;
            // av_buffersrc_add_frame takes the frame's references and resets it, and the drain
            // below unrefs each output, so a new buffer is allocated on every pass.
            if (av_frame_get_buffer(frame, 0) < 0)
                break;
            // Fills luma and both chroma planes with mid-grey. The chroma planes of 4:2:0 have
            // half the rows (24 of 48).
            for (int p = 0; p < 3; p++)
                std::memset(frame->data[p], 128, frame->linesize[p] * (p ? 24 : 48));
            if (av_buffersrc_add_frame(src, frame) < 0)
                break;
            // Drains every frame the sink has ready before the next push, reusing the same
            // AVFrame.
            while (av_buffersink_get_frame(sink, frame) >= 0)
                av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    avfilter_graph_free(&graph);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Silences FFmpeg's log for the whole process. The static initializer runs only on the first
    // input.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    // The process id in the name keeps parallel fuzzing processes from writing the same file. The
    // file is overwritten for each input.
    static const std::string path = "/tmp/lumevo-ass-old-fuzz-" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Run(path);
    return 0;
}
