// lumevo-mkmedia: writes the clips that tests and benchmarks play.
//
// Video is H.264 whose every picture carries its frame number (FrameCode.h)
// and is a flash once a second; audio is AAC with a quiet tone and a beep at
// each flash (AudioAnalysis.h). The same arguments give the same bytes.
//
// A clip is a list of tracks that the main loop interleaves by time; a new
// kind of clip content is one more Track.

extern "C" {
#include <libavutil/display.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/AudioAnalysis.h"
#include "tools/FrameCode.h"
#include "tools/SubtitleSchedule.h"

namespace {

const char* const kUsage =
    "usage: lumevo-mkmedia OUT [--duration SECONDS] [--fps N] [--size WxH] [--no-audio] [--no-video]\n"
    "                      [--bframes N] [--tone HZ] [--rate HZ] [--channels N] [--rotate DEGREES]\n"
    "                      [--interlaced] [--mpeg4] [--video-codec h264|mpeg4|mpeg2|png|raw] [--keyint SECONDS]\n"
    "                      [--audio-codec aac|pcm|flac|mp3] [--audio-duration SECONDS] [--cue FROM-TO]\n"
    "                      [--audio-tracks N] [--subtitles] [--no-duration] [--start SECONDS]\n"
    "                      [--subtitle-tracks KIND,...]  (KIND: srt, ass, mov_text, dvdsub)\n"
    "                      [--texture [--texture-from SECONDS]] [--adaptive-bframes] [--open-gop] [--intra-refresh]\n"
    "                      [--crop LEFT,TOP,RIGHT,BOTTOM] [--damage-video] [--cover] [--timescale N]\n"
    "                      [--sizes WxH,WxH,...] [--matrix bt601|bt709] [--untagged] [--full-range] [--patch R,G,B]\n"
    "The container follows OUT's extension (.mp4, .mkv, .ts, .wav, .flac, .png, ...).";

// Filled only by ParseOptions, which also checks how the options combine and, when there is video,
// rounds duration to whole frames. The defaults give a 4-second 320x240 clip at 25 fps with one
// stereo 44100 Hz AAC track.
struct ClipOptions {
    std::string out;
    double duration = 4;
    int fps = 25;
    int width = 320;
    int height = 240;
    bool video = true;
    bool audio = true;
    int bframes = 0;
    double tone = AudioAnalysis::kToneFrequency;
    int rate = 44100;
    int channels = 2;
    double rotate = 0; // clockwise display rotation, degrees
    bool interlaced = false; // H.264 coded as fields (frame_mbs_only_flag 0)
    std::string videoCodec = "h264"; // h264, mpeg4 (MPEG-4 Visual), mpeg2, png or raw (uncompressed: packets as large as pictures)
    double keyint = 1;               // seconds between key frames
    std::string audioCodec = "aac";  // aac, pcm (signed 16-bit), flac or mp3
    double audioDuration = -1;       // seconds of sound; -1: as long as the clip
    double cueFrom = -1, cueTo = -1; // a text track with one entry "Cue" from, to (seconds)
    int audioTracks = 1; // track k (from 0) carries the tone times k + 1
    bool subtitles = false; // a text track with one line a second
    std::vector<std::string> subtitleTracks; // tracks with the entries of SubtitleSchedule.h
    bool noDuration = false; // Matroska written as a live stream: no duration, no index
    double start = 0; // the first timestamp, seconds
    bool texture = false; // moving, noisy picture content around the frame code
    double textureFrom = 0; // the texture begins this late: a still scene, then motion
    bool adaptiveBFrames = false; // x264 chooses each run of B-frames (up to 3), as it does by default
    bool openGop = false;         // keyframes after the first are recovery points, not IDRs
    bool intraRefresh = false;    // no keyframe after the first: a column of intra blocks sweeps each second
    int crop[4] = {};             // left, top, right, bottom: coded, but outside the picture shown
    bool damageVideo = false;     // every video packet's bytes scrambled: no picture decodes
    bool cover = false;           // an attached picture (PNG), as music files carry their cover art
    int timescale = 0;            // MP4: the video track's ticks a second (0: the muxer's choice)
    struct Size {
        int width, height;
    };
    std::vector<Size> sizes;      // more than one: encodes of equal length at these sizes, joined
    bool bt709 = false;           // colours in BT.709 (else BT.601)
    bool untagged = false;        // no colour description in the stream
    bool fullRange = false;       // samples over the full 0..255 range
    int patch[3] = {-1, -1, -1};  // R, G, B of the picture's lower quarter; -1: none
};

// Any failure while writing; main reports it and exits with 1.
class Error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad command line; main prints the message and the usage text and exits with 2. Muxer::Open
// also throws it when an option does not suit the container.
class UsageError : public Error {
    using Error::Error;
};

std::string AvError(int code)
{
    // Zero-initialised, so the returned string is terminated even if av_strerror writes nothing.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void Check(int code, const std::string& what)
{
    // FFmpeg reports failure as a negative code, so non-negative results such as byte counts pass.
    if (code < 0)
        throw Error(what + ": " + AvError(code));
}

struct CodecContextDeleter {
    // The FFmpeg free functions take a pointer to the pointer. Passing the local copy p lets
    // unique_ptr free the object through them.
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// For allocators that return null on failure. It returns the pointer itself, so the call can be
// wrapped inline.
template <typename T> T* Checked(T* p, const char* what)
{
    if (!p)
        throw Error(std::string(what) + ": out of memory");
    return p;
}

// --- options -----------------------------------------------------------------

template <typename T> T ParseNumber(std::string_view option, std::string_view text)
{
    T value{};
    const char* end = text.data() + text.size();
    // from_chars takes no leading whitespace or '+'. For double it can accept "inf" or "nan",
    // which the callers' negated range checks then reject.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed. "12x" fails because ptr stops short of end, and empty text
    // fails outright.
    if (ec != std::errc() || ptr != end || text.empty())
        throw UsageError(std::string(option) + " needs a number, not '" + std::string(text) + "'");
    return value;
}

// count numbers separated by commas into values; shape names them for the message.
void ParseNumbers(std::string_view option, std::string_view list, int* values, int count, const char* shape)
{
    size_t from = 0;
    for (int k = 0; k < count; ++k) {
        // Each of the first count-1 values must end at a comma, and the last takes the rest. For
        // "1,2,3" with count 3 the values are "1", "2" and "3". With "1,2,3,4" and count 3 the
        // last is "3,4", which ParseNumber rejects.
        const size_t comma = k < count - 1 ? list.find(',', from) : list.size();
        if (comma == std::string_view::npos)
            throw UsageError(std::string(option) + " needs " + shape);
        values[k] = ParseNumber<int>(option, list.substr(from, comma - from));
        from = comma + 1;
    }
}

// WxH: even (H.264 in 4:2:0), and room for the frame code's cells.
ClipOptions::Size ParseSize(std::string_view option, std::string_view text)
{
    // Splits at the first 'x': "320x240" gives 320 and 240. "320x240x2" leaves "240x2" for the
    // height, which fails to parse.
    const auto x = text.find('x');
    if (x == std::string_view::npos)
        throw UsageError(std::string(option) + " needs WxH, not '" + std::string(text) + "'");
    const ClipOptions::Size size{ParseNumber<int>(option, text.substr(0, x)),
                                 ParseNumber<int>(option, text.substr(x + 1))};
    if (size.width < 64 || size.height < 48 || size.width > 7680 || size.height > 4320 || size.width % 2 ||
        size.height % 2)
        throw UsageError(std::string(option) + " must be even, from 64x48 to 7680x4320");
    return size;
}

ClipOptions ParseOptions(int argc, char** argv)
{
    ClipOptions options;
    bool haveOut = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        // Only arguments longer than "--" may carry "=value". A lone "--" falls through to the
        // unknown-option branch.
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasValue = true;
            }
        }
        // Returns the "=value" part, or else consumes the following argument. It advances i so the
        // loop skips that argument, even when the argument begins with '-'.
        auto next = [&]() -> std::string_view {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                throw UsageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        // Flags reject "--flag=value" rather than ignoring the value.
        auto noValue = [&] {
            if (hasValue)
                throw UsageError(std::string(arg) + " takes no value");
        };

        if (arg == "--duration") {
            options.duration = ParseNumber<double>(arg, next());
            // Written as !(x > 0) so that a NaN from from_chars fails too.
            if (!(options.duration > 0) || options.duration > 24 * 3600)
                throw UsageError("--duration must be more than 0 seconds");
        } else if (arg == "--fps") {
            options.fps = ParseNumber<int>(arg, next());
            if (options.fps < 1 || options.fps > 240)
                throw UsageError("--fps must be 1..240");
        } else if (arg == "--size") {
            const ClipOptions::Size size = ParseSize(arg, next());
            options.width = size.width;
            options.height = size.height;
        } else if (arg == "--sizes") {
            const std::string_view list = next();
            // A repeated --sizes replaces the earlier list; --subtitle-tracks accumulates instead.
            options.sizes.clear();
            // Runs while from <= size, so a trailing or doubled comma yields an empty item, which
            // ParseSize rejects. "320x240,640x480" gives two entries.
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                options.sizes.push_back(ParseSize(arg, list.substr(from, comma - from)));
                from = comma + 1;
            }
            if (options.sizes.size() < 2)
                throw UsageError("--sizes needs two sizes or more");
            // The first entry becomes the starting size, which VideoTrack uses to open its first
            // encoder.
            options.width = options.sizes.front().width;
            options.height = options.sizes.front().height;
        } else if (arg == "--timescale") {
            options.timescale = ParseNumber<int>(arg, next());
            if (options.timescale < 1)
                throw UsageError("--timescale must be 1 or more");
        } else if (arg == "--matrix") {
            const std::string_view matrix = next();
            if (matrix != "bt601" && matrix != "bt709")
                throw UsageError("unknown matrix '" + std::string(matrix) + "' (bt601, bt709)");
            options.bt709 = matrix == "bt709";
        } else if (arg == "--untagged") {
            noValue();
            options.untagged = true;
        } else if (arg == "--full-range") {
            noValue();
            options.fullRange = true;
        } else if (arg == "--patch") {
            // Exactly three comma-separated values. Each later becomes a component fed through the
            // clip's matrix in VideoTrack::SetPatch.
            ParseNumbers(arg, next(), options.patch, 3, "R,G,B");
            for (const int value : options.patch)
                if (value < 0 || value > 255)
                    throw UsageError("--patch takes values 0..255");
        } else if (arg == "--no-audio") {
            noValue();
            options.audio = false;
        } else if (arg == "--no-video") {
            noValue();
            options.video = false;
        } else if (arg == "--interlaced") {
            noValue();
            options.interlaced = true;
        } else if (arg == "--mpeg4") {
            noValue();
            options.videoCodec = "mpeg4";
        } else if (arg == "--video-codec") {
            // --mpeg4 is shorthand for this. Whichever of the two options comes last wins.
            options.videoCodec = next();
            if (options.videoCodec != "h264" && options.videoCodec != "mpeg4" && options.videoCodec != "mpeg2" &&
                options.videoCodec != "png" && options.videoCodec != "raw")
                throw UsageError("unknown video codec '" + options.videoCodec + "' (h264, mpeg4, mpeg2, png, raw)");
        } else if (arg == "--keyint") {
            options.keyint = ParseNumber<double>(arg, next());
            if (!(options.keyint > 0) || options.keyint > 3600)
                throw UsageError("--keyint must be more than 0 seconds, at most 3600");
        } else if (arg == "--audio-duration") {
            options.audioDuration = ParseNumber<double>(arg, next());
            if (!(options.audioDuration > 0) || options.audioDuration > 24 * 3600)
                throw UsageError("--audio-duration must be more than 0 seconds");
        } else if (arg == "--damage-video") {
            noValue();
            options.damageVideo = true;
        } else if (arg == "--cover") {
            noValue();
            options.cover = true;
        } else if (arg == "--audio-codec") {
            options.audioCodec = next();
            if (options.audioCodec != "aac" && options.audioCodec != "pcm" && options.audioCodec != "flac" &&
                options.audioCodec != "mp3")
                throw UsageError("unknown audio codec '" + options.audioCodec + "' (aac, pcm, flac, mp3)");
        } else if (arg == "--cue") {
            const std::string_view range = next();
            // The search starts at index 1 so that a leading '-' is not taken as the separator; a
            // negative FROM still fails the check below. "1.5-3" gives 1.5 and 3.
            const size_t dash = range.find('-', 1);
            if (dash == std::string_view::npos)
                throw UsageError("--cue needs FROM-TO, not '" + std::string(range) + "'");
            options.cueFrom = ParseNumber<double>(arg, range.substr(0, dash));
            options.cueTo = ParseNumber<double>(arg, range.substr(dash + 1));
            // Only entries of positive length, starting at 0 or later.
            if (!(options.cueFrom >= 0) || !(options.cueTo > options.cueFrom))
                throw UsageError("--cue needs 0 <= FROM < TO");
        } else if (arg == "--bframes") {
            options.bframes = ParseNumber<int>(arg, next());
            if (options.bframes < 0 || options.bframes > 16)
                throw UsageError("--bframes must be 0..16");
        } else if (arg == "--tone") {
            options.tone = ParseNumber<double>(arg, next());
            if (!(options.tone >= 0))
                throw UsageError("--tone must be 0 Hz or more");
        } else if (arg == "--rate") {
            options.rate = ParseNumber<int>(arg, next());
            if (options.rate < 8000 || options.rate > 96000)
                throw UsageError("--rate must be 8000..96000");
        } else if (arg == "--rotate") {
            options.rotate = ParseNumber<double>(arg, next());
            if (!(options.rotate > -360 && options.rotate < 360))
                throw UsageError("--rotate must be within (-360, 360) degrees");
        } else if (arg == "--channels") {
            options.channels = ParseNumber<int>(arg, next());
            if (options.channels < 1 || options.channels > 8)
                throw UsageError("--channels must be 1..8");
        } else if (arg == "--audio-tracks") {
            options.audioTracks = ParseNumber<int>(arg, next());
            if (options.audioTracks < 1 || options.audioTracks > 4)
                throw UsageError("--audio-tracks must be 1..4");
        } else if (arg == "--subtitles") {
            noValue();
            options.subtitles = true;
        } else if (arg == "--subtitle-tracks") {
            const std::string_view list = next();
            // Each kind adds one track. "srt,srt" gives two SubRip tracks, and the first becomes
            // the default in WriteClip unless --subtitles is given.
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string kind(list.substr(from, comma - from));
                if (kind != "srt" && kind != "ass" && kind != "mov_text" && kind != "dvdsub")
                    throw UsageError("unknown subtitle kind '" + kind + "' (srt, ass, mov_text, dvdsub)");
                options.subtitleTracks.push_back(kind);
                from = comma + 1;
            }
        } else if (arg == "--start") {
            options.start = ParseNumber<double>(arg, next());
            // Past a day: an MPEG-TS clock wraps after 26.5 hours.
            if (!(options.start >= 0) || options.start > 100000)
                throw UsageError("--start must be 0..100000 seconds");
        } else if (arg == "--texture-from") {
            options.textureFrom = ParseNumber<double>(arg, next());
            if (!(options.textureFrom >= 0))
                throw UsageError("--texture-from must be 0 seconds or more");
        } else if (arg == "--texture") {
            noValue();
            options.texture = true;
        } else if (arg == "--adaptive-bframes") {
            noValue();
            options.adaptiveBFrames = true;
        } else if (arg == "--open-gop") {
            noValue();
            options.openGop = true;
        } else if (arg == "--intra-refresh") {
            noValue();
            options.intraRefresh = true;
        } else if (arg == "--crop") {
            ParseNumbers(arg, next(), options.crop, 4, "LEFT,TOP,RIGHT,BOTTOM");
            for (const int value : options.crop)
                if (value < 0 || value % 2)
                    throw UsageError("--crop takes even numbers of pixels, 0 or more");
        } else if (arg == "--no-duration") {
            noValue();
            options.noDuration = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + std::string(argv[i]));
        } else if (haveOut) {
            throw UsageError("more than one output file");
        } else {
            options.out = arg;
            haveOut = true;
        }
    }
    // Checks that span several options run after the loop, so the order of arguments does not
    // matter.
    if (!haveOut)
        throw UsageError("no output file");
    if (!options.video && !options.audio)
        throw UsageError("--no-video and --no-audio leave nothing to write");
    // Track k plays tone times k+1, so the highest tone is tone times the track count. With tone
    // 1000, 4 tracks and 8000 Hz, 4000 is not below 4000, and the command is refused.
    if (options.audio && options.tone * options.audioTracks >= options.rate / 2.0)
        throw UsageError("--tone (times the audio tracks) must be below half the sample rate");
    if (options.video) {
        // 4 s at 25 fps gives 100 frames. 0.01 s gives round(0.25) = 0 and is refused.
        const int64_t frames = std::llround(options.duration * options.fps);
        if (frames < 1)
            throw UsageError("--duration is shorter than one frame");
        // Frames are numbered from 0 into the frame code, so numbers up to kMaxNumber give
        // kMaxNumber+1 frames.
        if (frames > FrameCode::kMaxNumber + 1)
            throw UsageError("at most " + std::to_string(FrameCode::kMaxNumber + 1) + " frames fit the frame code");
        if (options.videoCodec != "h264" && (options.adaptiveBFrames || options.openGop || options.intraRefresh || options.crop[0] || options.crop[1] ||
                              options.crop[2] || options.crop[3]))
            throw UsageError("--adaptive-bframes, --open-gop, --intra-refresh and --crop are for H.264 only");
        if (!options.sizes.empty() &&
            (options.videoCodec != "h264" || options.crop[0] || options.crop[1] || options.crop[2] || options.crop[3]))
            throw UsageError("--sizes is for H.264 without --crop");
        // Each size needs at least one frame, since SegmentStart divides the frames evenly between
        // the sizes.
        if (options.sizes.size() > static_cast<size_t>(frames))
            throw UsageError("--sizes asks for more sizes than the clip has frames");
        if (options.textureFrom > 0 && !options.texture)
            throw UsageError("--texture-from needs --texture");
        if (options.texture && (options.crop[0] || options.crop[1] || options.crop[2] || options.crop[3]))
            throw UsageError("--texture does not go with --crop");
        // The picture left visible after cropping must still reach the 64x48 minimum that
        // ParseSize keeps.
        if (options.width - options.crop[0] - options.crop[2] < 64 ||
            options.height - options.crop[1] - options.crop[3] < 48)
            throw UsageError("--crop leaves less than 64x48 of the picture");
        // Whole frames; the audio lasts exactly as long.
        options.duration = double(frames) / options.fps;
    } else if (std::llround(options.duration * options.rate) < 1) {
        throw UsageError("--duration is shorter than one sample");
    }
    // These checks need no frame count, so they also hold for clips without video.
    if (options.damageVideo && !options.video)
        throw UsageError("--damage-video needs video");
    if (options.cover && options.video)
        throw UsageError("--cover is for files of sound (with --no-video)");
    if (options.audioDuration > 0 && !options.audio)
        throw UsageError("--audio-duration needs audio");
    if (options.audioDuration > 0 && std::llround(options.audioDuration * options.rate) < 1)
        throw UsageError("--audio-duration is shorter than one sample");
    return options;
}

