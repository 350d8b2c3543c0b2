#include "app/Unit2.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/Icons.h"
#include "app/Memory.h"
#include "media/StreamProtocol.h"

bool SeekBarUpdating = false;
double SpeedFactor = 0;
float LastSpeedValue = 0;
int32_t SeekChangeCount = 0;
TForm2* Form2 = nullptr;

namespace {

constexpr TAlphaColor kOrangeRed = 0xFFFF4500;

// The stream being played and the one it replaced, until the player lets go.
std::unique_ptr<TFileStream> GPlaybackStream;

// x in single precision, six decimals, half away from zero, with a point.
std::string N(double x)
{
    const double v = static_cast<float>(x);
    const double scaled = std::round(std::fabs(v) * 1e6); // std::round: halves away from zero
    const long long whole = static_cast<long long>(scaled) / 1000000;
    const long long frac = static_cast<long long>(scaled) % 1000000;
    char text[64];
    std::snprintf(text, sizeof text, "%s%lld.%06lld", v < 0 ? "-" : "", whole, frac);
    return text;
}

// "0.0" of the bar's value: one decimal, halves away from zero.
std::string OneDecimal(double x)
{
    const long long tenths = static_cast<long long>(std::round(x * 10));
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld", tenths / 10, std::llabs(tenths % 10));
    return text;
}

// The player's message with a line that names the file and, where the
// message alone does not, says why in words.
std::string OpenFailureText(const std::string& message, const std::string& path, TStream& file)
{
    std::string reason;
    if (file.Size() == 0)
        reason = "the file is empty";
    else if (message.find("Could not open codecs") != std::string::npos)
        reason = "no audio or video stream";
    else if (message.find("Failed to initialize Video!") != std::string::npos)
        reason = "its streams cannot be read";
    else if (const size_t noOpen = message.find("Can not open file "); noOpen != std::string::npos) {
        // No input format took the file, or one did and logged why it gave up.
        const size_t detail = message.find(" with error!", noOpen);
        const bool saidWhy = detail != std::string::npos && !Trim(message.substr(detail + 12)).empty();
        reason = saidWhy ? "the file is damaged or incomplete" : "not a media file";
    }
    const std::string name = std::filesystem::path(path).filename().string();
    return Trim(message) + "\n" + name + (reason.empty() ? "" : ": " + reason);
}

TImage* Icon(TForm2* owner, TControl* parent, TIcon icon, int size)
{
    auto* image = new TImage(owner);
    image->SetParent(parent);
    image->SetBitmap(MakeIcon(icon, size * 2));
    image->SetWrapMode(TImageWrapMode::Stretch);
    return image;
}

} // namespace

TStream* PlaybackStream() { return GPlaybackStream.get(); }

