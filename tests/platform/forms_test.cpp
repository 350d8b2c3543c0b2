/*
 * Exercises the global Application: form creation and the main form, visibility and termination on
 * close, the run loop surviving a failing timer handler, the dialog queue answered in order, and
 * exception routing. It also covers how the application event service delivers OpenURL.
 * Application is shared state, so the fixture resets it, the log and the form pointer before and
 * after each test, and the event tests clear their handler at the end. TFirstForm writes its
 * creation and show events into gLog so tests can check their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmx/Forms.h"
#include "fmx/Platform.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"
#include "rtl/Timer.h"

namespace {

class TFirstForm : public TForm {
public:
    explicit TFirstForm(TComponent* AOwner);
};

// Filled by CreateForm; TFirstForm's OnCreate compares its sender against it to show the pointer
// is assigned before that handler runs.
TFirstForm* gFirst = nullptr;
std::vector<std::string> gLog;

TFirstForm::TFirstForm(TComponent* AOwner) : TForm(AOwner)
{
    OnCreate = [](TObject* sender) {
        // The reference is already set while the form's creation runs.
        gLog.push_back(sender == gFirst ? "create first" : "create unset");
    };
    OnShow = [](TObject*) { gLog.push_back("show first"); };
}

class TSecondForm : public TForm {
public:
    using TForm::TForm;
};

class Forms : public ::testing::Test {
protected:
    void SetUp() override
    {
        Application.Reset();
        gLog.clear();
        gFirst = nullptr;
    }
    void TearDown() override { Application.Reset(); }
};

// The first form created becomes MainForm, and forms start hidden with nothing active. Closing a
// secondary form only hides it and hands activity back to the main form, while closing the main
// form terminates the application.
TEST_F(Forms, FirstFormIsMainAndSecondaryCloseOnlyHides)
{
    Application.Initialize();
    Application.CreateForm(gFirst);
    TSecondForm* second = nullptr;
    Application.CreateForm(second);
    // TSecondForm sets no handlers, so only the first form logs.
    EXPECT_EQ(gLog, (std::vector<std::string>{"create first"}));
    EXPECT_EQ(Application.MainForm(), gFirst);
    EXPECT_FALSE(second->Visible());
    EXPECT_EQ(Application.ActiveForm(), nullptr);

    gFirst->Show();
    second->Show();
    EXPECT_EQ(Application.VisibleForms(), (std::vector<TForm*>{gFirst, second}));
    second->Close();
    EXPECT_FALSE(second->Visible());
    EXPECT_EQ(Application.ActiveForm(), gFirst);
    EXPECT_FALSE(Application.Terminated());
    gFirst->Close();
    EXPECT_TRUE(Application.Terminated());
}

// Run shows the main form and keeps pumping timers. The failing handler's exception becomes a
// pending dialog with its message instead of leaving Run. The later timer closes the main form,
// which ends Run and frees the forms and the window.
TEST_F(Forms, RunShowsTheMainFormAndKeepsGoingAfterAHandlerFails)
{
    Application.Initialize();
    Application.CreateForm(gFirst);
    TTimer failing(nullptr), closing(nullptr);
    failing.SetInterval(1);
    failing.OnTimer = [&](TObject*) {
        // Disabling the timer first makes it fire only once, even though the handler then throws.
        failing.SetEnabled(false);
        throw Exception("handler failed");
    };
    closing.SetInterval(30);
    closing.OnTimer = [&](TObject*) {
        closing.SetEnabled(false);
        gLog.push_back("close");
        gFirst->Close();
    };
    Application.Run();
    EXPECT_EQ(gLog, (std::vector<std::string>{"create first", "show first", "close"}));
    ASSERT_EQ(Application.PendingDialogs().size(), 1u);
    EXPECT_EQ(Application.PendingDialogs().front().Text, "handler failed");
    EXPECT_EQ(Application.MainForm(), nullptr) << "the forms go when Run ends";
    EXPECT_EQ(Application.Window(), nullptr);
}

// Dialogs queue in call order, and AnswerDialog answers the front one. The ShowMessage goes first
// and has no callback, then the MessageDlg callback receives mrYes, which is 6. Answering with an
// empty queue throws.
TEST_F(Forms, DialogsQueueUntilAnsweredAndReportTheirResult)
{
    std::vector<TModalResult> results;
    ShowMessage("请选择视频文件");
    MessageDlg("确定要删除此文件?", TMsgDlgType::mtInformation, mbYes | mbNo,
               [&](TModalResult r) { results.push_back(r); });
    EXPECT_EQ(Application.LastMessage(), "确定要删除此文件?");
    ASSERT_EQ(Application.PendingDialogs().size(), 2u);
    EXPECT_EQ(Application.PendingDialogs()[1].Buttons, unsigned(mbYes | mbNo));
    Application.AnswerDialog(mrOk);
    EXPECT_TRUE(results.empty());
    Application.AnswerDialog(mrYes);
    EXPECT_EQ(results, (std::vector<TModalResult>{6}));
    EXPECT_THROW(Application.AnswerDialog(mrNo), Exception);

    // A close handler may open the next dialog.
    MessageDlg("first", TMsgDlgType::mtInformation, mbYes | mbNo,
               [&](TModalResult) { ShowMessage("请选择相应视频文件名后再点删除"); });
    // Only the message opened by the callback remains pending, so the answered dialog has left the
    // queue.
    Application.AnswerDialog(mrYes);
    ASSERT_EQ(Application.PendingDialogs().size(), 1u);
    EXPECT_EQ(Application.PendingDialogs().front().Text, "请选择相应视频文件名后再点删除");
}

// With OnException set, HandleException passes the exception to it with Application as sender and
// queues no dialog.
TEST_F(Forms, HandleExceptionUsesOnExceptionWhenSet)
{
    std::string seen;
    Application.OnException = [&](TObject* sender, std::exception_ptr e) {
        EXPECT_EQ(sender, &Application);
        try {
            std::rethrow_exception(e);
        } catch (const Exception& ex) {
            seen = ex.Message();
        }
    };
    Application.HandleException(std::make_exception_ptr(Exception("boom")));
    EXPECT_EQ(seen, "boom");
    EXPECT_TRUE(Application.PendingDialogs().empty());
}

// Firing OpenURL hands the handler a context carrying the URL, and the fire call returns the
// handler's result, or false once the handler is cleared. A TThread::Queue call on the main thread
// runs at once, so the URL is recorded before the BecameActive event, whose value is 1.
TEST(ApplicationEvents, OpenUrlReachesTheHandlerWithItsContext)
{
    IFMXApplicationEventService* service = ApplicationEventService();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(static_cast<int>(TApplicationEvent::OpenURL), 8);
    std::vector<std::string> seen;
    service->SetApplicationEventHandler([&](TApplicationEvent event, TObject* context) {
        if (event == TApplicationEvent::OpenURL) {
            // Queued from the main thread, the call runs before the handler returns.
            TThread::Queue(nullptr, [&seen, context] {
                seen.push_back(static_cast<TiOSOpenApplicationContext*>(context)->URL());
            });
        } else {
            seen.push_back("event " + std::to_string(static_cast<int>(event)));
        }
        return true;
    });
    EXPECT_TRUE(service->FireOpenURL("file:///private/var/tmp/Inbox/My%20Film.mp4"));
    EXPECT_TRUE(service->FireApplicationEvent(TApplicationEvent::BecameActive, nullptr));
    EXPECT_EQ(seen, (std::vector<std::string>{"file:///private/var/tmp/Inbox/My%20Film.mp4", "event 1"}));
    service->SetApplicationEventHandler({});
    EXPECT_FALSE(service->FireOpenURL("file:///x"));
}

// URLs posted before the application runs wait in a queue. Pumping during start-up delivers
// nothing, and neither does turning running on. ProcessMessages then delivers them in post order.
// A handler exception leaves ProcessMessages but keeps the next URL queued for the following call,
// and a URL posted later waits for another call.
TEST(ApplicationEvents, AFilePostedAtStartUpArrivesThroughTheLoopOnceTheAppRuns)
{
    IFMXApplicationEventService* service = ApplicationEventService();
    std::vector<std::string> seen;
    service->SetApplicationEventHandler([&](TApplicationEvent, TObject* context) {
        const std::string url = static_cast<TiOSOpenApplicationContext*>(context)->URL();
        seen.push_back(url);
        if (url == "file:///bad")
            throw Exception("cannot import");
        return true;
    });
    service->PostOpenURL("file:///bad");
    service->PostOpenURL("file:///good");
    // The predicate never holds, so PumpUntil just pumps up to its limit of 20.
    PumpUntil([] { return false; }, 20);
    EXPECT_TRUE(seen.empty()) << "not during start-up";

    service->SetRunning(true);
    EXPECT_TRUE(seen.empty()) << "not inside the start of the loop";
    EXPECT_THROW(ProcessMessages(), Exception);
    ProcessMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"file:///bad", "file:///good"})) << "a failed import leaves the next";
    service->PostOpenURL("file:///later");
    EXPECT_EQ(seen.size(), 2u);
    ProcessMessages();
    EXPECT_EQ(seen.back(), "file:///later");
    service->SetRunning(false);
    service->SetApplicationEventHandler({});
}

} // namespace
