/*
 * Tests TAVPacketQueue with two kinds of packet: marker packets whose data points at fixed
 * strings, and real packets whose buffer free callback records their id in a ReleaseLog. The log
 * shows exactly which real packets were released and in what order. A queue is built around the
 * marker addresses and refuses input until Start, which queues the flush marker and raises the
 * serial. Put stamps each node with the current serial and Get hands node and serial back in FIFO
 * order. Size counts each packet's payload plus 96 per node, so a zero-size marker adds 96 and a
 * 100-byte packet 196.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "player/AVPacketQue.h"

namespace {

const char FlushText[] = "FLUSH";
const char EofText[] = "EOF";

// Markers carry no buffer, so nothing can unref them; data and size are set here because
// av_init_packet leaves those two fields alone.
AVPacket MarkerPacket(const char* text)
{
    AVPacket pkt;
    av_init_packet(&pkt);
    pkt.data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    // Zero size means a marker adds only the per-node 96 to Size.
    pkt.size = 0;
    return pkt;
}

// Packets whose buffers report their release, by id.
struct ReleaseLog {
    std::vector<int> ids;

    // The id is copied out of the first bytes before av_free releases them; this runs when the
    // last reference to the buffer is dropped, by the queue or by the test.
    static void Free(void* opaque, uint8_t* data)
    {
        static_cast<ReleaseLog*>(opaque)->ids.push_back(*reinterpret_cast<int*>(data));
        av_free(data);
    }

    // size must be at least sizeof(int) for the id to fit, and every caller here passes 8 or more.
    // The log is the buffer's opaque pointer, so it must outlive every packet made from it.
    AVPacket Make(int id, int size)
    {
        auto* data = static_cast<uint8_t*>(av_mallocz(size));
        std::memcpy(data, &id, sizeof id);
        AVPacket pkt;
        av_init_packet(&pkt);
        pkt.buf = av_buffer_create(data, size, Free, this, 0);
        pkt.data = data;
        pkt.size = size;
        return pkt;
    }
};

int IdOf(const AVPacket& pkt)
{
    int id;
    std::memcpy(&id, pkt.data, sizeof id);
    return id;
}

class PacketQueueTest : public testing::Test {
protected:
    // Real packets of 32 bytes, tagged first..last.
    void PutPackets(TAVPacketQueue& q, int first, int last)
    {
        // ASSERT_EQ inside a helper returns only from the helper, so a refused Put ends the loop,
        // not the test.
        for (int id = first; id <= last; id++) {
            AVPacket pkt = released.Make(id, 32);
            ASSERT_EQ(q.Put(&pkt), 0);
        }
    }

    AVPacket flush = MarkerPacket(FlushText);
    AVPacket eof = MarkerPacket(EofText);
    ReleaseLog released;
};

} // namespace

TEST_F(PacketQueueTest, NewQueueRefusesPacketsUntilStartThenHoldsTheFlushMarker)
{
    TAVPacketQueue q(&flush, &eof);
    EXPECT_TRUE(q.AbortRequest());
    AVPacket pkt = released.Make(7, 64);
    // A refused real packet is released at once: the log holds id 7 and the packet's buf is
    // cleared.
    EXPECT_EQ(q.Put(&pkt), -1);
    EXPECT_EQ(released.ids, std::vector<int>{7});
    EXPECT_EQ(pkt.buf, nullptr);
    EXPECT_EQ(q.NbPackets(), 0);
    EXPECT_EQ(q.Serial(), 0);

    // Start clears the abort flag, queues the flush marker as the only node and raises the serial
    // from 0 to 1; Size is then 0 payload plus 96.
    q.Start();
    EXPECT_FALSE(q.AbortRequest());
    EXPECT_EQ(q.NbPackets(), 1);
    EXPECT_EQ(q.Serial(), 1);
    EXPECT_EQ(q.Size(), 96);
    EXPECT_EQ(q.SerialPtr()->load(), 1);

    AVPacket got{};
    int serial = -1;
    ASSERT_EQ(q.Get(&got, 0, &serial), 1);
    EXPECT_EQ(got.data, flush.data);
    EXPECT_EQ(serial, 1);
    EXPECT_EQ(q.Size(), 0);
}

TEST_F(PacketQueueTest, EachKindOfPacketCountsAndStampsAsItShould)
{
    AVPacket flushCopy = flush; // the same record at another address is no flush
    struct Case {
        const char* what;
        std::function<int(TAVPacketQueue&)> put;
        int serial;    // serial stamped on the node
        int sizeDelta; // change of Size
        const uint8_t* data;
    };
    AVPacket real1 = released.Make(1, 100);
    AVPacket real2 = released.Make(2, 10);
    const uint8_t* data1 = real1.data;
    const uint8_t* data2 = real2.data;
    // Rows run in order on one queue, so the serial column is cumulative: only the two puts of
    // flush itself raise it, 1 to 2 and 2 to 3. The copy shares the flush data pointer, so it
    // comes back pointing at the flush text. sizeDelta is payload plus 96: 100 gives 196 and 10
    // gives 106.
    const Case cases[] = {
        {"real packet", [&](TAVPacketQueue& q) { return q.Put(&real1); }, 1, 196, data1},
        {"flush marker", [&](TAVPacketQueue& q) { return q.Put(&flush); }, 2, 96, flush.data},
        {"copy of the flush marker", [&](TAVPacketQueue& q) { return q.Put(&flushCopy); }, 2, 96, flush.data},
        {"end-of-play marker", [&](TAVPacketQueue& q) { return q.Put(&eof); }, 2, 96, eof.data},
        {"null packet", [&](TAVPacketQueue& q) { return q.put_nullpacket(3); }, 2, 96, nullptr},
        {"flush marker again", [&](TAVPacketQueue& q) { return q.Put(&flush); }, 3, 96, flush.data},
        {"second real packet", [&](TAVPacketQueue& q) { return q.Put(&real2); }, 3, 106, data2},
    };

    TAVPacketQueue q(&flush, &eof);
    q.Start();
    AVPacket marker{};
    // Takes the marker queued by Start, so the queue is empty and its FIFO order matches the rows.
    ASSERT_EQ(q.Get(&marker, 0, nullptr), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int size = q.Size();
        const int count = q.NbPackets();
        EXPECT_EQ(c.put(q), 0);
        EXPECT_EQ(q.Serial(), c.serial);
        EXPECT_EQ(q.Size() - size, c.sizeDelta);
        EXPECT_EQ(q.NbPackets() - count, 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AVPacket got{};
        int serial = -1;
        ASSERT_EQ(q.Get(&got, 0, &serial), 1);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(serial, c.serial);
        if (c.data == nullptr) {
            EXPECT_EQ(got.stream_index, 3);
        }
        // Unref drops the last reference to each real packet, which is what logs its id; markers
        // and the null packet have no buffer to drop.
        av_packet_unref(&got);
    }
    EXPECT_EQ(q.NbPackets(), 0);
    EXPECT_EQ(q.Size(), 0);
    EXPECT_EQ(released.ids, (std::vector<int>{1, 2})); // handed out, never copied or freed by the queue
    // The marker text is still whole, so neither Put nor Get wrote into or freed the marker data.
    EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(flush.data), FlushText), 0);
}

TEST_F(PacketQueueTest, NonBlockingGetAndAbortedGetTakeNothing)
{
    TAVPacketQueue q(&flush, &eof);
    q.Start();
    AVPacket got{};
    ASSERT_EQ(q.Get(&got, 0, nullptr), 1);
    // With block 0 an empty queue answers -1 immediately.
    EXPECT_EQ(q.Get(&got, 0, nullptr), -1); // empty

    AVPacket pkt = released.Make(1, 8);
    ASSERT_EQ(q.Put(&pkt), 0);
    q.Abort();
    AVPacket untouched{};
    untouched.stream_index = 42;
    int serial = -7;
    // After Abort, both the non-blocking and the blocking Get return -1 at once and leave the
    // output packet and serial untouched. The queued packet stays in place and is not released.
    EXPECT_EQ(q.Get(&untouched, 0, &serial), -1);
    EXPECT_EQ(q.Get(&untouched, 1, &serial), -1);
    EXPECT_EQ(untouched.stream_index, 42);
    EXPECT_EQ(untouched.data, nullptr);
    EXPECT_EQ(serial, -7);
    EXPECT_EQ(q.NbPackets(), 1);
    EXPECT_TRUE(released.ids.empty());
}

TEST_F(PacketQueueTest, BlockingGetWaitsUntilAPutOrAnAbort)
{
    for (const bool byAbort : {false, true}) {
        SCOPED_TRACE(byAbort ? "abort" : "put");
        TAVPacketQueue q(&flush, &eof);
        q.Start();
        AVPacket got{};
        ASSERT_EQ(q.Get(&got, 0, nullptr), 1);

        std::atomic<bool> returned{false};
        int result = 0;
        AVPacket taken{};
        std::thread consumer([&] {
            result = q.Get(&taken, 1, nullptr);
            returned = true;
        });
        // 30 ms gives the consumer time to enter Get and block there; had it already returned, Get
        // did not wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        AVPacket pkt = released.Make(5, 16);
        if (byAbort)
            q.Abort();
        else
            q.Put(&pkt);
        consumer.join();
        if (byAbort) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(taken.data, nullptr);
            // An aborted round never hands pkt to the queue, so the test releases it itself.
            av_packet_unref(&pkt);
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(IdOf(taken), 5);
            av_packet_unref(&taken);
        }
        // The log is cleared so each round checks only its own releases.
        released.ids.clear();
    }
}

TEST_F(PacketQueueTest, FlushDropsPacketsButKeepsSerialAndAbortState)
{
    TAVPacketQueue q(&flush, &eof);
    q.Start();
    PutPackets(q, 1, 3);
    // Flush releases the queued packets in FIFO order but is not a flush marker: the serial stays
    // 1 and the abort flag is unchanged.
    q.Flush();
    EXPECT_EQ(released.ids, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.NbPackets(), 0);
    EXPECT_EQ(q.Size(), 0);
    EXPECT_EQ(q.Serial(), 1);
    EXPECT_FALSE(q.AbortRequest());
    AVPacket got{};
    EXPECT_EQ(q.Get(&got, 0, nullptr), -1);

    // Still usable after the flush.
    PutPackets(q, 4, 4);
    ASSERT_EQ(q.Get(&got, 0, nullptr), 1);
    EXPECT_EQ(IdOf(got), 4);
    av_packet_unref(&got);

    q.Abort();
    // A Flush while aborted keeps the queue aborted; the Start after it queues a new flush marker
    // and raises the serial to 2.
    q.Flush();
    EXPECT_TRUE(q.AbortRequest());
    q.Start();
    EXPECT_FALSE(q.AbortRequest());
    EXPECT_EQ(q.Serial(), 2);
    EXPECT_EQ(q.NbPackets(), 1);
}

TEST_F(PacketQueueTest, RefusedPutReleasesRealPacketsButLeavesTheMarkers)
{
    TAVPacketQueue q(&flush, &eof);
    // Refused markers are not unreffed: their data, zero size and null buf stay as built.
    EXPECT_EQ(q.Put(&eof), -1);
    EXPECT_EQ(q.Put(&flush), -1);
    EXPECT_EQ(q.Serial(), 0); // a refused flush marker starts no serial
    for (const auto& [marker, text] : {std::pair{&flush, FlushText}, std::pair{&eof, EofText}}) {
        EXPECT_EQ(marker->data, reinterpret_cast<const uint8_t*>(text));
        EXPECT_EQ(marker->size, 0);
        EXPECT_EQ(marker->buf, nullptr);
    }

    // The end-of-play marker is still recognised after a refusal.
    q.Start();
    ASSERT_EQ(q.Put(&eof), 0);
    AVPacket got{};
    ASSERT_EQ(q.Get(&got, 0, nullptr), 1);
    // The first Get returns the flush marker queued by Start, and the second returns the
    // end-of-play marker.
    ASSERT_EQ(q.Get(&got, 0, nullptr), 1);
    EXPECT_EQ(got.data, q.EofPkt()->data);
}

TEST_F(PacketQueueTest, DestroyReleasesQueuedPackets)
{
    {
        TAVPacketQueue q(&flush, &eof);
        q.Start();
        PutPackets(q, 1, 2);
    }
    // Only the two real packets are logged, because the flush marker queued by Start has no buffer
    // to free.
    EXPECT_EQ(released.ids, (std::vector<int>{1, 2}));
}
