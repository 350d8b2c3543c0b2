#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/AndroidPlayer.h"
#include "app/Unit2.h"
#include "fmx/Window.h"
#include "foundation/NSFileManager.h"
#include "rtl/MainLoop.h"
#include "tests/app/ViewPicture.h"
#include "tools/CutMedia.h"
#include "tools/UndecodableMedia.h"

namespace fs = std::filesystem;

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

std::string Documents() { return NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0]; }

void Pump(int ms) { PumpUntil([] { return false; }, ms); }

double ResidentMiB()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Each test starts on the file list of an empty Documents folder.
class App : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Form2->Visible())
            Form2->Button2Click(nullptr);
        while (!Application.PendingDialogs().empty())
            Application.AnswerDialog(mrNo);
        for (const auto& e : fs::directory_iterator(Documents()))
            fs::remove_all(e.path());
        CurrentDir.clear();
        Form1->Button1Click(nullptr);
    }
    void TearDown() override
    {
        if (Form2->Visible())
            Form2->Button2Click(nullptr);
    }

    static void Copy(const std::string& clip, const std::string& to) { fs::copy_file(kMedia + "/" + clip, to, fs::copy_options::overwrite_existing); }
    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
    static std::vector<std::string> Listed() { return Form1->lbFiles->Items(); }
    static TWindow& Window() { return *Application.Window(); }
    static int ShownNumber() { return ::ShownNumber(*Form2->avw1); }
    // The media time of the picture on screen (the clips have 25 a second).
    static double PictureTime() { return ShownNumber() / 25.0; }
    // The elapsed time shown, in whole seconds; -1 when it reads no time.
    static int ShownSeconds()
    {
        int m = -1, sec = -1;
        const std::string text = Form2->Labelnowtime->Text();
        return std::sscanf(text.c_str(), "%d:%d", &m, &sec) == 2 && sec >= 0 && sec < 60 ? m * 60 + sec : -1;
    }
    // A user's tap on the seek bar where it stands for Seconds, held for HoldMs.
    static void TapSeekBarAt(double seconds, int holdMs = 0)
    {
        TTrackBar* bar = Form2->tbDuration;
        const TPointF at =
            bar->LocalToAbsolute({static_cast<float>((seconds + 0.5) / bar->Max() * bar->Width()), bar->Height() / 2});
        Window().PressAt(at.X, at.Y);
        Pump(holdMs);
        Window().ReleaseAt(at.X, at.Y);
    }
    // Speed chosen and in force, while playing: its pictures are on screen.
    static void ChooseSpeed(float speed)
    {
        Form2->TrackBar1->SetValue(speed);
        Form2->tmrUpdate->Tick();
        ASSERT_TRUE(PumpUntil([] { return !Form2->plyMovie->FilterChanged(); }, 3000));
        Pump(300);
    }
};

TEST_F(App, StartsOnTheDocumentsFolder)
{
    EXPECT_EQ(CurrentDir, Documents());
    EXPECT_EQ(DocumentsDir, Documents() + "/");
    EXPECT_EQ(Application.MainForm(), Form1);
    EXPECT_FALSE(Form2->Visible());
}

TEST_F(App, ListsFilesAndFoldersByNameAndBrowsesFolders)
{
    Touch(Documents() + "/C.mp4");
    fs::create_directory(Documents() + "/b");
    Touch(Documents() + "/a.mp4");
    Touch(Documents() + "/b/inner.mkv");
    Window().TapControl(Form1->Button1);
    Pump(30);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"a.mp4", "b", "C.mp4"}));
    EXPECT_FALSE(Form1->lbFiles->ListItems(1)->ItemData().Bitmap().IsEmpty()) << "folders show the folder picture";

    Window().TapListItem(Form1->lbFiles, 1);
    Pump(30);
    EXPECT_EQ(CurrentDir, Documents() + "/b");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"inner.mkv"}));

    Window().TapControl(Form1->Button3);
    Pump(30);
    EXPECT_EQ(CurrentDir, Documents());
    Window().TapControl(Form1->Button3);
    Pump(30);
    EXPECT_EQ(Application.LastMessage(), "已经是文档根目录");
    while (!Application.PendingDialogs().empty())
        Application.AnswerDialog(mrOk);
}

TEST_F(App, DeleteAsksFirstAndRemovesExactlyTheEntryShown)
{
    Touch(Documents() + "/a.mp4");
    Touch(Documents() + "/a.mp4 "); // a name with a trailing blank
    fs::create_directory(Documents() + "/keep");
    Form1->Button1Click(nullptr);
    ASSERT_EQ(Listed().size(), 3u);

    // Nothing selected: confirm, then the hint.
    Form1->lbFiles->SetItemIndex(-1);
    Form1->Button4Click(nullptr);
    ASSERT_EQ(Application.PendingDialogs().size(), 1u);
    EXPECT_EQ(Application.PendingDialogs().front().Text, "确定要删除此文件?");
    Application.AnswerDialog(mrYes);
    EXPECT_EQ(Application.LastMessage(), "请选择相应视频文件名后再点删除");
    while (!Application.PendingDialogs().empty())
        Application.AnswerDialog(mrOk);

    auto select = [](const std::string& name) {
        const auto items = Listed();
        Form1->lbFiles->SetItemIndex(static_cast<int>(std::find(items.begin(), items.end(), name) - items.begin()));
    };
    select("a.mp4 ");
    Form1->Button4Click(nullptr);
    Application.AnswerDialog(mrNo);
    EXPECT_TRUE(fs::exists(Documents() + "/a.mp4 ")) << "No leaves everything";

    Form1->Button4Click(nullptr);
    Application.AnswerDialog(mrYes);
    EXPECT_FALSE(fs::exists(Documents() + "/a.mp4 "));
    EXPECT_TRUE(fs::exists(Documents() + "/a.mp4")) << "not the file of the trimmed name";

    select("keep");
    Form1->Button4Click(nullptr);
    Application.AnswerDialog(mrYes);
    EXPECT_TRUE(fs::is_directory(Documents() + "/keep")) << "a folder entry is left in place";
    EXPECT_EQ(Listed(), (std::vector<std::string>{"a.mp4", "keep"}));
}

