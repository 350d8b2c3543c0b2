/*
 * Implements the packet queue as a singly linked list of av_malloc'd nodes under one critical
 * section, whose condition variable wakes a blocked Get. Put takes the lock and appends through
 * Put_Private, which stamps each node with the current serial. Get unlinks the head and moves its
 * packet record to the caller, waiting when asked until a packet or Abort arrives. Start clears
 * the abort flag and queues the flush marker, and Flush frees every node.
 */
#include "player/AVPacketQue.h"

#include <mutex>

namespace {

// Bookkeeping cost counted per packet on top of its data, so that a queue of
// tiny packets still reaches the read-ahead limit.
constexpr int PacketOverhead = 96;

} // namespace

TAVPacketQueue::TAVPacketQueue(AVPacket* FlushPkt, AVPacket* EofPkt) : FFlushPkt(FlushPkt), FEofPkt(EofPkt) {}

TAVPacketQueue::~TAVPacketQueue()
{
    Flush();
}

int TAVPacketQueue::Put_Private(AVPacket* pkt)
{
    if (FAbortRequest.load())
        return -1;
    auto* node = static_cast<PMyAVPacketList>(av_malloc(sizeof(TMyAVPacketList)));
    if (!node)
        return -1;
    node->pkt = *pkt;
    node->next = nullptr;
    // The serial is raised before the stamp, so the flush marker carries the new serial: with
    // serial 3, the marker and the packets after it get 4.
    if (pkt == FFlushPkt)
        FSerial.fetch_add(1);
    node->serial = FSerial.load();

    if (!FLastPkt)
        FFirstPkt = node;
    else
        FLastPkt->next = node;
    FLastPkt = node;
    FNbPackets.fetch_add(1);
    // A 0-byte packet still adds 96 here, and Get subtracts the same sum, so an emptied queue
    // returns Size to 0.
    FSize.fetch_add(node->pkt.size + PacketOverhead);
    FCond.Release();
    return 0;
}

int TAVPacketQueue::Put(AVPacket* pkt)
{
    int ret;
    {
        TLockGuard lock(FMutex);
        ret = Put_Private(pkt);
    }
    // The markers belong to the player and are queued again later.
    if (ret < 0 && pkt != FFlushPkt && pkt != FEofPkt)
        av_packet_unref(pkt);
    return ret;
}

int TAVPacketQueue::put_nullpacket(int stream_index)
{
    AVPacket pkt1;
    av_init_packet(&pkt1);
    pkt1.data = nullptr;
    pkt1.size = 0;
    pkt1.stream_index = stream_index;
    return Put(&pkt1);
}

int TAVPacketQueue::Get(AVPacket* pkt, int block, int* serial)
{
    TLockGuard lock(FMutex);
    for (;;) {
        // Tested before the head: an aborted queue hands out nothing.
        if (FAbortRequest.load())
            return -1;
        if (PMyAVPacketList node = FFirstPkt) {
            FFirstPkt = node->next;
            if (!FFirstPkt)
                FLastPkt = nullptr;
            FNbPackets.fetch_sub(1);
            FSize.fetch_sub(node->pkt.size + PacketOverhead);
            *pkt = node->pkt;
            if (serial)
                *serial = node->serial;
            av_free(node);
            return 1;
        }
        if (!block)
            return -1;
        // After each wake the loop checks the abort flag and the head again.
        FCond.WaitFor(FMutex);
    }
}

void TAVPacketQueue::Flush()
{
    TLockGuard lock(FMutex);
    PMyAVPacketList node = FFirstPkt;
    while (node) {
        PMyAVPacketList next = node->next;
        av_packet_unref(&node->pkt);
        av_freep(&node);
        node = next;
    }
    FFirstPkt = nullptr;
    FLastPkt = nullptr;
    FNbPackets.store(0);
    FSize.store(0);
}

void TAVPacketQueue::Abort()
{
    TLockGuard lock(FMutex);
    FAbortRequest.store(true);
    FCond.Release();
}

void TAVPacketQueue::Start()
{
    TLockGuard lock(FMutex);
    FAbortRequest.store(false);
    if (FFlushPkt)
        Put_Private(FFlushPkt);
}
