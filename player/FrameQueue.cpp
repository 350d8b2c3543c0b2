/*
 * Keeps decoded frames in a ring of up to FRAME_QUEUE_SIZE slots between one writer and one
 * reader. The writer fills the slot at windex and push advances windex and raises size. The reader
 * reads at rindex plus rindex_shown and next releases a slot and lowers size. With keep_last, the
 * slot shown last stays occupied, so peek reads one past rindex. Both sides wait on one condition
 * under mutex, and every wait ends once pktq is aborted.
 */
#include "player/FrameQueue.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

TFrameQueue::TFrameQueue(TAVPacketQueue* Apktq, int Amax_size, int Akeep_last)
    : max_size(std::clamp(Amax_size, 1, FRAME_QUEUE_SIZE)), keep_last(Akeep_last), pktq(Apktq)
{
    for (int i = 0; i < max_size; i++) {
        queue[i].frame = av_frame_alloc();
        // A throwing constructor runs no destructor, so the frames already allocated are freed
        // here before the throw.
        if (!queue[i].frame) {
            for (int j = 0; j < i; j++)
                av_frame_free(&queue[j].frame);
            throw std::bad_alloc();
        }
    }
}

TFrameQueue::~TFrameQueue()
{
    for (int i = 0; i < max_size; i++) {
        TVideoFrame* vp = &queue[i];
        unref_item(vp);
        av_frame_free(&vp->frame);
        // Pictures not yet presented would otherwise leak with their slots.
        av_frame_free(&vp->bmp);
    }
}

void TFrameQueue::unref_item(TVideoFrame* vp)
{
    if (vp->subrects) {
        for (unsigned i = 0; i < vp->sub.num_rects; i++) {
            av_freep(&vp->subrects[i]->data[0]);
            av_freep(&vp->subrects[i]);
        }
        av_freep(&vp->subrects);
    }
    av_frame_unref(vp->frame);
    avsubtitle_free(&vp->sub);
}

void TFrameQueue::signal()
{
    TLockGuard lock(mutex);
    cond.Release();
}

TVideoFrame* TFrameQueue::peek()
{
    // For example, rindex 3, rindex_shown 1 and max_size 4 give slot 0, the first frame not yet
    // shown.
    return &queue[(rindex.load() + rindex_shown.load()) % max_size];
}

TVideoFrame* TFrameQueue::peek_next()
{
    return &queue[(rindex.load() + rindex_shown.load() + 1) % max_size];
}

TVideoFrame* TFrameQueue::peek_last()
{
    return &queue[rindex.load()];
}

TVideoFrame* TFrameQueue::peek_writable()
{
    {
        TLockGuard lock(mutex);
        // size includes the kept shown slot, so a keep_last queue of 4 holds at most 3 unshown
        // frames before the writer blocks.
        while (size.load() >= max_size && !Pktq()->AbortRequest()) {
            writer_waiting = true;
            cond.WaitFor(mutex);
        }
        writer_waiting = false;
    }
    // Checked again after the lock is released, so an abort that ended the wait yields null
    // instead of a slot.
    if (Pktq()->AbortRequest())
        return nullptr;
    return &queue[windex];
}

TVideoFrame* TFrameQueue::peek_readable(bool block)
{
    {
        TLockGuard lock(mutex);
        // size minus rindex_shown is the count of unshown frames; zero or less means there is
        // nothing to read.
        while (size.load() - rindex_shown.load() <= 0 && !Pktq()->AbortRequest()) {
            if (!block)
                return nullptr;
            cond.WaitFor(mutex);
        }
    }
    if (Pktq()->AbortRequest())
        return nullptr;
    return peek();
}

void TFrameQueue::push()
{
    // Only the writer touches windex, so it moves outside the lock. The size change and the
    // release are under mutex so that a waiter cannot miss the wakeup.
    windex = (windex + 1) % max_size;
    TLockGuard lock(mutex);
    size.fetch_add(1);
    cond.Release();
}

void TFrameQueue::next()
{
    // On a keep_last queue, the first next only marks the slot as shown and frees nothing. Each
    // later next frees the slot shown before.
    if (keep_last == 1 && !rindex_shown.load()) {
        rindex_shown.store(1);
        return;
    }
    unref_item(&queue[rindex.load()]);
    rindex.store((rindex.load() + 1) % max_size);
    TLockGuard lock(mutex);
    size.fetch_sub(1);
    cond.Release();
}

int TFrameQueue::nb_remaining() const
{
    return size.load() - rindex_shown.load();
}

int64_t TFrameQueue::last_pos() const
{
    const TVideoFrame& fp = queue[rindex.load()];
    // Gives a position only for a shown frame of the current packet serial; a frame left over from
    // before a seek or flush gives -1.
    if (rindex_shown.load() && fp.serial == Pktq()->Serial())
        return fp.pos;
    return -1;
}

void TFrameQueue::flush()
{
    // Under the reader lock, our calls to next are the reader's own.
    TReadGuard guard(*this);
    // Stops early on abort, because the reader side no longer runs then.
    while (nb_remaining() > 0 && !Pktq()->AbortRequest())
        next();
    // The slot kept as shown last may hold a picture never shown, of a time
    // line that is over: nothing of it is presented, and no frame duration
    // is measured from it.
    if (rindex_shown.load()) {
        TVideoFrame* last = &queue[rindex.load()];
        av_frame_free(&last->bmp);
        last->pts = std::numeric_limits<double>::quiet_NaN();
    }
}