// --- muxing ------------------------------------------------------------------

// The output file. It is written under a temporary name and renamed when
// complete, so that a failed run never leaves a clip that looks finished.
class Muxer {
public:
    // The container is guessed from the final name's extension, but the context writes to the
    // ".part" path. BITEXACT keeps varying details out of the file, such as library version
    // strings.
    explicit Muxer(const std::string& path)
        : FPath(path)
        , FPartPath(path + ".part")
    {
        const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
        if (!format)
            throw Error("cannot tell the container from the name '" + path + "' (use .mp4 or .mkv)");
        Check(avformat_alloc_output_context2(&FContext, const_cast<AVOutputFormat*>(format), nullptr,
                                             FPartPath.c_str()),
              "cannot set up the " + std::string(format->name) + " container");
        FContext->flags |= AVFMT_FLAG_BITEXACT;
    }

    // If Finish did not complete, for instance because an exception unwound WriteClip, the partial
    // file is removed. A failed run therefore leaves neither a clip nor a ".part" file.
    ~Muxer()
    {
        if (FContext) {
            if (FContext->pb)
                avio_closep(&FContext->pb);
            avformat_free_context(FContext);
        }
        if (!FFinished)
            std::remove(FPartPath.c_str());
    }

    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    const char* FormatName() const { return FContext->oformat->name; }
    bool NeedsGlobalHeader() const { return FContext->oformat->flags & AVFMT_GLOBALHEADER; }

