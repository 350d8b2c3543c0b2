// What every kind of stream (video, audio, subtitles) has in a player: the
// selection among the input's streams of that kind, and the components that
// decode the selected one. The kinds' chains derive from it; the read thread
// drives them alike (queues, drains, switches), and each restarts a switched
// stream in its own way.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/AVPacketQue.h"
#include "rtl/Classes.h"
#include "rtl/Sync.h"
#include "rtl/Thread.h"
#include "rtl/ThreadSafety.h"

class TAVPlayer;
class TDecoder;

// One stream of the open input: the stream, its decoder's name and its metadata lines.
class TAVStreamProperties : public TObject {
public:
    explicit TAVStreamProperties(AVStream* AStream);

    AVStream* Stream() const { return FStream; }
    const TStringList& Metas() const { return FMetas; }
    void SetMetas(const TStrings& Value) { FMetas.Assign(Value); }
    const std::string& CodecName() const { return FCodecName; }

private:
    AVStream* FStream;
    TStringList FMetas;
    std::string FCodecName;
};

// A copy of the list hands out the same descriptions, which never change.
using TAVStreamPropertiesList = std::vector<std::shared_ptr<const TAVStreamProperties>>;

// The kinds, in the order the read thread switches them.
enum TStreamKind { skVideo, skAudio, skSubtitle, kStreamKinds };

class TStreamChain {
public:
    // Name: the kind as the caller's messages say it ("Video").
    TStreamChain(TAVPlayer& Player, TStreamKind Kind, const char* Name) : P(Player), FKind(Kind), FName(Name) {}
    virtual ~TStreamChain() = default;
    TStreamChain(const TStreamChain&) = delete;
    TStreamChain& operator=(const TStreamChain&) = delete;

    TStreamKind Kind() const { return FKind; }
    // Forgets what the last playback left: a switch asked for, and what the
    // kind keeps of its own.
    virtual void Reset() { FStreamChanged = false; }

    // ---- The selection. The open fills the lists and selects; the main
    // thread asks for a switch (FStreamIndex, FStreamChanged), which the read
    // thread carries out and may drop when the new stream does not open.
    int Count() const;
    TAVStreamPropertiesList Properties() const; // a copy: the lists change meanwhile
    // The input's number of the selected stream; -1 for none.
    int StreamNumber() const;
    // The entry of the input's stream number n; -1 when it is not listed.
    int IndexOf(int n) const;
    // Lists a stream of the input; the one the open chose (FStreamIndex as a
    // stream number) becomes the selected entry.
    void AddStream(AVStream* st, int number);
    // The selected entry goes: its stream cannot be decoded.
    void DropStream();
    void ClearStreams();
    // The caller's switch to entry Value, or -1 for none: stored, for the
    // read thread. Raises "Invalid <Name> Stream Index" for a target that is
    // not listed, during an open, and, unless FromNone, while none plays.
    void SetStreamIndex(int Value, bool FromNone);

    std::vector<int> FIdxList GUARDED_BY(FIndexListLock);
    TAVStreamPropertiesList FPropList GUARDED_BY(FIndexListLock);
    mutable TMutex FIndexListLock;
    std::atomic<int> FStreamIndex{-1};
    std::atomic<bool> FStreamChanged{false};
    std::atomic<AVStream*> FStream{nullptr};

    // ---- The components.
    virtual TAVPacketQueue* PacketQueue() const = 0;
    virtual TDecoder* Decoder() const = 0;
    // Opens the decoder of the selected stream, its thread created suspended;
    // false when there is none to open. May raise.
    virtual bool OpenDecoder() = 0;
    // Closes what is open, whatever the index says: a switch has already
    // stored the new index, -1 included.
    virtual void CloseDecoder() = 0;
    virtual void StartDecoder() = 0;
    // A switch opened the kind's new stream at Position (seconds on the
    // input's time line), with no seek in force: the kind starts there in its
    // own way. Returns the time from which the input is read again for it,
    // NaN for none.
    virtual double Restart(double Position) = 0;
    // Before a switch closes the kind's stream.
    virtual void BeforeSwitch() {}

protected:
    // The selected stream, now the chain's; null when none is selected.
    AVStream* TakeSelectedStream();
    // Starts the decoder's (suspended) thread on the queue and logs its lines as the player's.
    void AttachThread(TDecoder& Decoder, std::unique_ptr<TThread> Thread);
    // The stream is no longer the chain's; Discard: the demuxer stops delivering it.
    void ReleaseStream(bool Discard);

    TAVPlayer& P;

private:
    const TStreamKind FKind;
    const char* const FName;
};
