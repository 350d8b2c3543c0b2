// The subtitle chain: the selected subtitle stream's packets, decoder and
// decoded entries, and how an entry goes with the picture on screen.
#pragma once

#include <memory>
#include <string>

#include "player/FrameQueue.h"
#include "player/StreamChain.h"

class TSubtitleChain final : public TStreamChain {
public:
    explicit TSubtitleChain(TAVPlayer& Player);
    ~TSubtitleChain() override;

    TAVPacketQueue* PacketQueue() const override { return FSubtitleQ.get(); }
    TDecoder* Decoder() const override;
    bool OpenDecoder() override;
    void CloseDecoder() override;
    void StartDecoder() override;
    // The entry on screen at the position may have begun long before: its
    // packet lies far behind what the demuxer has read.
    double Restart(double Position) override;

    void DrainSubtitleQueue();
    // The refresh pass's two subtitle steps: the head subtitle with the
    // picture of slot vp, and the expiry at the picture taken next.
    void ShowSubtitle(TVideoFrame* vp);
    void ExpireSubtitles(const TVideoFrame* vp);
    struct TPaletteEntry {
        uint8_t alpha, red, green, blue;
    };
    // A bitmap subtitle's palette holds 0xAARRGGBB entries.
    static TPaletteEntry PaletteLookup(uint8_t Index, const uint32_t* Palette);
    static int BlendComponent(int Alpha, int Old, int New, int Shift);
    static void BlendSubtitleRect(TVideoFrame* vp, const AVSubtitleRect* Rect);

    std::unique_ptr<TAVPacketQueue> FSubtitleQ;
    std::unique_ptr<TFrameQueue> subpq;
    std::unique_ptr<TDecoder> subdec;
    std::atomic<AVCodecContext*> FSubtitleCodecCtx{nullptr};
    TThread* FSubtitleThread = nullptr; // the decoder's
};