    // avformat_query_codec returns 1 for yes, 0 for no, and a negative value when it cannot tell.
    // Only a definite no throws, so an uncertain container is still tried.
    void RequireCodec(AVCodecID codec, const char* what) const
    {
        if (avformat_query_codec(FContext->oformat, codec, FF_COMPLIANCE_NORMAL) == 0)
            throw Error(std::string("the ") + FormatName() + " container cannot hold " + what);
    }

    // Streams get indices in the order the tracks are built in WriteClip.
    AVStream* AddStream() { return Checked(avformat_new_stream(FContext, nullptr), "new stream"); }

    // timescale: the video track's ticks a second (MP4), 0 for the muxer's choice.
    void Open(bool noDuration, int timescale)
    {
        // Formats flagged AVFMT_NOFILE do their own I/O, so no file is opened for them here.
        if (!(FContext->oformat->flags & AVFMT_NOFILE))
            Check(avio_open(&FContext->pb, FPartPath.c_str(), AVIO_FLAG_WRITE), "cannot create " + FPartPath);
        AVDictionary* options = nullptr;
        if (noDuration) {
            // "live" makes the Matroska muxer leave out the duration and the index, which is what
            // --no-duration promises.
            if (std::string(FormatName()) != "matroska")
                throw UsageError("--no-duration needs a Matroska file (.mkv)");
            av_dict_set(&options, "live", "1", 0);
        }
        if (timescale) {
            if (std::string(FormatName()) != "mp4" && std::string(FormatName()) != "mov")
                throw UsageError("--timescale needs an MP4 file (.mp4, .mov)");
            av_dict_set_int(&options, "video_track_timescale", timescale, 0);
        }
        // The dictionary is freed before Check can throw, so a refused header does not leak it.
        const int written = avformat_write_header(FContext, &options);
        av_dict_free(&options);
        Check(written, "cannot write the " + std::string(FormatName()) + " header");
    }

    // Where the container cannot store the negative timestamps of an
    // encoder's priming (AAC's 1024 samples), every stream starts later by
    // that much, so that the streams stay in sync. Call before Open.
    void SetPriming(int64_t duration, AVRational timeBase)
    {
        // Keeps the largest priming of all tracks, compared across their time bases. A 25 fps
        // video with 0 and an AAC track with 1024 in 1/44100 leave FLead at 1024/44100 s.
        // Containers that accept negative timestamps keep FLead at 0.
        if (!(FContext->oformat->flags & AVFMT_TS_NEGATIVE) &&
            av_compare_ts(duration, timeBase, FLead, FLeadTimeBase) > 0) {
            FLead = duration;
            FLeadTimeBase = timeBase;
        }
    }

    // Every timestamp starts that much later.
    void SetStart(double seconds) { FStart = std::llround(seconds * AV_TIME_BASE); }

    void Write(AVPacket* packet)
    {
        if (FLead || FStart) {
            // The stream's time base is read here because write_header may have changed it from
            // the encoder's. For example, 1024 in 1/44100 rescales to 2090 in 1/90000.
            const AVRational tb = FContext->streams[packet->stream_index]->time_base;
            const int64_t shift = av_rescale_q(FLead, FLeadTimeBase, tb) + av_rescale_q(FStart, AV_TIME_BASE_Q, tb);
            // Missing timestamps stay missing instead of being shifted.
            if (packet->pts != AV_NOPTS_VALUE)
                packet->pts += shift;
            if (packet->dts != AV_NOPTS_VALUE)
                packet->dts += shift;
        }
        Check(av_interleaved_write_frame(FContext, packet), "cannot write a packet");
    }

    void Finish()
    {
        // The trailer comes before the close, and the close is checked because buffered data is
        // flushed then. The rename comes last. If it fails, FFinished stays false and the
        // destructor removes the ".part" file.
        Check(av_write_trailer(FContext), "cannot finish the " + std::string(FormatName()) + " file");
        if (FContext->pb)
            Check(avio_closep(&FContext->pb), "cannot close " + FPartPath);
        if (std::rename(FPartPath.c_str(), FPath.c_str()) != 0)
            throw Error("cannot rename " + FPartPath + " to " + FPath);
        FFinished = true;
    }

private:
    std::string FPath;
    std::string FPartPath;
    AVFormatContext* FContext = nullptr;
    bool FFinished = false;
    // FLead and FLeadTimeBase are read together; the time base of 1/1 only matters while FLead is
    // 0.
    int64_t FLead = 0;
    AVRational FLeadTimeBase{1, 1};
    int64_t FStart = 0; // AV_TIME_BASE units
};

// --- tracks ------------------------------------------------------------------

