/*
 * Decodes audio frames, drops those that end before a skip point, runs them through a libavfilter
 * graph from an "abuffer" source to an "abuffersink" sink, and queues the filtered frames with
 * their times moved onto the graph's tempo time line. Execute rebuilds the graph when the input
 * format, the filter text or the packet serial changes, and its scope guard frees the graph and
 * the frame on every way out. ConfigureAudioFilters records the product of the "atempo" tempos and
 * clears the start mark. Execute then sets the start from the first timed frame it feeds in, and
 * AudioGraphTime uses both values.
 */
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "player/Decoder.h"
#include "player/Threads.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

// Gives 0 (no known layout) unless the layout's bit count matches the channel count; for example,
// a stereo layout on a 6-channel frame gives 0, so the graph source is built without a layout.
int64_t ValidChannelLayout(int64_t layout, int channels)
{
    if (layout && av_get_channel_layout_nb_channels(static_cast<uint64_t>(layout)) == channels)
        return layout;
    return 0;
}

bool AudioFormatsDiffer(AVSampleFormat fmt1, int channels1, AVSampleFormat fmt2, int channels2)
{
    // Planar and interleaved mono lay their samples out alike.
    if (channels1 == 1 && channels2 == 1)
        return av_get_packed_sample_fmt(fmt1) != av_get_packed_sample_fmt(fmt2);
    // For more than one channel, any change of count or format counts, so S16P stereo against S16
    // stereo differs, while S16P mono against S16 mono does not.
    return channels1 != channels2 || fmt1 != fmt2;
}