TEST_F(App, AnEntryWithoutTextAsksForAFile)
{
    TListBoxItem item(nullptr);
    Form1->lbFilesItemClick(nullptr, &item);
    EXPECT_EQ(Application.LastMessage(), "请选择视频文件");
    while (!Application.PendingDialogs().empty())
        Application.AnswerDialog(mrOk);
}

TEST_F(App, FilesOpenedFromOtherProgramsAreImportedAndPlayed)
{
    EXPECT_EQ(DecodeOpenedURL("FILE:///PRIVATE/var/a%20b+c%E4%B8%AD.mp4"), "/var/a b+c中.mp4");

    // From tmp/Inbox: moved into Documents, replacing a file of that name.
    const std::string inbox = NSInboxDirectory() + "/My Film+1.mp4";
    Copy("clip.mp4", inbox);
    Touch(Documents() + "/My Film+1.mp4");
    ApplicationEventService()->FireOpenURL("file:///private" + std::string(inbox).replace(inbox.find("My Film"), 7, "My%20Film"));
    EXPECT_FALSE(fs::exists(inbox));
    EXPECT_GT(fs::file_size(Documents() + "/My Film+1.mp4"), 100u) << "replaced by the imported clip";
    EXPECT_TRUE(Form2->Visible());
    EXPECT_TRUE(Form2->plyMovie->Playing());
    EXPECT_EQ(Listed(), (std::vector<std::string>{"My Film+1.mp4"}));
    Form2->Button2Click(nullptr);

    // Outside a tmp folder: played where it lies.
    const std::string elsewhere = fs::temp_directory_path().string() + "/../var-lumevo-" + std::to_string(getpid()) + ".mp4";
    const std::string outside = "/dev/shm/lumevo-outside-" + std::to_string(getpid()) + ".mp4";
    Copy("clip.mp4", outside);
    ApplicationEventService()->FireOpenURL("file:///private" + outside);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(Form2->plyMovie->Playing());
    Form2->Button2Click(nullptr);
    fs::remove(outside);
    (void)elsewhere;

    // A missing file: ignored.
    ApplicationEventService()->FireOpenURL("file:///private/nowhere/missing.mp4");
    EXPECT_FALSE(Form2->Visible());
}

TEST_F(App, TappingAFilePlaysItWithTheControls)
{
    Copy("clip.mp4", Documents() + "/clip.mp4");
    Form1->Button1Click(nullptr);
    Window().TapListItem(Form1->lbFiles, 0);
    Pump(50);
    ASSERT_TRUE(Form2->Visible());
    EXPECT_TRUE(Form2->tmrUpdate->Enabled());
    EXPECT_NEAR(Form2->tbDuration->Max(), 4.0, 0.05);
    ASSERT_TRUE(PumpUntil([] { return ShownNumber() >= 5; }, 5000)) << "pictures reach avw1";

    // The tick shows the time and moves the bar.
    Form2->tmrUpdate->Tick();
    EXPECT_EQ(Form2->lblCurrent->Text(), "0:4");
    EXPECT_GT(Form2->tbDuration->Value(), 0.0f);

    // Pause and play icons.
    Window().TapControl(Form2->Image5pause);
    Pump(30);
    EXPECT_TRUE(Form2->plyMovie->Paused());
    EXPECT_TRUE(Form2->Image5play->Visible());
    EXPECT_FALSE(Form2->Image5pause->Visible());
    Window().TapControl(Form2->Image5play);
    Pump(30);
    EXPECT_FALSE(Form2->plyMovie->Paused());

    // A tap on the picture hides and shows the controls.
    Form2->avw1Click(nullptr);
    EXPECT_FALSE(Form2->Layout1->Visible());
    EXPECT_FALSE(Form2->Button2->Visible());
    Form2->avw1Click(nullptr);
    EXPECT_TRUE(Form2->Layout2play->Visible());

    Window().SaveWindowPNG(kMedia + "/app-player.png");
    Window().TapControl(Form2->Button2);
    Pump(30);
    EXPECT_FALSE(Form2->Visible());
    EXPECT_FALSE(Form2->plyMovie->Playing());
    EXPECT_FALSE(Form2->tmrUpdate->Enabled());
    EXPECT_EQ(PlaybackStream(), nullptr) << "the stream goes once the player let go";
    Window().SaveWindowPNG(kMedia + "/app-list.png");
}

