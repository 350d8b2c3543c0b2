/*
 * Opens one SDL window and renderer. It composes the active form, plus any pending message dialog
 * drawn over it, into a CPU bitmap and uploads the changed part of that bitmap to a streaming
 * texture before presenting. HandleEvents, installed as the main loop's idle handler, drains SDL
 * events, routes them to the mouse, wheel and window handlers, and presents whenever the window is
 * dirty or the front form has a pending update rect. A left-button press captures the control
 * under the pointer until its release. While a dialog is pending, presses and wheel turns go to
 * the dialog instead. The helpers at the end push synthetic SDL events and handle them at once, so
 * their effects are visible as soon as they return.
 */
#include "fmx/Window.h"

#include <SDL.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fmx/Canvas.h"
#include "fmx/Forms.h"
#include "fmx/ListBox.h"
#include "fmx/Render.h"
#include "fmx/StdCtrls.h"
#include "fmx/Text.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"

namespace {

struct TDialogButtonInfo {
    TMsgDlgBtn Button;
    TModalResult Result;
    const char* Caption;
};
// This order sets the buttons' left-to-right order in a dialog. Entry 2, OK, is the fallback used
// by ButtonsOf.
constexpr TDialogButtonInfo DialogButtons[] = {
    {mbYes, mrYes, "Yes"}, {mbNo, mrNo, "No"}, {mbOK, mrOk, "OK"}, {mbCancel, mrCancel, "Cancel"}};

// mbYes | mbNo gives Yes, No; an empty set gives OK alone. DrawDialog and MouseUp both call this
// with the same set, so a button's index matches its drawn position.
std::vector<TDialogButtonInfo> ButtonsOf(TMsgDlgButtons buttons)
{
    std::vector<TDialogButtonInfo> list;
    for (const auto& info : DialogButtons)
        if (buttons & info.Button)
            list.push_back(info);
    if (list.empty())
        list.push_back(DialogButtons[2]);
    return list;
}

// Whether the renderer draws through OpenGL on one of Mesa's software
// rasterisers (a machine without a GPU, a virtual display).
bool DrawsWithSoftwareGL(SDL_Renderer* renderer)
{
    SDL_RendererInfo info{};
    // Only an OpenGL renderer can be a software GL; any other renderer, or a failed query, counts
    // as not software.
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name || std::strncmp(info.name, "opengl", 6) != 0)
        return false;
    // The renderer's context is current once it is made.
    using TGetString = const unsigned char* (*)(unsigned);
    constexpr unsigned kGlRenderer = 0x1F01;
    // glGetString is looked up at run time through SDL. If it cannot be found, or returns nothing,
    // the renderer counts as not software.
    const auto getString = reinterpret_cast<TGetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = getString ? getString(kGlRenderer) : nullptr;
    if (!name)
        return false;
    const std::string rendererName = reinterpret_cast<const char*>(name);
    for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
        if (rendererName.find(software) != std::string::npos)
            return true;
    return false;
}

// The X server went away (it ended, or its connection broke): nothing can be
// shown any more. Xlib's own handler would call exit(), whose clean-up closes
// the window over the lost connection and never returns; the process ends at
// once instead.
int LostDisplay(void*)
{
    static const char text[] = "Lumevo: the connection to the display was lost\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    // _exit ends the process without running exit handlers or flushing stdio buffers.
    _exit(1);
}

// SDL's X11 driver loads Xlib itself; its handler for a lost connection is set there.
void EndAtOnceOnLostDisplay()
{
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0)
        return;
    // RTLD_NOLOAD returns a handle only when SDL has already loaded Xlib, so no second copy is
    // loaded. dlclose drops just the reference taken here.
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!xlib)
        return;
    using THandler = int (*)(void*);
    if (auto set = reinterpret_cast<THandler (*)(THandler)>(dlsym(xlib, "XSetIOErrorHandler")))
        set(&LostDisplay);
    dlclose(xlib);
}

// DialogBox measures with this size and DrawDialog draws with it, so the two must stay the same.
constexpr float kDialogTextSize = 16;

// Where a dialog's text goes in its box: above the buttons.
TRectF DialogTextRect(const TRectF& box) { return {box.Left + 12, box.Top + 8, box.Right - 12, box.Bottom - 52}; }

} // namespace