TForm2::TForm2(TComponent* AOwner) : TForm(AOwner)
{
    SetBorderStyle(TFmxFormBorderStyle::None);
    SetFullScreen(true);
    SetFillColor(0xFF000000);
    SetBounds(0, 0, 480, 800);

    plyMovie = new TAVPlayer(this);
    plyMovie->SetVolume(1.0);
    plyMovie->SetClockType(clAudio);
    plyMovie->OnPlaybackFinished = [this](TObject* s) { plyMoviePlaybackFinished(s); };

    avw1 = new TAVView(this);
    avw1->SetParent(this);
    avw1->SetAlign(TAlignLayout::Client);
    avw1->SetDisableInterpolation(true);
    avw1->SetPlayer(plyMovie);
    avw1->OnClick = [this](TObject* s) { avw1Click(s); };

    tmrUpdate = new TTimer(this);
    tmrUpdate->SetEnabled(false);
    tmrUpdate->SetInterval(1000);
    tmrUpdate->OnTimer = [this](TObject* s) { tmrUpdateTimer(s); };
    xhTimer1 = new TTimer(this);
    xhTimer1->SetEnabled(false);
    xhTimer1->SetInterval(1000);
    xhTimer1->OnTimer = [this](TObject* s) { xhTimer1Timer(s); };

    Button2 = new TButton(this);
    Button2->SetParent(this);
    Button2->SetBounds(8, 8, 44, 44);
    Button2->SetStyleLookup("arrowlefttoolbutton");
    Button2->SetText("<");
    Button2->OnClick = [this](TObject* s) { Button2Click(s); };

    // Over the picture, not beside it: showing or hiding the controls leaves
    // the picture where it is.
    Layout1 = new TLayout(this);
    Layout1->SetParent(this);
    Layout1->SetBounds(0, Height() - 151, Width(), 151);
    Layout1->SetAnchors(akLeft | akRight | akBottom);

    Labelnowtime = new TLabel(this);
    Labelnowtime->SetParent(Layout1);
    Labelnowtime->SetBounds(4, 10, 60, 30);
    lblCurrent = new TLabel(this);
    lblCurrent->SetParent(Layout1);
    lblCurrent->SetBounds(416, 10, 60, 30);
    lblCurrent->SetAnchors(akTop | akRight);
    for (TLabel* label : {Labelnowtime, lblCurrent}) {
        label->SetFontSize(14);
        label->SetFontColor(kOrangeRed);
        label->SetTextAlign(TTextAlign::Center);
        label->SetText("00:00");
    }

    tbDuration = new TTrackBar(this);
    tbDuration->SetParent(Layout1);
    tbDuration->SetBounds(68, 10, 344, 30);
    tbDuration->SetAnchors(akLeft | akTop | akRight);
    tbDuration->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
        tbDurationMouseDown(s, b, sh, x, y);
    };
    tbDuration->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
        tbDurationMouseUp(s, b, sh, x, y);
    };
    AttachSeekBar();

    Image3 = Icon(this, Layout1, TIcon::Back10, 30);
    Image3->SetBounds(20, 50, 30, 30);
    Image4 = Icon(this, Layout1, TIcon::Forward10, 30);
    Image4->SetBounds(430, 50, 30, 30);
    Image4->SetAnchors(akTop | akRight);
    for (TImage* image : {Image3, Image4})
        image->SetOpacity(0.7f);
    Image3->OnClick = [this](TObject* s) { Image3Click(s); };
    Image4->OnClick = [this](TObject* s) { Image4Click(s); };

    Label2 = new TLabel(this);
    Label2->SetParent(Layout1);
    Label2->SetBounds(0, 86, 480, 60);
    Label2->SetAnchors(akLeft | akTop | akRight);
    Label2->SetFontSize(11);
    Label2->SetFontColor(kOrangeRed);
    Label2->SetTextAlign(TTextAlign::Center);
    Label2->SetText("x1倍速");

    TrackBar1 = new TTrackBar(this);
    TrackBar1->SetParent(Label2);
    TrackBar1->SetBounds(199.5f, 34, 81, 24);
    TrackBar1->SetAnchors(akTop); // stays centred under the label text
    TrackBar1->SetMin(0.5f);
    TrackBar1->SetMax(3.0f);
    TrackBar1->SetFrequency(0.1f);
    TrackBar1->SetValue(1.0f);
    TrackBar1->OnChange = [this](TObject* s) { TrackBar1Change(s); };

    Layout2play = new TLayout(this);
    Layout2play->SetParent(this);
    Layout2play->SetAlign(TAlignLayout::Center);
    Layout2play->SetBounds(0, 0, 50, 45);
    Image5pause = Icon(this, Layout2play, TIcon::Pause, 45);
    Image5play = Icon(this, Layout2play, TIcon::Play, 45);
    for (TImage* image : {Image5pause, Image5play}) {
        image->SetAlign(TAlignLayout::Contents);
        image->SetOpacity(0.6f);
    }
    Image5play->SetVisible(false);
    Image5pause->OnClick = [this](TObject* s) { Image5pauseClick(s); };
    Image5play->OnClick = [this](TObject* s) { Image5playClick(s); };
}

