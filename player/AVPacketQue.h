// The locked FIFO of compressed packets between the read thread and one
// decoder thread.
#pragma once

#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "rtl/Classes.h"
#include "rtl/Sync.h"

struct TMyAVPacketList;
using PMyAVPacketList = TMyAVPacketList*;

struct TMyAVPacketList {
    AVPacket pkt;         // taken over with its buffer references
    PMyAVPacketList next; // null at the tail
    int serial;           // the queue's serial when it was queued
};

// Packet records are copied, packet data never: a queued packet's references
// move to its node and, on Get, to the caller, so the caller must not unref a
// packet it has put. The two marker packets are queued by pointer, any number
// of times; only a Put of the very FlushPkt pointer raises the serial.
// Serial, NbPackets, Size and AbortRequest may be read from any thread without
// the lock (a momentarily stale value is fine); everything else is locked.
class TAVPacketQueue : public TObject {
public:
    // A new queue is aborted: it refuses packets until Start.
    TAVPacketQueue(AVPacket* FlushPkt, AVPacket* EofPkt);
    ~TAVPacketQueue() override;
    TAVPacketQueue(const TAVPacketQueue&) = delete;
    TAVPacketQueue& operator=(const TAVPacketQueue&) = delete;

    // 0 queued; -1 refused, and then a real packet is released (the markers
    // are left as they are).
    int Put(AVPacket* pkt);
    // Queues a drain request for the stream.
    int put_nullpacket(int stream_index);
    // 1 with the head packet moved into pkt (and its serial into *serial when
    // serial is set); -1 when aborted, or when empty and block is 0. Never 0.
    int Get(AVPacket* pkt, int block, int* serial);
    // Drops every queued packet; the serial and the abort state stay.
    void Flush();
    // Refuses packets from now on and wakes a waiting Get.
    void Abort();
    // Accepts packets again and queues a flush marker, starting a new serial.
    void Start();

    bool AbortRequest() const { return FAbortRequest.load(); }
    int NbPackets() const { return FNbPackets.load(); }
    int Size() const { return FSize.load(); }
    int Serial() const { return FSerial.load(); }
    AVPacket* FlushPkt() const { return FFlushPkt; }
    AVPacket* EofPkt() const { return FEofPkt; }
    // For the clocks, which are valid only while their serial matches this one.
    const std::atomic<int>* SerialPtr() const { return &FSerial; }

private:
    int Put_Private(AVPacket* pkt) REQUIRES(FMutex);

    AVPacket* const FFlushPkt; // not owned
    AVPacket* const FEofPkt;   // not owned
    PMyAVPacketList FFirstPkt GUARDED_BY(FMutex) = nullptr;
    PMyAVPacketList FLastPkt GUARDED_BY(FMutex) = nullptr;
    std::atomic<int> FSerial{0};
    std::atomic<int> FNbPackets{0};
    std::atomic<int> FSize{0}; // packet bytes plus a fixed overhead per packet
    std::atomic<bool> FAbortRequest{true};
    TCriticalSection FMutex;
    TConditionVariableCS FCond;
};
