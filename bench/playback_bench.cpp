// What playback costs, against what decoding the same file costs.
//
//   playback_bench [FILE | --flat] [--runs N] [--seconds S] [--app] [--4k] [--no-engine]
//
// Without FILE it plays a generated 20 s 1080p30 H.264 + AAC clip with moving,
// grainy content (made once, kept in /tmp); --flat plays the plain generated
// clip instead (grey pictures with their frame code). --4k adds a generated
// 10 s 2160p30 clip of the same kind, encoded with x264's defaults. Every figure comes from a run in a
// process of its own, so CPU time and peak memory are whole-process figures;
// each is the median of N runs (3 by default), taken in turns. The runs:
//
//   limit         decoding and conversion to RGBA in process, as fast as
//                 possible, with the engine's libraries, thread settings and
//                 scaler flags
//   engine 1x     TAVPlayer into a view, sound on SDL's disk driver, with
//                 built-in decoding (hardware acceleration off)
//   engine 2x     the same with the player screen's 2x filters
//   engine hw ..  the same with hardware acceleration on
//   seek          keyframe seeks while playing: time to the first new picture
//   app 1x/2x     the player screen, headless (offscreen video, disk sound)
//
// The runs wait as the app does, in the main loop, woken by the pictures and
// the end of playback; the device's writes are timed where the mixer hands
// each buffer over. So what is measured is the product, not a harness polling.
//
// A/V offsets: on the generated clip, each flash picture's drawing time
// against the moment its beep was written out by the device; on other files,
// each picture's video clock against the audio clock at drawing time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <SDL_mixer.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "app/AndroidPlayer.h"
#include "bench/BenchClips.h"
#include "app/Program.h"
#include "app/Unit2.h"
#include "fmx/Forms.h"
#include "fmx/Window.h"
#include "foundation/NSFileManager.h"
#include "player/AVPlayer.h"
#include "rtl/MainLoop.h"
#include "rtl/Timer.h"
#include "tests/support/DiskOutput.h"
#include "tests/support/PlayerUnits.h"

namespace {

using TFigures = std::map<std::string, double>;

double Now() { return OutputTimeline::Now(); }

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double PeakMiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// CPU seconds of the process's live threads, summed by thread name; FFmpeg's
// unnamed frame threads come under "workers".
void AddThreadCpu(TFigures& out)
{
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
        if (!f)
            continue;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        const char* open = std::strchr(line, '(');
        const char* close = std::strrchr(line, ')');
        if (!read || !open || !close)
            continue;
        std::string name(open + 1, close);
        if (task.path().filename() == std::to_string(getpid()))
            name = "main";
        else if (name.rfind("lumevo-", 0) == 0)
            name = name.substr(7);
        else if (name.rfind("SDL", 0) == 0)
            name = "sdl";
        else if (name.rfind("llvmpipe", 0) == 0)
            name = "gl"; // Mesa's software rasteriser behind the window
        else
            name = "workers";
        // Fields after the name: state is the first; utime and stime are the 12th and 13th.
        std::istringstream rest(close + 2);
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; i++) {
            if (i == 12)
                utime = std::atof(field.c_str());
            if (i == 13)
                stime = std::atof(field.c_str());
        }
        out["cpu_" + name] += (utime + stime) / static_cast<double>(ticks);
    }
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1)];
}

// What a child run was told.
struct TRun {
    std::string mode; // limit, engine, seek, app
    std::string file;
    double speed = 1;
    double seconds = 0; // media seconds to play; 0: the whole file
    bool coded = false; // the generated clip: flash and beep each second
    int fps = 0;
    bool hardware = false; // the engine with hardware acceleration on
};

// --- waiting as the app waits ------------------------------------------------------

// What ends the current wait; checked where it can change, on the main thread.
std::function<bool()> GWaitDone;

// Called after each picture drawn and at the end of playback.
void CheckWait()
{
    if (GWaitDone && GWaitDone()) {
        GWaitDone = nullptr;
        TerminateMainLoop();
    }
}