TForm2::~TForm2()
{
    // The player goes with the form; its stream may go only after it.
    plyMovie->CloseMovie();
    ReleasePlaybackStream();
}

void TForm2::AttachSeekBar()
{
    tbDuration->OnChange = [this](TObject* s) { tbDurationChange(s); };
}

void TForm2::DetachSeekBar() { tbDuration->OnChange = nullptr; }

void TForm2::MoveSeekBarQuietly(float value)
{
    const bool updating = SeekBarUpdating;
    SeekBarUpdating = true;
    DetachSeekBar();
    tbDuration->SetValue(value);
    AttachSeekBar();
    SeekBarUpdating = updating;
}

void TForm2::SeekTo(float value)
{
    plyMovie->SetPosition(value);
    FSoughtValue = value;
    FSeekPending = true;
}

// A seek takes the player a moment: it reads the old position until its read
// thread takes the request, then 0 until its clocks run again. The target
// stands in for it meanwhile, so neither the time nor the thumb jumps back;
// once the player knows its position again, that is shown.
double TForm2::ShownPosition()
{
    if (FSeekPending && !plyMovie->PositionKnown())
        return FSoughtValue;
    FSeekPending = false;
    return plyMovie->Position() * SpeedFactor;
}

// A negative duration: the input has no known end.
bool TForm2::LengthKnown() const { return plyMovie->Duration() >= 0; }

// A jump asks the player for a place before the start or past the end, and
// the target stands in for the position until the seek is done: what the
// screen shows stays within the file.
double TForm2::WithinLength(double seconds) const
{
    seconds = std::max(seconds, 0.0);
    return LengthKnown() ? std::min(seconds, plyMovie->Duration()) : seconds;
}

void TForm2::ShowTimes()
{
    const double position = WithinLength(ShownPosition());
    // Without a known end the bar reaches as far as playback has come, so
    // that a tap seeks within what was played.
    if (!LengthKnown() && position > tbDuration->Max()) {
        DetachSeekBar();
        tbDuration->SetMax(static_cast<float>(position));
        AttachSeekBar();
    }
    if (!tbDuration->Tracking()) // the thumb stays under the finger
        MoveSeekBarQuietly(static_cast<float>(position));
    lblCurrent->SetText(LengthKnown() ? FormatTimeText(true, plyMovie->Duration()) : "--:--");
    Labelnowtime->SetText(FormatTimeText(true, position));
}

void TForm2::ReleasePlaybackStream()
{
    if (GPlaybackStream) {
        UnregisterStream(GPlaybackStream.get());
        GPlaybackStream.reset();
    }
}

void TForm2::OpenForPlayback(const std::string& Path)
{
    // A replay belongs to the file that ended, not to the next one.
    xhTimer1->SetEnabled(false);
    plyMovie->SetInputFormat("");
    plyMovie->SetOptions(TStringList());
    plyMovie->SetHardwareAccelerated(false);
    const std::string path = Trim(Path);
    auto stream = std::make_unique<TFileStream>(path, fmOpenRead);
    avw1->SetDisableInterpolation(true);
    RegisterStream(stream.get());
    const std::string url = StreamURL(stream.get());
    try {
        plyMovie->OpenMovie(url, false, true);
    } catch (const Exception& e) {
        // The player tore the attempt down: neither stream is read any more.
        UnregisterStream(stream.get());
        ReleasePlaybackStream();
        // The user chose a file, not a stream object.
        ShowMessage(OpenFailureText(StringReplace(e.Message(), url, path), path, *stream));
        return;
    }
    // The new input replaced the old one, which no longer reads its stream.
    ReleasePlaybackStream();
    GPlaybackStream = std::move(stream);
    FPlayingPath = path;
    FSoughtValue = std::numeric_limits<float>::quiet_NaN();
    FSeekPending = false;

    // The range is the new file's alone: an unknown length (a negative
    // duration) must not leave the minimum below 0 for the files after it.
    DetachSeekBar();
    tbDuration->SetMin(0);
    tbDuration->SetMax(LengthKnown() ? static_cast<float>(plyMovie->Duration()) : 0);
    AttachSeekBar();
    ShowTimes(); // the new file's, not the last one's until the first tick
    tmrUpdate->SetEnabled(true);
    Show();
}

