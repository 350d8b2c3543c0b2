#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "player/Decoder.h"
#include "player/Threads.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

constexpr int kMaxQueueSize = 15 * 1024 * 1024; // bytes over all queues
constexpr int kMinFrames = 25;                  // packets a queue holds to count as full
// A seek's landing is looked at this many times at most, each within that
// many packets and up to that far (microseconds) past the target.
constexpr int kLandingTries = 10;
constexpr int kLandingPackets = 8192;
constexpr int64_t kLandingReach = 30000000;
// Reads that fail for this long with nothing read between count as the end
// of the input (microseconds).
constexpr int64_t kFailingReadsEnd = 2000000;

bool IsAttachedPicture(const AVStream* st) { return st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC); }

bool HasEnoughPackets(const TAVPacketQueue* q, int index, const AVStream* st = nullptr)
{
    return index < 0 || q->AbortRequest() || IsAttachedPicture(st) || q->NbPackets() > kMinFrames;
}

// The end of the input on the seek timeline, which starts at the input's
// start time; no limit when the duration is unknown.
int64_t SeekUpperBound(const AVFormatContext* ic)
{
    if (ic->duration == AV_NOPTS_VALUE)
        return INT64_MAX;
    const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    return start > INT64_MAX - ic->duration ? INT64_MAX : start + ic->duration;
}

} // namespace

bool TAVReadThread::InPlayRange(const AVPacket& pkt, const AVStream* st, int64_t rangeStart, int64_t rangeEnd,
                                double duration)
{
    if (rangeEnd == AV_NOPTS_VALUE)
        return true;
    const int64_t ts = pkt.pts == AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    if (ts == AV_NOPTS_VALUE)
        return true;
    const int64_t start = rangeStart != AV_NOPTS_VALUE ? rangeStart : 0;
    const int64_t streamStart = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // In floating point: far-apart stamps do not fit a 64-bit difference.
    const double t =
        (static_cast<double>(ts) - static_cast<double>(streamStart)) * av_q2d(st->time_base) - start / 1000000.0;
    return t <= duration;
}

void TAVPlayer::RequestSeek(int64_t pos, int64_t rel)
{
    {
        TLockGuard lock(FSeek.FSeekLock);
        if (FSeek.FSeekReq) {
            // The read thread may be on the pending one already: this one
            // follows it, and of several the last asked for wins.
            FSeek.FNextSeek = TSeekRequest::TTarget{pos, rel};
            return;
        }
        FSeek.FSeekPos = pos;
        FSeek.FSeekRel = rel;
        FSeek.FSeekReq = true;
    }
    if (continue_read_thread)
        SignalContinueRead();
}

void TAVPlayer::EndSeekRequest()
{
    TLockGuard lock(FSeek.FSeekLock);
    if (FSeek.FNextSeek) {
        FSeek.FSeekPos = FSeek.FNextSeek->pos;
        FSeek.FSeekRel = FSeek.FNextSeek->rel;
        FSeek.FNextSeek.reset();
        return; // FSeekReq stays set: the next pass takes it
    }
    FSeek.FSeekReq = false;
}

void TAVPlayer::TSeekRequest::Reset()
{
    TLockGuard lock(FSeekLock);
    FSeekReq = false;
    FSeekPos = 0;
    FSeekRel = 0;
    FNextSeek.reset();
}

void TAVPlayer::SignalContinueRead()
{
    TLockGuard lock(wait_mutex);
    continue_read_thread->Release();
}

void TAVPlayer::WaitContinueRead()
{
    TLockGuard lock(wait_mutex);
    continue_read_thread->WaitFor(wait_mutex, 10);
}

void TAVReadThread::Execute()
{
    NameThreadForDebugging("lumevo-read");
    TAVPlayer& p = *FPlayer;
    for (TStreamChain* chain : p.Chains())
        if (TDecoder* dec = chain->Decoder(); dec && dec->Thread())
            dec->Thread()->Start();
    if (infinite_buffer < 0 && p.FIsRealTime)
        infinite_buffer = 1;

    AVPacket pkt;
    av_init_packet(&pkt);
    while (!p.FAbortRequest) {
        if (FollowPause())
            continue;
        if (p.FSeek.FSeekReq)
            TakeSeek();
        if (p.queue_attachments_req)
            QueueAttachments();
        // Before the read-ahead limit: a switch need not wait until the
        // queues drain, which they never do while paused.
        SwitchStreams();
        if (QueuesFull()) {
            p.WaitContinueRead();
            continue;
        }

        p.FReadTime = av_gettime_relative();
        const int ret = av_read_frame(p.FIc, &pkt);
        p.FReadTime = 0;
        p.PublishInputInfo();
        if (ret < 0) {
            if (!ReadFailed(ret))
                break;
            continue;
        }
        FEof = false;
        FFailingSince = 0;
        QueuePacket(pkt);
    }

    while (!p.FAbortRequest)
        TThread::Sleep(50);
}