class Track {
public:
    virtual ~Track() = default;
    bool Done() const { return FDone; }
    // Presentation time of the next frame to encode.
    int64_t NextPts() const { return FNextPts; }
    // NextPts is in this time base, which WriteClip uses to compare tracks.
    virtual AVRational TimeBase() const { return FContext->time_base; }
    // How far before 0 the encoder's first packet starts, in TimeBase.
    virtual int64_t Priming() const
    {
        // initial_padding is known only after the encoder is opened, e.g. 1024 for AAC. For video
        // it is 0.
        return FContext->codec_type == AVMEDIA_TYPE_AUDIO ? FContext->initial_padding : 0;
    }
    // Encodes the next frame or, after the last one, drains the encoder.
    virtual void Step(Muxer& muxer)
    {
        // FNextPts advances by each Fill's duration until it reaches FEndPts. The next call sends
        // null, draining the encoder, and marks the track done. A 100-frame video takes 100
        // filling Steps and then one draining Step.
        if (FNextPts < FEndPts) {
            // The encoder may still reference the previous frame's buffers. In that case this
            // gives the frame fresh buffers before Fill draws into it.
            Check(av_frame_make_writable(FFrame.get()), "frame buffer");
            FFrame->pts = FNextPts;
            FNextPts += Fill(*FFrame);
            Send(muxer, FFrame.get());
        } else {
            Send(muxer, nullptr);
            FDone = true;
        }
    }
    virtual std::string Describe() const = 0;

protected:
    const AVCodec* FindEncoder(const char* name)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec)
            throw Error(std::string("this FFmpeg has no ") + name + " encoder");
        // reset frees any earlier context, so VideoTrack can call this again for each new size.
        FContext.reset(Checked(avcodec_alloc_context3(codec), "encoder"));
        FCodec = codec;
        return codec;
    }

    // Opens the encoder set up in FContext, with options (which it frees),
    // and its stream; endPts is where the track ends, in the encoder's time
    // base.
    void Open(Muxer& muxer, AVDictionary* options, int64_t endPts)
    {
        // The encoder must be open before its parameters are copied, because extradata, frame_size
        // and initial_padding are only set by avcodec_open2. The stream starts with the encoder's
        // time base, and the muxer may change it later.
        OpenEncoder(muxer, options);
        FStream = muxer.AddStream();
        FStream->time_base = FContext->time_base;
        Check(avcodec_parameters_from_context(FStream->codecpar, FContext.get()), "stream parameters");
        FEndPts = endPts;
        FFrame.reset(Checked(av_frame_alloc(), "frame"));
        FPacket.reset(Checked(av_packet_alloc(), "packet"));
    }

    // Opens the encoder set up in FContext, with options (which it frees).
    void OpenEncoder(const Muxer& muxer, AVDictionary* options)
    {
        // AV_CODEC_FLAG_GLOBAL_HEADER only takes effect when set before avcodec_open2. It puts
        // parameter sets in extradata for containers that store them outside the packets.
        if (muxer.NeedsGlobalHeader())
            FContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        FContext->flags |= AV_CODEC_FLAG_BITEXACT;
        const int opened = avcodec_open2(FContext.get(), FCodec, &options);
        // The dictionary is freed before Check can throw, whether or not the encoder opened.
        av_dict_free(&options);
        Check(opened, std::string("cannot open the ") + FCodec->name + " encoder");
    }

    // Sets up FFrame's format and buffers; called once after Open.
    void AllocateFrame() { Check(av_frame_get_buffer(FFrame.get(), 0), "frame buffer"); }

    // Fills frame (whose pts is set) and returns its duration in the time base.
    virtual int64_t Fill(AVFrame& frame) = 0;

    const AVCodec* FCodec = nullptr;
    CodecContextPtr FContext;
    AVStream* FStream = nullptr;
    FramePtr FFrame;
    int64_t FNextPts = 0;
    int64_t FEndPts = 0;
    bool FDone = false;
    // The next packet is a new encoder's first in the same stream: its
    // decoding times go on after the last one's.
    bool FJoined = false;

    // Encodes frame, or drains the encoder without one, and writes what comes out.
    void Send(Muxer& muxer, AVFrame* frame)
    {
        // A null frame puts the encoder into draining. The loop then takes every packet it has,
        // until EAGAIN (it needs more input) or EOF (drained).
        Check(avcodec_send_frame(FContext.get(), frame), "cannot encode a frame");
        for (;;) {
            const int received = avcodec_receive_packet(FContext.get(), FPacket.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            Check(received, "cannot encode a frame");
            // x264 leaves durations out; without them MP4 loses the last frame.
            if (FPacket->duration == 0 && FContext->codec_type == AVMEDIA_TYPE_VIDEO)
                FPacket->duration = 1;
            // On the first packet after a join, a dts not above the last one written sets FShift
            // so that it becomes last+1. If the old encoder ended at 49 and the new one starts at
            // dts 48, FShift is 2. That shift then applies to every later packet of the stream.
            if (FJoined && FPacket->dts != AV_NOPTS_VALUE && FLastDts != AV_NOPTS_VALUE &&
                FPacket->dts + FShift <= FLastDts)
                FShift = FLastDts + 1 - FPacket->dts;
            FJoined = false;
            if (FPacket->pts != AV_NOPTS_VALUE)
                FPacket->pts += FShift;
            if (FPacket->dts != AV_NOPTS_VALUE)
                FPacket->dts += FShift;
            // Stored shifted and still in the encoder's time base, as the comparison above
            // expects.
            FLastDts = FPacket->dts;
            // Scrambled before rescaling; only the bytes change, not the times.
            if (FDamage)
                Scramble(*FPacket);
            // From the encoder's time base to the stream's, which write_header may have changed.
            av_packet_rescale_ts(FPacket.get(), FContext->time_base, FStream->time_base);
            FPacket->stream_index = FStream->index;
            muxer.Write(FPacket.get());
        }
    }

    // Past its start code every byte of the packet is changed, the same way
    // each run, and its first unit's header names a reserved kind: nothing in
    // it decodes.
    void Scramble(AVPacket& packet)
    {
        // The packet's buffer may be shared, so it is made writable before its bytes change.
        Check(av_packet_make_writable(&packet), "packet buffer");
        // Byte 4 is the first byte after a four-byte start code.
        if (packet.size > 4)
            packet.data[4] = kReservedUnit;
        for (int i = 5; i < packet.size; ++i) {
            // FNoise carries on across packets and starts at 1 for each track, so the scrambling
            // is the same on every run.
            FNoise = FNoise * 1103515245u + 12345u;
            // OR-ing in 1 makes every mask byte nonzero, so every byte from 5 on changes.
            packet.data[i] ^= static_cast<uint8_t>((FNoise >> 16) | 1);
        }
    }

    static constexpr uint8_t kReservedUnit = 23; // an H.264 NAL unit type decoders skip

    PacketPtr FPacket;
    uint32_t FNoise = 1;
    int64_t FShift = 0; // added to a joined encode's times, in the encoder's time base
    int64_t FLastDts = AV_NOPTS_VALUE;

protected:
    bool FDamage = false; // Scramble each packet before it is written
};