TEST_F(App, SpeedAppliesAtTheNextTickWithItsFilterStrings)
{
    struct Case {
        float speed;
        const char* video;
        const char* audio;
    };
    const Case cases[] = {
        {0.5f, "setpts=2.000000*PTS", "atempo=0.500000"},
        {1.5f, "setpts=0.666667*PTS", "atempo=1.500000"},
        {2.0f, "setpts=0.500000*PTS", "atempo=2.000000"},
        {2.5f, "setpts=0.400000*PTS", "atempo=2.0,atempo=1.250000"},
        {3.0f, "setpts=0.333333*PTS", "atempo=2.0,atempo=1.500000"},
    };
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    ASSERT_TRUE(Form2->Visible());
    for (const Case& c : cases) {
        Form2->TrackBar1->SetValue(c.speed);
        EXPECT_EQ(Form2->plyMovie->ClockType(), clAudio) << "not before the tick";
        Form2->tmrUpdate->Tick();
        EXPECT_EQ(Form2->plyMovie->VideoFilters(), c.video);
        EXPECT_EQ(Form2->plyMovie->AudioFilters(), c.audio);
        EXPECT_EQ(Form2->plyMovie->ClockType(), clVideo);
        EXPECT_DOUBLE_EQ(SpeedFactor, c.speed);
        Form2->TrackBar1->SetValue(1.0f);
        Form2->tmrUpdate->Tick();
        EXPECT_EQ(Form2->plyMovie->ClockType(), clAudio);
    }
    Form2->TrackBar1->SetValue(1.5f);
    EXPECT_EQ(Form2->Label2->Text(), "x1.5倍速");

    // A user change of the seek bar resets the speed; five changes count,
    // the sixth seeks.
    Form2->tmrUpdate->Tick();
    SeekChangeCount = 0;
    Form2->tbDuration->SetValue(20);
    EXPECT_EQ(Form2->Label2->Text(), "x1.0倍速");
    EXPECT_EQ(Form2->plyMovie->VideoFilters(), "");
    EXPECT_EQ(Form2->plyMovie->ClockType(), clAudio);
    for (int i = 0; i < 4; i++)
        Form2->tbDuration->SetValue(21.0f + i);
    EXPECT_EQ(SeekChangeCount, 5);
    Form2->tbDuration->SetValue(30);
    EXPECT_EQ(SeekChangeCount, 0);
    EXPECT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 29; }, 5000)) << "the sixth change seeks";
}

TEST_F(App, JumpsGoTenSecondsOfMediaAtAnySpeed)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    Form2->plyMovie->SetPosition(20);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 20; }, 5000));
    Form2->TrackBar1->SetValue(2.0f);
    Form2->tmrUpdate->Tick();
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->VideoFilters().empty() == false && !Form2->plyMovie->FilterChanged(); }, 3000));
    Pump(300);
    const double shown = Form2->plyMovie->Position() * SpeedFactor;
    Form2->Image4Click(nullptr);
    EXPECT_NEAR(Form2->tbDuration->Value(), shown + 10, 0.5);
    ASSERT_TRUE(PumpUntil([&] { return Form2->plyMovie->Position() * SpeedFactor >= shown + 9; }, 5000))
        << "forward, not back, at 2x";
    Form2->Image3Click(nullptr);
    EXPECT_NEAR(Form2->tbDuration->Value(), Form2->plyMovie->Position() * SpeedFactor, 12);
}

// With key frames 15 s apart a seek lands far from its target, on the side
// that its direction gives: at any speed, back lands before the picture,
// forward after it, and a tap behind the thumb at or before the tapped point.
TEST_F(App, AtAnySpeedJumpsAndTapsLandOnTheirSide)
{
    Copy("clip-keyint15.mp4", Documents() + "/keyint15.mp4");
    Form1->Button1Click(nullptr);
    Window().TapListItem(Form1->lbFiles, 0);
    ASSERT_TRUE(Form2->Visible());
    struct Case {
        const char* what;
        float speed;
        double from; // a key frame
        std::function<void()> act;
        double lowest, highest; // where the picture may land
    };
    const Case cases[] = {
        {"back at 2x", 2.0f, 30, [] { Window().TapControl(Form2->Image3); }, 0, 25},
        {"forward at 0.5x", 0.5f, 15, [] { Window().TapControl(Form2->Image4); }, 20, 60},
        {"a tap behind the thumb at 2x", 2.0f, 45, [] { TapSeekBarAt(35); }, 0, 35},
        {"a tap held behind the thumb at 1x", 1.0f, 45, [] { TapSeekBarAt(35, 300); }, 0, 35},
        // The press also moves the thumb, a change that the seek bar's throttle counts.
        {"a sixth change's tap behind the thumb", 1.0f, 45,
         [] {
             SeekChangeCount = 5;
             TapSeekBarAt(35);
         },
         0, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseSpeed(1.0f);
        Form2->plyMovie->SetPosition(c.from);
        ASSERT_TRUE(PumpUntil([&] { return Form2->plyMovie->PositionKnown() && std::fabs(PictureTime() - c.from) < 1; },
                              5000));
        ChooseSpeed(c.speed);
        const int before = ShownNumber();
        c.act();
        // The first picture more than 2 s of media away (the one on screen, if none comes).
        PumpUntil([&] { return Form2->plyMovie->PositionKnown() && std::abs(ShownNumber() - before) > 50; }, 4000);
        const double landed = PictureTime();
        EXPECT_GE(landed, c.lowest) << "from " << before / 25.0;
        EXPECT_LE(landed, c.highest) << "from " << before / 25.0;
    }
    ChooseSpeed(1.0f);
}

TEST_F(App, TapOnTheSeekBarSeeksToThatPoint)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    Form2->tbDuration->SetMax(100);
    Form2->tbDurationMouseDown(nullptr, mbLeft, 0, Form2->tbDuration->Width() / 2, 5);
    EXPECT_EQ(Form2->tbDuration->Value(), 50);
    Form2->tbDuration->SetMax(99);
    Form2->tbDurationMouseDown(nullptr, mbLeft, 0, Form2->tbDuration->Width() / 2, 5);
    EXPECT_EQ(Form2->tbDuration->Value(), 49) << "49.5 truncated";
}