// SDL's offscreen and dummy drivers cannot wait for events: SDL_WaitEventTimeout
// polls them every millisecond. Their events come from this program, so the
// window waits on a condition of its own that the main loop's hook signals.
struct TWindow::TWake {
    // A signal or a quit request still gets through within this time.
    static constexpr int kLongestWaitMs = 100;

    // Pending is set under the lock, so a notify that comes before Wait starts is not lost: the
    // next Wait returns at once.
    void Notify()
    {
        {
            std::lock_guard lock(Lock);
            Pending = true;
        }
        Woken.notify_one();
    }
    void Wait(int maxWaitMs)
    {
        // A negative limit, meaning no limit, and anything above it are both capped at 100 ms: 500
        // gives 100, and 30 stays 30. Pending is cleared whether or not it was set.
        const int ms = maxWaitMs < 0 ? kLongestWaitMs : std::min(maxWaitMs, kLongestWaitMs);
        std::unique_lock lock(Lock);
        Woken.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Pending; });
        Pending = false;
    }

    std::mutex Lock;
    std::condition_variable Woken;
    bool Pending = false;
};

// The OpenGL window is tried first, then a plain one. On a software GL, the GL renderer is swapped
// for SDL's software renderer.
TWindow::TWindow(int width, int height)
    : FWidth(width), FHeight(height), FWatch(std::make_unique<TCaptureWatch>(*this))
{
    // The application handles its stop signals itself, while it runs.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        throw Exception(std::string("The window system could not start: ") + SDL_GetError());
    EndAtOnceOnLostDisplay();
    const uint32_t flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
    FWindow = SDL_CreateWindow("Lumevo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                               flags | SDL_WINDOW_OPENGL);
    if (!FWindow) // no OpenGL here: the window still shows the forms
        FWindow = SDL_CreateWindow("Lumevo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (FWindow) {
        FRenderer = SDL_CreateRenderer(FWindow, -1, 0);
        if (FRenderer && DrawsWithSoftwareGL(FRenderer)) {
            // The frame is composed on the CPU already; a software GL would
            // draw it once more on the CPU, in threads of its own. The window
            // surface takes it as it is.
            SDL_DestroyRenderer(FRenderer);
            // Framebuffer acceleration is turned off before the software renderer is created, so
            // that its window surface is a plain one.
            SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
            FRenderer = nullptr;
        }
        if (!FRenderer)
            FRenderer = SDL_CreateRenderer(FWindow, -1, SDL_RENDERER_SOFTWARE);
        SDL_RendererInfo info{};
        // Only a software renderer counts as keeping its picture between presents; Upload then
        // redraws just the change.
        FKeepsPicture = FRenderer && SDL_GetRendererInfo(FRenderer, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE);
    }
    if (!FRenderer) {
        // The error is copied before any clean-up call can overwrite SDL's error text.
        const std::string error = SDL_GetError();
        if (FWindow)
            SDL_DestroyWindow(FWindow);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw Exception("The window could not be opened: " + error);
    }
    // The wake hook copies the event type and holds its own reference to FWake, so it does not
    // reach through this. It either signals the condition or pushes the registered event to end
    // SDL_WaitEventTimeout.
    FWakeEvent = SDL_RegisterEvents(1);
    const uint32_t wakeEvent = FWakeEvent;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0))
        FWake = std::make_shared<TWake>();
    // Shared with the hook, which the main loop may call from any thread.
    SetIdleHandler([this](int maxWaitMs) { HandleEvents(maxWaitMs); },
                   [wakeEvent, wake = FWake] {
                       if (wake) {
                           wake->Notify();
                           return;
                       }
                       SDL_Event event{};
                       event.type = wakeEvent;
                       SDL_PushEvent(&event);
                   });
}