class VideoTrack : public Track {
public:
    // The duration is already whole frames, so FFrames is exact. FTextureFrom is in frames: 1.5 s
    // at 25 fps gives llround(37.5) = 38.
    VideoTrack(Muxer& muxer, const ClipOptions& options)
        : FFps(options.fps)
        , FFrames(std::llround(options.duration * options.fps))
        , FBFrames(options.bframes)
        , FTexture(options.texture)
        , FTextureFrom(std::llround(options.textureFrom * options.fps))
        , FAdaptive(options.adaptiveBFrames)
        , FOpenGop(options.openGop)
        , FIntraRefresh(options.intraRefresh)
    {
        FDamage = options.damageVideo;
        std::copy(std::begin(options.crop), std::end(options.crop), FCrop);
        FKind = options.videoCodec;
        if (FKind != "h264" && options.interlaced)
            throw UsageError("--interlaced is for H.264 only");
        struct Kind {
            const char* name;
            AVCodecID id;
            const char* encoder;
            const char* what;
        };
        static const Kind kinds[] = {{"h264", AV_CODEC_ID_H264, "libx264", "H.264 video"},
                                     {"mpeg4", AV_CODEC_ID_MPEG4, "mpeg4", "MPEG-4 video"},
                                     {"mpeg2", AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", "MPEG-2 video"},
                                     {"png", AV_CODEC_ID_PNG, "png", "PNG pictures"},
                                     {"raw", AV_CODEC_ID_RAWVIDEO, "rawvideo", "uncompressed video"}};
        // The result is dereferenced without an end check. ParseOptions accepts only the names in
        // this table.
        const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds), [&](const Kind& k) { return FKind == k.name; });
        muxer.RequireCodec(kind.id, kind.what);
        FEncoder = kind.encoder;
        FInterlaced = options.interlaced;
        FBt709 = options.bt709;
        FUntagged = options.untagged;
        FFullRange = options.fullRange;
        // A keyframe each --keyint (a second) and nowhere else, so that seek
        // tests know where the keyframes are.
        FKeyint = std::max(1, static_cast<int>(std::lround(options.keyint * FFps)));
        FSizes = options.sizes;
        // A container with a global header keeps a single set of parameters in the stream's
        // extradata. The encoders for later sizes would need their own sets, so only in-band
        // headers work.
        if (FSizes.size() > 1 && muxer.NeedsGlobalHeader())
            throw UsageError("--sizes needs a container that carries the parameter sets in the stream (.ts, .h264)");
        if (options.patch[0] >= 0)
            SetPatch(options.patch);
        // The returned dictionary is handed to Open, which frees it.
        AVDictionary* x264 = SetUpEncoder(options.width, options.height);
        AVCodecContext& c = *FContext;
        Open(muxer, x264, FFrames);
        FStream->avg_frame_rate = c.framerate;
        if (options.rotate != 0) {
            // The display matrix turns the other way round.
            auto* matrix = reinterpret_cast<int32_t*>(
                Checked(av_stream_new_side_data(FStream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)),
                        "display matrix"));
            av_display_rotation_set(matrix, options.rotate);
        }

        // FFrame is in the encoder's format. Only PNG's RGB24 differs from YUV420P, and then
        // drawing goes into FYuv, which the scaler converts into FFrame.
        FFrame->format = c.pix_fmt;
        FFrame->width = c.width;
        FFrame->height = c.height;
        AllocateFrame();
        // --sizes is for H.264 only, so FYuv never has to follow a change of size.
        if (c.pix_fmt != AV_PIX_FMT_YUV420P) {
            FYuv.reset(Checked(av_frame_alloc(), "frame"));
            FYuv->format = AV_PIX_FMT_YUV420P;
            FYuv->width = c.width;
            FYuv->height = c.height;
            Check(av_frame_get_buffer(FYuv.get(), 0), "frame buffer");
            FScale = Checked(sws_getContext(c.width, c.height, AV_PIX_FMT_YUV420P, c.width, c.height, c.pix_fmt,
                                            SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr),
                             "scaler");
        }
    }

    ~VideoTrack() override { sws_freeContext(FScale); }

    // A new encoder for pictures of that size; its options, to open it with.
    AVDictionary* SetUpEncoder(int width, int height)
    {
        // Each call builds a new context through FindEncoder, which replaces the old one. It is
        // used at construction and at each further size.
        const bool h264 = FKind == "h264";
        FindEncoder(FEncoder);
        AVCodecContext& c = *FContext;
        c.width = width;
        c.height = height;
        // PNG pictures are RGB: drawn in YUV, then converted.
        c.pix_fmt = FKind == "png" ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
        c.time_base = AVRational{1, FFps};
        c.framerate = AVRational{FFps, 1};
        c.sample_aspect_ratio = AVRational{1, 1};
        // AVCOL_RANGE_MPEG is the limited range, 16..235 for luma.
        c.color_range = FFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (!FUntagged) {
            // With --untagged these stay unspecified, so the stream carries no colour description.
            c.colorspace = FBt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
            c.color_primaries = FBt709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
            c.color_trc = FBt709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
        }
        // Equal minimum and maximum keyframe spacing leave the encoder no choice of where
        // keyframes fall.
        c.gop_size = FKeyint;
        c.keyint_min = FKeyint;
        // Adaptive mode allows up to 3 B-frames and lets x264 choose each run.
        c.max_b_frames = FAdaptive ? 3 : FBFrames;
        // One thread: x264's output then depends on nothing but the input.
        c.thread_count = 1;
        // Describe reports "interlaced" by testing the DCT flag set here.
        if (FInterlaced)
            c.flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;

        AVDictionary* x264 = nullptr;
        if (FKind == "mpeg4" || FKind == "mpeg2") {
            // Good enough for the frame code to survive; fixed quality keeps it small.
            c.flags |= AV_CODEC_FLAG_QSCALE;
            c.global_quality = FF_QP2LAMBDA * 3;
        }
        // Adaptive B-frames come with the rest of x264's defaults (its
        // "medium" preset: more references, B-pyramids), as most files have.
        if (h264 && !FAdaptive)
            av_dict_set(&x264, "preset", "veryfast", 0);
        // Fixed B-frame runs make B-frame clips predictable; adaptive ones
        // are what files in the wild have.
        std::string params = "scenecut=0:keyint=" + std::to_string(FKeyint) + ":min-keyint=" + std::to_string(FKeyint);
        if (!FAdaptive)
            params += ":bframes=" + std::to_string(FBFrames) + (FBFrames > 0 ? ":b-adapt=0" : "");
        if (FOpenGop)
            params += ":open-gop=1";
        if (FIntraRefresh)
            params += ":intra-refresh=1";
        // Coded size stays width x height; crop-rect marks the margins as outside the picture
        // shown.
        if (FCrop[0] || FCrop[1] || FCrop[2] || FCrop[3])
            params += ":crop-rect=" + std::to_string(FCrop[0]) + "," + std::to_string(FCrop[1]) + "," +
                      std::to_string(FCrop[2]) + "," + std::to_string(FCrop[3]);
        // Other encoders get a null dictionary; their settings are all in the context.
        if (h264)
            av_dict_set(&x264, "x264-params", params.c_str(), 0);
        return x264;
    }


    std::string Describe() const override
    {
        // Reads the width and height from the current context, so after --sizes it shows the last
        // size encoded.
        return FKind + (FContext->flags & AV_CODEC_FLAG_INTERLACED_DCT ? " interlaced " : " ") +
               std::to_string(FContext->width) + "x" + std::to_string(FContext->height) + " " + std::to_string(FFps) +
               " fps, " + std::to_string(FFrames) + (FTexture ? " textured" : "") + " frames, keyframe every " +
               std::to_string(FKeyint) + (FOpenGop ? " (open GOP)" : "") + (FIntraRefresh ? " (intra refresh)" : "") +
               (FDamage ? " (damaged)" : "") + ", flash every " + std::to_string(FFps) + ", " +
               (FAdaptive ? std::string("adaptive") : std::to_string(FBFrames)) + " B-frames" +
               (FCrop[0] || FCrop[1] || FCrop[2] || FCrop[3] ? ", cropped" : "") + SizesText() +
               (FUntagged ? ", untagged" : FBt709 ? ", BT.709" : ", BT.601") + (FFullRange ? " full range" : "") +
               (FPatch ? ", a colour patch below" : "");
    }

    // At the first picture of each further size the encoder is drained and a
    // new one, for that size, goes on in the same stream.
    void Step(Muxer& muxer) override
    {
        // With 100 frames and 3 sizes the switches come at pts 33 and 66. Draining writes the old
        // encoder's last packets before the new one starts. FJoined lets Send keep the decoding
        // times rising.
        if (FSegment + 1 < FSizes.size() && FNextPts >= SegmentStart(FSegment + 1)) {
            Send(muxer, nullptr);
            ++FSegment;
            const ClipOptions::Size size = FSizes[FSegment];
            OpenEncoder(muxer, SetUpEncoder(size.width, size.height));
            FJoined = true;
            // The frame is rebuilt at the new size. The texture tables are cleared because
            // PaintTexture sizes them to the picture.
            av_frame_unref(FFrame.get());
            FFrame->format = FContext->pix_fmt;
            FFrame->width = size.width;
            FFrame->height = size.height;
            AllocateFrame();
            FColumns.clear();
            FRows.clear();
        }
        Track::Step(muxer);
    }