// Paused, a new speed waits for Play: the time and the thumb stay with the
// picture on screen, and so does a jump made meanwhile.
TEST_F(App, ASpeedChosenWhilePausedLeavesTheTimeWithThePicture)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form1->Button1Click(nullptr);
    Window().TapListItem(Form1->lbFiles, 0);
    Form2->plyMovie->SetPosition(30);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->PositionKnown() && PictureTime() >= 30; }, 5000));
    Window().TapControl(Form2->Image5pause);
    Pump(200);
    const double still = PictureTime();
    Form2->TrackBar1->SetValue(2.0f);
    for (int i = 0; i < 3; i++) {
        Form2->tmrUpdate->Tick();
        EXPECT_NEAR(ShownSeconds(), still, 1.0) << Form2->Labelnowtime->Text();
        EXPECT_NEAR(Form2->tbDuration->Value(), still, 1.0) << "the thumb";
        Pump(300);
    }
    EXPECT_EQ(PictureTime(), still) << "still paused";
    Window().TapControl(Form2->Image4); // forward
    EXPECT_NEAR(Form2->tbDuration->Value(), still + 10, 1.0) << "10 s from the picture";

    Window().TapControl(Form2->Image5play);
    EXPECT_EQ(Form2->plyMovie->VideoFilters(), "setpts=0.500000*PTS") << "the speed chosen, from Play on";
    ASSERT_TRUE(PumpUntil([&] { return Form2->plyMovie->PositionKnown() && PictureTime() >= still + 9; }, 5000));
    Pump(1000);
    Form2->tmrUpdate->Tick();
    EXPECT_NEAR(ShownSeconds(), PictureTime(), 1.0) << Form2->Labelnowtime->Text();
    EXPECT_NEAR(Form2->tbDuration->Value(), PictureTime(), 1.0) << "the thumb";
    ChooseSpeed(1.0f);
}

// In the second between a file's end and its replay the user goes Back and
// taps the next file, or another program opens one: the replay goes with the
// file that ended, and the next one stays where the user puts it.
TEST_F(App, TheNextFileAfterAnEndStaysWhereTheUserPutsIt)
{
    Copy("clip.mp4", Documents() + "/a-clip.mp4");
    Copy("clip-long.mp4", Documents() + "/b-long.mp4");
    const struct {
        const char* what;
        std::function<void()> next;
    } routes[] = {
        {"Back, then the next file",
         [] {
             Window().TapControl(Form2->Button2);
             EXPECT_FALSE(Form2->xhTimer1->Enabled()) << "on the file list";
             Window().TapListItem(Form1->lbFiles, 1);
         }},
        {"a file opened from another program",
         [] {
             Copy("clip-long.mp4", NSInboxDirectory() + "/c-long.mp4");
             ApplicationEventService()->FireOpenURL("file:///private" + NSInboxDirectory() + "/c-long.mp4");
         }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.what);
        Form1->Button1Click(nullptr);
        Window().TapListItem(Form1->lbFiles, 0);
        ASSERT_TRUE(PumpUntil([] { return Form2->xhTimer1->Enabled(); }, 10000)) << "the end";
        route.next();
        ASSERT_TRUE(Form2->Visible());
        ASSERT_NEAR(Form2->tbDuration->Max(), 60, 0.1);
        TapSeekBarAt(45);
        ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->PositionKnown() && PictureTime() >= 44; }, 5000));
        Window().TapControl(Form2->Image5pause);
        Pump(1500); // past the second that the first file's replay had left
        EXPECT_TRUE(Form2->plyMovie->Paused());
        EXPECT_GE(PictureTime(), 44);
        Form2->tmrUpdate->Tick();
        EXPECT_GE(ShownSeconds(), 44) << Form2->Labelnowtime->Text();
        Window().TapControl(Form2->Image5play);
        Window().TapControl(Form2->Button2);
    }
}

// A file's decoder threads free what they took as they end; Back hands that
// back to the system, so that the file list holds about what it did before.
TEST_F(App, BackGivesTheMemoryOfTheFileBack)
{
    Copy("clip-2160p.mp4", Documents() + "/uhd.mp4");
    Form1->Button1Click(nullptr);
    Pump(100);
    const double before = ResidentMiB();
    Window().TapListItem(Form1->lbFiles, 0);
    // Slow on a busy machine: pictures of 4K.
    ASSERT_TRUE(PumpUntil([] { return ShownNumber() >= 5; }, 20000));
    const double playing = ResidentMiB();
    Window().TapControl(Form2->Button2);
    Pump(300);
    const double after = ResidentMiB();
    EXPECT_LT(after - before, (playing - before) / 4)
        << before << " MiB on the file list, " << playing << " playing, " << after << " after Back";
}