void TAVAudioThread::Execute()
{
    NameThreadForDebugging("lumevo-audio");
    TAVPlayer& p = *FPlayer;
    TAudioChain& a = p.FAudio;
    // One frame is reused for every decode; the filter source and av_frame_move_ref into the
    // sample queue take its data each time.
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return;
    // The graph goes with the thread, also when a rebuild raises.
    struct TEnd {
        // The destructor runs on each return, including the early returns when the sample queue is
        // aborted, so neither graph nor frame is left behind.
        TAudioChain& a;
        AVFrame*& frame;
        ~TEnd()
        {
            a.FreeAudioFilterGraph();
            av_frame_free(&frame);
        }
    } end{a, frame};

    int ret = 0;
    // A graph that did not build is reported; the thread holds its frame
    // until the filter text changes again, so the stream is not used up.
    bool noGraph = false;
    // Queues what the graph puts out; false when the queue was aborted.
    auto takeFiltered = [&] {
        // Drains the sink until it reports EAGAIN or EOF; ret keeps that last code, which the
        // outer loop's condition then reads.
        while ((ret = av_buffersink_get_frame_flags(a.out_audio_filter, frame, 0)) >= 0) {
            const AVRational tb = av_buffersink_get_time_base(a.out_audio_filter);
            TVideoFrame* af = a.sampq->peek_writable();
            if (!af)
                return false;
            // NaN marks an untimed frame; otherwise the sink's pts, in seconds, is moved by
            // AudioGraphTime onto the pictures' time line.
            af->pts = frame->pts == AV_NOPTS_VALUE ? std::numeric_limits<double>::quiet_NaN()
                                                   : a.AudioGraphTime(frame->pts * av_q2d(tb));
            af->pos = frame->pkt_pos;
            af->serial = a.auddec->pkt_serial;
            // For example, 1024 samples at 48000 Hz give about 0.0213 s.
            af->duration = static_cast<double>(frame->nb_samples) / frame->sample_rate;
            av_frame_move_ref(af->frame, frame);
            a.sampq->push();
            // A seek or a switch has started a new serial: decode from it.
            if (a.FAudioQ->Serial() != a.auddec->pkt_serial)
                break;
        }
        // The sink's EOF marks the decoder finished for the current serial.
        if (ret == AVERROR_EOF)
            a.auddec->finished = a.auddec->pkt_serial;
        return true;
    };
    do {
        // A negative result means the packet queue was aborted; 0 means no frame, possibly the end
        // of the serial.
        const int got = a.auddec->decode_frame(frame, nullptr);
        if (got < 0)
            break;
        if (got == 0) {
            if (a.auddec->finished == a.auddec->pkt_serial) {
                // The stream's end: the filters give up what they hold
                // ("atempo" its last piece). A frame after it needs a new graph.
                if (a.in_audio_filter && a.FAudioLine.serial == a.auddec->pkt_serial) {
                    // Serial -1 never matches a packet serial, so the next frame forces a rebuild.
                    a.FAudioLine.serial = -1;
                    if (av_buffersrc_add_frame(a.in_audio_filter, nullptr) >= 0 && !takeFiltered())
                        return;
                    // Whatever the flush returned, the loop goes on waiting for the next serial.
                    ret = 0;
                }
                // Records the serial whose audio has been decoded and filtered to the end.
                p.FPlayedOut.audio_drained_serial = a.auddec->pkt_serial;
            }
            continue;
        }
        // The frame's pts is in 1/sample_rate units: pts 48000 with 1024 samples at 48000 Hz ends
        // at about 1.021 s, so it is dropped while the skip runs until 2.0 s.
        if (a.FAudioSkip.serial == a.auddec->pkt_serial && frame->pts != AV_NOPTS_VALUE && frame->sample_rate > 0 &&
            static_cast<double>(frame->pts + frame->nb_samples) / frame->sample_rate <= a.FAudioSkip.until) {
            av_frame_unref(frame);
            continue;
        }

        const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
        const int64_t layout = ValidChannelLayout(static_cast<int64_t>(frame->channel_layout), frame->channels);
        TAudioParams& src = a.audio_filter_src;
        if (noGraph) {
            // Polls in 10 ms steps. On an abort, the frame is dropped, and the next decode_frame
            // returns negative and ends the loop.
            while (!p.FAudioFiltersChanged && !p.FAbortRequest && !a.FAudioQ->AbortRequest())
                TThread::Sleep(10);
            if (!p.FAudioFiltersChanged) {
                av_frame_unref(frame);
                continue;
            }
        }
        // A new serial (a seek, a switch) starts a new graph: "atempo" times
        // its output from the first input it was given.
        const bool formatChanged = AudioFormatsDiffer(src.fmt, src.channels, format, frame->channels) ||
                                   src.channel_layout != layout || src.freq != frame->sample_rate;
        if (formatChanged || p.FAudioFiltersChanged || noGraph || a.FAudioLine.serial != a.auddec->pkt_serial) {
            // Audio filtered with the old chain is not played.
            if (p.FAudioFiltersChanged.exchange(false)) {
                a.FlushSampleQueue();
                p.FFeed.FAudioStart.graph_rebuilt = true;
            }
            // The source parameters change only with the input, so a rebuild for another reason
            // keeps the previous ones.
            if (formatChanged) {
                src.fmt = format;
                src.channels = frame->channels;
                src.channel_layout = layout;
                src.freq = frame->sample_rate;
            }
            try {
                // True forces the sink's layout, channel count and rate to the player's audio
                // target.
                ret = a.ConfigureAudioFilters(true);
                noGraph = false;
            } catch (const std::exception& e) {
                // The frame is dropped and the thread waits, as above, for new filter text before
                // trying again.
                noGraph = true;
                ret = 0;
                p.ReportPlaybackError(e.what());
                av_frame_unref(frame);
                continue;
            }
            // A negative build result ends the thread.
            if (ret < 0)
                break;
            a.FAudioLine.serial = a.auddec->pkt_serial;
        }
        if (!a.FAudioLine.started && frame->pts != AV_NOPTS_VALUE) {
            // For example, pts 96000 at 48000 Hz gives a start of 2.0 s.
            a.FAudioLine.start = frame->pts * av_q2d(AVRational{1, frame->sample_rate});
            a.FAudioLine.started = true;
        }

        ret = av_buffersrc_add_frame(a.in_audio_filter, frame);
        if (ret < 0)
            break;
        if (!takeFiltered())
            return;
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
}

// Besides the base reset, clears the tempo time line, the skip point and any recorded output
// failure text.
void TAudioChain::Reset()
{
    TStreamChain::Reset();
    FAudioLine.Reset();
    FAudioSkip.Reset();
    FAudioOutputFailure.clear();
}

void TAudioChain::FlushSampleQueue() { sampq->flush(); }

void TAudioChain::TAudioTimeLine::Reset()
{
    tempo = 1.0;
    start = 0;
    started = false;
    // Serial -1 makes the next decoded frame build a graph.
    serial = -1;
}

double TAudioChain::AudioGraphTime(double out) const
{
    // "atempo" stamps its output start + played / tempo, where "setpts" scales
    // the pictures' times whole (t / tempo): put the audio on that time line.
    const double tempo = FAudioLine.tempo;
    if (tempo == 1.0 || !FAudioLine.started)
        return out;
    // With start 10 s and tempo 2, an output time of 12 s becomes 12 - 10 + 5 = 7 s, the same as
    // the pictures' 14 / 2.
    return out - FAudioLine.start + FAudioLine.start / tempo;
}

void TAudioChain::FreeAudioFilterGraph()
{
    // Freeing the graph frees its filter contexts, so the two context pointers are nulled along
    // with it; a second call does nothing.
    if (agraph)
        avfilter_graph_free(&agraph);
    agraph = nullptr;
    in_audio_filter = nullptr;
    out_audio_filter = nullptr;
}

// Throws Exception when the graph or its ends cannot be set up; otherwise returns
// ConfigureFilterGraph's result, and the caller stops on a negative one.
int TAudioChain::ConfigureAudioFilters(bool ForceOutputFormat)
{
    static const char* const kFailed = "Can not create filter";
    FreeAudioFilterGraph();
    agraph = avfilter_graph_alloc();
    if (!agraph)
        throw Exception(kFailed);
    try {
        // Integers only, so the text does not depend on the locale.
        char args[256] = {};
        const char* fmtName = av_get_sample_fmt_name(audio_filter_src.fmt);
        // For 44100 Hz stereo fltp this gives
        // "sample_rate=44100:sample_fmt=fltp:channels=2:time_base=1/44100"; a time base of 1/freq
        // matches the units the decoder gives audio pts in.
        int n = std::snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d",
                              audio_filter_src.freq, fmtName ? fmtName : "", audio_filter_src.channels, 1,
                              audio_filter_src.freq);
        // The hex layout is appended only when it is known and the first part fitted in the
        // buffer.
        if (audio_filter_src.channel_layout && n > 0 && n < static_cast<int>(sizeof args))
            std::snprintf(args + n, sizeof args - n, ":channel_layout=0x%" PRIX64,
                          static_cast<uint64_t>(audio_filter_src.channel_layout));

        AVFilterContext* source = nullptr;
        AVFilterContext* sink = nullptr;
        if (avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "lumevo_abuffer", args, nullptr,
                                         agraph) < 0)
            throw Exception(kFailed);
        if (avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "lumevo_abuffersink", nullptr,
                                         nullptr, agraph) < 0)
            throw Exception(kFailed);

        // The sink puts out only S16. All channel counts are accepted unless the output format is
        // forced, which turns that off again.
        const int sampleFormats[] = {AV_SAMPLE_FMT_S16, -1};
        if (SetIntListOption(sink, "sample_fmts", sampleFormats, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN) < 0 ||
            av_opt_set_int(sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) < 0)
            throw Exception(kFailed);
        if (ForceOutputFormat) {
            // Each option list ends in -1.
            const int64_t layouts[] = {P.FFeed.audio_tgt.channel_layout, -1};
            const int counts[] = {P.FFeed.audio_tgt.channels, -1};
            const int rates[] = {P.FFeed.audio_tgt.freq, -1};
            if (av_opt_set_int(sink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN) < 0 ||
                SetIntListOption(sink, "channel_layouts", layouts, sizeof(int64_t), -1, AV_OPT_SEARCH_CHILDREN) < 0 ||
                SetIntListOption(sink, "channel_counts", counts, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN) < 0 ||
                SetIntListOption(sink, "sample_rates", rates, sizeof(int), -1, AV_OPT_SEARCH_CHILDREN) < 0)
                throw Exception(kFailed);
        }

        const int ret = ConfigureFilterGraph(agraph, P.AudioFilters(), source, sink);
        // The ends are stored even when the build returned an error.
        in_audio_filter = source;
        out_audio_filter = sink;
        double graphTempo = 1.0;
        // Multiplies the tempo of every "atempo" filter, so two at 2.0 give 4.0; an unreadable or
        // non-positive tempo is ignored.
        for (unsigned i = 0; i < agraph->nb_filters; i++) {
            double tempo = 1.0;
            if (!std::strcmp(agraph->filters[i]->filter->name, "atempo") &&
                av_opt_get_double(agraph->filters[i], "tempo", AV_OPT_SEARCH_CHILDREN, &tempo) >= 0 && tempo > 0)
                graphTempo *= tempo;
        }
        FAudioLine.tempo = graphTempo;
        // Cleared so Execute takes the next timed input frame as the time line's start.
        FAudioLine.started = false;
        return ret;
    } catch (...) {
        // A failed build leaves no half graph behind.
        FreeAudioFilterGraph();
        throw;
    }
}