std::string TForm2::FormatTimeText(bool Short, double Seconds)
{
    const int64_t t = static_cast<int64_t>(Seconds);
    const int64_t ms = static_cast<int64_t>((Seconds - t) * 1000);
    const int64_t sec = t % 60, min = (t / 60) % 60, h = (t / 60) / 60;
    char text[64];
    if (Short) {
        if (h != 0)
            std::snprintf(text, sizeof text, "%lld:%lld:%lld", (long long)h, (long long)min, (long long)sec);
        else
            std::snprintf(text, sizeof text, "%lld:%lld", (long long)min, (long long)sec);
    } else {
        std::snprintf(text, sizeof text, "%lld:%lld:%lld.%lld", (long long)h, (long long)min, (long long)sec,
                      (long long)ms);
    }
    return text;
}

void TForm2::tmrUpdateTimer(TObject*)
{
    if (SeekBarUpdating || !plyMovie->Playing())
        return;
    ShowTimes();
    ApplyChosenSpeed();
}

// Not while paused: the player puts its pictures on the new speed's time line
// only as it plays on, and until then the picture on screen, and the time
// shown for it, are of the old speed. Play applies the speed chosen meanwhile.
void TForm2::ApplyChosenSpeed()
{
    if (plyMovie->Paused())
        return;
    const double bar = TrackBar1->Value(), last = LastSpeedValue;
    if (!std::isnan(bar) && !std::isnan(last) && bar != last) {
        LastSpeedValue = TrackBar1->Value();
        ApplySpeed();
    }
}

void TForm2::tbDurationChange(TObject*)
{
    // A tap seeks once, on its press: seeking again to about the same place
    // would take the direction from the first seek, and could land past the
    // tapped point. So the press's own move of the thumb is no change here.
    if (tbDuration->Tracking()) {
        if (!FDragged && tbDuration->Value() == FPressThumb)
            return;
        FDragged = true;
    }
    if (SeekBarUpdating)
        return;
    if (TrackBar1->Value() != 1)
        ResetSpeed();
    if (SeekChangeCount > 4) {
        SeekChangeCount = 0;
        SeekBarUpdating = true;
        SeekTo(tbDuration->Value());
        Application.ProcessMessages();
        SeekBarUpdating = false;
    } else {
        SeekChangeCount++;
    }
}

void TForm2::tbDurationMouseDown(TObject*, TMouseButton, TShiftState, float X, float)
{
    FPressThumb = std::clamp(tbDuration->ValueAt(X), tbDuration->Min(), tbDuration->Max());
    FDragged = false;
    SeekBarUpdating = true;
    if (TrackBar1->Value() != 1)
        ResetSpeed();
    DetachSeekBar();
    tbDuration->SetValue(
        static_cast<float>(std::trunc(static_cast<double>(X) / tbDuration->Width() * tbDuration->Max())));
    SeekTo(tbDuration->Value());
    AttachSeekBar();
    SeekBarUpdating = false;
}

// The throttle lets changes pass without a seek, the last ones of a drag
// among them: where the thumb is let go is where playback goes. This may run
// inside the pump of a throttled seek, whose own changes are ignored. A tap
// sought on its press.
void TForm2::tbDurationMouseUp(TObject*, TMouseButton Button, TShiftState, float, float)
{
    if (Button != mbLeft || !plyMovie->Playing() || !FDragged || tbDuration->Value() == FSoughtValue)
        return;
    SeekChangeCount = 0;
    SeekTo(tbDuration->Value());
}

