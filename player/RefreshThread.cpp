#include <cmath>
#include <limits>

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
        if (!p.FPresenter.FRefresh && !p.FPaused) {
            // Cleared also when a view or a handler raises and ends the
            // thread: the next input's refresh thread would run no pass.
            struct TPassMark {
                std::atomic<bool>& running;
                ~TPassMark() { running = false; }
            } mark{p.FPresenter.FRefresh};
            p.FPresenter.FRefresh = true;
            p.FPresenter.PaceVideoFrames();
        }
        TThread::Sleep(p.FAudio.FStream && !p.FVideo.FStream ? 20 : 5);
    }
}

void TPresenter::PaceVideoFrames()
{
    if (!P.FPaused && P.MasterSyncType() == clExternal && P.FIsRealTime)
        P.AdjustExternalClockSpeed();
    if (!P.FVideo.FStream) {
        if (P.FAudio.FStream)
            DisplayVideo();
        return;
    }

    // The whole pass reads P.FVideo.pictq as its consumer, presentation included:
    // a flush from another thread waits until the picture has been drawn.
    TFrameQueue::TReadGuard reading(*P.FVideo.pictq);
    while (P.FVideo.pictq->nb_remaining() > 0) {
        TVideoFrame* lastvp = P.FVideo.pictq->peek_last();
        TVideoFrame* vp = P.FVideo.pictq->peek();
        if (vp->serial != P.FVideo.FVideoQ->Serial()) {
            DropPicture(vp);
            continue;
        }
        // A segment's first picture, or a rebuilt graph's, is not late: it
        // starts the clock.
        const bool first = !P.FVideo.pictq->RindexShown() || lastvp->serial != vp->serial || !FShownSinceFlush;
        if (first) {
            if (SegmentStartHolds(vp))
                return;
            frame_timer = ClockNow();
        }
        if (P.FPaused)
            break;
        if (StepHoldsPicture())
            return;
        AlignWithMaster();

        const double delay = first ? 0 : P.FrameDelayForSync(P.FrameDuration(lastvp, vp));
        const double time = ClockNow();
        if (time < frame_timer + delay)
            return;
        frame_timer += delay;
        if (delay > 0 && time - frame_timer > kSyncFrameDupThreshold)
            frame_timer = time;
        {
            TLockGuard lock(P.FVideo.pictq->Mutex());
            if (!std::isnan(vp->pts))
                P.UpdateVideoClock(vp->pts, vp->serial);
        }
        FShownMediaTime = vp->decoded_pts;
        FShownSinceFlush = true;
        if (P.FVideo.pictq->nb_remaining() > 1) {
            const double duration = P.FrameDuration(vp, P.FVideo.pictq->peek_next());
            if (!(P.FStep & P.kVideoStepMark) && P.FFrameDrop && time > frame_timer + duration) {
                DropPicture(vp); // too late: the next one is due already
                continue;
            }
        }
        if (P.FSubtitle.FStream)
            P.FSubtitle.ExpireSubtitles(vp);
        P.FPlayedOut.pictures_taken++; // before it leaves the queue: the end check reads the queue first
        P.FVideo.pictq->next();
        if (P.FStep != 0 && !P.FPaused)
            P.EndStep(false);
        break;
    }
    if (P.FVideo.pictq->RindexShown())
        DisplayVideo();
}

void TPresenter::AlignWithMaster()
{
    if (!P.FFeed.FAudioStart.align_with_master)
        return;
    if (P.MasterSyncType() == clVideo) {
        P.FFeed.FAudioStart.align_with_master = false;
        return;
    }
    // The sync's dead band would keep the lead the pictures took while the
    // sound started: the whole difference is taken once, when both clocks run.
    const double diff = GetClock(P.vidclk) - P.MasterClock();
    if (std::isnan(diff))
        return;
    P.FFeed.FAudioStart.align_with_master = false;
    if (std::fabs(diff) < P.max_frame_duration)
        frame_timer += diff;
}