// Runs the main loop as the app does, woken only by calls, timers and window
// events, until done holds (seen by CheckWait) or timeoutMs pass; without
// done, for timeoutMs. Returns whether done holds.
bool RunLoopUntil(std::function<bool()> done, int timeoutMs)
{
    if (done && done())
        return true;
    GWaitDone = done;
    TTimer limit;
    limit.SetInterval(static_cast<uint32_t>(std::max(1, timeoutMs)));
    limit.OnTimer = [](TObject*) {
        GWaitDone = nullptr;
        TerminateMainLoop();
    };
    RunMainLoop();
    GWaitDone = nullptr;
    return done && done();
}

// When the device wrote which bytes, seen where the mixer hands each buffer
// over (its post-mix hook), which SDL's disk driver writes out right after:
// nothing watches the file. Made before the device opens, so it counts from
// the file's first byte.
class TMixedTimeline {
public:
    TMixedTimeline() : Timeline(OutputTimeline::TFed{}) { Mix_SetPostMix(&Mixed, this); }
    ~TMixedTimeline() { Mix_SetPostMix(nullptr, nullptr); }
    TMixedTimeline(const TMixedTimeline&) = delete;
    TMixedTimeline& operator=(const TMixedTimeline&) = delete;

    OutputTimeline Timeline;

private:
    static void SDLCALL Mixed(void* self, Uint8*, int len)
    {
        auto* me = static_cast<TMixedTimeline*>(self);
        me->FWritten += static_cast<size_t>(len);
        me->Timeline.Wrote(OutputTimeline::Now(), me->FWritten);
    }
    size_t FWritten = 0; // only the mixer's thread touches it
};

// --- the limit ---------------------------------------------------------------

struct TCodecOwner {
    AVCodecContext* ctx = nullptr;
    ~TCodecOwner() { avcodec_free_context(&ctx); }
};

