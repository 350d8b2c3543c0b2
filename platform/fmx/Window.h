// The SDL2 window that shows the application's forms: the frontmost visible
// form fills it, an open dialog is drawn over it and takes the taps. Mouse
// and touch presses reach the control under the pointer, which keeps them
// until the release. Only SDL's video subsystem is started and stopped here.
#pragma once

#include <memory>
#include <string>

#include "fmx/Bitmap.h"
#include "fmx/Controls.h"
#include "fmx/Types.h"

class TForm;
class TListBox;
class TTrackBar;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

class TWindow {
public:
    static constexpr int DefaultWidth = 480;
    static constexpr int DefaultHeight = 800;

    // Opens the window and becomes the main loop's idle handler. Raises
    // Exception when SDL cannot open it.
    TWindow(int width, int height);
    ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // The SDL window; it is made for OpenGL where the system has it, so a GPU
    // context (TContextManager::CreateFromWindow) can be made on it.
    SDL_Window* Handle() const { return FWindow; }
    // Every form takes the window's size.
    void PlaceForm(TForm& form);
    void FormDestroyed(TForm& form);

    void Invalidate() { FDirty = true; }
    // Handles the window events that arrive within maxWaitMs (-1: no limit),
    // then redraws when anything changed.
    void HandleEvents(int maxWaitMs);
    // Draws the front form and the dialog into the window now.
    void Present();
    // How many times the window was drawn (for benchmarks).
    uint64_t PresentCount() const { return FPresentCount; }

    // Where the dialog's buttons lie, in window coordinates (index i of the
    // button set, in the order Yes, No, OK, Cancel).
    TRectF DialogBox() const;
    TRectF DialogButton(int index, int count) const;

    // Test API: input goes through SDL's event queue, as a user's would.
    void PressAt(float x, float y);
    void MoveTo(float x, float y);
    void ReleaseAt(float x, float y);
    void TapAt(float x, float y);
    // The wheel turned by steps (up: positive) over (x, y); a list scrolls
    // one item per step.
    void ScrollAt(float x, float y, float steps);
    // A tap at the middle of the control's visible part.
    void TapControl(TControl* control);
    void TapListItem(TListBox* listbox, int index);
    // Presses on the thumb at fromValue, drags it to toValue and lets go.
    void DragTrackBar(TTrackBar* bar, float fromValue, float toValue);
    void Resize(int width, int height);
    // The picture read back from the window's renderer.
    void SaveWindowPNG(const std::string& path);
    TBitmap ReadWindow();

private:
    void Dispatch(const SDL_Event& event);
    void MouseDown(float x, float y);
    void MouseMove(float x, float y);
    void MouseUp(float x, float y);
    void Wheel(float x, float y, float steps);
    // Draws what changed into FFrame (everything after a change of the window,
    // the form or a dialog) and returns that area.
    TRect Compose();
    void DrawDialog();
    void PushMouse(unsigned type, float x, float y);
    void Upload();
    class TCaptureWatch;
    void SetCapture(TControl* control);
    struct TWake;

    SDL_Window* FWindow = nullptr;
    SDL_Renderer* FRenderer = nullptr;
    SDL_Texture* FTexture = nullptr;
    int FTextureWidth = 0, FTextureHeight = 0;
    // The renderer draws into the window's own surface, which keeps what it
    // shows from one present to the next (SDL's software renderer).
    bool FKeepsPicture = false;
    int FWidth, FHeight;
    uint32_t FWakeEvent = 0;
    std::shared_ptr<TWake> FWake; // drivers that cannot wait for events
    uint64_t FPresentCount = 0;
    bool FDirty = true;
    TBitmap FFrame;
    const TForm* FComposedForm = nullptr; // what FFrame holds
    bool FComposedDialog = false;
    TControl* FCapture = nullptr;
    std::unique_ptr<TCaptureWatch> FWatch;
    bool FDialogPress = false;
};
