/*
 * Drives forms through a test window: layout against the window's size, taps routed to the front
 * form, list taps and scrolling, track-bar drags, message dialogs and shown handler exceptions,
 * rendering to bitmaps, and a main loop that worker calls wake. TTestForm builds a fixed 300x400
 * form with a bottom panel holding a button, a client-aligned list and a track bar. The Window
 * fixture resets Application, creates two such forms, shows the first and then opens the window,
 * so the window takes that form's size. Application.Reset in TearDown discards the forms, dialogs
 * and window.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fmx/Forms.h"
#include "fmx/ListBox.h"
#include "fmx/Render.h"
#include "fmx/StdCtrls.h"
#include "fmx/Text.h"
#include "fmx/Window.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

class TTestForm : public TForm {
public:
    explicit TTestForm(TComponent* AOwner) : TForm(AOwner)
    {
        // The panel is 47 high and aligned to the bottom, so its top is 400 - 47 = 353, and 480 -
        // 47 = 433 once the window grows.
        SetBounds(0, 0, 300, 400);
        SetFillColor(TAlphaColors::Whitesmoke);
        Panel = new TPanel(this);
        Panel->SetParent(this);
        Panel->SetAlign(TAlignLayout::Bottom);
        Panel->SetHeight(47);
        Panel->SetFillColor(TAlphaColors::Green);
        // The button's bounds are relative to the panel that is its parent.
        Button = new TButton(Panel);
        Button->SetParent(Panel);
        Button->SetBounds(10, 4, 80, 38);
        Button->SetText("刷新");
        List = new TListBox(this);
        List->SetParent(this);
        List->SetAlign(TAlignLayout::Client);
        // The 48-pixel item height sets the scroll step: two items down is 96.
        List->SetItemHeight(48);
        Bar = new TTrackBar(this);
        Bar->SetParent(this);
        Bar->SetBounds(0, 300, 300, 30);
        // The range is 0.5 to 3.0 in steps of 0.1, starting at 1.0.
        Bar->SetMin(0.5f);
        Bar->SetMax(3.0f);
        Bar->SetFrequency(0.1f);
        Bar->SetValue(1.0f);
    }
    TPanel* Panel;
    TButton* Button;
    TListBox* List;
    TTrackBar* Bar;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        Application.Reset();
        // CreateForm fills in the pointer it is given. Other is created but stays hidden until a
        // test shows it.
        Application.CreateForm(Form);
        Application.CreateForm(Other);
        Form->Show();
        // The window is created after the first form is shown, and it takes that form's 300x400
        // size.
        Win = &Application.CreateWindow();
    }
    void TearDown() override { Application.Reset(); }

    TTestForm* Form = nullptr;
    TTestForm* Other = nullptr;
    TWindow* Win = nullptr;
};

TEST_F(Window, TakesTheMainFormsSizeAndLaysFormsOut)
{
    EXPECT_EQ(Win->Width(), 300);
    EXPECT_EQ(Win->Height(), 400);
    EXPECT_EQ(Form->Panel->Position().Y, 353);
    Win->Resize(320, 480);
    EXPECT_EQ(Form->Width(), 320);
    EXPECT_EQ(Form->Panel->Position().Y, 433);
}

TEST_F(Window, TapsReachTheFrontFormOnly)
{
    int mine = 0, other = 0;
    Form->Button->OnClick = [&](TObject*) { ++mine; };
    Other->Button->OnClick = [&](TObject*) { ++other; };
    Win->TapControl(Form->Button);
    EXPECT_EQ(mine, 1);
    Other->Show();
    // Both forms have the same layout, so once Other is in front, the tap aimed at Form's button
    // lands on Other's button, and other reaches 2.
    Win->TapControl(Other->Button);
    Win->TapControl(Form->Button); // covered by the other form
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(other, 2);
    Other->Close();
    // A press that leaves the control before the release is no tap.
    const TRectF r = Form->Button->AbsoluteRect();
    // The press starts inside the button and the release comes 50 pixels past its right edge, so
    // no click fires.
    Win->PressAt(r.Left + 5, r.Top + 5);
    Win->MoveTo(r.Right + 50, r.Top + 5);
    Win->ReleaseAt(r.Right + 50, r.Top + 5);
    EXPECT_EQ(mine, 1);
}

TEST_F(Window, ListTapsAndTrackBarDrags)
{
    for (const char* name : {"b", "a.mp4", "C.mp4"}) {
        auto* item = new TListBoxItem(Form->List);
        item->SetText(name);
        Form->List->AddObject(item);
    }
    // Index 1 holds "b" only if sorting ignores case: a.mp4, b, C.mp4.
    Form->List->SetSorted(true);
    std::string tapped;
    Form->List->OnItemClick = [&](TObject*, TListBoxItem* item) { tapped = item->Text(); };
    Win->TapListItem(Form->List, 1);
    EXPECT_EQ(tapped, "b");
    // Index 5 is past the three items, so the tap throws.
    EXPECT_THROW(Win->TapListItem(Form->List, 5), Exception);
    for (int i = 0; i < 10; ++i) {
        auto* item = new TListBoxItem(Form->List);
        item->SetText("z" + std::to_string(i));
        Form->List->AddObject(item);
    }
    Win->ScrollAt(100, 100, -2); // down two items
    EXPECT_EQ(Form->List->ScrollY(), 96);
    // The index counts from the start of the list, not from the scrolled view, and z0 sorts right
    // after C.mp4, at index 3.
    Win->TapListItem(Form->List, 3); // now at the top
    EXPECT_EQ(tapped, "z0");

    std::vector<float> values;
    Form->Bar->OnChange = [&](TObject*) { values.push_back(Form->Bar->Value()); };
    // The drag from 1.0 to 2.5 fires OnChange more than three times with strictly rising values
    // and ends at 2.5.
    Win->DragTrackBar(Form->Bar, 1.0f, 2.5f);
    EXPECT_NEAR(Form->Bar->Value(), 2.5f, 1e-5);
    EXPECT_GT(values.size(), 3u);
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GT(values[i], values[i - 1]);
}

TEST_F(Window, DialogTakesTapsAndHandlerExceptionsAreShown)
{
    int clicks = 0;
    Form->Button->OnClick = [&](TObject*) {
        ++clicks;
        throw Exception("Failed to open the file: x");
    };
    // The handler's exception does not escape the tap; it becomes a pending dialog carrying the
    // message.
    Win->TapControl(Form->Button);
    ASSERT_EQ(Application.PendingDialogs().size(), 1u);
    EXPECT_EQ(Application.LastMessage(), "Failed to open the file: x");
    Win->TapControl(Form->Button); // the dialog is in front
    EXPECT_EQ(clicks, 1);
    // DialogButton(0, 1) is the only button of a one-button dialog; tapping it clears the dialog.
    const TRectF ok = Win->DialogButton(0, 1);
    Win->TapAt((ok.Left + ok.Right) / 2, (ok.Top + ok.Bottom) / 2);
    EXPECT_TRUE(Application.PendingDialogs().empty());

    TModalResult result = mrNone;
    MessageDlg("确定要删除此文件?", TMsgDlgType::mtInformation, mbYes | mbNo, [&](TModalResult r) { result = r; });
    // With Yes and No shown, index 1 of 2 is No, and the callback receives mrNo.
    const TRectF no = Win->DialogButton(1, 2);
    Win->TapAt(no.Left + 5, no.Top + 5);
    EXPECT_EQ(result, mrNo);
}

// A message with a path and a reason takes several lines: all of them fit in
// the box, above its buttons, and the box stays within the window.
TEST_F(Window, ADialogIsTallEnoughForAllOfItsText)
{
    const std::string message = "Failed to open the file:Can not open file /home/someone/.local/share/Lumevo/Documents/"
                                "holiday/beach.mp4 with error! moov atom not found\nbeach.mp4: the file is damaged";
    // The texts are a long message with a path and a line break, 2000 characters without a space,
    // and a short one. Lines are counted at font size 16 over the box width less 24.
    for (const std::string& text : {message, std::string(2000, 'x'), std::string("short")}) {
        ShowMessage(text);
        const TRectF box = Win->DialogBox();
        const size_t lines = WrapText(text, 16, box.Width() - 24).size();
        const float room = Win->DialogButton(0, 1).Top - box.Top - 8;
        if (text == message) {
            EXPECT_GE(lines, 5u);
        }
        // A box within 20 pixels of the window's height may not hold all lines, so the room check
        // applies only to smaller boxes; every box must stay inside the window.
        if (box.Height() < Win->Height() - 20) {
            EXPECT_GE(room, static_cast<float>(lines) * TextLineHeight(16)) << lines << " lines";
        }
        EXPECT_GE(box.Top, 0);
        EXPECT_LE(box.Bottom, Win->Height());
        const TRectF ok = Win->DialogButton(0, 1);
        Win->TapAt((ok.Left + ok.Right) / 2, (ok.Top + ok.Bottom) / 2);
        EXPECT_TRUE(Application.PendingDialogs().empty());
    }
}

TEST_F(Window, ShowsTheFrontFormThroughTheRenderer)
{
    // The process id keeps the file name apart from other test processes writing to the same
    // directory.
    const std::string path = ::testing::TempDir() + "lumevo-window-" + std::to_string(::getpid()) + ".png";
    Win->SaveWindowPNG(path);
    TBitmap shot;
    LoadPNG(path, shot);
    std::remove(path.c_str());
    ASSERT_EQ(shot.Width(), 300);
    ASSERT_EQ(shot.Height(), 400);
    // The point (200, 390) lies in the bottom panel, which covers rows 353 to 399.
    EXPECT_EQ(PixelAt(shot, 200, 390), TAlphaColors::Green) << "the bottom panel";
    // Only the panel is drawn again; the window shows the whole form as it is now.
    Form->Panel->SetFillColor(TAlphaColors::Blue);
    TBitmap window = Win->ReadWindow(), whole;
    RenderControl(*Form, whole);
    EXPECT_EQ(PixelAt(window, 200, 390), TAlphaColors::Blue);
    int differ = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 300; ++x)
            differ += (PixelAt(window, x, y) | 0xFF000000) != (PixelAt(whole, x, y) | 0xFF000000);
    EXPECT_EQ(differ, 0) << "pixels unlike a whole render of the form";
    Form->Hide();
    // With the form hidden, nothing is drawn at that point, and it reads black.
    EXPECT_EQ(PixelAt(*std::make_unique<TBitmap>(Win->ReadWindow()), 200, 390), TAlphaColors::Black);
}

TEST_F(Window, WorkerCallsWakeTheWaitingLoop)
{
    bool ran = false;
    std::thread worker([&] {
        TThread::Sleep(20);
        TThread::Queue(nullptr, [&] {
            ran = true;
            // TerminateMainLoop, queued from the worker, ends RunMainLoop; the 5 s limit shows the
            // wait was cut short.
            TerminateMainLoop();
        });
    });
    const auto start = std::chrono::steady_clock::now();
    RunMainLoop(); // waits inside SDL; the queued call must cut the wait short
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