// A decoder opened as the engine opens its own: threads "auto", refcounted.
AVCodecContext* OpenDecoder(AVStream* st)
{
    AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, st->codecpar);
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = 1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);
    av_dict_set(&opts, "refcounted_frames", "1", 0);
    const int err = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (err < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

TFigures RunLimit(const TRun& run)
{
    TFigures out;
    const double t0 = Now();
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, run.file.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0)
        return out;
    const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, vi, nullptr, 0);
    TCodecOwner video, audio;
    if (vi >= 0)
        video.ctx = OpenDecoder(ic->streams[vi]);
    if (ai >= 0)
        audio.ctx = OpenDecoder(ic->streams[ai]);
    for (unsigned i = 0; i < ic->nb_streams; i++)
        ic->streams[i]->discard = static_cast<int>(i) == vi || static_cast<int>(i) == ai ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    AVFilterGraph* graph = nullptr;
    AVFilterContext *src = nullptr, *sink = nullptr;
    int lastW = 0, lastH = 0, lastFormat = -2;
    // The engine's graph: source announcing the aligned width, RGBA sink, its
    // scaler flags.
    auto build = [&](const AVFrame* f) {
        avfilter_graph_free(&graph);
        graph = avfilter_graph_alloc();
        graph->scale_sws_opts = av_strdup("flags=4");
        AVStream* st = ic->streams[vi];
        const AVRational sar = st->codecpar->sample_aspect_ratio;
        std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                                  AlignedWidth(f->width), f->height, f->format, st->time_base.num, st->time_base.den,
                                  sar.num, sar.den > 1 ? sar.den : 1);
        const AVRational fr = av_guess_frame_rate(ic, st, nullptr);
        if (fr.num && fr.den)
            args += Format(":frame_rate=%d/%d", fr.num, fr.den);
        avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "src", args.c_str(), nullptr, graph);
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, graph);
        const int formats[] = {AV_PIX_FMT_RGBA, -1};
        av_opt_set_int_list(sink, "pix_fmts", formats, -1, AV_OPT_SEARCH_CHILDREN);
        avfilter_link(src, 0, sink, 0);
        avfilter_graph_config(graph, nullptr);
        lastW = f->width;
        lastH = f->height;
        lastFormat = f->format;
    };

    AVFrame* frame = av_frame_alloc();
    AVFrame* rgba = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    double first = NAN;
    int pictures = 0;
    const int64_t stop = run.seconds > 0 && vi >= 0
                             ? av_rescale_q(static_cast<int64_t>(run.seconds * AV_TIME_BASE), AV_TIME_BASE_Q,
                                            ic->streams[vi]->time_base)
                             : INT64_MAX;
    auto convert = [&](bool drain) {
        if (!drain) {
            if (frame->width != lastW || frame->height != lastH || frame->format != lastFormat)
                build(frame);
            if (av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_NO_CHECK_FORMAT) < 0)
                return;
        }
        while (sink && av_buffersink_get_frame(sink, rgba) >= 0) {
            if (rgba->best_effort_timestamp == AV_NOPTS_VALUE || rgba->best_effort_timestamp < stop) {
                if (pictures++ == 0)
                    first = Now() - t0;
            }
            av_frame_unref(rgba);
        }
    };
    auto receive = [&](AVCodecContext* ctx, bool isVideo) {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            if (isVideo)
                convert(false);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        AVCodecContext* ctx = pkt->stream_index == vi ? video.ctx : pkt->stream_index == ai ? audio.ctx : nullptr;
        const bool beyond = stop != INT64_MAX && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stop;
        if (ctx && !(pkt->stream_index == vi && beyond)) {
            avcodec_send_packet(ctx, pkt);
            receive(ctx, ctx == video.ctx);
        }
        av_packet_unref(pkt);
    }
    for (AVCodecContext* ctx : {video.ctx, audio.ctx})
        if (ctx) {
            avcodec_send_packet(ctx, nullptr);
            receive(ctx, ctx == video.ctx);
        }
    if (src) {
        if (av_buffersrc_add_frame(src, nullptr) >= 0)
            convert(true);
    }
    out["wall"] = Now() - t0;
    AddThreadCpu(out);
    out["cpu"] = CpuSeconds();
    out["peak"] = PeakMiB();
    out["first"] = first * 1000;
    out["shown"] = pictures;
    av_packet_free(&pkt);
    av_frame_free(&rgba);
    av_frame_free(&frame);
    avfilter_graph_free(&graph);
    avformat_close_input(&ic);
    return out;
}

// --- what was shown -----------------------------------------------------------

// Each picture's media time and drawing time, and the clocks' difference then.
struct TShown {
    double wall, media, clockOffset;
};

class TBenchPlayer : public TAVPlayer {
public:
    // Built-in decoding, as the player screen plays files, unless told.
    explicit TBenchPlayer(bool hardware = false) : TAVPlayer(nullptr) { SetHardwareAccelerated(hardware); }
    bool DecodesInHardware() const
    {
        const AVCodecContext* ctx = VideoCodecCtx();
        return ctx && ctx->codec && std::strcmp(ctx->codec->name, "videotoolbox") == 0;
    }
    double ClockOffset() const { return GetClock(vidclk) - GetClock(audclk); }
    AVRational VideoTimeBase() const
    {
        AVStream* st = FVideo.FStream;
        return st ? st->time_base : AVRational{0, 1};
    }
};

class TTimedView : public TAVView {
public:
    explicit TTimedView(TBenchPlayer& p) : TAVView(nullptr), FPlayer(p) {}
    void DrawFrame(AVFrame* f) override
    {
        TAVView::DrawFrame(f);
        Note(Shown, f, FPlayer.VideoTimeBase(), FPlayer.ClockOffset());
        CheckWait();
    }
    static void Note(std::vector<TShown>& shown, const AVFrame* f, AVRational tb, double clockOffset)
    {
        const double media = f->best_effort_timestamp == AV_NOPTS_VALUE || tb.den == 0
                                 ? NAN
                                 : f->best_effort_timestamp * av_q2d(tb);
        shown.push_back({Now(), media, clockOffset});
    }
    std::vector<TShown> Shown;

private:
    TBenchPlayer& FPlayer;
};

