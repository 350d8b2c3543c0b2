#include <cmath>

#include "player/Threads.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

constexpr double kSyncFrameDupThreshold = 0.1; // seconds behind before the timer is reset
constexpr TAlphaColor kOpaqueBlack = 0xFF000000;
constexpr double kStepHoldMax = 1.0; // seconds a stepped picture waits for the sound's step
constexpr double kSegmentHoldMax = 1.0; // seconds a segment's first picture waits for those after it

} // namespace

void TAVRefreshThread::Execute()
{
    NameThreadForDebugging("lumevo-refresh");
    TAVPlayer& p = *FPlayer;
    while (!p.FAbortRequest) {
        if (!p.FRefresh && !p.FPaused) {
            // Cleared also when a view or a handler raises and ends the
            // thread: the next input's refresh thread would run no pass.
            struct TPassMark {
                std::atomic<bool>& running;
                ~TPassMark() { running = false; }
            } mark{p.FRefresh};
            p.FRefresh = true;
            p.PaceVideoFrames();
        }
        TThread::Sleep(p.FAudioStream && !p.FVideoStream ? 20 : 5);
    }
}

void TAVPlayer::PaceVideoFrames()
{
    if (!FPaused && MasterSyncType() == clExternal && FIsRealTime)
        AdjustExternalClockSpeed();
    if (!FVideoStream) {
        if (FAudioStream)
            DisplayVideo();
        return;
    }

    // The whole pass reads pictq as its consumer, presentation included:
    // a flush from another thread waits until the picture has been drawn.
    TFrameQueue::TReadGuard reading(*pictq);
    while (pictq->nb_remaining() > 0) {
        TVideoFrame* lastvp = pictq->peek_last();
        TVideoFrame* vp = pictq->peek();
        if (vp->serial != FVideoQ->Serial()) {
            DropPicture(vp);
            continue;
        }
        // A segment's first picture, or a rebuilt graph's, is not late: it
        // starts the clock.
        const bool first = !pictq->RindexShown() || lastvp->serial != vp->serial || !FShownSinceFlush;
        if (first) {
            if (SegmentStartHolds(vp))
                return;
            frame_timer = ClockNow();
        }
        if (FPaused)
            break;
        if (StepHoldsPicture())
            return;
        AlignWithMaster();

        const double delay = first ? 0 : FrameDelayForSync(FrameDuration(lastvp, vp));
        const double time = ClockNow();
        if (time < frame_timer + delay)
            return;
        frame_timer += delay;
        if (delay > 0 && time - frame_timer > kSyncFrameDupThreshold)
            frame_timer = time;
        {
            TLockGuard lock(pictq->Mutex());
            if (!std::isnan(vp->pts))
                UpdateVideoClock(vp->pts, vp->serial);
        }
        FShownMediaTime = vp->decoded_pts;
        FShownSinceFlush = true;
        if (pictq->nb_remaining() > 1) {
            const double duration = FrameDuration(vp, pictq->peek_next());
            if (!(FStep & kVideoStepMark) && FFrameDrop && time > frame_timer + duration) {
                DropPicture(vp); // too late: the next one is due already
                continue;
            }
        }
        if (FSubtitleStream)
            ExpireSubtitles(vp);
        FPlayedOut.pictures_taken++; // before it leaves the queue: the end check reads the queue first
        pictq->next();
        if (FStep != 0 && !FPaused)
            EndStep(false);
        break;
    }
    if (pictq->RindexShown())
        DisplayVideo();
}

void TAVPlayer::AlignWithMaster()
{
    if (!FFeed.FAudioStart.align_with_master)
        return;
    if (MasterSyncType() == clVideo) {
        FFeed.FAudioStart.align_with_master = false;
        return;
    }
    // The sync's dead band would keep the lead the pictures took while the
    // sound started: the whole difference is taken once, when both clocks run.
    const double diff = GetClock(vidclk) - MasterClock();
    if (std::isnan(diff))
        return;
    FFeed.FAudioStart.align_with_master = false;
    if (std::fabs(diff) < max_frame_duration)
        frame_timer += diff;
}

bool TAVPlayer::SegmentStartHolds(const TVideoFrame* vp)
{
    // The first pictures of a segment cost more than the rest: fresh buffers
    // for the graph's pool, decoder threads warming up. Shown at once, the
    // first would start the clock while the next ones are still being made,
    // and they would come late. The clock starts once the queue is full and
    // the video thread waits with the next picture. A step shows its picture
    // at once; an input with no more pictures to give, or a decoder too slow
    // to fill the queue, is not waited for long; a cover is one picture.
    const AVStream* st = FVideoStream;
    const bool cover = st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    const bool moreToCome = FPlayedOut.video_drained_serial != vp->serial && !cover;
    TSegmentStartHold& hold = FSegmentStartHold;
    if ((FStep & kVideoStepMark) || pictq->WriterWaits() || !moreToCome) {
        hold.Reset();
        return false;
    }
    const double now = ClockNow();
    if (hold.serial != vp->serial) {
        hold.serial = vp->serial;
        hold.start = now;
    }
    return now - hold.start < kSegmentHoldMax;
}

bool TAVPlayer::StepHoldsPicture()
{
    // A step shows one picture: once it is on screen, the next waits until
    // the sound has played its stepped frame too and the step has paused the
    // player. Bounded, for sound that has no frame left to play.
    const int step = FStep;
    if (step == 0 || (step & kVideoStepMark)) {
        FStepHold.Reset();
        return false;
    }
    const double now = ClockNow();
    if (FStepHold.start < 0)
        FStepHold.start = now;
    return now - FStepHold.start < kStepHoldMax;
}