TWindow::~TWindow()
{
    // The idle handler is removed first, so no event handling runs on a window that is being torn
    // down. Releasing the capture also removes the free notification from the captured control.
    // Textures are destroyed before the renderer that owns them.
    SetIdleHandler({});
    SetCapture(nullptr);
    if (FTexture)
        SDL_DestroyTexture(FTexture);
    SDL_DestroyRenderer(FRenderer);
    SDL_DestroyWindow(FWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void TWindow::PlaceForm(TForm& form)
{
    // Each form fills the whole window. Marking the window dirty makes the next Compose render
    // everything.
    form.SetBounds(0, 0, static_cast<float>(FWidth), static_cast<float>(FHeight));
    FDirty = true;
}

void TWindow::FormDestroyed(TForm&) { FDirty = true; }

// Forgets the pressed control when it is freed before the release.
class TWindow::TCaptureWatch : public TComponent {
public:
    explicit TCaptureWatch(TWindow& window) : TComponent(nullptr), FWindow(window) {}

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override
    {
        TComponent::Notification(AComponent, Operation);
        // Clears FCapture when the captured control is freed, so a later move or release does not
        // reach it. This depends on the registration made in SetCapture.
        if (Operation == opRemove && AComponent == FWindow.FCapture)
            FWindow.FCapture = nullptr;
    }

private:
    TWindow& FWindow;
};

void TWindow::SetCapture(TControl* control)
{
    // The old control is unregistered before it is replaced; passing the same control again
    // removes it and then registers it anew.
    if (FCapture)
        FCapture->RemoveFreeNotification(FWatch.get());
    FCapture = control;
    if (FCapture)
        FCapture->FreeNotification(FWatch.get());
}

void TWindow::HandleEvents(int maxWaitMs)
{
    SDL_Event event;
    auto handle = [&](const SDL_Event& e) {
        // A handler's exception must not end the loop nor skip the other events.
        try {
            Dispatch(e);
        } catch (...) {
            Application.HandleException(std::current_exception());
        }
    };
    while (SDL_PollEvent(&event))
        handle(event);
    TForm* front = Application.ActiveForm();
    // A pass with a zero wait drains the queue, presents if needed and returns; injected events
    // rely on this.
    if (FDirty || (front && !front->UpdateRect().IsEmpty()))
        Present();
    if (maxWaitMs == 0)
        return;
    if (FWake) {
        // The offscreen and dummy drivers are polled after the wait, whether the wait ended by a
        // signal or by timing out.
        FWake->Wait(maxWaitMs);
        while (SDL_PollEvent(&event))
            handle(event);
    } else if (SDL_WaitEventTimeout(&event, maxWaitMs)) {
        handle(event);
        while (SDL_PollEvent(&event))
            handle(event);
    }
    // A second check after waiting presents whatever the events handled during the wait changed.
    front = Application.ActiveForm();
    if (FDirty || (front && !front->UpdateRect().IsEmpty()))
        Present();
}

void TWindow::Dispatch(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
        // Only the left button is used; other buttons are ignored.
        if (event.button.button == SDL_BUTTON_LEFT)
            MouseDown(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
        break;
    case SDL_MOUSEMOTION:
        MouseMove(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
        break;
    case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT)
            MouseUp(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
        break;
    case SDL_MOUSEWHEEL:
        Wheel(static_cast<float>(event.wheel.mouseX), static_cast<float>(event.wheel.mouseY),
              event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.preciseY : event.wheel.preciseY);
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            FWidth = event.window.data1;
            FHeight = event.window.data2;
            for (TForm* form : Application.VisibleForms())
                PlaceForm(*form);
        }
        // Every window event, such as exposure, focus or size, forces a full recompose, because
        // the window surface may have lost its picture.
        FDirty = true;
        break;
    case SDL_QUIT:
        Application.CloseRequested();
        break;
    default:
        break;
    }
}

void TWindow::MouseDown(float x, float y)
{
    // While a dialog is pending, the press is only remembered. Whether it hits a button is decided
    // at release, and the form never sees it.
    if (!Application.PendingDialogs().empty()) {
        FDialogPress = true;
        return;
    }
    TForm* form = Application.ActiveForm();
    if (!form)
        return;
    TControl* target = form->ControlAt(x, y);
    if (!target)
        return;
    SetCapture(target);
    const TPointF p = target->AbsoluteToLocal({x, y});
    // Coordinates are turned into the target's local space; the control gets the left button with
    // ssTouch.
    target->MouseDown(mbLeft, ssLeft | ssTouch, p.X, p.Y);
}

void TWindow::MouseMove(float x, float y)
{
    if (!FCapture)
        return;
    const TPointF p = FCapture->AbsoluteToLocal({x, y});
    FCapture->MouseMove(ssLeft | ssTouch, p.X, p.Y);
}

void TWindow::MouseUp(float x, float y)
{
    // Only the front dialog's buttons are hit-tested. A release outside every button leaves the
    // dialog pending.
    if (FDialogPress) {
        FDialogPress = false;
        const auto& dialogs = Application.PendingDialogs();
        if (dialogs.empty())
            return;
        const auto buttons = ButtonsOf(dialogs.front().Buttons);
        for (size_t i = 0; i < buttons.size(); ++i)
            if (DialogButton(static_cast<int>(i), static_cast<int>(buttons.size())).Contains({x, y})) {
                Application.AnswerDialog(buttons[i].Result);
                break;
            }
        return;
    }
    TControl* target = FCapture;
    // Capture is released before the control's handler runs; the local copy keeps the target for
    // the call.
    SetCapture(nullptr);
    if (!target)
        return;
    const TPointF p = target->AbsoluteToLocal({x, y});
    target->MouseUp(mbLeft, ssTouch, p.X, p.Y);
}

void TWindow::Wheel(float x, float y, float steps)
{
    TForm* form = Application.ActiveForm();
    if (!form || !Application.PendingDialogs().empty())
        return;
    // The walk goes from the control under the pointer up through its parents to the first list
    // box. One step at an ItemHeight of 44 lowers ScrollY by 44.
    for (TControl* c = form->ControlAt(x, y); c; c = c->Parent())
        if (auto* list = dynamic_cast<TListBox*>(c)) {
            list->SetScrollY(list->ScrollY() - steps * list->ItemHeight());
            return;
        }
}

void TWindow::ScrollAt(float x, float y, float steps)
{
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = SDL_GetWindowID(FWindow);
    // The integer y is truncated, while preciseY keeps the fraction that Dispatch reads.
    event.wheel.y = static_cast<Sint32>(steps);
    event.wheel.preciseY = steps;
    event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    event.wheel.mouseX = static_cast<Sint32>(x);
    event.wheel.mouseY = static_cast<Sint32>(y);
    SDL_PushEvent(&event);
    HandleEvents(0);
}

TRectF TWindow::DialogBox() const
{
    // The width is 320 or the window width less 20, whichever is smaller. The text rect is then h
    // - 60 = 90 tall. For 5 lines of height 20, needed is 116 and h becomes max(150, 150 - 90 +
    // 116) = 176, capped at the window height less 20.
    const float w = std::min(320.0f, static_cast<float>(FWidth) - 20);
    // Tall enough for all of the text, within the window.
    float h = 150;
    if (!Application.PendingDialogs().empty()) {
        const TRectF text = DialogTextRect({0, 0, w, h});
        const size_t lines = WrapText(Application.PendingDialogs().front().Text, kDialogTextSize, text.Width()).size();
        const float needed = static_cast<float>(lines) * TextLineHeight(kDialogTextSize) + 16;
        h = std::min(std::max(h, h - text.Height() + needed), static_cast<float>(FHeight) - 20);
    }
    const float left = (static_cast<float>(FWidth) - w) / 2;
    const float top = (static_cast<float>(FHeight) - h) / 2;
    return {left, top, left + w, top + h};
}

TRectF TWindow::DialogButton(int index, int count) const
{
    const TRectF box = DialogBox();
    // The bottom 48 px of the box are split evenly among the buttons. In a 320-wide box, two
    // buttons take 160 each, and the second starts at Left + 160.
    const float w = box.Width() / static_cast<float>(std::max(1, count));
    const float left = box.Left + w * static_cast<float>(index);
    return {left, box.Bottom - 48, left + w, box.Bottom};
}

TRect TWindow::Compose()
{
    TForm* form = Application.ActiveForm();
    const bool dialog = !Application.PendingDialogs().empty();
    // The result is the frame area that changed, which Upload copies to the texture.
    TRect changed{0, 0, FWidth, FHeight};
    if (!form) {
        FFrame.SetSize(FWidth, FHeight);
        FFrame.Clear(TAlphaColors::Black);
    } else if (FDirty || dialog || form != FComposedForm || FComposedDialog) {
        RenderControl(*form, FFrame, TAlphaColors::Black);
        changed = {0, 0, FFrame.Width(), FFrame.Height()};
    } else {
        // Only what the form marked: a new picture repaints the picture alone.
        changed = RenderControlUpdate(*form, FFrame, TAlphaColors::Black);
    }
    if (dialog)
        DrawDialog();
    FComposedForm = form;
    FComposedDialog = dialog;
    FDirty = false;
    return changed;
}

void TWindow::DrawDialog()
{
    const TPendingDialog& dialog = Application.PendingDialogs().front();
    TCanvas canvas(FFrame);
    // The dim layer covers the whole form at 40% black before the box is drawn on top of it.
    canvas.FillRect({0, 0, static_cast<float>(FFrame.Width()), static_cast<float>(FFrame.Height())}, 0.4f,
                    TAlphaColors::Black);
    const TRectF box = DialogBox();
    canvas.FillRect(box, 1, TAlphaColors::White);
    DrawTextLines(canvas, DialogTextRect(box), dialog.Text, kDialogTextSize, TAlphaColors::Black, TTextAlign::Center);
    const auto buttons = ButtonsOf(dialog.Buttons);
    for (size_t i = 0; i < buttons.size(); ++i) {
        const TRectF r = DialogButton(static_cast<int>(i), static_cast<int>(buttons.size()));
        // Each button gets a top rule, and every button after the first also gets a left rule,
        // which divides neighbouring buttons.
        canvas.FillRect({r.Left, r.Top, r.Right, r.Top + 1}, 1, 0xFFCCCCCC);
        if (i > 0)
            canvas.FillRect({r.Left, r.Top, r.Left + 1, r.Bottom}, 1, 0xFFCCCCCC);
        DrawText(canvas, r, buttons[i].Caption, 16, 0xFF007AFF, TTextAlign::Center);
    }
}

void TWindow::Upload()
{
    TRect changed = Compose();
    // A new texture, or a new frame size, forces a full upload, since a fresh texture has no
    // earlier content.
    if (!FTexture || FTextureWidth != FFrame.Width() || FTextureHeight != FFrame.Height()) {
        changed = {0, 0, FFrame.Width(), FFrame.Height()};
        if (FTexture)
            SDL_DestroyTexture(FTexture);
        FTexture = SDL_CreateTexture(FRenderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
                                     std::max(1, FFrame.Width()), std::max(1, FFrame.Height()));
        FTextureWidth = FFrame.Width();
        FTextureHeight = FFrame.Height();
        if (!FTexture)
            throw Exception(std::string("The window's picture could not be made: ") + SDL_GetError());
        // The frame is opaque and covers the window: no blending, no clear.
        SDL_SetTextureBlendMode(FTexture, SDL_BLENDMODE_NONE);
    }
    TBitmapData data;
    const SDL_Rect rect{changed.Left, changed.Top, changed.Width(), changed.Height()};
    if (!changed.IsEmpty() && FFrame.Map(TMapAccess::Read, data)) {
        // The texture keeps the rest from the last upload.
        SDL_UpdateTexture(FTexture, &rect, data.GetScanline(changed.Top) + 4 * changed.Left, data.Pitch);
        FFrame.Unmap(data);
    }
    // A window surface that keeps its picture needs only the change drawn
    // again (converted to its pixel format on the way); other targets are
    // undefined after a present, and one of another size is scaled to.
    int outWidth = 0, outHeight = 0;
    SDL_GetRendererOutputSize(FRenderer, &outWidth, &outHeight);
    // The whole texture is copied when the target does not keep its picture or is a different
    // size, in which case it is scaled.
    if (!FKeepsPicture || outWidth != FFrame.Width() || outHeight != FFrame.Height())
        SDL_RenderCopy(FRenderer, FTexture, nullptr, nullptr);
    else if (!changed.IsEmpty())
        SDL_RenderCopy(FRenderer, FTexture, &rect, &rect);
}

void TWindow::Present()
{
    // Counts every present that goes through here; ReadWindow presents without counting.
    ++FPresentCount;
    Upload();
    SDL_RenderPresent(FRenderer);
}

TBitmap TWindow::ReadWindow()
{
    // The pixels are read after the copy to the target but before presenting, since the target is
    // undefined after a present.
    Upload();
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(FRenderer, &w, &h);
    TBitmap out(w, h);
    TBitmapData data;
    if (out.Map(TMapAccess::Write, data)) {
        const int rc = SDL_RenderReadPixels(FRenderer, nullptr, SDL_PIXELFORMAT_RGBA32, data.Data, data.Pitch);
        out.Unmap(data);
        // The bitmap is unmapped before a failed read throws.
        if (rc != 0)
            throw Exception(std::string("The window could not be read: ") + SDL_GetError());
    }
    FDirty = false;
    SDL_RenderPresent(FRenderer);
    return out;
}

void TWindow::SaveWindowPNG(const std::string& path) { SavePNG(ReadWindow(), path); }

void TWindow::PushMouse(unsigned type, float x, float y)
{
    SDL_Event event{};
    event.type = type;
    // Coordinates are floored, not rounded: 10.7 gives 10 and -0.5 gives -1.
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    if (type == SDL_MOUSEMOTION) {
        event.motion.windowID = SDL_GetWindowID(FWindow);
        event.motion.x = ix;
        event.motion.y = iy;
        // Motion carries the held left button, as in a drag.
        event.motion.state = SDL_BUTTON_LMASK;
    } else {
        event.button.windowID = SDL_GetWindowID(FWindow);
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        event.button.clicks = 1;
        event.button.x = ix;
        event.button.y = iy;
    }
    event.common.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
    HandleEvents(0);
}

void TWindow::PressAt(float x, float y) { PushMouse(SDL_MOUSEBUTTONDOWN, x, y); }
void TWindow::MoveTo(float x, float y) { PushMouse(SDL_MOUSEMOTION, x, y); }
void TWindow::ReleaseAt(float x, float y) { PushMouse(SDL_MOUSEBUTTONUP, x, y); }

void TWindow::TapAt(float x, float y)
{
    PressAt(x, y);
    ReleaseAt(x, y);
}

void TWindow::TapControl(TControl* control)
{
    // The tap point is the centre of the part that is visible inside the window and inside every
    // ancestor that clips its children. The method throws when no part is visible.
    TRectF r = control->AbsoluteRect();
    r.Intersect({0, 0, static_cast<float>(FWidth), static_cast<float>(FHeight)});
    for (TControl* p = control->Parent(); p; p = p->Parent())
        if (p->ClipChildren())
            r.Intersect(p->AbsoluteRect());
    if (r.IsEmpty())
        throw Exception("The control is not on screen");
    TapAt((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
}

void TWindow::TapListItem(TListBox* listbox, int index)
{
    TListBoxItem* item = listbox->ListItems(index);
    // The method throws when listbox has no item at index.
    if (!item)
        throw Exception("List index out of bounds");
    TapControl(item);
}

void TWindow::DragTrackBar(TTrackBar* bar, float fromValue, float toValue)
{
    // Both ends are on the bar's vertical middle. The press and release are at the end points,
    // with 10 moves in between along x only. From x 100 to 200, the moves are at 110, 120, ...,
    // 200.
    const TPointF from = bar->LocalToAbsolute({bar->PositionOf(fromValue), bar->Height() / 2});
    const TPointF to = bar->LocalToAbsolute({bar->PositionOf(toValue), bar->Height() / 2});
    PressAt(from.X, from.Y);
    constexpr int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        const float t = static_cast<float>(i) / steps;
        MoveTo(from.X + (to.X - from.X) * t, from.Y);
    }
    ReleaseAt(to.X, to.Y);
}

void TWindow::Resize(int width, int height)
{
    SDL_SetWindowSize(FWindow, width, height);
    // The new size is recorded and the forms are placed at once, without waiting for SDL's size
    // event.
    FWidth = width;
    FHeight = height;
    for (TForm* form : Application.VisibleForms())
        PlaceForm(*form);
    FDirty = true;
}