// The offsets of the pictures against the sound, in seconds.
std::vector<double> Offsets(const TRun& run, const std::vector<TShown>& shown, OutputTimeline* timeline,
                            bool& written, int& unmatched)
{
    std::vector<double> offsets;
    written = run.coded && timeline;
    if (!written) {
        for (const TShown& s : shown)
            if (!std::isnan(s.clockOffset))
                offsets.push_back(std::fabs(s.clockOffset));
        return offsets;
    }
    // Flash pictures against the beeps the device wrote out.
    const size_t size = DiskOutput::Size();
    const std::vector<int16_t> pcm = DiskOutput::Read(0, size);
    std::vector<double> heard;
    for (double onset : AudioAnalysis::FindBeepOnsets(pcm.data(), DiskOutput::Frames(pcm), DiskOutput::kChannels,
                                                      DiskOutput::kRate))
        if (auto t = timeline->HeardAt(static_cast<size_t>(onset * DiskOutput::kRate) * 4))
            heard.push_back(*t);
    for (const TShown& s : shown) {
        if (std::isnan(s.media) || std::fabs(s.media * run.fps - std::round(s.media) * run.fps) > 0.5)
            continue;
        double best = NAN;
        for (double h : heard)
            if (std::isnan(best) || std::fabs(s.wall - h) < std::fabs(best))
                best = s.wall - h;
        // Beeps come a second of media apart: one further off than a quarter
        // of that is another flash's, and this flash's beep was not heard
        // (the sound of a start cut by its catch-up).
        const bool matched = !std::isnan(best) && std::fabs(best) < 0.25 / run.speed;
        if (matched)
            offsets.push_back(std::fabs(best));
        else
            unmatched++;
        if (const char* dump = std::getenv("LUMEVO_BENCH_DUMP"); dump && *dump == '1') {
            if (matched)
                std::fprintf(stderr, "flash at %.3f: drawn %+.1f ms from its beep\n", s.media, best * 1000);
            else
                std::fprintf(stderr, "flash at %.3f: no beep heard with it\n", s.media);
        }
    }
    return offsets;
}

void AddPlayback(TFigures& out, const TRun& run, const std::vector<TShown>& shown, double openedAt,
                 OutputTimeline* timeline)
{
    // LUMEVO_BENCH_DUMP=1: every picture on stderr, for a look at where drops fall.
    if (const char* dump = std::getenv("LUMEVO_BENCH_DUMP"); dump && *dump == '1')
        for (size_t i = 0; i < shown.size(); i++)
            std::fprintf(stderr, "picture %zu media %.3f drawn %.3f clocks %.1f ms\n", i, shown[i].media,
                         shown[i].wall - openedAt, shown[i].clockOffset * 1000);
    out["shown"] = static_cast<double>(shown.size());
    out["first"] = shown.empty() ? NAN : (shown.front().wall - openedAt) * 1000;
    bool written = false;
    int unmatched = 0;
    const std::vector<double> offsets = Offsets(run, shown, timeline, written, unmatched);
    out["av_unmatched"] = unmatched;
    out["av_med"] = Median(offsets) * 1000;
    out["av_p95"] = Percentile(offsets, 0.95) * 1000;
    out["av_n"] = static_cast<double>(offsets.size());
    out["av_written"] = written;
    if (timeline)
        out["device_rate"] = timeline->Rate();
}

