// lumevo-probe: opens a media file through Lumevo's FFmpeg set-up and prints
// its streams. Stands as the main program until the player app exists.
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/avlib.h"
#include "rtl/MainLoop.h"
#include "rtl/Thread.h"

namespace {

// Writes each log line it is handed to stderr, prefixed by its numeric level, and reports
// llWarning, converted to FFmpeg's scale, as the level it wants.
class StderrLogger : public IAVLogger {
public:
    void Log(int level, const std::string& text) override { std::fprintf(stderr, "[%d] %s", level, text.c_str()); }
    int GetLevel() override { return LogLevelToAVLevel(llWarning); }
};

// Opens the file, reads its stream info and prints a one-line summary and then one line per
// stream; returns 0 on success and 1 when either step fails.
int Probe(const char* url)
{
    AVFormatContext* ic = nullptr;
    int err = avformat_open_input(&ic, url, nullptr, nullptr);
    // Stream info is read only after a successful open, so both failures share the one error path
    // below.
    if (err >= 0)
        err = avformat_find_stream_info(ic, nullptr);
    if (err < 0) {
        char msg[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(err, msg, sizeof msg);
        std::fprintf(stderr, "Can not open file %s with error! (%s)\n", url, msg);
        // After a failed open ic is null, and closing a null context does nothing.
        avformat_close_input(&ic);
        return 1;
    }
    // The duration is in AV_TIME_BASE units (microseconds), so 20000000 prints as 20.000 s; an
    // unknown duration prints as 0.
    std::printf("%s: %s, %.3f s, %u streams\n", url, ic->iformat->name,
                ic->duration == AV_NOPTS_VALUE ? 0.0 : ic->duration / double(AV_TIME_BASE), ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodecParameters* par = ic->streams[i]->codecpar;
        const AVCodec* dec = avcodec_find_decoder(par->codec_id);
        std::printf("  #%u %s: %s", i, av_get_media_type_string(par->codec_type), dec ? dec->name : "(no decoder)");
        if (par->codec_type == AVMEDIA_TYPE_VIDEO)
            std::printf(" %dx%d, rotation %.0f", par->width, par->height, GetStreamRotation(ic->streams[i]));
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
            std::printf(" %d Hz, %d channels", par->sample_rate, par->channels);
        std::printf("\n");
    }
    avformat_close_input(&ic);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumevo-probe MEDIA\n");
        return 2;
    }
    // Set-up comes before the logger is registered, and the logger is removed before shutdown, so
    // FFmpeg lines from this thread during the probe reach stderr.
    MainThreadInitialize();
    AVLibUnitStartUp();
    AVLibInitialize();
    StderrLogger logger;
    ThreadLoggers()->Add(TThread::CurrentThreadId(), &logger);
    const int rc = Probe(argv[1]);
    ThreadLoggers()->Remove(TThread::CurrentThreadId());
    AVLibUnitShutDown();
    return rc;
}
