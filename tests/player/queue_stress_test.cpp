// A writer, a reader and a flusher on one queue, for a fixed number of items.
// Run under ThreadSanitizer too: the checks below catch wrong results, the
// sanitizer catches a reader touching a frame that a flush released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "player/AVPacketQue.h"
#include "player/FrameQueue.h"

namespace {

const char FlushText[] = "FLUSH";
const char EofText[] = "EOF";

enum : int { Unused, Alive, Released };

// One state per item id. A buffer's release marks its item Released and
// poisons the bytes before freeing them, so a late reader sees a wrong id.
struct Items {
    explicit Items(int count) : state(new std::atomic<int>[count]), count(count)
    {
        for (int i = 0; i < count; i++)
            state[i] = Unused;
    }

    struct Tag {
        Items* items;
        int id;
    };

    static void Free(void*, uint8_t* data)
    {
        auto* tag = reinterpret_cast<Tag*>(data);
        if (tag->items->state[tag->id].exchange(Released) != Alive)
            tag->items->badReleases++;
        std::memset(data, 0xdd, sizeof(Tag));
        av_free(data);
    }

    AVBufferRef* Make(int id)
    {
        auto* tag = static_cast<Tag*>(av_malloc(sizeof(Tag)));
        *tag = {this, id};
        state[id] = Alive;
        return av_buffer_create(reinterpret_cast<uint8_t*>(tag), sizeof(Tag), Free, nullptr, 0);
    }

    // The id behind data, or -1 when it is not a live item of ours.
    int Check(const uint8_t* data) const
    {
        Tag tag;
        std::memcpy(&tag, data, sizeof tag);
        if (tag.items != this || tag.id < 0 || tag.id >= count || state[tag.id].load() != Alive)
            return -1;
        return tag.id;
    }

    int ReleasedCount() const
    {
        int n = 0;
        for (int i = 0; i < count; i++)
            n += state[i].load() == Released;
        return n;
    }

    std::unique_ptr<std::atomic<int>[]> state;
    const int count;
    std::atomic<int> badReleases{0};
};

struct Markers {
    Markers()
    {
        for (auto [pkt, text] : {std::pair{&flush, FlushText}, std::pair{&eof, EofText}}) {
            av_init_packet(pkt);
            pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
            pkt->size = 0;
        }
    }
    AVPacket flush;
    AVPacket eof;
};

// A seek as the read thread does it: drop what is queued, start a new serial.
void Seek(TAVPacketQueue& q)
{
    q.Flush();
    q.Put(q.FlushPkt());
}

} // namespace

TEST(QueueStress, PacketQueueKeepsOrderAndSerialsUnderFlushes)
{
    constexpr int Packets = 20000;
    constexpr int Flushes = 1000;
    Markers markers;
    Items items(Packets);
    TAVPacketQueue q(&markers.flush, &markers.eof);
    q.Start();

    std::thread writer([&] {
        for (int id = 0; id < Packets; id++) {
            AVPacket pkt;
            av_init_packet(&pkt);
            pkt.buf = items.Make(id);
            pkt.data = pkt.buf->data;
            pkt.size = 1 + id % 500;
            q.Put(&pkt);
        }
    });
    std::thread flusher([&] {
        for (int i = 0; i < Flushes; i++) {
            Seek(q);
            std::this_thread::yield();
        }
    });

    int badReads = 0, disorders = 0, flushesSeen = 0;
    std::thread reader([&] {
        int lastSerial = 0, lastId = -1;
        for (;;) {
            AVPacket pkt{};
            int serial = -1;
            if (q.Get(&pkt, 1, &serial) < 0) {
                badReads++;
                return;
            }
            if (pkt.data == markers.eof.data)
                return;
            if (pkt.data == markers.flush.data) {
                // Each marker opens a serial newer than anything taken before.
                disorders += serial <= lastSerial;
                lastSerial = serial;
                flushesSeen++;
                continue;
            }
            const int id = items.Check(pkt.data);
            badReads += id < 0;
            disorders += id <= lastId || serial < lastSerial;
            lastId = id;
            lastSerial = serial;
            av_packet_unref(&pkt);
        }
    });

    writer.join();
    flusher.join();
    q.Put(q.EofPkt());
    reader.join();

    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(disorders, 0);
    EXPECT_GT(flushesSeen, 0);
    EXPECT_EQ(q.Serial(), 1 + Flushes);
    EXPECT_EQ(q.NbPackets(), 0);
    EXPECT_EQ(q.Size(), 0);
    EXPECT_EQ(items.ReleasedCount(), Packets);
    EXPECT_EQ(items.badReleases.load(), 0);
}

class FrameQueueStress : public testing::TestWithParam<int> {};

TEST_P(FrameQueueStress, ReaderNeverSeesAReleasedFrameWhileFlushesRun)
{
    constexpr int Frames = 20000;
    constexpr int Flushes = 2000;
    const int keepLast = GetParam();
    Markers markers;
    Items items(Frames);
    TAVPacketQueue pktq(&markers.flush, &markers.eof);
    pktq.Start();
    auto fq = std::make_unique<TFrameQueue>(&pktq, keepLast ? 9 : 16, keepLast);

    std::thread writer([&] {
        for (int id = 0; id < Frames; id++) {
            TVideoFrame* vp = fq->peek_writable();
            if (!vp)
                return;
            vp->frame->buf[0] = items.Make(id);
            vp->frame->data[0] = vp->frame->buf[0]->data;
            vp->serial = pktq.Serial();
            vp->pts = id;
            fq->push();
        }
    });
    std::thread flusher([&] {
        for (int i = 0; i < Flushes; i++) {
            Seek(pktq);
            fq->flush();
            std::this_thread::yield();
        }
    });

    int badReads = 0, disorders = 0, taken = 0;
    std::thread reader([&] {
        int lastSerial = 0, lastId = -1;
        // Wait outside the guard, then read and release the way the consumers do.
        while (fq->peek_readable(true)) {
            auto guard = fq->ReaderLock();
            TVideoFrame* vp = fq->peek_readable(false);
            if (!vp)
                continue; // a flush took it meanwhile
            const int id = items.Check(vp->frame->data[0]);
            badReads += id < 0 || vp->pts != id;
            disorders += id <= lastId || vp->serial < lastSerial;
            lastId = id;
            lastSerial = vp->serial;
            fq->next();
            taken++;
            // A kept frame stays readable after next, as the audio output relies on.
            if (keepLast)
                badReads += fq->peek_last() != vp || items.Check(vp->frame->data[0]) != id;
        }
    });

    writer.join();
    flusher.join();
    pktq.Abort();
    fq->signal();
    reader.join();
    fq.reset();

    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(disorders, 0);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(items.ReleasedCount(), Frames);
    EXPECT_EQ(items.badReleases.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, FrameQueueStress, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param ? std::string("KeepLast") : std::string("NoKeepLast");
                         });