protected:
    int64_t Fill(AVFrame& frame) override
    {
        // The time base is 1/fps and each frame lasts 1, so pts is the frame number. Number % fps
        // == 0 marks the flash once a second.
        const int number = static_cast<int>(frame.pts);
        AVFrame& yuv = FYuv ? *FYuv : frame;
        if (FYuv)
            Check(av_frame_make_writable(FYuv.get()), "frame buffer");
        // With a crop, the whole coded picture is first set to white luma and neutral chroma. The
        // code is then drawn into the visible rectangle, with its chroma offsets halved. Texture
        // and patch are not painted in this branch.
        if (FCrop[0] || FCrop[1] || FCrop[2] || FCrop[3]) {
            // The code is drawn into the picture shown; the margins around it
            // are white, so that a wrong crop shows.
            for (int p = 0; p < 3; ++p) {
                const int shift = p ? 1 : 0;
                for (int y = 0; y < yuv.height >> shift; ++y)
                    std::memset(yuv.data[p] + static_cast<std::ptrdiff_t>(y) * yuv.linesize[p],
                                p ? 128 : FrameCode::kWhiteY, yuv.width >> shift);
            }
            uint8_t* planes[3];
            for (int p = 0; p < 3; ++p) {
                const int shift = p ? 1 : 0;
                planes[p] = yuv.data[p] + static_cast<std::ptrdiff_t>(FCrop[1] >> shift) * yuv.linesize[p] +
                            (FCrop[0] >> shift);
            }
            FrameCode::DrawYUV420P(planes, yuv.linesize, yuv.width - FCrop[0] - FCrop[2],
                                   yuv.height - FCrop[1] - FCrop[3], number, number % FFps == 0);
        } else {
            FrameCode::DrawYUV420P(yuv.data, yuv.linesize, yuv.width, yuv.height, number, number % FFps == 0);
            if (FTexture && number >= FTextureFrom)
                PaintTexture(yuv, number, number % FFps == 0);
            if (FPatch)
                PaintPatch(yuv);
        }
        // Converts the drawn YUV picture into the encoder's RGB frame.
        if (FYuv)
            sws_scale(FScale, yuv.data, yuv.linesize, 0, yuv.height, frame.data, frame.linesize);
        // One frame in the 1/fps time base.
        return 1;
    }

    // The first frame at the size of that entry of --sizes.
    int64_t SegmentStart(size_t segment) const
    {
        // Integer division spreads the frames evenly: 100 frames and 3 sizes give starts 0, 33 and
        // 66.
        return FFrames * static_cast<int64_t>(segment) / static_cast<int64_t>(FSizes.size());
    }

    std::string SizesText() const
    {
        if (FSizes.size() < 2)
            return "";
        // For two sizes: ", joined encodes at 320x240, 640x480".
        std::string text = ", joined encodes at";
        for (const ClipOptions::Size& size : FSizes)
            text += std::string(&size == &FSizes.front() ? " " : ", ") + std::to_string(size.width) + "x" +
                    std::to_string(size.height);
        return text;
    }

    // The patch's samples: the colour through the clip's matrix and range.
    void SetPatch(const int rgb[3])
    {
        // kr and kb are the red and blue luma weights of the chosen matrix. Cb and Cr come out in
        // -0.5..0.5 before scaling.
        const double kr = FBt709 ? 0.2126 : 0.299, kb = FBt709 ? 0.0722 : 0.114;
        const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
        const double y = kr * r + (1 - kr - kb) * g + kb * b;
        const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
        auto sample = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
        // For pure red (255,0,0) in BT.601 limited range: Y = 16+219*0.299 = 81.5, giving 81. U =
        // 128-224*0.169 = 90.2, giving 90. V = 128+224*0.5 = 240.
        FPatchY = sample(FFullRange ? 255 * y : 16 + 219 * y);
        FPatchU = sample(128 + (FFullRange ? 255 : 224) * cb);
        FPatchV = sample(128 + (FFullRange ? 255 : 224) * cr);
        FPatch = true;
    }

    // The lower quarter of the picture, below the frame code.
    void PaintPatch(AVFrame& frame) const
    {
        // Rounded down to an even row so that luma and chroma start together: a height of 240
        // gives 180, and 250 gives 187, rounded down to 186.
        const int top = frame.height * 3 / 4 & ~1;
        for (int y = top; y < frame.height; ++y)
            std::memset(frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0], FPatchY, frame.width);
        for (int y = top / 2; y < (frame.height + 1) / 2; ++y) {
            std::memset(frame.data[1] + static_cast<std::ptrdiff_t>(y) * frame.linesize[1], FPatchU,
                        (frame.width + 1) / 2);
            std::memset(frame.data[2] + static_cast<std::ptrdiff_t>(y) * frame.linesize[2], FPatchV,
                        (frame.width + 1) / 2);
        }
    }

    // A stand-in for filmed content, which the encoder cannot reduce to a few
    // flat blocks: a structure that pans in both directions, plus grain that
    // changes with every frame. The band of the frame code stays as it is, and
    // the luma never falls into the code's dark range.
    void PaintTexture(AVFrame& frame, int number, bool flash)
    {
        const int w = frame.width, h = frame.height;
        // Built once per picture size at twice the width and height. That way x+shiftX and
        // y+shiftY, each shift below the size, stay in range without wrapping.
        if (FColumns.empty()) {
            FColumns.resize(2 * w);
            FRows.resize(2 * h);
            for (int x = 0; x < 2 * w; ++x)
                FColumns[x] = static_cast<int>(22 * std::sin(x * 0.031) + 12 * std::sin(x * 0.173 + 1));
            for (int y = 0; y < 2 * h; ++y)
                FRows[y] = static_cast<int>(20 * std::cos(y * 0.027) + 10 * std::sin(y * 0.211 + 2));
        }
        // The frame code's band in picture rows, with one row more below. Luma rows in the band
        // are skipped, and so is any chroma row that covers one of them.
        const int bandTop = FrameCode::kBlockTop * h / FrameCode::kGridRows;
        const int bandBottom = (FrameCode::kBlockTop + FrameCode::kBlockRows) * h / FrameCode::kGridRows + 1;
        // The pattern moves 7 pixels across and 3 down per frame, wrapping at the picture's size.
        const int shiftX = number * 7 % w, shiftY = number * 3 % h;
        // The grain seed depends only on the frame number, so each frame's grain differs and each
        // run repeats it.
        uint32_t seed = 2654435761u * static_cast<uint32_t>(number + 1);
        for (int y = 0; y < h; ++y) {
            if (y >= bandTop && y < bandBottom)
                continue;
            uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
            // Flash frames are brighter. The clamp to 90..235 keeps texture luma out of the code's
            // dark range and within limited range.
            const int base = (flash ? 200 : 150) + FRows[y + shiftY];
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                // The top three bits give 0..7, so grain is -4..3.
                const int grain = static_cast<int>(seed >> 29) - 4;
                row[x] = static_cast<uint8_t>(std::clamp(base + FColumns[x + shiftX] + grain, 90, 235));
            }
        }
        for (int y = 0; y < (h + 1) / 2; ++y) {
            if (2 * y + 1 >= bandTop && 2 * y < bandBottom)
                continue;
            uint8_t* u = frame.data[1] + static_cast<std::ptrdiff_t>(y) * frame.linesize[1];
            uint8_t* v = frame.data[2] + static_cast<std::ptrdiff_t>(y) * frame.linesize[2];
            for (int x = 0; x < (w + 1) / 2; ++x) {
                // Chroma moves with the opposite shift and wraps with the modulo. The tables stay
                // within about ±34, so chroma stays within about ±17 of neutral.
                u[x] = static_cast<uint8_t>(128 + FColumns[(2 * x + shiftY) % (2 * w)] / 2);
                v[x] = static_cast<uint8_t>(128 + FRows[(2 * y + shiftX) % (2 * h)] / 2);
            }
        }
    }

private:
    int FFps;
    int64_t FFrames;
    int FBFrames;
    std::string FKind; // the --video-codec name
    int FKeyint = 1; // frames
    bool FTexture = false;
    int64_t FTextureFrom = 0; // the first textured frame
    bool FAdaptive = false;
    bool FOpenGop = false;
    bool FIntraRefresh = false;
    int FCrop[4] = {};
    const char* FEncoder = nullptr;
    bool FInterlaced = false;
    bool FBt709 = false, FUntagged = false, FFullRange = false;
    bool FPatch = false;
    // Neutral chroma and black luma until SetPatch runs, which is only when --patch is given.
    uint8_t FPatchY = 0, FPatchU = 128, FPatchV = 128;
    // Holds at least two entries when --sizes is given; SegmentStart divides by its size only in
    // that case.
    std::vector<ClipOptions::Size> FSizes; // --sizes; empty for one size
    size_t FSegment = 0;                   // the entry of FSizes being encoded
    FramePtr FYuv; // the picture drawn, for a codec that takes another format
    SwsContext* FScale = nullptr;
    std::vector<int> FColumns, FRows; // the texture's pattern, twice the picture's size
};

class AudioTrack : public Track {
public:
    // 4 s at 44100 Hz gives FSamples 176400. --audio-duration can make the sound shorter or longer
    // than the picture.
    AudioTrack(Muxer& muxer, const ClipOptions& options, double tone)
        : FTone(tone)
        , FSamples(std::llround((options.audioDuration > 0 ? options.audioDuration : options.duration) * options.rate))
        , FBeepSamples(std::llround(AudioAnalysis::kBeepSeconds * options.rate))
    {
        struct Kind {
            const char* name;
            AVCodecID id;
            const char* encoder;
            AVSampleFormat format;
        };
        static const Kind kinds[] = {{"aac", AV_CODEC_ID_AAC, "aac", AV_SAMPLE_FMT_FLTP},
                                     {"pcm", AV_CODEC_ID_PCM_S16LE, "pcm_s16le", AV_SAMPLE_FMT_S16},
                                     {"flac", AV_CODEC_ID_FLAC, "flac", AV_SAMPLE_FMT_S16},
                                     {"mp3", AV_CODEC_ID_MP3, "libmp3lame", AV_SAMPLE_FMT_FLTP}};
        // Dereferenced without an end check; ParseOptions accepts only these names.
        const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds),
                                         [&](const Kind& k) { return options.audioCodec == k.name; });
        FKind = kind.name;
        // The container is checked before the encoder is looked up, so an unsuitable container is
        // the error reported.
        muxer.RequireCodec(kind.id, (FKind + " audio").c_str());
        const AVCodec* codec = FindEncoder(kind.encoder);
        AVCodecContext& c = *FContext;
        c.sample_fmt = kind.format;
        c.sample_rate = options.rate;
        c.channels = options.channels;
        c.channel_layout = ChannelLayout(codec, options.channels);
        // 64 kb/s per channel, so stereo gets 128000. PCM and FLAC set no bit rate.
        if (kind.id == AV_CODEC_ID_AAC || kind.id == AV_CODEC_ID_MP3)
            c.bit_rate = 64000 * options.channels;
        // Timestamps count samples, so NextPts advances by each frame's sample count.
        c.time_base = AVRational{1, options.rate};
        // A zero-terminated list; null means the encoder names no restriction.
        if (codec->supported_samplerates) {
            bool supported = false;
            for (const int* r = codec->supported_samplerates; *r; ++r)
                supported = supported || *r == options.rate;
            if (!supported)
                throw Error("the " + FKind + " encoder does not take " + std::to_string(options.rate) + " Hz");
        }
        // The track ends at FSamples, in samples.
        Open(muxer, nullptr, FSamples);

        // PCM takes frames of any size.
        FFrameSamples = c.frame_size > 0 ? c.frame_size : 1024;
        FFrame->format = c.sample_fmt;
        FFrame->channel_layout = c.channel_layout;
        FFrame->channels = c.channels;
        FFrame->sample_rate = c.sample_rate;
        FFrame->nb_samples = FFrameSamples;
        AllocateFrame();
    }

    std::string Describe() const override
    {
        char tone[32];
        std::snprintf(tone, sizeof tone, "%g", FTone);
        return FKind + " " + std::to_string(FContext->sample_rate) + " Hz " + std::to_string(FContext->channels) +
               " ch, " + tone + " Hz tone, " + std::to_string(int(AudioAnalysis::kBeepFrequency)) +
               " Hz beep at each flash";
    }