TEST_F(App, ReplaysOneSecondAfterTheEnd)
{
    Copy("clip.mp4", Documents() + "/clip.mp4");
    Form2->OpenForPlayback(Documents() + "/clip.mp4");
    ASSERT_TRUE(PumpUntil([] { return Form2->xhTimer1->Enabled(); }, 10000)) << "the end starts the replay timer";
    EXPECT_TRUE(PumpUntil([] { return !Form2->xhTimer1->Enabled(); }, 3000));
    EXPECT_EQ(Form2->tbDuration->Value(), 0);
    EXPECT_TRUE(PumpUntil([] { return ShownNumber() >= 0 && ShownNumber() < 20; }, 3000)) << "playing from the start";
}

// The replay comes a second after the end, and the end once the last sound
// has gone to the device: 8 kHz sound fills the queue with over two seconds.
TEST_F(App, TheReplayComesAfterTheLastSoundWasPlayed)
{
    Copy("tone-8k.wav", Documents() + "/tone.wav");
    std::atomic<int64_t> bytes{0};
    Form2->plyMovie->OnAudioBuffer = [&](TObject*, void*, int size) { bytes += size; };
    Form2->OpenForPlayback(Documents() + "/tone.wav");
    int64_t atReplay = -1;
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (Form2->xhTimer1->Enabled())
                atReplay = bytes;
            return atReplay >= 0;
        },
        10000));
    Form2->plyMovie->OnAudioBuffer = nullptr;
    // 4 s of 44100 Hz stereo 16-bit, less a device buffer of slack.
    EXPECT_GE(atReplay, static_cast<int64_t>(3.97 * 44100) * 4) << "the whole sound before the replay starts";
}