// A picture that will never be presented gives its frame back at once.
void TAVPlayer::DropPicture(TVideoFrame* vp)
{
    av_frame_free(&vp->bmp);
    pictq->next();
}

void TAVPlayer::DisplayVideo()
{
    if (FVideoStream)
        DisplayPicture();
    else if (FAudioStream)
        PresentCover();
}

void TAVPlayer::DisplayPicture()
{
    TVideoFrame* vp = pictq->peek_last();
    ShowSubtitle(vp);
    FCurrentVP = vp;
    const int64_t taken = FPlayedOut.pictures_taken;
    if (!FAbortRequest)
        TThread::Synchronize(TThread::CurrentThread(), [this, taken] {
            PresentFrame();
            FPlayedOut.pictures_presented = taken;
        });
}

void TAVPlayer::PresentFrame()
{
    if (FAbortRequest)
        return;
    TVideoFrame* vp = FCurrentVP;
    if (vp && vp->bmp) {
        if (vp->bmp != FFrameCover)
            FPresented = true;
        DoVideoDisplay(vp->bmp);
        {
            TLockGuard lock(FMutex);
            for (size_t i = 0; i < FViewList.size(); i++)
                if (vp->bmp)
                    DrawToView(FViewList[i]);
        }
        if (vp->bmp == FFrameCover)
            av_frame_free(&vp->bmp);
        else if (vp->bmp)
            ReleasePicture(vp->bmp);
    }
    if (FFrameNumber == 0)
        FFPSTime = ClockNow();
    FFrameNumber++;
    int64_t secs = static_cast<int64_t>(std::fabs(ClockNow() - FFPSTime));
    if (secs == 0)
        secs = 1;
    FFps = static_cast<double>(FFrameNumber) / static_cast<double>(secs);
}

void TAVPlayer::ReleasePicture(AVFrame*& Frame)
{
    TLockGuard lock(FReleasedLock);
    FReleasedPictures.push_back(Frame);
    Frame = nullptr;
}

void TAVPlayer::FreeReleasedPictures()
{
    std::vector<AVFrame*> released;
    {
        TLockGuard lock(FReleasedLock);
        released.swap(FReleasedPictures);
    }
    for (AVFrame*& f : released)
        av_frame_free(&f);
}

void TAVPlayer::DoVideoDisplay(AVFrame* Frame)
{
    if (OnVideoDisplay)
        OnVideoDisplay(this, Frame);
}

void TAVPlayer::DrawToView(IAVView* View)
{
    if (FAbortRequest)
        return;
    TLockGuard lock(FBitmapMutex);
    if (FCurrentVP && FCurrentVP->bmp)
        View->DrawFrame(FCurrentVP->bmp);
}

void TAVPlayer::PresentCover()
{
    {
        TLockGuard lock(FMutex); // the main thread may be replacing the image
        if (FCoverImage.Width() == 0 || FCoverImage.Height() == 0)
            return;
    }
    TVideoFrame* slot = pictq->Slot(0);
    FCurrentVP = slot;
    // A picture left there by a video stream switched off is the queue's.
    av_frame_free(&slot->bmp);
    FFrameCover = av_frame_alloc();
    slot->bmp = FFrameCover;
    // Also when a view raises: the record has one owner, the slot none, or
    // the close would free it twice.
    struct TSettle {
        TAVPlayer& p;
        TVideoFrame* slot;
        ~TSettle()
        {
            if (!slot->bmp)
                p.FFrameCover = nullptr; // released by the presentation
            slot->bmp = nullptr;
        }
    };
    {
        TSettle settle{*this, slot};
        TThread::Synchronize(TThread::CurrentThread(), [this] { PresentCoverFrame(); });
    }
    TThread::Sleep(100);
}

void TAVPlayer::PresentCoverFrame()
{
    if (FAbortRequest)
        return;
    TLockGuard lock(FMutex);
    TBitmapData map;
    if (!FCoverImage.Map(TMapAccess::Read, map))
        return;
    struct TUnmap {
        TBitmap& bitmap;
        TBitmapData& map;
        ~TUnmap() { bitmap.Unmap(map); }
    } unmap{FCoverImage, map};
    AVFrame* record = FCurrentVP->bmp;
    record->data[0] = map.Data;
    record->linesize[0] = map.Pitch;
    record->width = map.Width;
    record->height = map.Height;
    record->format = AV_PIX_FMT_RGBA;
    PresentFrame();
}

void TAVPlayer::ResizeViews()
{
    const int width = AlignedWidth(VideoWidth()), height = VideoHeight();
    // A rebuild for new filters of the same picture size (a speed change)
    // leaves the last picture on screen until the new graph delivers.
    TLockGuard lock(FMutex);
    if (width == FViewsGraphSize.width && height == FViewsGraphSize.height)
        return;
    FViewsGraphSize.width = width;
    FViewsGraphSize.height = height;
    for (IAVView* view : FViewList) {
        view->SetSize(width, height);
        view->Clear(kOpaqueBlack);
    }
}

void TAVPlayer::ApplyCoverSize()
{
    TLockGuard lock(FMutex);
    FViewsGraphSize.Reset();
    for (IAVView* view : FViewList)
        view->SetSize(FCoverImage.Width(), FCoverImage.Height());
}
