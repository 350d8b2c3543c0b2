// Forms, the application object, and the message dialogs.
// Everything here runs on the main thread.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "fmx/Controls.h"

enum class TFmxFormBorderStyle { None, Single, Sizeable };

// The root of a control tree. It lies at (0, 0) of the window, which sizes
// it; its client area is laid out with the usual Align rules.
class TForm : public TControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    TFmxFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFmxFormBorderStyle value) { FBorderStyle = value; }
    bool FullScreen() const { return FFullScreen; }
    void SetFullScreen(bool value) { FFullScreen = value; }
    TAlphaColor FillColor() const { return FFillColor; }
    void SetFillColor(TAlphaColor value);
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value) { FCaption = value; }
    TComponent* StyleBook() const { return FStyleBook; }
    void SetStyleBook(TComponent* value) { FStyleBook = value; }

    // Show makes the form visible and in front, then raises OnShow. Close on
    // the main form ends the application; on another form it hides it.
    void Show();
    void Hide();
    void Close();

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;

protected:
    void Paint() override;

private:
    friend class TApplication;
    TFmxFormBorderStyle FBorderStyle = TFmxFormBorderStyle::Sizeable;
    bool FFullScreen = false;
    TAlphaColor FFillColor = TAlphaColors::White;
    std::string FCaption;
    TComponent* FStyleBook = nullptr;
};

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbYes = 1u << 0, mbNo = 1u << 1, mbOK = 1u << 2, mbCancel = 1u << 3 };
using TMsgDlgButtons = unsigned; // a set of TMsgDlgBtn

using TInputCloseDialogProc = std::function<void(TModalResult AResult)>;

// A dialog on screen, waiting for its answer.
struct TPendingDialog {
    std::string Text;
    TMsgDlgType Kind = TMsgDlgType::mtInformation;
    TMsgDlgButtons Buttons = mbOK;
    TInputCloseDialogProc OnClose;
};

class TWindow;

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();

    // Creates a T owned by the application and sets ref before the form's
    // OnCreate runs; the first form created becomes the main form.
    template <class T>
    void CreateForm(T*& ref)
    {
        ref = new T(this);
        FormCreated(ref);
    }

    TForm* MainForm() const { return FMainForm; }
    // The visible forms, back to front.
    std::vector<TForm*> VisibleForms() const;
    // The frontmost visible form, or nullptr.
    TForm* ActiveForm() const;

    // Opens the window (once), shows the main form and runs the main loop
    // until the main form closes; exceptions from handlers go to
    // HandleException. Then frees the forms and closes the window, as the
    // program ends. Meanwhile SIGINT and SIGTERM close the app as its window
    // does (a second one, while it closes, has the system's default effect).
    void Run();
    // What closing the window asks for: the main form closes, which ends Run.
    void CloseRequested();
    void Terminate();
    bool Terminated() const { return FTerminated; }
    void ProcessMessages();

    // Shows (or logs, without a window) the message of the exception and
    // raises OnException when set.
    void HandleException(std::exception_ptr e);
    std::function<void(TObject* Sender, std::exception_ptr E)> OnException;

    // The window that shows the forms; nullptr before Run or CreateWindow.
    TWindow* Window() const { return FWindow; }
    // Opens the SDL window now (tests do, to tap and render without Run).
    TWindow& CreateWindow();
    void DestroyWindow();

    // The dialogs in order of showing; the first is the one on screen.
    const std::deque<TPendingDialog>& PendingDialogs() const { return FDialogs; }
    // Answers and closes the first dialog, then runs its close handler.
    // Raises Exception when none is pending.
    void AnswerDialog(TModalResult result);
    const std::string& LastMessage() const { return FLastMessage; }
    void ShowDialog(TPendingDialog dialog);

    // Test hook: forgets the forms (they are freed), dialogs and window, as
    // at start.
    void Reset();

private:
    friend class TForm;
    void FormCreated(TForm* form);
    void FreeForms();
    void FormShown(TForm* form);
    void FormHidden(TForm* form);
    void FormDestroyed(TForm* form);
    void Changed();

    TForm* FMainForm = nullptr;
    std::vector<TForm*> FForms;   // creation order
    std::vector<TForm*> FZOrder;  // visible, back to front
    TWindow* FWindow = nullptr;
    bool FTerminated = false;
    bool FRunning = false;
    std::deque<TPendingDialog> FDialogs;
    std::string FLastMessage;
};

extern TApplication& Application;

// A plain message box with an OK button; returns at once.
void ShowMessage(const std::string& text);
// An asynchronous dialog; handler gets the button's modal result (mrYes, mrNo,
// mrOk, mrCancel) when it closes.
void MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                TInputCloseDialogProc handler);