// Files a user may have among the videos: each is refused with a message that
// names it and says why, and the screen stays hidden.
TEST_F(App, EachBadFileIsRefusedWithItsNameAndTheReason)
{
    struct BadFile {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const BadFile files[] = {
        // The first bytes of an MP4: its demuxer logs a reason of its own,
        // which the later files' messages must not carry on.
        {"a-cut.mp4", [](const std::string& to) { CutFile(kMedia + "/clip.mp4", 64, to); },
         "the file is damaged or incomplete"},
        {"b-empty.mp4", [](const std::string& to) { std::ofstream{to}; }, "the file is empty"},
        {"c-notes.txt", [](const std::string& to) { std::ofstream(to) << "Shopping list\nmilk\nbread\n"; },
         "not a media file"},
        {"d-noise.mp4",
         [](const std::string& to) {
             std::ofstream out(to, std::ios::binary);
             uint32_t x = 2463534242u; // xorshift: the same bytes every run
             for (int i = 0; i < 65536; i++) {
                 x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                 out.put(static_cast<char>(x));
             }
         },
         "not a media file"},
        {"e-subtitles.srt",
         [](const std::string& to) { std::ofstream(to) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"; },
         "no audio or video stream"},
    };
    for (const BadFile& f : files)
        f.make(Documents() + "/" + f.name);
    Form1->Button1Click(nullptr);
    for (const BadFile& f : files) {
        SCOPED_TRACE(f.name);
        const auto items = Listed();
        const int index = static_cast<int>(std::find(items.begin(), items.end(), f.name) - items.begin());
        ASSERT_LT(index, static_cast<int>(items.size()));
        Window().TapListItem(Form1->lbFiles, index);
        Pump(30);
        EXPECT_FALSE(Form2->Visible());
        EXPECT_FALSE(Form2->tmrUpdate->Enabled());
        EXPECT_EQ(PlaybackStream(), nullptr);
        ASSERT_FALSE(Application.PendingDialogs().empty());
        if (&f == &files[0])
            Window().SaveWindowPNG(kMedia + "/app-open-error.png");
        const std::string m = Application.LastMessage();
        while (!Application.PendingDialogs().empty())
            Application.AnswerDialog(mrOk);
        EXPECT_EQ(m.rfind("Failed to open the file:", 0), 0u) << m;
        EXPECT_EQ(m.find("stream:"), std::string::npos) << m;
        EXPECT_NE(m.find(std::string("\n") + f.name + ": " + f.reason), std::string::npos) << m;
        if (f.name == files[0].name)
            EXPECT_NE(m.find("Can not open file " + Documents() + "/a-cut.mp4 with error! moov atom not found"),
                      std::string::npos)
                << m;
        else
            EXPECT_EQ(m.find("moov atom"), std::string::npos) << "each open starts with no last error: " << m;
    }
}

TEST_F(App, AnInputThatEndsBeforeGivingAPictureOrASoundFailsInsteadOfReplaying)
{
    ASSERT_TRUE(CutMatroskaBeforeFirstFrame(kMedia + "/clip.mkv", Documents() + "/cut.mkv"));
    Form1->Button1Click(nullptr);
    Window().TapListItem(Form1->lbFiles, 0);
    ASSERT_TRUE(PumpUntil([] { return !Application.PendingDialogs().empty(); }, 5000)) << "a message, not a black screen";
    const std::string message = Application.LastMessage();
    EXPECT_EQ(message.rfind("Failed to open the file:" + Documents() + "/cut.mkv", 0), 0u) << message;
    EXPECT_FALSE(Form2->Visible()) << "back on the file list";
    EXPECT_FALSE(Form2->plyMovie->Playing());
    EXPECT_FALSE(Form2->tmrUpdate->Enabled());
    Pump(1300);
    EXPECT_FALSE(Form2->xhTimer1->Enabled()) << "no replay";
    EXPECT_FALSE(Form2->plyMovie->Playing());
    while (!Application.PendingDialogs().empty())
        Application.AnswerDialog(mrOk);
    EXPECT_EQ(Application.ActiveForm(), Form1);
}

TEST_F(App, AOnePictureVideoAndAPngShowTheirPicture)
{
    for (const char* clip : {"one-picture.mp4", "picture.png"}) {
        SCOPED_TRACE(clip);
        Copy(clip, Documents() + "/" + clip);
        Form2->OpenForPlayback(Documents() + "/" + clip);
        ASSERT_TRUE(Form2->Visible());
        EXPECT_TRUE(PumpUntil([] { return ShownNumber() == 0; }, 3000)) << "the picture is on screen";
        // Its end starts the replay: no "nothing to play" message.
        EXPECT_TRUE(PumpUntil([] { return Form2->xhTimer1->Enabled(); }, 3000));
        EXPECT_TRUE(Application.PendingDialogs().empty()) << Application.LastMessage();
        EXPECT_TRUE(Form2->Visible());
        EXPECT_TRUE(PumpUntil([] { return !Form2->xhTimer1->Enabled(); }, 3000)) << "replayed";
        EXPECT_EQ(ShownNumber(), 0);
        Form2->Button2Click(nullptr);
    }
}

// Inputs that open but can never play: every decoder fails, or no sound
// device for a file of sound only. The message comes, not a black screen.
TEST_F(App, AnInputThatCanNeverPlayShowsItsMessageWithTheReason)
{
    ASSERT_TRUE(WriteUndecodableClip(Documents() + "/undecodable.nut"));
    Copy("clip-audioonly.mp4", Documents() + "/sound.mp4");
    struct Case {
        const char* file;
        const char* driver; // of the sound device; null: the tests' own
        const char* reason;
    };
    const Case cases[] = {
        {"undecodable.nut", nullptr, "Could not open codecs"},
        {"sound.mp4", "lumevo-none", "Could not init SDL"},
    };
    const std::string driver = std::getenv("SDL_AUDIODRIVER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.driver) {
            CloseAudioDevice(true);
            setenv("SDL_AUDIODRIVER", c.driver, 1);
        }
        Form2->OpenForPlayback(Documents() + "/" + c.file);
        const std::string message = Application.LastMessage();
        if (c.driver) {
            setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
            CloseAudioDevice(true);
        }
        EXPECT_EQ(message.rfind("Failed to open the file:", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_FALSE(Form2->Visible());
        while (!Application.PendingDialogs().empty())
            Application.AnswerDialog(mrOk);
    }
}

// The target of a seek stands in for the position only until the player
// knows where it is: a jump pressed then goes from the picture on screen.
TEST_F(App, AJumpRightAfterASeekGoesFromThePictureOnScreen)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    Form2->plyMovie->SetPosition(30);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 30; }, 5000));
    Form2->TrackBar1->SetValue(2.0f);
    Form2->tmrUpdate->Tick();
    ASSERT_TRUE(PumpUntil([] { return !Form2->plyMovie->FilterChanged(); }, 3000));
    Pump(300);
    Form2->Image3Click(nullptr); // back
    const int landed = ShownNumber();
    ASSERT_TRUE(PumpUntil([&] { return Form2->plyMovie->PositionKnown() && ShownNumber() != landed; }, 3000));
    Pump(500); // a second of media at 2x, within the old hold
    const double onScreen = ShownNumber() / 25.0;
    Form2->Image4Click(nullptr); // forward
    EXPECT_NEAR(Form2->tbDuration->Value(), onScreen + 10, 0.3) << "10 s of media from the picture";
    Form2->TrackBar1->SetValue(1.0f);
    Form2->tmrUpdate->Tick();
}

TEST_F(App, ANewFileStartsWithItsOwnTimes)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Copy("clip.mp4", Documents() + "/clip.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    Form2->plyMovie->SetPosition(30);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 30; }, 5000));
    Form2->tmrUpdate->Tick();
    ASSERT_EQ(Form2->lblCurrent->Text(), "1:0");
    ASSERT_EQ(Form2->Labelnowtime->Text().rfind("0:3", 0), 0u);

    Form2->OpenForPlayback(Documents() + "/clip.mp4");
    EXPECT_EQ(Form2->lblCurrent->Text(), "0:4");
    EXPECT_EQ(Form2->Labelnowtime->Text(), "0:0");
    EXPECT_EQ(Form2->tbDuration->Value(), 0);
}