void SetSpeedFilters(TAVPlayer& p, double v)
{
    if (v == 1)
        return;
    // As the player screen sets them.
    p.SetClockType(clVideo);
    p.SetVideoFilters(Format("setpts=%.6f*PTS", static_cast<float>(1.0 / v)));
    p.SetAudioFilters(v <= 2 ? Format("atempo=%.6f", static_cast<float>(v))
                             : Format("atempo=2.0,atempo=%.6f", static_cast<float>(v / 2)));
}

bool Past(const std::vector<TShown>& shown, const TRun& run)
{
    return run.seconds > 0 && !shown.empty() && shown.back().media >= run.seconds;
}

// --- the engine ------------------------------------------------------------

TFigures RunEngine(const TRun& run)
{
    TFigures out;
    TMixedTimeline mixed;
    {
        TBenchPlayer player(run.hardware);
        TTimedView view(player);
        view.SetPlayer(&player);
        SetSpeedFilters(player, run.speed);
        bool finished = false;
        player.OnPlaybackFinished = [&](TObject*) {
            finished = true;
            CheckWait();
        };
        const double opened = Now();
        player.OpenMovie(run.file, false, true);
        out["hardware"] = player.DecodesInHardware();
        const double length = run.seconds > 0 ? run.seconds : player.Duration();
        RunLoopUntil([&] { return finished || Past(view.Shown, run); },
                     static_cast<int>(length / run.speed * 1000 * 2 + 10000));
        RunLoopUntil(nullptr, 200); // the pictures after the end marker
        AddThreadCpu(out);
        player.CloseMovie();
        view.SetPlayer(nullptr);
        out["cpu"] = CpuSeconds();
        out["peak"] = PeakMiB();
        AddPlayback(out, run, view.Shown, opened, &mixed.Timeline);
    }
    return out;
}

TFigures RunSeek(const TRun& run)
{
    TFigures out;
    TBenchPlayer player;
    TTimedView view(player);
    view.SetPlayer(&player);
    player.OpenMovie(run.file, false, true);
    const double duration = player.Duration();
    RunLoopUntil([&] { return !view.Shown.empty(); }, 10000);
    RunLoopUntil(nullptr, 1000);
    std::vector<double> times;
    for (double at : {0.3, 0.7, 0.45, 0.85, 0.15, 0.6, 0.35}) {
        const double target = at * duration;
        const size_t before = view.Shown.size();
        const double t0 = Now();
        player.SetPosition(target);
        // The keyframe of the target lies within a second or two of it.
        auto landed = [&] {
            for (size_t i = before; i < view.Shown.size(); i++)
                if (std::fabs(view.Shown[i].media - target) < 2.5)
                    return true;
            return false;
        };
        if (RunLoopUntil(landed, 5000)) {
            for (size_t i = before; i < view.Shown.size(); i++)
                if (std::fabs(view.Shown[i].media - target) < 2.5) {
                    times.push_back((view.Shown[i].wall - t0) * 1000);
                    break;
                }
        }
        RunLoopUntil(nullptr, 700);
    }
    player.CloseMovie();
    view.SetPlayer(nullptr);
    out["seek_med"] = Median(times);
    out["seek_max"] = times.empty() ? NAN : *std::max_element(times.begin(), times.end());
    out["seeks"] = static_cast<double>(times.size());
    return out;
}

// --- the app -------------------------------------------------------------------