bool TAVReadThread::FollowPause()
{
    TAVPlayer& p = *FPlayer;
    if (p.FPaused != p.FLastPaused) {
        p.FLastPaused = p.FPaused;
        if (p.FPaused)
            p.FReadPauseReturn = av_read_pause(p.FIc);
        else
            av_read_play(p.FIc);
    }
    if (p.FPaused && (!std::strcmp(p.FIc->iformat->name, "rtsp") || (p.FIc->pb && p.FMovie.rfind("mmsh:", 0) == 0))) {
        TThread::Sleep(10);
        return true;
    }
    return false;
}

void TAVReadThread::TakeSeek()
{
    TAVPlayer& p = *FPlayer;
    const int64_t target = p.FSeek.FSeekPos, rel = p.FSeek.FSeekRel;
    int64_t lower = rel > 0 ? target - rel + 2 : INT64_MIN;
    int64_t upper = rel < 0 ? target - rel - 2 : SeekUpperBound(p.FIc);
    if (p.FSeekPositionMode == spForwardRequest)
        lower = target;
    else if (p.FSeekPositionMode == spBackwardRequest)
        upper = target;
    const int flags = p.FSeekMode == smAnyFrame ? AVSEEK_FLAG_ANY : 0;
    const int sought = avformat_seek_file(p.FIc, -1, lower, target, upper, flags);
    FVideoKeyAt = AV_NOPTS_VALUE;
    // Not over a session protocol (RTSP): reading ahead there waits on the sender.
    if (sought >= 0 && p.FSeekMode == smKeyFrame && p.FIc->pb && p.FVideo.HasMovingPictures())
        FVideoKeyAt = LandBeforeTarget(target, lower, upper, flags);
    FAudioKeyAt = FVideoKeyAt;
    p.PublishInputInfo();
    if (sought >= 0) {
        // Each kind starts a new segment; the pictures on screen stay while paused.
        for (TStreamChain* chain : {static_cast<TStreamChain*>(&p.FAudio), static_cast<TStreamChain*>(&p.FSubtitle),
                                    static_cast<TStreamChain*>(&p.FVideo)}) {
            if (chain->FStreamIndex < 0)
                continue;
            if (chain == &p.FVideo && !p.FPaused)
                p.FVideo.FlushPictureQueue();
            chain->PacketQueue()->Flush();
            chain->PacketQueue()->Put(&p.FFlushPkt);
        }
        SetClock(p.extclk, target / 1000000.0, 0);
        for (int k = 0; k < kStreamKinds; k++)
            FLastQueued[k] = FQueuedUpTo[k] = {};
        FLastSeek = TAVPlayer::TSeekRequest::TTarget{target, rel};
    }
    p.EndSeekRequest();
    p.queue_attachments_req = true;
    FEof = false;
    FFailingSince = 0;
    if (p.FPaused)
        p.StepForward();
}

int64_t TAVReadThread::LandBeforeTarget(int64_t target, int64_t lower, int64_t upper, int flags)
{
    // Inputs without an index (MPEG-TS, program streams) seek by time stamps
    // to any packet: inside a group of pictures the decoder starts at the
    // next key frame, which may lie past the target, so a seek back would
    // play on from ahead. An earlier place is found by steps that double.
    TAVPlayer& p = *FPlayer;
    // The first packets' decoding times lie before the start, by the
    // pictures' reorder delay.
    const int64_t earliest = p.FIc->start_time != AV_NOPTS_VALUE ? p.FIc->start_time - 1000000 : INT64_MIN;
    int64_t step = 1000000, from = target, key = AV_NOPTS_VALUE;
    const int64_t demuxerLower = lower;
    bool landedOnKey = false, moved = false;
    for (int tries = 0; tries < kLandingTries && !p.FAbortRequest; tries++) {
        // A landing on a key frame is the demuxer's own choice; an earlier
        // place of ours is read on to the last key frame before the target.
        bool atEnd = false;
        key = KeyFrameToStartAt(target, !moved, landedOnKey, atEnd);
        if (landedOnKey && !moved)
            break;
        // No key frames within reach: the demuxer's landing is as good as any.
        if (key == AV_NOPTS_VALUE && !atEnd)
            break;
        if (key != AV_NOPTS_VALUE && key <= target)
            break;
        if (from <= std::max(lower, earliest)) {
            // A seek forward near the end, past the last key frame: the
            // pictures start at that one, as without a lower bound.
            if (key != AV_NOPTS_VALUE || lower <= earliest)
                break;
            lower = INT64_MIN;
        }
        // Up to the end without a key frame: the last group of pictures begins earlier.
        key = AV_NOPTS_VALUE;
        from = std::max({target - step, lower, earliest});
        step *= 2;
        moved = avformat_seek_file(p.FIc, -1, lower, from, from, flags) >= 0;
        if (!moved)
            break;
    }
    // The probes read ahead: the input goes back to where the last one began,
    // or to the demuxer's own landing when no earlier key frame was found.
    if (moved && key != AV_NOPTS_VALUE) {
        avformat_seek_file(p.FIc, -1, lower, from, from, flags);
        // Packets before the key frame would only give the decoder nothing
        // to show, or pictures of missing references.
        return key;
    }
    avformat_seek_file(p.FIc, -1, demuxerLower, target, upper, flags);
    return landedOnKey ? AV_NOPTS_VALUE : key;
}