// A Matroska file written as a live stream has no duration and no index.
TEST_F(App, AFileOfUnknownLengthLeavesTheNextFilesSeekBarWhole)
{
    Copy("clip-nodur-long.mkv", Documents() + "/live.mkv");
    Copy("clip.mp4", Documents() + "/clip.mp4");
    Form2->OpenForPlayback(Documents() + "/live.mkv");
    ASSERT_TRUE(Form2->Visible());
    ASSERT_LT(Form2->plyMovie->Duration(), 0);
    EXPECT_EQ(Form2->lblCurrent->Text(), "--:--");
    EXPECT_EQ(Form2->tbDuration->Min(), 0);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 1; }, 5000));
    Form2->tmrUpdate->Tick();
    EXPECT_EQ(Form2->lblCurrent->Text(), "--:--");
    EXPECT_EQ(Form2->Labelnowtime->Text().rfind("0:", 0), 0u) << Form2->Labelnowtime->Text();
    // Seeking goes on as the player allows: a jump forward, then a tap
    // within what was played.
    Form2->Image4Click(nullptr);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 10; }, 5000)) << "the jump goes forward";
    Pump(1100); // past the time the jump's target stands in for the position
    Form2->tmrUpdate->Tick();
    EXPECT_GE(Form2->tbDuration->Max(), 10);
    const float max = Form2->tbDuration->Max();
    Form2->tbDurationMouseDown(nullptr, mbLeft, 0, Form2->tbDuration->Width() / 2, 5);
    EXPECT_EQ(Form2->tbDuration->Value(), std::trunc(max / 2));
    EXPECT_TRUE(PumpUntil([&] { return std::fabs(Form2->plyMovie->Position() - std::trunc(max / 2)) < 1.5; }, 5000))
        << Form2->plyMovie->Position();

    Form2->OpenForPlayback(Documents() + "/clip.mp4");
    EXPECT_EQ(Form2->tbDuration->Min(), 0);
    EXPECT_NEAR(Form2->tbDuration->Max(), 4.0, 0.05);
    EXPECT_EQ(Form2->lblCurrent->Text(), "0:4");
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 0.5; }, 5000));
    Form2->tmrUpdate->Tick();
    const float thumb = Form2->tbDuration->PositionOf(Form2->tbDuration->Value());
    EXPECT_LT(thumb, Form2->tbDuration->PositionOf(Form2->tbDuration->Max()) * 0.6f) << "the thumb at the position";
    const TPointF middle =
        Form2->tbDuration->LocalToAbsolute({Form2->tbDuration->Width() / 2, Form2->tbDuration->Height() / 2});
    Form2->Image5pauseClick(nullptr); // the position stays where the tap put it
    Window().TapAt(middle.X, middle.Y);
    EXPECT_NEAR(Form2->tbDuration->Value(), 2, 0.5);
    // A seek lands on a key frame, up to a second past its target.
    EXPECT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 1.5 && Form2->plyMovie->Position() < 3.2; }, 5000))
        << "where tapped, not 0:00: " << Form2->plyMovie->Position();
    Form2->Image5playClick(nullptr); // the icons outlast the file
}

// A jump asks for a place before the start or past the end; what the screen
// shows meanwhile stays within the file.
TEST_F(App, TimesStayWithinTheFileDuringJumpsNearItsEnds)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    const double total = Form2->plyMovie->Duration();
    auto watch = [&](const char* jump) {
        SCOPED_TRACE(jump);
        for (int i = 0; i < 25; i++) {
            Form2->tmrUpdate->Tick();
            const std::string shown = Form2->Labelnowtime->Text();
            EXPECT_GE(ShownSeconds(), 0) << shown;
            EXPECT_LE(ShownSeconds(), total) << shown;
            EXPECT_GE(Form2->tbDuration->Value(), 0);
            EXPECT_LE(Form2->tbDuration->Value(), total);
            Pump(50);
        }
    };
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() >= 1; }, 5000));
    Form2->Image3Click(nullptr);
    watch("back near the start");
    Form2->plyMovie->SetPosition(total - 4);
    ASSERT_TRUE(PumpUntil([&] { return Form2->plyMovie->Position() >= total - 4; }, 5000));
    Form2->Image4Click(nullptr);
    watch("forward near the end");
}

// Every change of the view's picture, read as the frame number it shows (-1:
// none, a blank).
TEST_F(App, ASpeedChangeKeepsThePictureUntilTheNewSpeedsFirst)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    ASSERT_TRUE(PumpUntil([] { return ShownNumber() >= 5; }, 5000));
    std::vector<int> shown;
    TBitmap& picture = Form2->avw1->Bitmap();
    const TNotifyEvent repaint = picture.OnChange;
    picture.OnChange = [&](TObject* sender) {
        shown.push_back(ShownNumber());
        repaint(sender);
    };
    for (const float speed : {2.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(speed);
        Form2->TrackBar1->SetValue(speed);
        Form2->tmrUpdate->Tick();
        ASSERT_TRUE(PumpUntil([] { return !Form2->plyMovie->FilterChanged(); }, 5000));
        const size_t before = shown.size();
        EXPECT_TRUE(PumpUntil([&] { return shown.size() >= before + 5; }, 5000)) << "the new speed's pictures";
    }
    picture.OnChange = repaint;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "blank pictures among " << shown.size();
}

