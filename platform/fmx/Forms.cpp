#include "fmx/Forms.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <thread>

#include "fmx/Canvas.h"
#include "fmx/Platform.h"
#include "fmx/Window.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"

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

namespace {

// The write end of the pipe by which a stop signal reaches the main loop.
std::atomic<int> GStopPipe{-1};

void StopSignalHandler(int signal)
{
    const int saved = errno;
    const char code = static_cast<char>(signal);
    (void)!write(GStopPipe.load(), &code, 1);
    errno = saved;
}

// While the app runs: SIGINT and SIGTERM ask it to close. A handler may only
// write to a pipe; a thread of its own reads it and queues the close on the
// main thread. Once caught, a signal has its default effect again, so a second
// one ends an app that hangs while closing. An ignored SIGINT, as a background
// job of a script inherits it, is taken too: the app has no other way to stop
// from a terminal.
class TStopSignals {
public:
    TStopSignals()
    {
        if (pipe2(FPipe, O_CLOEXEC) != 0) {
            FPipe[0] = FPipe[1] = -1;
            return;
        }
        fcntl(FPipe[1], F_SETFL, O_NONBLOCK);
        GStopPipe = FPipe[1];
        FWatcher = std::thread([this] { Watch(); });
        struct sigaction action {};
        action.sa_handler = &StopSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        for (size_t i = 0; i < std::size(kSignals); i++)
            sigaction(kSignals[i], &action, &FPrevious[i]);
    }
    ~TStopSignals()
    {
        if (FPipe[0] < 0)
            return;
        for (size_t i = 0; i < std::size(kSignals); i++)
            sigaction(kSignals[i], &FPrevious[i], nullptr);
        const char stop = 0;
        (void)!write(FPipe[1], &stop, 1);
        FWatcher.join();
        GStopPipe = -1;
        close(FPipe[0]);
        close(FPipe[1]);
    }
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};

    void Watch()
    {
        TThread::NameThreadForDebugging("lumevo-signals");
        for (;;) {
            char code = 0;
            const ssize_t n = read(FPipe[0], &code, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || code == 0)
                return;
            TThread::Queue(nullptr, [] { Application.CloseRequested(); });
        }
    }

    int FPipe[2];
    std::thread FWatcher;
    struct sigaction FPrevious[std::size(kSignals)] {};
};

} // namespace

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
        TStopSignals signals;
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

void TApplication::CloseRequested()
{
    if (FMainForm)
        FMainForm->Close();
    else
        Terminate();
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