bool TPresenter::SegmentStartHolds(const TVideoFrame* vp)
{
    // The first pictures of a segment cost more than the rest: fresh buffers
    // for the graph's pool, decoder threads warming up. Shown at once, the
    // first would start the clock while the next ones are still being made,
    // and they would come late. The clock starts once the queue is full and
    // the video thread waits with the next picture. A step shows its picture
    // at once; an input with no more pictures to give, or a decoder too slow
    // to fill the queue, is not waited for long; a cover is one picture.
    const AVStream* st = P.FVideo.FStream;
    const bool cover = st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    const bool moreToCome = P.FPlayedOut.video_drained_serial != vp->serial && !cover;
    TSegmentStartHold& hold = FSegmentStartHold;
    if ((P.FStep & P.kVideoStepMark) || P.FVideo.pictq->WriterWaits() || !moreToCome) {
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

bool TPresenter::StepHoldsPicture()
{
    // A step shows one picture: once it is on screen, the next waits until
    // the sound has played its stepped frame too and the step has paused the
    // player. Bounded, for sound that has no frame left to play.
    const int step = P.FStep;
    if (step == 0 || (step & P.kVideoStepMark)) {
        FStepHold.Reset();
        return false;
    }
    const double now = ClockNow();
    if (FStepHold.start < 0)
        FStepHold.start = now;
    return now - FStepHold.start < kStepHoldMax;
}

// A picture that will never be presented gives its frame back at once.
void TPresenter::DropPicture(TVideoFrame* vp)
{
    av_frame_free(&vp->bmp);
    P.FVideo.pictq->next();
}

void TPresenter::DisplayVideo()
{
    if (P.FVideo.FStream)
        DisplayPicture();
    else if (P.FAudio.FStream)
        PresentCover();
}

void TPresenter::DisplayPicture()
{
    TVideoFrame* vp = P.FVideo.pictq->peek_last();
    P.FSubtitle.ShowSubtitle(vp);
    FCurrentVP = vp;
    const int64_t taken = P.FPlayedOut.pictures_taken;
    if (!P.FAbortRequest)
        TThread::Synchronize(TThread::CurrentThread(), [this, taken] {
            PresentFrame();
            P.FPlayedOut.pictures_presented = taken;
        });
}

void TPresenter::PresentFrame()
{
    if (P.FAbortRequest)
        return;
    TVideoFrame* vp = FCurrentVP;
    if (vp && vp->bmp) {
        if (vp->bmp != FFrameCover)
            P.FPresented = true;
        P.DoVideoDisplay(vp->bmp);
        {
            TLockGuard lock(FMutex);
            for (size_t i = 0; i < FViewList.size(); i++)
                if (vp->bmp)
                    DrawToView(FViewList[i]);
        }
        if (vp->bmp == FFrameCover)
            av_frame_free(&vp->bmp);
        else if (vp->bmp)
            P.FVideo.ReleasePicture(vp->bmp);
    }
    if (FFrameNumber == 0)
        FFPSTime = ClockNow();
    FFrameNumber++;
    int64_t secs = static_cast<int64_t>(std::fabs(ClockNow() - FFPSTime));
    if (secs == 0)
        secs = 1;
    FFps = static_cast<double>(FFrameNumber) / static_cast<double>(secs);
}

void TAVPlayer::DoVideoDisplay(AVFrame* Frame)
{
    if (OnVideoDisplay)
        OnVideoDisplay(this, Frame);
}

void TPresenter::DrawToView(IAVView* View)
{
    if (P.FAbortRequest)
        return;
    TLockGuard lock(FBitmapMutex);
    if (FCurrentVP && FCurrentVP->bmp)
        View->DrawFrame(FCurrentVP->bmp);
}

void TPresenter::PresentCover()
{
    {
        TLockGuard lock(FMutex); // the main thread may be replacing the image
        if (FCoverImage.Width() == 0 || FCoverImage.Height() == 0)
            return;
    }
    TVideoFrame* slot = P.FVideo.pictq->Slot(0);
    FCurrentVP = slot;
    // A picture left there by a video stream switched off is the queue's.
    av_frame_free(&slot->bmp);
    FFrameCover = av_frame_alloc();
    slot->bmp = FFrameCover;
    // Also when a view raises: the record has one owner, the slot none, or
    // the close would free it twice.
    struct TSettle {
        TPresenter& p;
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

void TPresenter::PresentCoverFrame()
{
    if (P.FAbortRequest)
        return;
    TLockGuard lock(FMutex);
    TBitmapMapping mapping(FCoverImage, TMapAccess::Read);
    if (!mapping.Mapped())
        return;
    const TBitmapData& map = mapping.Data();
    AVFrame* record = FCurrentVP->bmp;
    record->data[0] = map.Data;
    record->linesize[0] = map.Pitch;
    record->width = map.Width;
    record->height = map.Height;
    record->format = AV_PIX_FMT_RGBA;
    PresentFrame();
}

void TPresenter::ResizeViews()
{
    const int width = AlignedWidth(P.VideoWidth()), height = P.VideoHeight();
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

void TPresenter::ApplyCoverSize()
{
    TLockGuard lock(FMutex);
    FViewsGraphSize.Reset();
    for (IAVView* view : FViewList)
        view->SetSize(FCoverImage.Width(), FCoverImage.Height());
}

void TPresenter::Reset()
{
    FShownMediaTime = std::numeric_limits<double>::quiet_NaN();
    FStepHold.Reset();
    FSegmentStartHold.Reset();
    if (FFrameCover)
        av_frame_free(&FFrameCover);
    FFps = 0;
    FFrameNumber = 0;
}

void TPresenter::PicturesFlushed()
{
    FShownSinceFlush = false;
    FShownMediaTime = std::numeric_limits<double>::quiet_NaN();
    frame_timer = ClockNow();
}

void TPresenter::SetCoverImage(const TBitmap& Value)
{
    TLockGuard lock(FMutex);
    FCoverImage.Assign(Value);
    FViewsGraphSize.Reset();
    for (IAVView* view : FViewList)
        view->SetSize(FCoverImage.Width(), FCoverImage.Height());
}

void TPresenter::ClearViews()
{
    TLockGuard lock(FMutex);
    FViewsGraphSize.Reset();
    for (IAVView* view : FViewList)
        view->SetSize(0, 0);
}
