// The player screen: one file at a time on the full screen, with the seek
// bar, time labels, 10-second jumps, pause and play, the speed bar, the back
// button and replay after the end.
#pragma once

#include <limits>
#include <memory>
#include <string>

#include "fmx/Forms.h"
#include "fmx/Image.h"
#include "fmx/StdCtrls.h"
#include "player/AVPlayer.h"
#include "player/Views.h"
#include "rtl/Streams.h"
#include "rtl/Timer.h"

class TForm2 : public TForm {
public:
    explicit TForm2(TComponent* AOwner);
    ~TForm2() override;

    void OpenForPlayback(const std::string& Path);
    static std::string FormatTimeText(bool Short, double Seconds);
    void ApplySpeed();

    // Handlers.
    void tmrUpdateTimer(TObject* Sender);
    void tbDurationChange(TObject* Sender);
    void tbDurationMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void tbDurationMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void Image3Click(TObject* Sender);
    void Image4Click(TObject* Sender);
    void TrackBar1Change(TObject* Sender);
    void plyMoviePlaybackFinished(TObject* Sender);
    void xhTimer1Timer(TObject* Sender);
    void avw1Click(TObject* Sender);
    void Image5pauseClick(TObject* Sender);
    void Image5playClick(TObject* Sender);
    void Button2Click(TObject* Sender);

    // Components, owned by the form.
    TAVView* avw1;
    TAVPlayer* plyMovie;
    TTimer* tmrUpdate;
    TTimer* xhTimer1;
    TButton* Button2;
    TLayout* Layout1;
    TTrackBar* tbDuration;
    TLabel* Labelnowtime;
    TLabel* lblCurrent;
    TImage* Image3;
    TImage* Image4;
    TLabel* Label2;
    TTrackBar* TrackBar1;
    TLayout* Layout2play;
    TImage* Image5pause;
    TImage* Image5play;

private:
    void ResetSpeed();
    void ApplyChosenSpeed();
    void JumpBy(double seconds);
    void AttachSeekBar();
    void DetachSeekBar();
    void MoveSeekBarQuietly(float value);
    void SeekTo(float value);
    double ShownPosition();
    bool LengthKnown() const;
    double WithinLength(double seconds) const;
    void ShowTimes();
    void ReleasePlaybackStream();

    std::string FPlayingPath;
    // The seek-bar value that the screen's last seek handed to the player
    // (NaN: none since the open), and whether it still stands in for the
    // player's position.
    float FSoughtValue = std::numeric_limits<float>::quiet_NaN();
    bool FSeekPending = false;
    // Where the last press on the seek bar put the thumb, and whether it was
    // dragged from there.
    float FPressThumb = 0;
    bool FDragged = false;
};

// Unit state, one copy for the process.
extern bool SeekBarUpdating;
extern double SpeedFactor;
extern float LastSpeedValue;
extern int32_t SeekChangeCount;
extern TForm2* Form2;

// The file stream being played, read by the player through its "stream:" URL.
TStream* PlaybackStream();
