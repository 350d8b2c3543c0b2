#include "fmx/Forms.h"

#include <algorithm>
#include <cstdio>

#include "fmx/Canvas.h"
#include "fmx/Platform.h"
#include "fmx/Window.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"

TForm::TForm(TComponent* AOwner) : TControl(AOwner)
{
    // Forms appear through Show (Run shows the main form).
    SetVisible(false);
}

TForm::~TForm()
{
    Destroying();
    Application.FormDestroyed(this);
}

void TForm::SetFillColor(TAlphaColor value)
{
    FFillColor = value;
    Repaint();
}

void TForm::Show()
{
    SetVisible(true);
    Application.FormShown(this);
    if (OnShow)
        OnShow(this);
}

void TForm::Hide()
{
    if (!Visible())
        return;
    SetVisible(false);
    Application.FormHidden(this);
    if (OnHide)
        OnHide(this);
}

void TForm::Close()
{
    if (Application.MainForm() == this) {
        Hide();
        Application.Terminate();
    } else {
        Hide();
    }
}

void TForm::Paint() { Canvas()->FillRect(LocalRect(), AbsoluteOpacity(), FFillColor); }

TApplication::TApplication() : TComponent(nullptr) {}

// The forms go before the members that track them.
TApplication::~TApplication() { Reset(); }

void TApplication::Initialize()
{
    MainThreadInitialize();
    FTerminated = false;
}

void TApplication::FormCreated(TForm* form)
{
    FForms.push_back(form);
    if (!FMainForm)
        FMainForm = form;
    if (FWindow)
        FWindow->PlaceForm(*form);
    if (form->OnCreate)
        form->OnCreate(form);
}

void TApplication::FormShown(TForm* form)
{
    FZOrder.erase(std::remove(FZOrder.begin(), FZOrder.end(), form), FZOrder.end());
    FZOrder.push_back(form);
    if (FWindow)
        FWindow->PlaceForm(*form);
    Changed();
}

void TApplication::FormHidden(TForm* form)
{
    FZOrder.erase(std::remove(FZOrder.begin(), FZOrder.end(), form), FZOrder.end());
    Changed();
}

void TApplication::FormDestroyed(TForm* form)
{
    FForms.erase(std::remove(FForms.begin(), FForms.end(), form), FForms.end());
    FZOrder.erase(std::remove(FZOrder.begin(), FZOrder.end(), form), FZOrder.end());
    if (FMainForm == form)
        FMainForm = nullptr;
    if (FWindow)
        FWindow->FormDestroyed(*form);
    Changed();
}

void TApplication::Changed()
{
    if (FWindow)
        FWindow->Invalidate();
}

std::vector<TForm*> TApplication::VisibleForms() const { return FZOrder; }

TForm* TApplication::ActiveForm() const { return FZOrder.empty() ? nullptr : FZOrder.back(); }

TWindow& TApplication::CreateWindow()
{
    if (!FWindow) {
        int w = 0, h = 0;
        if (FMainForm) {
            w = static_cast<int>(FMainForm->Width());
            h = static_cast<int>(FMainForm->Height());
        }
        FWindow = new TWindow(w > 0 ? w : TWindow::DefaultWidth, h > 0 ? h : TWindow::DefaultHeight);
        for (TForm* form : FForms)
            FWindow->PlaceForm(*form);
    }
    return *FWindow;
}

void TApplication::DestroyWindow()
{
    delete FWindow;
    FWindow = nullptr;
}

void TApplication::Run()
{
    MainThreadInitialize();
    CreateWindow();
    if (FMainForm && !FMainForm->Visible())
        FMainForm->Show();
    SetMainLoopExceptionHandler([this](std::exception_ptr e) { HandleException(e); });
    if (!FTerminated && FMainForm) {
        FRunning = true;
        // What the system sent the app during start-up arrives now, in front of the main form.
        ApplicationEventService()->SetRunning(true);
        RunMainLoop();
        ApplicationEventService()->SetRunning(false);
        FRunning = false;
    }
    SetMainLoopExceptionHandler({});
    // The program ends here: the forms go while the main loop still exists.
    FreeForms();
}

void TApplication::Terminate()
{
    FTerminated = true;
    // Outside Run the request would linger and end the next loop at once.
    if (FRunning)
        TerminateMainLoop();
}

void TApplication::ProcessMessages() { ::ProcessMessages(); }

void TApplication::HandleException(std::exception_ptr e)
{
    if (OnException) {
        OnException(this, e);
        return;
    }
    std::string message = "Unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        message = ex.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Lumevo: %s\n", message.c_str());
    ShowDialog({message, TMsgDlgType::mtError, mbOK, {}});
}

void TApplication::ShowDialog(TPendingDialog dialog)
{
    FLastMessage = dialog.Text;
    FDialogs.push_back(std::move(dialog));
    Changed();
}

void TApplication::AnswerDialog(TModalResult result)
{
    if (FDialogs.empty())
        throw Exception("No dialog is open");
    TInputCloseDialogProc handler = std::move(FDialogs.front().OnClose);
    FDialogs.pop_front();
    Changed();
    if (handler)
        handler(result);
}

void TApplication::FreeForms()
{
    DestroyWindow();
    while (!FForms.empty())
        delete FForms.back();
    FMainForm = nullptr;
}

void TApplication::Reset()
{
    FreeForms();
    FZOrder.clear();
    FDialogs.clear();
    FLastMessage.clear();
    FTerminated = false;
    OnException = nullptr;
}

namespace {
TApplication& TheApplication()
{
    static TApplication application;
    return application;
}
} // namespace

TApplication& Application = TheApplication();

void ShowMessage(const std::string& text) { Application.ShowDialog({text, TMsgDlgType::mtCustom, mbOK, {}}); }

void MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, TInputCloseDialogProc handler)
{
    Application.ShowDialog({text, type, buttons, std::move(handler)});
}
