#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "player/FrameQueue.h"

namespace {

// Frames whose buffers report their release, by id; safe to release from any thread.
struct ReleaseLog {
    std::mutex lock;
    std::vector<int> ids;

    static void Free(void* opaque, uint8_t* data)
    {
        auto* log = static_cast<ReleaseLog*>(opaque);
        int id;
        std::memcpy(&id, data, sizeof id);
        {
            std::lock_guard guard(log->lock);
            log->ids.push_back(id);
        }
        av_free(data);
    }

    // Gives frame a reference to a new buffer tagged with id.
    void Attach(AVFrame* frame, int id)
    {
        auto* data = static_cast<uint8_t*>(av_malloc(sizeof id));
        std::memcpy(data, &id, sizeof id);
        frame->buf[0] = av_buffer_create(data, sizeof id, Free, this, 0);
        frame->data[0] = data;
    }

    std::vector<int> Released()
    {
        std::lock_guard guard(lock);
        std::vector<int> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

int IdOf(const TVideoFrame* vp)
{
    int id;
    std::memcpy(&id, vp->frame->data[0], sizeof id);
    return id;
}

const char FlushText[] = "FLUSH";
const char EofText[] = "EOF";

class FrameQueueTest : public testing::Test {
protected:
    FrameQueueTest()
    {
        for (auto [pkt, text] : {std::pair{&flush, FlushText}, std::pair{&eof, EofText}}) {
            av_init_packet(pkt);
            pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
            pkt->size = 0;
        }
        pktq.Start();
    }

    // Queues a frame tagged with id, at byte position id * 100.
    void Push(TFrameQueue& fq, int id, bool picture = false)
    {
        TVideoFrame* vp = fq.peek_writable();
        ASSERT_NE(vp, nullptr);
        released.Attach(vp->frame, id);
        if (picture) {
            av_frame_free(&vp->bmp);
            vp->bmp = av_frame_alloc();
        }
        vp->pts = id * 0.04;
        vp->serial = pktq.Serial();
        vp->pos = id * 100;
        fq.push();
    }

    AVPacket flush;
    AVPacket eof;
    TAVPacketQueue pktq{&flush, &eof};
    ReleaseLog released;
};

} // namespace

TEST_F(FrameQueueTest, SizeIsLimitedTo16)
{
    for (const auto& [asked, used] : {std::pair{4, 4}, std::pair{16, 16}, std::pair{40, 16}}) {
        TFrameQueue fq(&pktq, asked, 0);
        EXPECT_EQ(fq.MaxSize(), used);
        for (int id = 0; id < used; id++)
            Push(fq, id);
        EXPECT_EQ(fq.nb_remaining(), used);
    }
}

TEST_F(FrameQueueTest, PeekReadableGivesNothingWhenEmptyOrAborted)
{
    TFrameQueue fq(&pktq, 4, 1);
    EXPECT_EQ(fq.peek_readable(false), nullptr);
    Push(fq, 1);
    EXPECT_EQ(fq.peek_readable(false), fq.peek());
    pktq.Abort();
    EXPECT_EQ(fq.peek_readable(false), nullptr);
    EXPECT_EQ(fq.peek_readable(true), nullptr);
}

TEST_F(FrameQueueTest, WaitsEndOnPushOrOnAbortAndSignal)
{
    // A blocked reader is woken by the next push.
    {
        TFrameQueue fq(&pktq, 4, 1);
        TVideoFrame* got = nullptr;
        std::thread reader([&] { got = fq.peek_readable(true); });
        Push(fq, 1);
        reader.join();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(IdOf(got), 1);
    }
    // A writer blocked on a full queue gives up once the packet queue is aborted.
    TFrameQueue fq(&pktq, 4, 1);
    for (int id = 0; id < 4; id++)
        Push(fq, id);
    std::atomic<bool> returned{false};
    TVideoFrame* slot = fq.Slot(0); // any non-null value
    std::thread writer([&] {
        slot = fq.peek_writable();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    pktq.Abort();
    fq.signal();
    writer.join();
    EXPECT_EQ(slot, nullptr);
}

TEST_F(FrameQueueTest, KeepLastHoldsTheShownFrameUntilTheNextRelease)
{
    TFrameQueue fq(&pktq, 4, 1);
    for (int id = 1; id <= 3; id++)
        Push(fq, id);
    EXPECT_EQ(fq.peek_last(), fq.peek()); // nothing shown yet
    EXPECT_EQ(IdOf(fq.peek_next()), 2);

    fq.next(); // frame 1 is shown, not released
    EXPECT_TRUE(released.Released().empty());
    EXPECT_EQ(fq.RindexShown(), 1);
    EXPECT_EQ(fq.nb_remaining(), 2);
    EXPECT_EQ(IdOf(fq.peek_last()), 1);
    EXPECT_EQ(IdOf(fq.peek()), 2);
    EXPECT_EQ(IdOf(fq.peek_next()), 3);

    fq.next();
    EXPECT_EQ(released.Released(), std::vector<int>{1});
    EXPECT_EQ(IdOf(fq.peek_last()), 2);
    EXPECT_EQ(fq.nb_remaining(), 1);

    // The ring wraps: one slot was freed, so a fourth and fifth frame fit.
    Push(fq, 4);
    Push(fq, 5);
    EXPECT_EQ(fq.nb_remaining(), 3);
    fq.next();
    fq.next();
    fq.next();
    EXPECT_EQ(IdOf(fq.peek_last()), 5);
    EXPECT_EQ(fq.nb_remaining(), 0);
    EXPECT_EQ(released.Released(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(FrameQueueTest, WithoutKeepLastNextReleasesAtOnce)
{
    TFrameQueue fq(&pktq, 16, 0);
    Push(fq, 1);
    Push(fq, 2);
    fq.next();
    EXPECT_EQ(released.Released(), std::vector<int>{1});
    EXPECT_EQ(fq.RindexShown(), 0);
    EXPECT_EQ(fq.nb_remaining(), 1);
    EXPECT_EQ(IdOf(fq.peek()), 2);
}

TEST_F(FrameQueueTest, FlushLeavesOnlyWhatTheQueueKeeps)
{
    struct Case {
        const char* what;
        int keepLast;
        int shownFirst; // frames taken with next before the flush
        bool aborted;
        std::vector<int> released; // of frames 1..3
        int kept;                  // id of the frame left as shown last, 0 for none
    };
    const Case cases[] = {
        {"keep_last, three unshown", 1, 0, false, {1, 2}, 3},
        {"keep_last, one shown and two unshown", 1, 1, false, {1, 2}, 3},
        {"subtitle-like queue", 0, 0, false, {1, 2, 3}, 0},
        {"aborted packet queue", 1, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        released.ids.clear();
        pktq.Start();
        TFrameQueue fq(&pktq, 4, c.keepLast);
        for (int id = 1; id <= 3; id++)
            Push(fq, id, true);
        for (int i = 0; i < c.shownFirst; i++)
            fq.next();
        if (c.aborted)
            pktq.Abort();
        fq.flush();
        EXPECT_EQ(released.Released(), c.released);
        if (c.aborted) {
            EXPECT_EQ(fq.nb_remaining(), 3);
            continue;
        }
        EXPECT_EQ(fq.nb_remaining(), 0);
        EXPECT_EQ(fq.RindexShown(), c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(IdOf(fq.peek_last()), c.kept);
            // Never shown, and of the time line before the flush: the next
            // presentation must not show it, nor time the next picture by it.
            EXPECT_EQ(fq.peek_last()->bmp, nullptr);
            EXPECT_TRUE(std::isnan(fq.peek_last()->pts));
        }
    }
}

TEST_F(FrameQueueTest, FlushWaitsForAReaderHoldingTheGuard)
{
    TFrameQueue fq(&pktq, 9, 1);
    Push(fq, 1);
    Push(fq, 2);
    std::atomic<bool> flushed{false};
    std::thread flusher;
    {
        auto guard = fq.ReaderLock();
        TVideoFrame* vp = fq.peek_readable(false);
        ASSERT_NE(vp, nullptr);
        fq.next();
        flusher = std::thread([&] {
            fq.flush();
            flushed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The frame just taken is still being used: nothing may be released under us.
        EXPECT_FALSE(flushed.load());
        EXPECT_TRUE(released.Released().empty());
        EXPECT_EQ(IdOf(fq.peek_last()), 1);
    }
    flusher.join();
    EXPECT_EQ(released.Released(), std::vector<int>{1});
    EXPECT_EQ(IdOf(fq.peek_last()), 2);
}

TEST_F(FrameQueueTest, LastPosIsKnownOnlyForAShownFrameOfTheCurrentSerial)
{
    TFrameQueue fq(&pktq, 4, 1);
    EXPECT_EQ(fq.last_pos(), -1); // empty
    Push(fq, 3);
    EXPECT_EQ(fq.last_pos(), -1); // queued, not shown
    fq.next();
    EXPECT_EQ(fq.last_pos(), 300);
    pktq.Put(&flush); // a seek starts a new serial
    EXPECT_EQ(fq.last_pos(), -1);
}

TEST_F(FrameQueueTest, DestroyFreesQueuedFramesAndPictures)
{
    {
        TFrameQueue fq(&pktq, 4, 1);
        for (int id = 1; id <= 3; id++) {
            TVideoFrame* vp = fq.peek_writable();
            ASSERT_NE(vp, nullptr);
            released.Attach(vp->frame, id);
            vp->bmp = av_frame_alloc();
            released.Attach(vp->bmp, id + 10);
            fq.push();
        }
        fq.next();
        fq.next(); // frame 1 released; its picture stays until the slot is reused
    }
    EXPECT_EQ(released.Released(), (std::vector<int>{1, 2, 3, 11, 12, 13}));
}