TFigures RunApp(const TRun& run)
{
    TFigures out;
    const std::string home = "/tmp/lumevo-bench-app-" + std::to_string(getpid());
    SetApplicationHome(home);
    TMixedTimeline mixed;
    ProgramInitialize();
    Application.CreateWindow();
    Form1->Show();
    {
        std::vector<TShown> shown;
        TAVPlayer& player = *Form2->plyMovie;
        // The video stream's time base, from the player's own streams.
        auto timeBase = [&player] {
            const int i = player.VideoStreamIndex();
            const TAVStreamPropertiesList& list = player.VideoStreamProperties();
            return i >= 0 && i < static_cast<int>(list.size()) ? list[i]->Stream()->time_base : AVRational{0, 1};
        };
        player.OnVideoDisplay = [&](TObject*, AVFrame* f) {
            TTimedView::Note(shown, f, timeBase(), NAN);
            CheckWait();
        };
        bool finished = false;
        const uint64_t presents0 = Application.Window()->PresentCount();
        const double opened = Now();
        Form2->OpenForPlayback(run.file);
        player.OnPlaybackFinished = [&](TObject*) {
            finished = true;
            CheckWait();
        };
        if (run.speed != 1)
            Form2->TrackBar1->SetValue(static_cast<float>(run.speed)); // applied by the screen's next tick
        const double length = run.seconds > 0 ? run.seconds : player.Duration();
        RunLoopUntil([&] { return finished || Past(shown, run); },
                     static_cast<int>(length / run.speed * 1000 * 2 + 10000));
        RunLoopUntil(nullptr, 200);
        const uint64_t presents = Application.Window()->PresentCount() - presents0;
        AddThreadCpu(out);
        Form2->Button2Click(nullptr);
        out["cpu"] = CpuSeconds();
        out["peak"] = PeakMiB();
        out["presents"] = static_cast<double>(presents);
        AddPlayback(out, run, shown, opened, &mixed.Timeline);
    }
    Application.Reset();
    ProgramFinalize();
    std::filesystem::remove_all(home);
    return out;
}

// --- runs in processes of their own -----------------------------------------------

int Child(const TRun& run)
{
    const std::string audio = "/tmp/lumevo-bench-" + std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audio.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    TFigures out;
    if (run.mode == "limit") {
        out = RunLimit(run);
    } else if (run.mode == "app") {
        out = RunApp(run);
    } else {
        const PlayerUnits units;
        out = run.mode == "seek" ? RunSeek(run) : RunEngine(run);
    }
    std::remove(audio.c_str());
    for (const auto& [key, value] : out)
        std::printf("%s=%.6g ", key.c_str(), value);
    std::printf("\n");
    return out.empty() ? 1 : 0;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TFigures Spawn(const TRun& run)
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const std::string cmd = Quote(self) + " --child " + run.mode + " --speed " + std::to_string(run.speed) +
                            " --seconds " + std::to_string(run.seconds) + " --fps " + std::to_string(run.fps) +
                            (run.coded ? " --coded" : "") + (run.hardware ? " --hardware " : " ") + Quote(run.file) +
                            " 2>/dev/null";
    TFigures out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return out;
    char line[4096] = {};
    std::string text;
    while (std::fgets(line, sizeof line, pipe))
        text += line;
    pclose(pipe);
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
    }
    return out;
}

std::string Load()
{
    double load[3] = {};
    if (getloadavg(load, 3) < 0)
        return "?";
    return Format("%.2f %.2f %.2f", load[0], load[1], load[2]);
}

// Frames per second of the file's video stream, 0 when unknown.
int ProbeFps(const std::string& file, double& duration)
{
    AVFormatContext* ic = nullptr;
    duration = 0;
    if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(ic, nullptr);
    int fps = 0;
    const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi >= 0) {
        const AVRational r = av_guess_frame_rate(ic, ic->streams[vi], nullptr);
        fps = r.den ? static_cast<int>(std::lround(av_q2d(r))) : 0;
    }
    if (ic->duration != AV_NOPTS_VALUE)
        duration = ic->duration / 1e6;
    avformat_close_input(&ic);
    return fps;
}

std::string Cell(double v, const char* format)
{
    return std::isnan(v) ? std::string("-") : Format(format, v);
}

// A file the runs play, with its rows.
struct TClip {
    std::string file;
    bool coded = false; // generated: flash and beep each second
    int fps = 0;
    double duration = 0;
};

struct TRow {
    std::string name;
    size_t clip;
    TRun run;
    std::vector<TFigures> results;

    double Median(const std::string& key) const
    {
        std::vector<double> v;
        for (const TFigures& f : results)
            if (auto it = f.find(key); it != f.end() && !std::isnan(it->second))
                v.push_back(it->second);
        return ::Median(v);
    }
};