int64_t TAVReadThread::KeyFrameToStartAt(int64_t target, bool keyLandingEnds, bool& landedOnKey, bool& atEnd)
{
    TAVPlayer& p = *FPlayer;
    const int index = p.FVideo.FStreamIndex;
    const AVStream* st = p.FIc->streams[index];
    int64_t first = AV_NOPTS_VALUE, last = AV_NOPTS_VALUE;
    bool any = false;
    AVPacket pkt;
    for (int n = 0; n < kLandingPackets && !p.FAbortRequest; n++) {
        if (av_read_frame(p.FIc, &pkt) < 0) {
            atEnd = true;
            break;
        }
        const bool video = pkt.stream_index == index;
        const bool key = video && (pkt.flags & AV_PKT_FLAG_KEY);
        const int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
        av_packet_unref(&pkt);
        if (!video)
            continue;
        if (!any)
            landedOnKey = key;
        any = true;
        if ((landedOnKey && keyLandingEnds) || ts == AV_NOPTS_VALUE)
            break;
        const int64_t time = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
        if (key && time <= target)
            last = time;
        else if (key && first == AV_NOPTS_VALUE)
            first = time;
        // Past the target with a key frame to start at, or out of reach.
        if (time > target && (last != AV_NOPTS_VALUE || first != AV_NOPTS_VALUE || time - target > kLandingReach))
            break;
    }
    return last != AV_NOPTS_VALUE ? last : first;
}

void TAVReadThread::QueueAttachments()
{
    TAVPlayer& p = *FPlayer;
    AVStream* st = p.FVideo.FStream;
    if (p.FVideo.FStreamIndex >= 0 && IsAttachedPicture(st)) {
        AVPacket copy;
        if (av_packet_ref(&copy, &st->attached_pic) < 0)
            throw Exception("Failed to copy attached picture");
        p.FVideo.FVideoQ->Put(&copy);
        p.FVideo.FVideoQ->put_nullpacket(p.FVideo.StreamNumber());
    }
    p.queue_attachments_req = false;
}

bool TAVReadThread::QueuesFull()
{
    TAVPlayer& p = *FPlayer;
    int64_t bytes = 0;
    bool allFull = true;
    for (TStreamChain* chain : p.Chains()) {
        const TAVPacketQueue* q = chain->PacketQueue();
        bytes += q->Size();
        allFull = allFull && HasEnoughPackets(q, chain->FStreamIndex, chain == &p.FVideo ? p.FVideo.FStream.load() : nullptr);
    }
    return (infinite_buffer < 1 && bytes > kMaxQueueSize) || allFull;
}