// With real mouse events: a press on the thumb, ten moves, the release.
TEST_F(App, ADragOnTheSeekBarLandsWhereTheThumbIsLetGo)
{
    Copy("clip-long.mp4", Documents() + "/long.mp4");
    Form2->OpenForPlayback(Documents() + "/long.mp4");
    ASSERT_TRUE(PumpUntil([] { return ShownNumber() >= 5; }, 5000));
    SeekChangeCount = 0;
    Window().DragTrackBar(Form2->tbDuration, 5, 50);
    EXPECT_NEAR(Form2->tbDuration->Value(), 50, 0.5);

    // While the seek completes the time shows where it goes, never the start.
    std::vector<std::string> shown;
    float lowest = 100;
    for (int i = 0; i < 75; i++) {
        Form2->tmrUpdate->Tick();
        shown.push_back(Form2->Labelnowtime->Text());
        lowest = std::min(lowest, Form2->tbDuration->Value());
        Pump(20);
    }
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "0:0"), 0) << shown.front() << " .. " << shown.back();
    EXPECT_GT(lowest, 45) << "the thumb went back";
    EXPECT_NEAR(Form2->plyMovie->Position(), 50, 1.5) << "the last changes of the drag were not lost";

    // A tick leaves a held thumb under the finger; the release seeks to it.
    const TPointF at = Form2->tbDuration->LocalToAbsolute(
        {Form2->tbDuration->PositionOf(20), Form2->tbDuration->Height() / 2});
    Window().PressAt(at.X, at.Y);
    Form2->tmrUpdate->Tick();
    EXPECT_NEAR(Form2->tbDuration->Value(), 20, 0.5);
    Window().ReleaseAt(at.X, at.Y);
    ASSERT_TRUE(PumpUntil([] { return Form2->plyMovie->Position() > 0 && Form2->plyMovie->Position() < 25; }, 5000));
    EXPECT_NEAR(Form2->plyMovie->Position(), 20, 1.5);
}

// The bar lies over the picture: hiding it with a tap moves nothing.
TEST_F(App, ShowingOrHidingTheControlsLeavesThePictureInPlace)
{
    Copy("clip.mp4", Documents() + "/clip.mp4");
    Form1->Button1Click(nullptr);
    Window().TapListItem(Form1->lbFiles, 0);
    ASSERT_TRUE(PumpUntil([] { return ShownNumber() >= 5; }, 5000));
    Window().TapControl(Form2->Image5pause);
    Pump(100); // the last picture reaches the view
    const TRectF screen(0, 0, static_cast<float>(Window().Width()), static_cast<float>(Window().Height()));
    EXPECT_EQ(Form2->avw1->AbsoluteRect(), screen) << "the picture fills the screen under the bar";
    TBitmap with = Window().ReadWindow();
    Window().SaveWindowPNG(kMedia + "/app-player-controls.png");

    Window().TapAt(screen.Width() / 2, screen.Height() / 4); // on the picture, clear of the controls
    Pump(30);
    ASSERT_FALSE(Form2->Layout1->Visible());
    EXPECT_EQ(Form2->avw1->AbsoluteRect(), screen);
    TBitmap without = Window().ReadWindow();
    Window().SaveWindowPNG(kMedia + "/app-player-bare.png");

    // Every row between the back button and the bar, apart from the centre icons', is the same.
    const int top = 60, bottom = Window().Height() - 152, centre = Window().Height() / 2;
    TBitmapData a, b;
    ASSERT_TRUE(with.Map(TMapAccess::Read, a));
    ASSERT_TRUE(without.Map(TMapAccess::Read, b));
    int differing = 0;
    for (int y = top; y < bottom; y++)
        if (std::abs(y - centre) > 30)
            differing += std::memcmp(a.GetScanline(y), b.GetScanline(y), static_cast<size_t>(a.Width) * 4) != 0;
    with.Unmap(a);
    without.Unmap(b);
    EXPECT_EQ(differing, 0) << "rows that differ";

    Window().TapAt(screen.Width() / 2, screen.Height() / 4);
    Pump(30);
    EXPECT_TRUE(Form2->Layout1->Visible());
    EXPECT_TRUE(Form2->Button2->Visible());
}

TEST_F(App, TheBottomBarFollowsTheWindowsWidth)
{
    const float bar = Form2->tbDuration->Width(), total = Form2->lblCurrent->Position().X;
    Form2->SetBounds(0, 0, 600, 800); // as the window places it when resized
    EXPECT_FLOAT_EQ(Form2->tbDuration->Width(), bar + 120);
    EXPECT_FLOAT_EQ(Form2->lblCurrent->Position().X, total + 120);
    EXPECT_FLOAT_EQ(Form2->TrackBar1->Position().X + Form2->TrackBar1->Width() / 2, 300) << "centred";
    Form2->SetBounds(0, 0, 480, 800);
    EXPECT_FLOAT_EQ(Form2->tbDuration->Width(), bar);
}

TEST(FormatTimeText, ShortAndLong)
{
    const struct {
        double s;
        const char* shortText;
        const char* longText;
    } cases[] = {{0, "0:0", "0:0:0.0"}, {65, "1:5", "0:1:5.0"}, {754, "12:34", "0:12:34.0"}, {3725.5, "1:2:5", "1:2:5.500"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TForm2::FormatTimeText(true, c.s), c.shortText);
        EXPECT_EQ(TForm2::FormatTimeText(false, c.s), c.longText);
    }
}

} // namespace