protected:
    int64_t Fill(AVFrame& frame) override
    {
        const int64_t first = frame.pts;
        const int rate = FContext->sample_rate;
        // The encoder takes a short last frame.
        const int count = static_cast<int>(std::min<int64_t>(FFrameSamples, FSamples - first));
        frame.nb_samples = count;
        for (int i = 0; i < count; ++i) {
            const int64_t n = first + i;
            // The phase comes from the absolute sample number n, so the tone runs on unbroken
            // across frames.
            double value = AudioAnalysis::kToneAmplitude * std::sin(2 * kPi * FTone * n / rate);
            // Flashes fall on whole seconds; each beep starts at its
            // second's first sample with phase 0.
            const int64_t intoSecond = n % rate;
            if (intoSecond < FBeepSamples)
                value += AudioAnalysis::kBeepAmplitude *
                         std::sin(2 * kPi * AudioAnalysis::kBeepFrequency * intoSecond / rate);
            // Planar float writes one plane per channel. Interleaved S16 writes channel ch of
            // sample i at i*channels+ch in data[0]. Every channel gets the same value.
            for (int ch = 0; ch < frame.channels; ++ch) {
                if (frame.format == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*>(frame.extended_data[ch])[i] = static_cast<float>(value);
                else
                    reinterpret_cast<int16_t*>(frame.data[0])[i * frame.channels + ch] =
                        static_cast<int16_t>(std::lround(value * 32767));
            }
        }
        return count;
    }

private:
    static constexpr double kPi = 3.14159265358979323846;

    // The usual layout for that many channels, or the encoder's own one.
    static uint64_t ChannelLayout(const AVCodec* codec, int channels)
    {
        // Returns the default layout if the encoder lists it, else the first listed layout with
        // the same channel count. With no list, the default is returned. A zero-terminated list
        // with no match throws.
        const uint64_t usual = av_get_default_channel_layout(channels);
        if (!codec->channel_layouts)
            return usual;
        uint64_t other = 0;
        for (const uint64_t* l = codec->channel_layouts; *l; ++l) {
            if (*l == usual)
                return usual;
            if (!other && av_get_channel_layout_nb_channels(*l) == channels)
                other = *l;
        }
        if (!other)
            throw Error("the audio encoder does not take " + std::to_string(channels) + " channels");
        return other;
    }

    double FTone;
    int64_t FSamples;
    int64_t FBeepSamples;
    std::string FKind; // the --audio-codec name
    int FFrameSamples = 0;
};

// A subtitle track of timed entries. Text kinds are written as their
// containers store them, no encoder; the bitmap kind (DVD subtitles) is
// drawn and encoded with libavcodec's encoder.
class SubtitleTrack : public Track {
public:
    struct Entry {
        int64_t startMs;
        int64_t endMs;
        std::string text;
    };

    // DVD subtitles open an encoder with endPts 0; Step is overridden, so Fill is never called.
    // Text kinds get a stream set up by hand. In both cases times are milliseconds, and the
    // entries must be in order of start time.
    SubtitleTrack(Muxer& muxer, const ClipOptions& options, AVCodecID codec, std::vector<Entry> entries,
                  std::string description)
        : FCodecId(codec)
        , FEntries(std::move(entries))
        , FDescription(std::move(description))
    {
        muxer.RequireCodec(FCodecId, (std::string(avcodec_get_name(FCodecId)) + " subtitles").c_str());
        if (FCodecId == AV_CODEC_ID_DVD_SUBTITLE) {
            FindEncoder("dvdsub");
            FContext->width = options.width;
            FContext->height = options.height;
            FContext->time_base = AVRational{1, 1000};
            Open(muxer, nullptr, 0);
        } else {
            FStream = muxer.AddStream();
            FStream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
            FStream->codecpar->codec_id = FCodecId;
            FStream->time_base = AVRational{1, 1000};
            if (FCodecId == AV_CODEC_ID_ASS)
                SetExtradata(AssHeader(options));
        }
        // This class's own packet; Step fills it for every entry, whatever the kind.
        FPacket.reset(Checked(av_packet_alloc(), "packet"));
        // MP4's samples follow one another: an entry ends where the next begins.
        if (FCodecId == AV_CODEC_ID_MOV_TEXT)
            for (size_t i = 0; i + 1 < FEntries.size(); ++i)
                FEntries[i].endMs = std::min(FEntries[i].endMs, FEntries[i + 1].startMs);
        // WriteClip interleaves by NextPts, so each entry is written at its start time. With no
        // entries, the first Step only marks the track done.
        if (!FEntries.empty())
            FNextPts = FEntries.front().startMs;
    }

    // "Line N" from second N to the next one, N counting from 0; SubRip, or
    // mov_text in MP4.
    static std::unique_ptr<SubtitleTrack> Lines(Muxer& muxer, const ClipOptions& options)
    {
        const std::string format = muxer.FormatName();
        std::vector<Entry> entries;
        // ceil covers a partial last second: 4.04 s gives five lines, the last from 4000 to 5000
        // ms.
        for (int64_t n = 0; n < static_cast<int64_t>(std::ceil(options.duration)); ++n)
            entries.push_back({n * 1000, (n + 1) * 1000, "Line " + std::to_string(n)});
        return std::make_unique<SubtitleTrack>(muxer, options,
                                               format == "mp4" || format == "mov" ? AV_CODEC_ID_MOV_TEXT
                                                                                  : AV_CODEC_ID_SUBRIP,
                                               std::move(entries), "one line a second");
    }

    // One entry "Cue" over the given seconds; SubRip, or mov_text in MP4.
    static std::unique_ptr<SubtitleTrack> Cue(Muxer& muxer, const ClipOptions& options)
    {
        const std::string format = muxer.FormatName();
        std::vector<Entry> entries{
            {std::llround(options.cueFrom * 1000), std::llround(options.cueTo * 1000), "Cue"}};
        return std::make_unique<SubtitleTrack>(muxer, options,
                                               format == "mp4" || format == "mov" ? AV_CODEC_ID_MOV_TEXT
                                                                                  : AV_CODEC_ID_SUBRIP,
                                               std::move(entries), "one entry \"Cue\"");
    }

    // The entries of SubtitleSchedule.h, of one kind.
    static std::unique_ptr<SubtitleTrack> Scheduled(Muxer& muxer, const ClipOptions& options, const std::string& kind)
    {
        // ParseOptions accepts only these four kinds, so anything else here is "dvdsub".
        const AVCodecID codec = kind == "srt"        ? AV_CODEC_ID_SUBRIP
                                : kind == "ass"      ? AV_CODEC_ID_ASS
                                : kind == "mov_text" ? AV_CODEC_ID_MOV_TEXT
                                                     : AV_CODEC_ID_DVD_SUBTITLE;
        const std::string label = codec == AV_CODEC_ID_SUBRIP ? "SubRip" : codec == AV_CODEC_ID_ASS ? "ASS" : kind;
        std::vector<Entry> entries;
        for (int n = 0; n < SubtitleSchedule::Count(options.duration); ++n) {
            const SubtitleSchedule::Entry e = SubtitleSchedule::At(n);
            entries.push_back({e.startMs, e.endMs, SubtitleSchedule::Text(label, n)});
        }
        std::string description = std::to_string(entries.size()) +
                                  " entries at n+0.21 s for 0.48 s (entry 2 to 3.89 s), " +
                                  (codec == AV_CODEC_ID_DVD_SUBTITLE ? "a red rectangle each" : "\"" + label + " n\"");
        return std::make_unique<SubtitleTrack>(muxer, options, codec, std::move(entries), std::move(description));
    }

    // WriteClip marks only the first scheduled track, and only when no --subtitles track is
    // written.
    void SetDefault() { FStream->disposition |= AV_DISPOSITION_DEFAULT; }

    AVRational TimeBase() const override { return AVRational{1, 1000}; }
    int64_t Priming() const override { return 0; }