bool TAVReadThread::ReadFailed(int ret)
{
    TAVPlayer& p = *FPlayer;
    const bool timedOut = p.FReadTimedOut.exchange(false);
    const bool ioError = timedOut || (p.FIc->pb && p.FIc->pb->error);
    // The error first: asking a failed input whether it is at its end
    // reads it again, with no time-out.
    if (!FEof && (ret == AVERROR_EOF || ioError || (p.FIc->pb && avio_feof(p.FIc->pb)))) {
        FEof = true;
        // An I/O error ends the input like its end, so the end of playback is
        // still reported, and the error is what the caller reads afterwards,
        // not what the decoders say of the input cut short.
        if (timedOut) {
            p.SetInputFailure(Format("Reading the input timed out after %d s", p.FTimeout.load()));
        } else if (ioError && !p.FAbortRequest) { // a close's interrupt is no failure
            char reason[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(p.FIc->pb->error, reason, sizeof reason);
            p.SetInputFailure(std::string("Reading the input failed: ") + reason);
        }
        PushEofPacket();
    }
    if (ioError) {
        // Nothing more comes: what the decoders hold is played out.
        DrainDecoders();
        return false;
    }
    if (FEof) {
        DrainDecoders();
        TThread::Sleep(10);
        return true;
    }
    // A demuxer that cannot get at its next packet (a seek to it that fails,
    // say) would stall playback for good, silently: after a while that is
    // the end, with the reason it gave.
    if (ret != AVERROR(EAGAIN)) {
        const int64_t now = av_gettime_relative();
        if (!FFailingSince) {
            FFailingSince = now;
        } else if (now - FFailingSince >= kFailingReadsEnd) {
            char reason[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(ret, reason, sizeof reason);
            av_log(p.FIc, AV_LOG_WARNING, "Reading the input keeps failing (%s): taken as its end\n", reason);
            if (Trim(p.LastErrorMessage()).empty())
                p.SetLastErrorMessage(reason);
            FEof = true;
            PushEofPacket();
            return true;
        }
    }
    p.WaitContinueRead();
    return true;
}

void TAVReadThread::QueuePacket(AVPacket& pkt)
{
    TAVPlayer& p = *FPlayer;
    const bool inRange = InPlayRange(pkt, p.FIc->streams[pkt.stream_index], p.FStartTime, p.FEndTime, p.FDuration);
    if (!inRange && last_pkt_in_range) {
        PushEofPacket();
        // Drained now: the end of the range is reported once what it queued
        // is played, not only at the end of the input.
        DrainDecoders();
    }
    last_pkt_in_range = inRange;

    TStreamChain* taker = nullptr;
    if (inRange)
        for (TStreamChain* chain : {static_cast<TStreamChain*>(&p.FAudio), static_cast<TStreamChain*>(&p.FVideo),
                                    static_cast<TStreamChain*>(&p.FSubtitle)})
            if (pkt.stream_index == chain->StreamNumber()) {
                // A cover picture is queued as an attachment, once.
                if (!p.KindDisabled(chain->Kind()) && !(chain == &p.FVideo && IsAttachedPicture(p.FVideo.FStream)))
                    taker = chain;
                break;
            }
    if (taker == &p.FVideo && FVideoKeyAt != AV_NOPTS_VALUE) {
        // Up to the key frame the landing chose, by time: one before it would
        // show pictures from before the target.
        const int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
        const bool reached = ts == AV_NOPTS_VALUE ||
                             av_rescale_q(ts, p.FIc->streams[pkt.stream_index]->time_base, AV_TIME_BASE_Q) >= FVideoKeyAt;
        if (reached && (pkt.flags & AV_PKT_FLAG_KEY))
            FVideoKeyAt = AV_NOPTS_VALUE;
        else
            taker = nullptr;
    }
    if (taker == &p.FAudio && FAudioKeyAt != AV_NOPTS_VALUE) {
        // The sound of a landing starts with its key frame, as after a seek to one.
        const int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
        const AVRational tb = p.FIc->streams[pkt.stream_index]->time_base;
        if (ts == AV_NOPTS_VALUE || av_rescale_q(ts + pkt.duration, tb, AV_TIME_BASE_Q) > FAudioKeyAt)
            FAudioKeyAt = AV_NOPTS_VALUE;
        else
            taker = nullptr;
    }
    if (!taker || AlreadyQueued(taker->Kind(), pkt)) {
        av_packet_unref(&pkt);
        return;
    }
    FLastQueued[taker->Kind()] = {pkt.stream_index, pkt.dts, pkt.pts, pkt.pos};
    taker->PacketQueue()->Put(&pkt);
    if (taker->Kind() == skAudio)
        FLastPktType = lpAudio;
    else if (taker->Kind() == skVideo)
        FLastPktType = lpVideo;
}

void TAVReadThread::DrainDecoders()
{
    TAVPlayer& p = *FPlayer;
    for (TStreamChain* chain : p.Chains())
        if (chain->FStreamIndex >= 0)
            chain->PacketQueue()->put_nullpacket(chain->StreamNumber());
}

void TAVReadThread::PushEofPacket()
{
    TAVPlayer& p = *FPlayer;
    const bool video = p.FVideo.StreamNumber() >= 0, audio = p.FAudio.StreamNumber() >= 0;
    if (video && audio) {
        (FLastPktType == lpVideo ? p.FVideo.FVideoQ : p.FAudio.FAudioQ)->Put(&p.FEofPkt);
        FLastPktType = lpNone;
    } else if (video) {
        p.FVideo.FVideoQ->Put(&p.FEofPkt);
    } else if (audio) {
        p.FAudio.FAudioQ->Put(&p.FEofPkt);
    }
}

// A switch reuses the kind's packet queue: the frame queue and the clock keep
// pointing at it, and the component's open starts it again. Index -1 turns
// the kind off. A switch that fails, also by an exception, drops that stream
// and is reported; playback goes on with the other kinds.
void TAVReadThread::SwitchStreams()
{
    TAVPlayer& p = *FPlayer;
    const auto chains = p.Chains();
    if (std::none_of(chains.begin(), chains.end(), [](TStreamChain* c) { return c->FStreamChanged.load(); }))
        return;
    // The main thread's end check reads the components.
    TLockGuard components(p.FComponentLock);
    // Where playback was when the switch was asked for, on the input's time line.
    const double position = p.FSavedPosition + p.PlayRangeStart() / 1000000.0;
    // A seek not carried out yet, or carried out with nothing of its segment
    // played, decides where playback goes on: its target is no place that
    // was played, and where it lands is known only once it has. The switched
    // stream starts with that segment, which the seek (asked for again when
    // it was taken already) reads from its start for every kind.
    const bool seekInForce = p.FSeek.FSeekReq || (FLastSeek && !p.SegmentStarted());
    if (seekInForce && !p.FSeek.FSeekReq)
        p.RequestSeek(FLastSeek->pos, FLastSeek->rel);
    for (TStreamChain* chain : chains) {
        if (!chain->FStreamChanged)
            continue;
        const int index = chain->FStreamIndex;
        const TStreamKind kind = chain->Kind();
        chain->BeforeSwitch();
        chain->PacketQueue()->Abort();
        chain->CloseDecoder();
        chain->PacketQueue()->Flush();
        FLastQueued[kind] = FQueuedUpTo[kind] = {};
        chain->FStreamIndex = index;
        chain->FStreamChanged = false;
        if (OpenSwitched(*chain, index)) {
            if (!seekInForce)
                if (const double from = chain->Restart(position); !std::isnan(from))
                    ReadAgainFrom(from, kind);
            chain->StartDecoder();
        }
        p.RefreshMetadatas();
    }
}

bool TAVReadThread::OpenSwitched(TStreamChain& chain, int index)
{
    if (index < 0)
        return false;
    std::string failure;
    try {
        if (chain.OpenDecoder())
            return true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    chain.DropStream();
    if (!failure.empty())
        FPlayer->ReportPlaybackError(failure);
    return false;
}

void TAVReadThread::ReadAgainFrom(double from, int switchedKind)
{
    TAVPlayer& p = *FPlayer;
    // One asked for since flushes every kind: the new stream starts there.
    if (p.FSeek.FSeekReq)
        return;
    const int64_t start = p.FIc->start_time != AV_NOPTS_VALUE ? p.FIc->start_time : 0;
    const int64_t ts = std::max(start, static_cast<int64_t>(std::clamp(from, -1e12, 1e12) * 1000000));
    // To the key frame at or before: nothing of the new stream after it is missed.
    const int sought = avformat_seek_file(p.FIc, -1, INT64_MIN, ts, ts, 0);
    p.PublishInputInfo();
    if (sought < 0)
        return; // the new stream starts where reading is
    for (int k = 0; k < kStreamKinds; k++)
        FQueuedUpTo[k] = k == switchedKind ? TQueuedMark{} : FLastQueued[k];
}

bool TAVReadThread::AlreadyQueued(int kind, const AVPacket& pkt)
{
    TQueuedMark& last = FQueuedUpTo[kind];
    if (last.stream < 0 || pkt.stream_index != last.stream)
        return false;
    // The demuxer gives a stream's packets in decoding order, the same again
    // as before; by decoding time, else by place in the input.
    bool after;
    if (pkt.dts != AV_NOPTS_VALUE && last.dts != AV_NOPTS_VALUE && pkt.dts != last.dts)
        after = pkt.dts > last.dts;
    else if (pkt.pos >= 0 && last.pos >= 0)
        after = pkt.pos > last.pos;
    else if (pkt.pts != AV_NOPTS_VALUE && last.pts != AV_NOPTS_VALUE)
        after = pkt.pts > last.pts;
    else
        after = true;
    if (after)
        last = {}; // caught up: from here on every packet is new
    return !after;
}
