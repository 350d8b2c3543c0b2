// The presenter: the refresh thread's pacing of the picture queue against the
// master clock, and the presentation on the main thread into the registered
// views (the picture, its subtitle, or the cover), with the views' sizes and
// the picture statistics.
#pragma once

#include <atomic>
#include <limits>
#include <vector>

#include "fmx/Bitmap.h"
#include "player/FrameQueue.h"
#include "player/Views.h"
#include "rtl/Sync.h"
#include "rtl/ThreadSafety.h"

class TAVPlayer;

class TPresenter {
public:
    explicit TPresenter(TAVPlayer& Player) : P(Player) {}
    TPresenter(const TPresenter&) = delete;
    TPresenter& operator=(const TPresenter&) = delete;

    // Forgets the last playback's picture on screen, holds and statistics.
    void Reset();

    // One refresh pass. Refresh thread.
    void PaceVideoFrames();
    bool StepHoldsPicture();
    bool SegmentStartHolds(const TVideoFrame* vp);
    void AlignWithMaster();
    void DropPicture(TVideoFrame* vp);
    void DisplayVideo();
    void DisplayPicture();
    void PresentCover();
    // The main thread's side.
    void PresentFrame();
    void DrawToView(IAVView* View);
    void PresentCoverFrame();
    void ResizeViews();
    void ApplyCoverSize();
    void SetCoverImage(const TBitmap& Value);
    // Every view back to no picture, as at a close.
    void ClearViews();
    void RegisterView(IAVView* AView);
    void UnRegisterView(IAVView* AView);
    void UnRegisterViews();
    // A picture queue flushed: nothing of it is on screen any more.
    void PicturesFlushed();

    // ---- Refresh thread; the main thread presents.
    std::atomic<bool> FRefresh{false}; // a pass is busy
    std::atomic<double> frame_timer{0}; // also moved on by a resume on the main thread
    TVideoFrame* FCurrentVP = nullptr;
    AVFrame* FFrameCover = nullptr;
    double FFPSTime = 0;
    std::atomic<double> FFps{0};
    int FFrameNumber = 0;
    // A picture came on screen since the picture queue was last flushed: till
    // then the video clock may still be on the time line of a replaced graph.
    std::atomic<bool> FShownSinceFlush{false};
    // The media time of the picture on screen; NaN when none of the current
    // segment is. Read by the stream setters.
    std::atomic<double> FShownMediaTime{std::numeric_limits<double>::quiet_NaN()};
    // The step hold: since when the picture after a stepped one waits for
    // the sound's step; -1 while none waits. Refresh thread only.
    struct TStepHold {
        double start = -1;
        void Reset() { start = -1; }
    };
    TStepHold FStepHold;
    // The segment-start hold: a segment's first picture, and with it the
    // segment's clock and sound, waits until the pictures after it are made.
    // The segment it holds and since when; -1 while none. Refresh thread only.
    struct TSegmentStartHold {
        int serial = -1;
        double start = 0;
        void Reset() { serial = -1; }
    };
    TSegmentStartHold FSegmentStartHold;

    // ---- Views. Main thread; FMutex guards what the refresh thread reads too.
    TCriticalSection FMutex;
    std::vector<IAVView*> FViewList GUARDED_BY(FMutex);
    TBitmap FCoverImage GUARDED_BY(FMutex);
    // The size that the last graph build gave the views, 0 x 0 once they
    // were given another (the cover's, none at a close).
    struct TViewSize {
        int width = 0, height = 0;
        void Reset() { width = height = 0; }
    };
    TViewSize FViewsGraphSize GUARDED_BY(FMutex);
    TMutex FBitmapMutex; // held while one view draws

private:
    TAVPlayer& P;
};
