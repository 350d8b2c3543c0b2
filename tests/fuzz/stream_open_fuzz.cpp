// Arbitrary bytes opened as the player opens a file: a memory stream behind a
// "stream:" URL, opened, probed, read for a bounded number of packets, closed.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdlib>

#include "media/StreamProtocol.h"
#include "media/avlib.h"
#include "player/AVPlayer.h"
#include "rtl/MainLoop.h"
#include "rtl/Streams.h"
#include "tests/support/PlayerUnits.h"

namespace {

constexpr int kMaxPackets = 200;

void SetUpOnce()
{
    // Up for the process's life: the fuzzer ends it without a shut-down.
    static const PlayerUnits* const units = [] {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        auto* started = new PlayerUnits();
        AVLibInitialize();
        av_log_set_level(AV_LOG_QUIET);
        return started;
    }();
    (void)units;
}

void OpenAndRead(const std::string& url)
{
    AVFormatContext* ic = nullptr;
    AVDictionary* options = nullptr;
    // Inputs name nested URLs (playlists, references): none may reach the
    // network or the file system.
    av_dict_set(&options, "protocol_whitelist", "stream", 0);
    const int err = avformat_open_input(&ic, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0)
        return;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        for (int i = 0; pkt && i < kMaxPackets && av_read_frame(ic, pkt) >= 0; i++)
            av_packet_unref(pkt);
        av_packet_free(&pkt);
    }
    avformat_close_input(&ic);
}

// The player's own open, its threads running for a moment, then its close.
void PlayBriefly(const std::string& url)
{
    static TAVPlayer* player = [] {
        auto* p = new TAVPlayer(nullptr);
        TStringList options;
        options.Add("protocol_whitelist=stream");
        p->SetOptions(options);
        p->SetHardwareAccelerated(false);
        return p;
    }();
    try {
        player->OpenMovie(url, false, true);
    } catch (const Exception&) {
        return; // a clear failure is the expected answer to most inputs
    }
    PumpUntil([] { return false; }, 20);
    player->CloseMovie();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    TMemoryStream stream;
    stream.Write(data, static_cast<int64_t>(size));
    TStreamRegistration registration(stream);
    const std::string url = StreamURL(&stream);
    OpenAndRead(url);
    // The whole player is slower: a quarter of the inputs go through it too.
    if (size > 0 && data[0] % 4 == 0)
        PlayBriefly(url);
    return 0;
}