int Parent(const std::string& fileArg, int runs, double seconds, bool app, bool engine, bool flat, bool uhd)
{
    std::vector<TClip> clips;
    if (fileArg.empty()) {
        const std::string file = Clip1080p(flat);
        if (!GenerateClip(file, Clip1080pOptions(flat)))
            return 1;
        clips.push_back({file, true});
    } else {
        clips.push_back({fileArg, false});
    }
    if (uhd) {
        const std::string file = kClip2160pAdaptive;
        if (!GenerateClip(file, kClip2160pAdaptiveOptions))
            return 1;
        clips.push_back({file, true});
    }
    for (TClip& clip : clips) {
        clip.fps = ProbeFps(clip.file, clip.duration);
        if (clip.fps < 0) {
            std::fprintf(stderr, "cannot open %s\n", clip.file.c_str());
            return 1;
        }
    }
    std::printf("load before: %s; %d runs each, medians\n", Load().c_str(), runs);
    std::fflush(stdout);

    std::vector<TRow> rows;
    auto add = [&](size_t clip, const std::string& name, const std::string& mode, double speed, bool hardware) {
        const TClip& c = clips[clip];
        rows.push_back({name, clip, TRun{mode, c.file, speed, seconds, c.coded, c.fps, hardware}, {}});
    };
    add(0, "limit", "limit", 1, false);
    if (engine) {
        add(0, "engine 1x", "engine", 1, false);
        add(0, "engine 2x", "engine", 2, false);
        add(0, "engine hw 1x", "engine", 1, true);
        add(0, "engine hw 2x", "engine", 2, true);
        add(0, "seek", "seek", 1, false);
    }
    if (app) {
        add(0, "app 1x", "app", 1, false);
        add(0, "app 2x", "app", 2, false);
    }
    if (uhd) {
        add(1, "limit", "limit", 1, false);
        add(1, "engine 1x", "engine", 1, false);
        add(1, "engine 2x", "engine", 2, false);
        add(1, "engine hw 1x", "engine", 1, true);
        add(1, "engine hw 2x", "engine", 2, true);
    }
    for (int i = 0; i < runs; i++)
        for (TRow& row : rows) {
            row.results.push_back(Spawn(row.run));
            std::fprintf(stderr, ".");
        }
    std::fprintf(stderr, "\n");

    auto limitOf = [&](const TRow& row) -> const TRow& {
        for (const TRow& r : rows)
            if (r.clip == row.clip && r.run.mode == "limit")
                return r;
        return rows.front();
    };
    // The engine row of the same clip and speed, with hardware acceleration as asked.
    auto engineOf = [&](const TRow& row, bool hardware) -> const TRow* {
        for (const TRow& r : rows)
            if (r.clip == row.clip && r.run.mode == "engine" && r.run.speed == row.run.speed &&
                r.run.hardware == hardware)
                return &r;
        return nullptr;
    };
    auto ratio = [](double a, double b) { return Cell(a / b, "%.2f"); };

    for (size_t c = 0; c < clips.size(); c++) {
        const TClip& clip = clips[c];
        std::printf("%sfile: %s (%.1f s, %d fps%s)\n", c ? "\n" : "", clip.file.c_str(), clip.duration, clip.fps,
                    clip.coded ? ", generated: flash and beep each second" : "");
        std::printf("%-13s %7s %7s %8s %7s %11s %9s %7s %8s %8s %9s\n", "run", "CPU s", "xlimit", "peak MiB",
                    "xlimit", "shown/due", "first ms", "xlimit", "A/V med", "A/V p95", "seek ms");
        for (const TRow& row : rows) {
            if (row.clip != c)
                continue;
            const TRow& limit = limitOf(row);
            const double cpu = row.Median("cpu"), peak = row.Median("peak"), first = row.Median("first");
            const bool isLimit = &row == &limit;
            std::string shown = "-";
            if (!isLimit && row.run.mode != "seek")
                shown = Format("%.0f/%.0f", row.Median("shown"), limit.Median("shown"));
            std::printf("%-13s %7s %7s %8s %7s %11s %9s %7s %8s %8s %9s\n", row.name.c_str(),
                        Cell(cpu, "%.2f").c_str(), isLimit ? "" : ratio(cpu, limit.Median("cpu")).c_str(),
                        Cell(peak, "%.0f").c_str(), isLimit ? "" : ratio(peak, limit.Median("peak")).c_str(),
                        shown.c_str(), Cell(first, "%.0f").c_str(),
                        isLimit ? "" : ratio(first, limit.Median("first")).c_str(),
                        Cell(row.Median("av_med"), "%.1f").c_str(), Cell(row.Median("av_p95"), "%.1f").c_str(),
                        Cell(row.Median("seek_med"), "%.0f").c_str());
        }
        for (const TRow& row : rows) {
            if (row.clip != c)
                continue;
            const std::string& mode = row.run.mode;
            if (mode == "engine" || mode == "app")
                std::printf("%s: %.1f%% of the pictures shown\n", row.name.c_str(),
                            100 * row.Median("shown") / limitOf(row).Median("shown"));
            if (mode == "engine" && row.run.hardware) {
                const TRow* off = engineOf(row, false);
                std::printf("%s: %s; CPU %s x the engine's with hardware off at the same speed\n",
                            row.name.c_str(),
                            row.Median("hardware") == 1 ? "decoded by \"videotoolbox\""
                                                        : "NOT decoded in hardware",
                            off ? ratio(row.Median("cpu"), off->Median("cpu")).c_str() : "-");
            }
            if (mode == "app") {
                const TRow* off = engineOf(row, false);
                std::printf("%s: window drawn %.0f times; CPU %s x the engine's at the same speed\n",
                            row.name.c_str(), row.Median("presents"),
                            off ? ratio(row.Median("cpu"), off->Median("cpu")).c_str() : "-");
            }
            if (const double rate = row.Median("device_rate"); !std::isnan(rate) && mode != "seek")
                std::printf("%s: the sound device wrote at %.4f x real time; %.0f flashes without their beep\n",
                            row.name.c_str(), rate, row.Median("av_unmatched"));
            if (mode == "seek")
                std::printf("seek: %.0f seeks a run, slowest %.0f ms\n", row.Median("seeks"),
                            row.Median("seek_max"));
        }
    }
    std::printf("A/V: %s\n", clips.front().coded ? "flash pictures against their beeps as the device wrote them out"
                                                 : "video clock against audio clock when each picture was drawn");
    std::printf("load after: %s\n", Load().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    TRun run;
    std::string file;
    int runs = 3;
    double seconds = 0;
    bool app = false, engine = true, child = false, flat = false, uhd = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--child") {
            child = true;
            run.mode = value();
        } else if (a == "--speed") {
            run.speed = std::atof(value().c_str());
        } else if (a == "--seconds") {
            seconds = run.seconds = std::atof(value().c_str());
        } else if (a == "--fps") {
            run.fps = std::atoi(value().c_str());
        } else if (a == "--coded") {
            run.coded = true;
        } else if (a == "--hardware") {
            run.hardware = true;
        } else if (a == "--4k") {
            uhd = true;
        } else if (a == "--runs") {
            runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--app") {
            app = true;
        } else if (a == "--no-engine") {
            engine = false;
        } else if (a == "--flat") {
            flat = true;
        } else if (a == "--help" || a == "-h") {
            std::puts("usage: playback_bench [FILE | --flat] [--runs N] [--seconds S] [--app] [--4k] [--no-engine]");
            return 0;
        } else {
            file = a;
        }
    }
    if (child) {
        run.file = file;
        return Child(run);
    }
    return Parent(file, runs, seconds, app, engine, flat, uhd);
}