    void Step(Muxer& muxer) override
    {
        // Done is set on the call after the last entry, once every entry has been written.
        if (FEntry >= FEntries.size()) {
            FDone = true;
            return;
        }
        const Entry& e = FEntries[FEntry];
        std::string data;
        switch (FCodecId) {
        case AV_CODEC_ID_MOV_TEXT: // a text sample begins with its length
            // The 16-bit big-endian length, then the text: "Cue" becomes 00 03 'C' 'u' 'e'.
            data = std::string{char(e.text.size() >> 8), char(e.text.size() & 0xff)} + e.text;
            break;
        case AV_CODEC_ID_ASS: // ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect, Text
            // ReadOrder is the entry's index. Entry 2 gives "2,0,Default,,0,0,0,," followed by its
            // text.
            data = std::to_string(FEntry) + ",0,Default,,0,0,0,," + e.text;
            break;
        case AV_CODEC_ID_DVD_SUBTITLE:
            // The bitmap's display time is the entry's length in milliseconds.
            data = EncodeRectangle(e.endMs - e.startMs);
            break;
        default:
            data = e.text;
            break;
        }
        Check(av_new_packet(FPacket.get(), static_cast<int>(data.size())), "subtitle packet");
        std::copy(data.begin(), data.end(), FPacket->data);
        // Rescaled from milliseconds to the stream's time base, which the muxer may have changed
        // when it wrote the header.
        FPacket->pts = FPacket->dts = av_rescale_q(e.startMs, TimeBase(), FStream->time_base);
        FPacket->duration = av_rescale_q(e.endMs - e.startMs, TimeBase(), FStream->time_base);
        FPacket->flags |= AV_PKT_FLAG_KEY;
        FPacket->stream_index = FStream->index;
        muxer.Write(FPacket.get());
        av_packet_unref(FPacket.get());
        // FNextPts moves to the next entry's start, so WriteClip's comparison schedules it there.
        if (++FEntry < FEntries.size())
            FNextPts = FEntries[FEntry].startMs;
    }

    std::string Describe() const override
    {
        return std::string(avcodec_get_name(FCodecId)) + " subtitles, " + FDescription;
    }

protected:
    // Never called: Step is overridden and writes the entries itself.
    int64_t Fill(AVFrame&) override { return 0; }

private:
    void SetExtradata(const std::string& text)
    {
        AVCodecParameters* par = FStream->codecpar;
        // FFmpeg requires extradata to be followed by zeroed padding, which av_mallocz provides.
        // The stream's parameters own the buffer from here on.
        par->extradata = static_cast<uint8_t*>(
            Checked(av_mallocz(text.size() + AV_INPUT_BUFFER_PADDING_SIZE), "subtitle header"));
        std::copy(text.begin(), text.end(), par->extradata);
        par->extradata_size = static_cast<int>(text.size());
    }

    static std::string AssHeader(const ClipOptions& options)
    {
        // PlayResX and PlayResY match the picture, so the style's sizes and margins are in its
        // pixels.
        return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(options.width) +
               "\nPlayResY: " + std::to_string(options.height) +
               "\n\n[V4+ Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
               "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
               "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
               "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,"
               "1,0,2,10,10,10,1\n\n[Events]\n"
               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    }

    // One opaque red rectangle, the whole entry long.
    std::string EncodeRectangle(int64_t durationMs)
    {
        using namespace SubtitleSchedule;
        // Every pixel uses palette index 1. Palette entry 0 is 0 and entry 1 is kRectColor, so
        // nb_colors is 2.
        std::vector<uint8_t> indices(static_cast<size_t>(kRectW) * kRectH, 1);
        uint32_t palette[256] = {0, kRectColor};
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.x = kRectX;
        rect.y = kRectY;
        rect.w = kRectW;
        rect.h = kRectH;
        rect.nb_colors = 2;
        rect.data[0] = indices.data();
        rect.linesize[0] = kRectW;
        rect.data[1] = reinterpret_cast<uint8_t*>(palette);
        rect.linesize[1] = 4;
        AVSubtitleRect* rects[] = {&rect};
        AVSubtitle sub{};
        sub.format = 0;
        // Display time is relative to the packet's time, in milliseconds.
        sub.end_display_time = static_cast<uint32_t>(durationMs);
        sub.num_rects = 1;
        sub.rects = rects;
        std::vector<uint8_t> out(64 * 1024);
        // Returns the number of bytes written into out, or a negative error that Check throws.
        const int size = avcodec_encode_subtitle(FContext.get(), out.data(), static_cast<int>(out.size()), &sub);
        Check(size, "cannot encode a DVD subtitle");
        return std::string(out.begin(), out.begin() + size);
    }

    AVCodecID FCodecId;
    std::vector<Entry> FEntries;
    std::string FDescription;
    size_t FEntry = 0;
    PacketPtr FPacket;
};

// Cover art: one PNG picture in a stream of its own, marked as attached, as
// music files carry it.
class CoverTrack : public Track {
public:
    // In a 1/1 time base with endPts 1, a single Fill encodes the one picture and the next Step
    // drains. The attached-picture disposition marks the stream as cover art.
    explicit CoverTrack(Muxer& muxer)
    {
        muxer.RequireCodec(AV_CODEC_ID_PNG, "a PNG cover");
        FindEncoder("png");
        AVCodecContext& c = *FContext;
        c.width = kSize;
        c.height = kSize;
        c.pix_fmt = AV_PIX_FMT_RGB24;
        c.time_base = AVRational{1, 1};
        Open(muxer, nullptr, 1);
        FStream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        FFrame->format = c.pix_fmt;
        FFrame->width = c.width;
        FFrame->height = c.height;
        AllocateFrame();
    }

    std::string Describe() const override { return "cover " + std::to_string(kSize) + "x" + std::to_string(kSize) + " PNG"; }

protected:
    int64_t Fill(AVFrame& frame) override
    {
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                // Red rises 4 per column and green 4 per row, 0..252 over 64 pixels; blue is
                // fixed.
                uint8_t* px = frame.data[0] + y * frame.linesize[0] + 3 * x;
                px[0] = static_cast<uint8_t>(4 * x);
                px[1] = static_cast<uint8_t>(4 * y);
                px[2] = 128;
            }
        return 1;
    }

private:
    static constexpr int kSize = 64;
};

// Writes the clip and returns its one-line description.
std::string WriteClip(const ClipOptions& options)
{
    // Tracks are built in this order, which fixes the stream indices: video, cover, audio, then
    // subtitles. The vector is destroyed before the muxer, since it is declared after it.
    Muxer muxer(options.out);
    std::vector<std::unique_ptr<Track>> tracks;
    if (options.video)
        tracks.push_back(std::make_unique<VideoTrack>(muxer, options));
    // First: a muxer holds the sound back until it has the cover.
    if (options.cover)
        tracks.push_back(std::make_unique<CoverTrack>(muxer));
    if (options.audio)
        for (int k = 0; k < options.audioTracks; ++k)
            tracks.push_back(std::make_unique<AudioTrack>(muxer, options, options.tone * (k + 1)));
    if (options.subtitles)
        tracks.push_back(SubtitleTrack::Lines(muxer, options));
    if (options.cueFrom >= 0)
        tracks.push_back(SubtitleTrack::Cue(muxer, options));
    for (size_t k = 0; k < options.subtitleTracks.size(); ++k) {
        auto track = SubtitleTrack::Scheduled(muxer, options, options.subtitleTracks[k]);
        if (k == 0 && !options.subtitles)
            track->SetDefault();
        tracks.push_back(std::move(track));
    }
    // Each track's encoder is already open here, so its priming is known. The muxer needs the
    // total before Open writes the header.
    for (const auto& track : tracks)
        muxer.SetPriming(track->Priming(), track->TimeBase());
    muxer.SetStart(options.start);
    muxer.Open(options.noDuration, options.timescale);

    // Each pass steps the unfinished track with the smallest NextPts, compared across time bases;
    // on a tie the earlier track wins. Video pts 3 (0.12 s) against audio 5120 (0.116 s) lets
    // audio go first.
    for (;;) {
        Track* next = nullptr;
        for (const auto& track : tracks)
            if (!track->Done() &&
                (!next || av_compare_ts(track->NextPts(), track->TimeBase(), next->NextPts(), next->TimeBase()) < 0))
                next = track.get();
        // Every track is done, so every encoder has been drained.
        if (!next)
            break;
        next->Step(muxer);
    }
    // Only reached when every track completed. Any exception before it leaves FFinished false, and
    // the Muxer destructor removes the ".part" file.
    muxer.Finish();

    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", options.duration);
    // The duration is the value after ParseOptions rounded it to whole frames.
    std::string line = "wrote " + options.out + " (" + muxer.FormatName() + ", " + duration + " s)";
    for (const auto& track : tracks)
        line += "; " + track->Describe();
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    // Only errors are logged, so the output is the one summary line.
    av_log_set_level(AV_LOG_ERROR);
    try {
        // --help anywhere wins before any other argument is checked, and exits with 0.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
                std::puts(kUsage);
                return 0;
            }
        const ClipOptions options = ParseOptions(argc, argv);
        // The one-line summary from WriteClip goes to standard output.
        std::printf("%s\n", WriteClip(options).c_str());
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "lumevo-mkmedia: %s\n%s\n", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumevo-mkmedia: %s\n", e.what());
        return 1;
    }
}
