// Runs lumevo-mkmedia and reads its clips back through FFmpeg, the way the
// player's tests will.
#include "tools/AudioAnalysis.h"
#include "tools/FrameCode.h"
#include "tools/SubtitleSchedule.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// exitCode stays -1 when the pipe cannot be opened or the child does not exit normally. output
// holds stdout and stderr together.
struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Wraps s in single quotes for the shell and turns each quote inside it into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& s)
{
    std::string quoted = "'";
    for (const char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunResult RunMkMedia(const std::vector<std::string>& args)
{
    std::string command = Quote(LUMEVO_MKMEDIA);
    for (const std::string& a : args)
        command += " " + Quote(a);
    // Sends stderr into the pipe so that the tool's error messages reach output, where the refusal
    // cases look for them.
    command += " 2>&1";
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[512];
    // Reads until fread returns 0 at end of file, so all of the child's output is collected before
    // pclose waits for it.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A child killed by a signal gets -1, which no exit status from 0 to 255 can equal.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A path in the build tree that no concurrently running test uses.
std::string OutputPath(const std::string& stem, const std::string& extension)
{
    // The process id keeps the paths of parallel test processes apart. Within one process, cases
    // that share a stem and extension reuse the same path, such as refused-<pid>.mp4.
    return std::string(LUMEVO_TEST_OUTPUT_DIR) + "/" + stem + "-" + std::to_string(getpid()) + extension;
}

// True when the file can be opened for reading.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deleters for unique_ptr. The FFmpeg free functions that take a pointer to the pointer get a
// pointer to the deleter's own copy, so the pointer they null is that copy.
struct FormatCloser {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct SwrFreer {
    void operator()(SwrContext* p) const { swr_free(&p); }
};

// One decoded picture. time is the best-effort timestamp in seconds, or NaN when there is none.
// The flags come from the decoder, and the rest is what FrameCode reads from the RGBA conversions.
struct VideoFrameInfo {
    double time;
    bool key;
    bool bFrame;
    int number;       // read at the coded size
    int scaledNumber; // read at 200x150
    bool flash;
    int width, height;
    int patch[3]; // Y, U, V at the middle of the picture's lower eighth
};

// What a clip holds, decoded.
struct Clip {
    std::string format;
    double duration = 0;
    // These point at the codec parameters of the first video stream and the first audio stream.
    // The streams belong to context, so the pointers are usable only while context is open.
    const AVCodecParameters* video = nullptr;
    const AVCodecParameters* audio = nullptr;
    AVRational frameRate{0, 1};
    double videoDuration = NAN; // the stream's, where the container tells
    std::vector<VideoFrameInfo> frames;
    // The timestamp, in seconds, of the first decoded audio frame; AddSamples sets it.
    double audioStart = 0;
    std::vector<int16_t> pcm; // interleaved, at the stream's rate and channels
    std::unique_ptr<AVFormatContext, FormatCloser> context;
};

// Converts frame into a tightly packed RGBA buffer with rows of width*4 bytes. sws must already be
// set up to output width x height.
std::vector<uint8_t> ToRgba(SwsContext* sws, const AVFrame* frame, int width, int height)
{
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    // sws_scale reads four planes' pointers and pitches.
    uint8_t* const dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int pitch[4] = {width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, pitch);
    return rgba;
}

class ClipDecoder {
public:
    // Sets up a decoder for one stream of clip's context. If the open fails, Opened() is false,
    // and DecodeClip records that as a test failure. Results go straight into clip.
    ClipDecoder(Clip& clip, int streamIndex)
        : FClip(clip)
        , FStream(clip.context->streams[streamIndex])
    {
        const AVCodec* codec = avcodec_find_decoder(FStream->codecpar->codec_id);
        FContext.reset(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(FContext.get(), FStream->codecpar);
        // Tells the decoder the time base of its packets, the same one Decode uses to turn
        // timestamps into seconds.
        FContext->pkt_timebase = FStream->time_base;
        FContext->thread_count = 1;
        FOpened = avcodec_open2(FContext.get(), codec, nullptr) >= 0;
        FFrame.reset(av_frame_alloc());
    }

    bool Opened() const { return FOpened; }
    int StreamIndex() const { return FStream->index; }

    // Sends one packet, or nullptr to flush, then drains every frame the decoder has ready and
    // routes each by the codec's media type. A packet the decoder rejects is dropped without
    // draining.
    void Decode(const AVPacket* packet)
    {
        if (avcodec_send_packet(FContext.get(), packet) < 0)
            return;
        while (avcodec_receive_frame(FContext.get(), FFrame.get()) >= 0) {
            const int64_t pts = FFrame->best_effort_timestamp;
            // NaN marks a frame without a timestamp.
            const double time = pts == AV_NOPTS_VALUE ? NAN : pts * av_q2d(FStream->time_base);
            if (FContext->codec_type == AVMEDIA_TYPE_VIDEO)
                AddPicture(time);
            else
                AddSamples(time);
            // Releases the frame's buffers before the next receive reuses the frame.
            av_frame_unref(FFrame.get());
        }
    }

private:
    void AddPicture(double time)
    {
        const AVFrame* f = FFrame.get();
        // Clips of joined encodes change size.
        if (!FSws || f->width != FWidth || f->height != FHeight) {
            FSws.reset(sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                      AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
            FScaledSws.reset(sws_getContext(f->width, f->height, AVPixelFormat(f->format), 200, 150, AV_PIX_FMT_RGBA,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr));
            FWidth = f->width;
            FHeight = f->height;
        }
        const std::vector<uint8_t> full = ToRgba(FSws.get(), f, f->width, f->height);
        const std::vector<uint8_t> scaled = ToRgba(FScaledSws.get(), f, 200, 150);
        // The patch is sampled at the horizontal centre, 15/16 of the way down: 320x240 gives
        // x=160 and y=225. The chroma planes are read at half those coordinates (80, 112).
        const int x = f->width / 2, y = f->height * 15 / 16;
        // When the second and third planes are missing, U and V are stored as -1.
        const bool yuv = f->data[1] && f->data[2];
        FClip.frames.push_back({time,
                                f->key_frame != 0,
                                f->pict_type == AV_PICTURE_TYPE_B,
                                FrameCode::Read(full.data(), f->width, f->height, f->width * 4),
                                FrameCode::Read(scaled.data(), 200, 150, 200 * 4),
                                FrameCode::IsFlash(full.data(), f->width, f->height, f->width * 4),
                                f->width,
                                f->height,
                                {f->data[0][y * f->linesize[0] + x], yuv ? f->data[1][y / 2 * f->linesize[1] + x / 2] : -1,
                                 yuv ? f->data[2][y / 2 * f->linesize[2] + x / 2] : -1}});
    }

    void AddSamples(double time)
    {
        const AVFrame* f = FFrame.get();
        // The first audio frame creates the resampler and sets audioStart. Later frames reuse it,
        // with the first frame's layout, sample format and rate.
        if (!FSwr) {
            FClip.audioStart = time;
            // A frame without a channel layout gets the default layout for its channel count.
            const int64_t layout = f->channel_layout ? f->channel_layout : av_get_default_channel_layout(f->channels);
            // Only the sample format changes: the same layout and rate in and out, converted to
            // interleaved signed 16-bit.
            FSwr.reset(swr_alloc_set_opts(nullptr, layout, AV_SAMPLE_FMT_S16, f->sample_rate, layout,
                                          AVSampleFormat(f->format), f->sample_rate, 0, nullptr));
            swr_init(FSwr.get());
        }
        const size_t offset = FClip.pcm.size();
        // Grows pcm by the most this frame can produce, then shrinks it to what swr_convert
        // actually wrote; a negative result adds nothing. For example, a stereo frame of 1024
        // samples adds up to 2048 values.
        FClip.pcm.resize(offset + static_cast<size_t>(f->nb_samples) * f->channels);
        // Interleaved output needs only one plane pointer.
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(FClip.pcm.data() + offset)};
        const int converted = swr_convert(FSwr.get(), out, f->nb_samples,
                                          const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        FClip.pcm.resize(offset + static_cast<size_t>(converted > 0 ? converted : 0) * f->channels);
    }

    Clip& FClip;
    AVStream* FStream;
    std::unique_ptr<AVCodecContext, CodecFreer> FContext;
    std::unique_ptr<AVFrame, FrameFreer> FFrame;
    std::unique_ptr<SwsContext, SwsFreer> FSws;
    std::unique_ptr<SwsContext, SwsFreer> FScaledSws;
    std::unique_ptr<SwrContext, SwrFreer> FSwr;
    int FWidth = 0, FHeight = 0; // the scalers'
    bool FOpened = false;
};

// Opens and decodes the whole file; the context is null when it cannot be
// opened.
Clip DecodeClip(const std::string& path)
{
    // Returns a Clip with a null context when the open fails. When the stream info fails, the
    // context is set but nothing is decoded. Callers check context.
    Clip clip;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
        return clip;
    clip.context.reset(context);
    if (avformat_find_stream_info(context, nullptr) < 0)
        return clip;
    clip.format = context->iformat->name;
    // Converts from AV_TIME_BASE units to seconds; NaN when the container states no duration.
    clip.duration = context->duration == AV_NOPTS_VALUE ? NAN : context->duration / double(AV_TIME_BASE);

    std::vector<std::unique_ptr<ClipDecoder>> decoders;
    // Only the first video stream and the first audio stream get decoders. Later streams of either
    // type, and streams of any other type, are skipped.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* st = context->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !clip.video) {
            clip.video = st->codecpar;
            clip.frameRate = st->avg_frame_rate;
            if (st->duration != AV_NOPTS_VALUE)
                clip.videoDuration = st->duration * av_q2d(st->time_base);
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !clip.audio) {
            clip.audio = st->codecpar;
        } else {
            continue;
        }
        // Each decoder holds a reference to clip and a stream of its context. They are used only
        // inside this function.
        decoders.push_back(std::make_unique<ClipDecoder>(clip, i));
        EXPECT_TRUE(decoders.back()->Opened());
    }

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    // Each packet goes to the decoder of its own stream; packets of other streams are only
    // unreferenced.
    while (av_read_frame(context, packet.get()) >= 0) {
        for (const auto& d : decoders)
            if (d->StreamIndex() == packet->stream_index)
                d->Decode(packet.get());
        av_packet_unref(packet.get());
    }
    // A null packet flushes each decoder, which gives up the pictures it held back for reordering,
    // such as those around B-frames.
    for (const auto& d : decoders)
        d->Decode(nullptr);
    return clip;
}

// One generated clip and what it should hold.
struct Variant {
    // A row of kVariants. name also names the output file and the test instance; args follow the
    // output path on the tool's command line.
    const char* name;
    const char* extension;
    std::vector<std::string> args;
    const char* format; // the demuxer's name
    double duration;
    int fps; // 0: no video
    int width;
    int height;
    // 0 means the test expects no B-frames; otherwise it expects more than half the pictures to be
    // B-frames.
    int bframes;
    int rate; // 0: no audio
    int channels;
};

// gtest prints a parameter through PrintTo, so a failure shows the variant's name instead of its
// raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class MkMediaClip : public testing::TestWithParam<Variant> {
protected:
    // Writes the variant's clip to a per-process path, checks the exit code and the one-line
    // report, and decodes the clip into FClip for the TEST_P bodies. A fatal failure here skips
    // the body.
    void SetUp() override
    {
        const Variant& v = GetParam();
        FPath = OutputPath(v.name, v.extension);
        std::vector<std::string> args{FPath};
        args.insert(args.end(), v.args.begin(), v.args.end());
        const RunResult run = RunMkMedia(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // One line that says what was written.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
        EXPECT_NE(run.output.find(FPath), std::string::npos) << run.output;
        FClip = DecodeClip(FPath);
        ASSERT_TRUE(FClip.context) << "cannot open " << FPath;
    }

    void TearDown() override
    {
        // A failed test leaves its clip on disk.
        if (!HasFailure())
            std::remove(FPath.c_str());
    }

    std::string FPath;
    Clip FClip;
};

// Matroska cannot carry AAC's encoder delay, so the audio starts with the
// encoder's priming samples and the whole clip comes later by as much.
double Lead(const Variant& v)
{
    constexpr int kAacPriming = 1024;
    // At 44100 Hz the lead is 1024/44100 ≈ 0.0232 s. MP4 clips and clips without audio get 0.
    return std::string(v.format) == "matroska" && v.rate > 0 ? double(kAacPriming) / v.rate : 0;
}

TEST_P(MkMediaClip, HasTheAskedForStreams)
{
    const Variant& v = GetParam();
    // A substring match, because the demuxer's name can be a comma-separated list that includes
    // the asked-for name.
    EXPECT_NE(FClip.format.find(v.format), std::string::npos) << FClip.format;
    // MP4 counts AAC's priming in the file's duration, though not in the
    // audio stream's.
    EXPECT_NEAR(FClip.duration, v.duration + Lead(v), 0.03);

    ASSERT_EQ(FClip.video != nullptr, v.fps > 0);
    if (FClip.video) {
        EXPECT_EQ(FClip.video->codec_id, AV_CODEC_ID_H264);
        EXPECT_EQ(FClip.video->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(FClip.video->width, v.width);
        EXPECT_EQ(FClip.video->height, v.height);
        EXPECT_NEAR(av_q2d(FClip.frameRate), v.fps, 0.01);
        // Checked only where the container states the stream's duration.
        if (!std::isnan(FClip.videoDuration)) {
            EXPECT_NEAR(FClip.videoDuration, v.duration, 0.001);
        }
    }
    ASSERT_EQ(FClip.audio != nullptr, v.rate > 0);
    if (FClip.audio) {
        EXPECT_EQ(FClip.audio->codec_id, AV_CODEC_ID_AAC);
        EXPECT_EQ(FClip.audio->sample_rate, v.rate);
        EXPECT_EQ(FClip.audio->channels, v.channels);
        EXPECT_NEAR(FClip.audioStart, 0, 0.001);
        // Whole AAC frames: up to one more than the signal needs.
        const double seconds = double(FClip.pcm.size()) / v.channels / v.rate;
        EXPECT_GE(seconds, v.duration + Lead(v) - 0.001);
        EXPECT_LE(seconds, v.duration + Lead(v) + 1024.0 / v.rate);
    }
}

// Separate fixtures, so that each can be instantiated with only the variants that have video, or
// only those that have audio.
class MkMediaVideoClip : public MkMediaClip {};
class MkMediaAudioClip : public MkMediaClip {};

TEST_P(MkMediaVideoClip, EveryFrameCarriesItsNumberAndFlashesOnceASecond)
{
    const Variant& v = GetParam();
    // For example, 2.5 s at 30 fps is 75 pictures, numbered 0 to 74.
    const int count = static_cast<int>(std::lround(v.duration * v.fps));
    std::vector<int> expected;
    std::vector<int> numbers;
    std::vector<int> scaledNumbers;
    std::vector<int> flashes;
    std::vector<int> keyframes;
    std::vector<int> expectedFlashes;
    double worstTimeError = 0;
    int bFrames = 0;
    for (int i = 0; i < static_cast<int>(FClip.frames.size()); ++i) {
        const VideoFrameInfo& f = FClip.frames[i];
        numbers.push_back(f.number);
        scaledNumbers.push_back(f.scaledNumber);
        if (f.flash)
            flashes.push_back(i);
        if (f.key)
            keyframes.push_back(i);
        // Picture i is expected at i/fps plus the Matroska lead; the largest deviation over all
        // pictures must stay under 1 ms.
        worstTimeError = std::max(worstTimeError, std::abs(f.time - Lead(v) - double(i) / v.fps));
        bFrames += f.bFrame;
    }
    for (int i = 0; i < count; ++i) {
        expected.push_back(i);
        // The first picture of each second is expected to flash and to be a key frame: pictures 0,
        // 25, 50 and 75 for 4 s at 25 fps.
        if (i % v.fps == 0)
            expectedFlashes.push_back(i);
    }
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(scaledNumbers, expected);
    EXPECT_EQ(flashes, expectedFlashes);
    // Key frames must fall on exactly the same pictures as the flashes.
    EXPECT_EQ(keyframes, expectedFlashes);
    EXPECT_LT(worstTimeError, 0.001);
    if (v.bframes == 0)
        EXPECT_EQ(bFrames, 0);
    else
        EXPECT_GT(bFrames, count / 2);
}

TEST_P(MkMediaAudioClip, BeepsStartWithTheFlashes)
{
    const Variant& v = GetParam();
    const std::vector<double> onsets =
        AudioAnalysis::FindBeepOnsets(FClip.pcm.data(), FClip.pcm.size() / v.channels, v.channels, v.rate);
    std::vector<double> flashes;
    // With video, each beep is matched to a decoded flash time. Without video, it is matched to
    // each whole second plus the lead.
    if (v.fps > 0) {
        for (const VideoFrameInfo& f : FClip.frames)
            if (f.flash)
                flashes.push_back(f.time);
    } else {
        // s < duration, so 2.2 s gives beeps at 0, 1 and 2.
        for (int s = 0; s < v.duration; ++s)
            flashes.push_back(s + Lead(v));
    }
    ASSERT_EQ(onsets.size(), flashes.size());
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(FClip.audioStart + onsets[i], flashes[i], 0.001) << "beep " << i;
}

// Each row follows Variant's field order. The default rows pass no options, so their values are
// what the test expects of the tool's defaults. bframes-mp4 asks for 2 B-frames, 30 fps, 640x360,
// 2.5 s and mono at 48000 Hz.
const std::vector<Variant> kVariants = {
    {"default-mp4", ".mp4", {}, "mp4", 4, 25, 320, 240, 0, 44100, 2},
    {"default-mkv", ".mkv", {}, "matroska", 4, 25, 320, 240, 0, 44100, 2},
    {"bframes-mp4",
     ".mp4",
     {"--bframes", "2", "--fps", "30", "--size", "640x360", "--duration", "2.5", "--rate", "48000", "--channels", "1",
      "--tone", "300"},
     "mp4",
     2.5,
     30,
     640,
     360,
     2,
     48000,
     1},
    {"bframes-mkv", ".mkv", {"--bframes=3", "--duration=3"}, "matroska", 3, 25, 320, 240, 3, 44100, 2},
    {"video-only", ".mkv", {"--no-audio", "--duration", "1.6"}, "matroska", 1.6, 25, 320, 240, 0, 0, 0},
    {"audio-only", ".mp4", {"--no-video", "--duration", "2.2"}, "mp4", 2.2, 0, 0, 0, 0, 44100, 2},
};

// Keeps the variants for which keep returns true, in kVariants order.
std::vector<Variant> VariantsWhere(bool (*keep)(const Variant&))
{
    std::vector<Variant> kept;
    for (const Variant& v : kVariants)
        if (keep(v))
            kept.push_back(v);
    return kept;
}

// gtest test names allow only letters, digits and underscores, so bframes-mkv becomes bframes_mkv.
std::string VariantName(const testing::TestParamInfo<Variant>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// Every variant runs HasTheAskedForStreams; the two suites below take only the variants with
// video, or only those with audio.
INSTANTIATE_TEST_SUITE_P(Variants, MkMediaClip, testing::ValuesIn(kVariants), VariantName);
INSTANTIATE_TEST_SUITE_P(Variants, MkMediaVideoClip,
                         testing::ValuesIn(VariantsWhere([](const Variant& v) { return v.fps > 0; })), VariantName);
INSTANTIATE_TEST_SUITE_P(Variants, MkMediaAudioClip,
                         testing::ValuesIn(VariantsWhere([](const Variant& v) { return v.rate > 0; })), VariantName);

// Two runs with the same options, writing to different paths, must give identical bytes. The file
// must therefore not depend on its path or on when it was written.
TEST(MkMedia, SameArgumentsWriteTheSameBytes)
{
    for (const char* extension : {".mp4", ".mkv"}) {
        const std::string first = OutputPath("same-a", extension);
        const std::string second = OutputPath("same-b", extension);
        for (const std::string& path : {first, second})
            ASSERT_EQ(RunMkMedia({path, "--duration", "1", "--bframes", "1"}).exitCode, 0) << path;
        const std::string bytes = ReadBytes(first);
        EXPECT_FALSE(bytes.empty());
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both files' bytes.
        EXPECT_TRUE(bytes == ReadBytes(second)) << extension;
        std::remove(first.c_str());
        std::remove(second.c_str());
    }
}

// The other codecs and the key-frame interval: what each clip holds, decoded.
TEST(MkMedia, OtherCodecsAndKeyFrameIntervals)
{
    struct Case {
        const char* name;
        const char* extension;
        std::vector<std::string> args;
        AVCodecID video, audio;
        // Rounded to hundredths of a second, as built below.
        std::vector<double> keyFrames; // seconds
        int rate;
    };
    // keyint 2 over 5 s gives key frames at 0, 2 and 4, and 0.04 s of png is a single picture. The
    // pcm and flac cases pass no --duration and are expected to decode to 4 s.
    const Case cases[] = {
        {"keyint", ".mp4", {"--keyint", "2", "--duration", "5", "--no-audio"}, AV_CODEC_ID_H264, AV_CODEC_ID_NONE,
         {0, 2, 4}, 0},
        {"png", ".png", {"--video-codec", "png", "--duration", "0.04", "--no-audio"}, AV_CODEC_ID_PNG, AV_CODEC_ID_NONE, {0}, 0},
        {"mpeg2", ".mkv", {"--video-codec", "mpeg2", "--duration", "2", "--no-audio"}, AV_CODEC_ID_MPEG2VIDEO,
         AV_CODEC_ID_NONE, {0, 1}, 0},
        {"pcm", ".wav", {"--audio-codec", "pcm", "--no-video", "--rate", "8000", "--channels", "1"}, AV_CODEC_ID_NONE,
         AV_CODEC_ID_PCM_S16LE, {}, 8000},
        {"flac", ".flac", {"--audio-codec", "flac", "--no-video", "--rate", "96000"}, AV_CODEC_ID_NONE,
         AV_CODEC_ID_FLAC, {}, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = OutputPath(c.name, c.extension);
        std::vector<std::string> args{path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunMkMedia(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Clip clip = DecodeClip(path);
        ASSERT_TRUE(clip.context);
        // ASSERT ends the test when a stream is missing, before clip.audio is dereferenced below.
        ASSERT_EQ(clip.video ? clip.video->codec_id : AV_CODEC_ID_NONE, c.video);
        ASSERT_EQ(clip.audio ? clip.audio->codec_id : AV_CODEC_ID_NONE, c.audio);
        std::vector<double> keys;
        for (size_t i = 0; i < clip.frames.size(); i++) {
            EXPECT_EQ(clip.frames[i].number, static_cast<int>(i)) << "every picture carries its number";
            if (clip.frames[i].key)
                keys.push_back(std::round(clip.frames[i].time * 100) / 100);
        }
        EXPECT_EQ(keys, c.keyFrames);
        // rate is nonzero only in the audio cases.
        if (c.rate) {
            EXPECT_EQ(clip.audio->sample_rate, c.rate);
            const double seconds = double(clip.pcm.size()) / clip.audio->channels / c.rate;
            EXPECT_NEAR(seconds, 4, 0.001);
            EXPECT_GT(AudioAnalysis::Level(clip.pcm.data(), 0, clip.pcm.size() / clip.audio->channels,
                                           clip.audio->channels, c.rate, AudioAnalysis::kToneFrequency),
                      0.01)
                << "the tone";
        }
        std::remove(path.c_str());
    }
}

// Clips as users have them beside the plain ones: sound that ends before the
// pictures, pictures that never decode, a music file with its cover art.
TEST(MkMedia, ShortSoundDamagedPicturesAndCoverArt)
{
    const std::string shortSound = OutputPath("short-sound", ".mp4");
    // 3 s of pictures with 2 s of sound: 75 pictures at the default 25 fps, and pcm of about 2 s.
    ASSERT_EQ(RunMkMedia({shortSound, "--duration", "3", "--audio-duration", "2"}).exitCode, 0);
    Clip clip = DecodeClip(shortSound);
    ASSERT_TRUE(clip.context && clip.audio);
    EXPECT_EQ(clip.frames.size(), 75u);
    EXPECT_NEAR(double(clip.pcm.size()) / clip.audio->channels / clip.audio->sample_rate, 2, 0.03) << "whole AAC frames";

    const std::string damaged = OutputPath("damaged", ".mp4");
    ASSERT_EQ(RunMkMedia({damaged, "--duration", "1", "--damage-video"}).exitCode, 0);
    clip = DecodeClip(damaged);
    ASSERT_TRUE(clip.context && clip.video && clip.audio);
    // The video stream is present, but no picture decodes, while the audio still decodes for the
    // full second.
    EXPECT_TRUE(clip.frames.empty()) << "no picture decodes";
    EXPECT_NEAR(double(clip.pcm.size()) / clip.audio->channels / clip.audio->sample_rate, 1, 0.03) << "whole AAC frames";

    const std::string cover = OutputPath("cover", ".mp3");
    ASSERT_EQ(RunMkMedia({cover, "--no-video", "--cover", "--audio-codec", "mp3", "--duration", "2"}).exitCode, 0);
    clip = DecodeClip(cover);
    ASSERT_TRUE(clip.context && clip.video && clip.audio);
    EXPECT_EQ(clip.audio->codec_id, AV_CODEC_ID_MP3);
    EXPECT_EQ(clip.video->codec_id, AV_CODEC_ID_PNG);
    // av_find_best_stream finds the picture stream again, which gives access to its disposition
    // and its attached packet.
    const AVStream* picture = clip.context->streams[av_find_best_stream(clip.context.get(), AVMEDIA_TYPE_VIDEO, -1,
                                                                        -1, nullptr, 0)];
    EXPECT_TRUE(picture->disposition & AV_DISPOSITION_ATTACHED_PIC);
    EXPECT_GT(picture->attached_pic.size, 0);
    for (const std::string& path : {shortSound, damaged, cover})
        std::remove(path.c_str());
}

// A video track's time base, picture sizes that change, and colours: what
// the decoder and the demuxer see of them.
TEST(MkMedia, TimeBasesSizesAndColours)
{
    struct Case {
        const char* name;
        const char* extension;
        std::vector<std::string> args;
        AVRational timeBase;
        std::vector<std::pair<int, int>> sizes; // a third of the pictures each
        AVColorSpace space;
        AVColorRange range;
        int patch[3]; // Y, U, V; -1: no patch
    };
    // Every case adds these options: 1.2 s at the default 25 fps is 30 pictures.
    const std::vector<std::string> shared{"--no-audio", "--duration", "1.2", "--bframes", "2"};
    // The first two cases check time bases and sizes; .ts keeps the 90 kHz clock. The patch
    // triples are this test's expected values for that green, and {-1} skips the patch check.
    const Case cases[] = {
        {"tick", ".mp4", {"--timescale", "25"}, {1, 25}, {{320, 240}}, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG,
         {-1}},
        {"sizes", ".ts", {"--sizes", "320x240,640x360,320x240"}, {1, 90000}, {{320, 240}, {640, 360}, {320, 240}},
         AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, {-1}},
        // Green (0,191,0) through each matrix and range.
        {"bt709-untagged", ".mp4", {"--matrix", "bt709", "--untagged", "--patch", "0,191,0"}, {1, 12800},
         {{320, 240}}, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, {133, 63, 52}},
        {"bt601", ".mp4", {"--patch", "0,191,0"}, {1, 12800}, {{320, 240}}, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG,
         {112, 72, 58}},
        {"bt601-full", ".mp4", {"--full-range", "--patch", "0,191,0"}, {1, 12800}, {{320, 240}},
         AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, {112, 65, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = OutputPath(c.name, c.extension);
        std::vector<std::string> args{path};
        args.insert(args.end(), shared.begin(), shared.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunMkMedia(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Clip clip = DecodeClip(path);
        ASSERT_TRUE(clip.context && clip.video);
        const AVStream* st = clip.context->streams[av_find_best_stream(clip.context.get(), AVMEDIA_TYPE_VIDEO, -1,
                                                                       -1, nullptr, 0)];
        EXPECT_EQ(av_cmp_q(st->time_base, c.timeBase), 0) << st->time_base.num << "/" << st->time_base.den;
        EXPECT_EQ(clip.video->color_space, c.space);
        EXPECT_EQ(clip.video->color_range, c.range);
        // 30 pictures is 1.2 s at 25 fps.
        ASSERT_EQ(clip.frames.size(), 30u);
        for (size_t i = 0; i < clip.frames.size(); i++) {
            const VideoFrameInfo& f = clip.frames[i];
            EXPECT_EQ(f.number, static_cast<int>(i));
            // Maps picture i to its share of c.sizes. With 3 sizes and 30 pictures, i*3/30 puts
            // pictures 0-9, 10-19 and 20-29 in successive entries; with a single size, every
            // picture maps to entry 0.
            EXPECT_EQ(std::make_pair(f.width, f.height), c.sizes[i * c.sizes.size() / clip.frames.size()])
                << "picture " << i;
            if (c.patch[0] >= 0) {
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(f.patch[k], c.patch[k], 2) << "picture " << i << " plane " << k;
            }
        }
        std::remove(path.c_str());
    }
}

// Each subtitle track, decoded, holds the entries of the schedule: their
// times, their text (in the ASS line the decoders give), or the red rectangle.
TEST(MkMedia, SubtitleTracksHoldTheScheduledEntries)
{
    // Must match the --duration 5 passed below, because Count and At give the schedule for that
    // length.
    constexpr double kSeconds = 5;
    struct Case {
        const char* extension;
        const char* kinds;
    };
    for (const Case& c : {Case{".mkv", "srt,ass,dvdsub"}, Case{".mp4", "mov_text"}}) {
        SCOPED_TRACE(c.kinds);
        const std::string path = OutputPath("subtitles", c.extension);
        const RunResult run =
            RunMkMedia({path, "--no-audio", "--duration", "5", "--subtitle-tracks", c.kinds});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        AVFormatContext* raw = nullptr;
        ASSERT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
        std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
        ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);

        // Keyed by stream index, so packets find their decoder with find; only subtitle streams
        // get one.
        std::map<int, std::unique_ptr<AVCodecContext, CodecFreer>> decoders;
        std::map<int, std::vector<std::string>> seen; // per stream, one line per entry
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            const AVStream* st = raw->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
                continue;
            const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
            ASSERT_TRUE(codec);
            auto& ctx = decoders[i];
            ctx.reset(avcodec_alloc_context3(codec));
            avcodec_parameters_to_context(ctx.get(), st->codecpar);
            ctx->pkt_timebase = st->time_base;
            ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
        }
        // mov_text gives one track; the Matroska run gives three: srt, ass and dvdsub.
        EXPECT_EQ(decoders.size(), std::string(c.kinds) == "mov_text" ? 1u : 3u);
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        while (av_read_frame(raw, packet.get()) >= 0) {
            const auto d = decoders.find(packet->stream_index);
            AVSubtitle sub{};
            int got = 0;
            if (d != decoders.end() && avcodec_decode_subtitle2(d->second.get(), &sub, &got, packet.get()) >= 0 &&
                got) {
                char line[200];
                // sub.pts is in AV_TIME_BASE microseconds, so dividing by 1000 gives ms. The
                // display times are ms offsets from it.
                const int64_t start = sub.pts / 1000 + sub.start_display_time;
                const int64_t end = sub.pts / 1000 + sub.end_display_time;
                // Only a subtitle with exactly one rect is described; otherwise the line gets
                // empty text and (none).
                const AVSubtitleRect* r = sub.num_rects == 1 ? sub.rects[0] : nullptr;
                if (r && r->type == SUBTITLE_BITMAP)
                    std::snprintf(line, sizeof line, "%lld-%lld %dx%d at %d,%d #%08x", (long long)start,
                                  (long long)end, r->w, r->h, r->x, r->y,
                                  reinterpret_cast<const uint32_t*>(r->data[1])[r->data[0][0]]);
                else
                    std::snprintf(line, sizeof line, "%lld-%lld %s|%s", (long long)start, (long long)end,
                                  r && r->text ? r->text : "", r && r->ass ? r->ass : "(none)");
                // Lines are kept per stream in packet order, one per decoded entry.
                seen[packet->stream_index].push_back(line);
                avsubtitle_free(&sub);
            }
            av_packet_unref(packet.get());
        }

        for (const auto& [index, lines] : seen) {
            const AVCodecID id = raw->streams[index]->codecpar->codec_id;
            // The label chooses which form of the schedule's text the track is expected to carry.
            const std::string label = id == AV_CODEC_ID_SUBRIP ? "SubRip" : id == AV_CODEC_ID_ASS ? "ASS" : "mov_text";
            ASSERT_EQ(lines.size(), size_t(SubtitleSchedule::Count(kSeconds))) << avcodec_get_name(id);
            for (int n = 0; n < SubtitleSchedule::Count(kSeconds); n++) {
                SubtitleSchedule::Entry e = SubtitleSchedule::At(n);
                // For mov_text, the expected end is cut to the next entry's start when that comes
                // earlier.
                if (id == AV_CODEC_ID_MOV_TEXT && n + 1 < SubtitleSchedule::Count(kSeconds))
                    e.endMs = std::min(e.endMs, SubtitleSchedule::At(n + 1).startMs);
                long long start = 0, end = 0;
                ASSERT_EQ(std::sscanf(lines[n].c_str(), "%lld-%lld", &start, &end), 2) << lines[n];
                EXPECT_EQ(start, e.startMs) << lines[n];
                // DVD subtitles keep their times in steps of 1024 / 90 ms.
                EXPECT_NEAR(end, e.endMs, id == AV_CODEC_ID_DVD_SUBTITLE ? 12 : 0) << lines[n];
                // Drops the times, up to the first space.
                std::string rest = lines[n].substr(lines[n].find(' ') + 1);
                while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                    rest.pop_back(); // the decoders' "Dialogue:" lines end in CR LF
                if (id == AV_CODEC_ID_DVD_SUBTITLE)
                    EXPECT_EQ(rest, "160x32 at 80,184 #ffff0000");
                else
                    EXPECT_EQ(rest.substr(rest.size() - SubtitleSchedule::Text(label, n).size() - 1),
                              "," + SubtitleSchedule::Text(label, n))
                        << rest;
            }
        }
        std::remove(path.c_str());
    }
}

TEST(MkMedia, RefusesBadRequestsAndLeavesNoFile)
{
    struct Case {
        std::vector<std::string> args; // after OUT
        const char* extension;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{}, ".xyz", 1, "cannot tell the container"},
        {{"--size", "321x240"}, ".mp4", 2, "--size"},
        {{"--size", "big"}, ".mp4", 2, "--size"},
        {{"--duration", "0"}, ".mp4", 2, "--duration"},
        {{"--duration", "0.01"}, ".mp4", 2, "shorter than one frame"},
        {{"--duration"}, ".mp4", 2, "--duration needs a value"},
        {{"--fps", "2.5"}, ".mp4", 2, "--fps needs a number"},
        {{"--no-audio", "--no-video"}, ".mkv", 2, "nothing to write"},
        {{"--loud"}, ".mkv", 2, "unknown option --loud"},
        {{"--tone", "30000"}, ".mkv", 2, "--tone"},
        {{"--rate", "11000"}, ".mp4", 1, "11000 Hz"},
        {{"--duration", "3000", "--fps", "30"}, ".mp4", 2, "frames fit"},
        {{"--subtitle-tracks", "srt,vtt"}, ".mkv", 2, "unknown subtitle kind 'vtt'"},
        {{"--subtitle-tracks", "ass"}, ".mp4", 1, "cannot hold ass subtitles"},
        {{"--cover"}, ".mp3", 2, "--cover is for files of sound"},
        {{"--no-audio", "--audio-duration", "2"}, ".mp4", 2, "--audio-duration needs audio"},
        {{"--no-video", "--damage-video"}, ".mp4", 2, "--damage-video needs video"},
        {{"--timescale", "25"}, ".mkv", 2, "--timescale needs an MP4"},
        {{"--sizes", "640x360"}, ".ts", 2, "two sizes or more"},
        {{"--sizes", "640x360,320x240"}, ".mp4", 2, "carries the parameter sets in the stream"},
        {{"--matrix", "bt2020"}, ".mp4", 2, "unknown matrix"},
        {{"--patch", "0,191"}, ".mp4", 2, "--patch needs R,G,B"},
    };
    for (const Case& c : cases) {
        // Every case writes to refused-<pid> with its own extension.
        const std::string path = OutputPath("refused", c.extension);
        std::vector<std::string> args{path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunMkMedia(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(Exists(path)) << path;
        // Neither the output nor a .part file may be left behind after a refusal.
        EXPECT_FALSE(Exists(path + ".part")) << path;
    }

    // A directory that does not exist: the tool must exit with 1 and report "cannot create".
    const RunResult unwritable = RunMkMedia({std::string(LUMEVO_TEST_OUTPUT_DIR) + "/no/such/dir/clip.mp4"});
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_NE(unwritable.output.find("cannot create"), std::string::npos) << unwritable.output;
}

} // namespace