void TForm2::ResetSpeed()
{
    LastSpeedValue = 1.0f;
    TrackBar1->SetValue(1.0f);
    SpeedFactor = 1.0;
    plyMovie->SetClockType(clAudio);
    plyMovie->SetVideoFilters("");
    plyMovie->SetAudioFilters("");
}

// At a speed other than 1 the player's position runs on the filtered time
// line: a jump goes 10 s of media from the position the screen shows.
void TForm2::JumpBy(double seconds)
{
    SeekBarUpdating = true;
    DetachSeekBar();
    const double target = WithinLength(ShownPosition()) + seconds;
    SeekTo(static_cast<float>(target));
    tbDuration->SetValue(static_cast<float>(target));
    AttachSeekBar();
    SeekBarUpdating = false;
}

void TForm2::Image3Click(TObject*) { JumpBy(-10); }

void TForm2::Image4Click(TObject*) { JumpBy(10); }

void TForm2::TrackBar1Change(TObject*) { Label2->SetText("x" + OneDecimal(TrackBar1->Value()) + "倍速"); }

void TForm2::ApplySpeed()
{
    const float v = TrackBar1->Value();
    if (v == 1 || std::isnan(v)) {
        SpeedFactor = 1.0;
        plyMovie->SetClockType(clAudio);
        plyMovie->SetVideoFilters("");
        plyMovie->SetAudioFilters("");
        return;
    }
    SpeedFactor = v;
    plyMovie->SetClockType(clVideo);
    plyMovie->SetVideoFilters("setpts=" + N(1.0 / v) + "*PTS");
    if (v <= 2.0f)
        plyMovie->SetAudioFilters("atempo=" + N(v));
    else if (v <= 4.0f)
        plyMovie->SetAudioFilters("atempo=2.0,atempo=" + N(v / 2.0));
    else
        plyMovie->SetAudioFilters("atempo=2.0,atempo=2.0,atempo=" + N(v / 4.0));
}

void TForm2::plyMoviePlaybackFinished(TObject*)
{
    if (plyMovie->Presented()) {
        xhTimer1->SetEnabled(true);
        return;
    }
    // An input that ended before it gave a picture or a sound (cut short,
    // say) would end again at every replay: it failed to open, in effect.
    const std::string reason = plyMovie->LastErrorMessage();
    Button2Click(nullptr);
    ShowMessage("Failed to open the file:" + FPlayingPath + " has no picture or sound to play" +
                (Trim(reason).empty() ? "" : " " + reason));
}

void TForm2::xhTimer1Timer(TObject*)
{
    xhTimer1->SetEnabled(false);
    SeekBarUpdating = true;
    DetachSeekBar();
    tbDuration->SetValue(0);
    SeekTo(0);
    plyMovie->Play();
    AttachSeekBar();
    SeekBarUpdating = false;
}

void TForm2::avw1Click(TObject*)
{
    Layout1->SetVisible(!Layout1->Visible());
    Button2->SetVisible(Layout1->Visible());
    Layout2play->SetVisible(Layout1->Visible());
}

void TForm2::Image5pauseClick(TObject*)
{
    plyMovie->Pause();
    Image5pause->SetVisible(false);
    Image5play->SetVisible(true);
}

void TForm2::Image5playClick(TObject*)
{
    plyMovie->Play();
    ApplyChosenSpeed();
    Image5pause->SetVisible(true);
    Image5play->SetVisible(false);
}

void TForm2::Button2Click(TObject*)
{
    plyMovie->Pause();
    plyMovie->CloseMovie();
    ReleasePlaybackStream();
    Form2->tmrUpdate->SetEnabled(false);
    xhTimer1->SetEnabled(false); // the file it would replay is gone
    ReturnFreedMemory(); // the file list holds what it did before the file
    Close();
}
