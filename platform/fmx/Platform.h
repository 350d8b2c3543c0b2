// The application event service: events that the system sends the app, such
// as a file opened in it from another program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rtl/Classes.h"

enum class TApplicationEvent {
    FinishedLaunching,
    BecameActive,
    WillBecomeInactive,
    EnteredBackground,
    WillBecomeForeground,
    WillTerminate,
    LowMemory,
    TimeChange,
    OpenURL,
};

// The context of OpenURL.
class TiOSOpenApplicationContext : public TObject {
public:
    TiOSOpenApplicationContext(std::string sourceApp, std::string url) : FSourceApp(std::move(sourceApp)), FURL(std::move(url)) {}
    const std::string& SourceApp() const { return FSourceApp; }
    const std::string& URL() const { return FURL; }

private:
    std::string FSourceApp;
    std::string FURL;
};

using TApplicationEventHandler = std::function<bool(TApplicationEvent AAppEvent, TObject* AContext)>;

class IFMXApplicationEventService {
public:
    void SetApplicationEventHandler(TApplicationEventHandler handler) { FHandler = std::move(handler); }

    // As the system hands the app a file: the open-URL event reaches the
    // handler from the main loop once the application runs, with its main
    // form in front, never during start-up. Each event is one main-loop call,
    // so an exception from the handler goes to the application's exception
    // handling and leaves the other events alone. Main thread.
    void PostOpenURL(const std::string& url);
    // The application's run loop starts (true) or has ended (false); events
    // posted before the start wait for it.
    void SetRunning(bool running);

    // Test hooks: deliver an event on the calling (main) thread; the handler's
    // answer, false without one.
    bool FireApplicationEvent(TApplicationEvent event, TObject* context)
    {
        return FHandler ? FHandler(event, context) : false;
    }
    bool FireOpenURL(const std::string& url)
    {
        TiOSOpenApplicationContext context("", url);
        return FireApplicationEvent(TApplicationEvent::OpenURL, &context);
    }

private:
    void Deliver(const std::string& url);

    TApplicationEventHandler FHandler;
    bool FRunning = false;
    std::vector<std::string> FPending;
};

// The platform's service; this platform always offers it.
IFMXApplicationEventService* ApplicationEventService();
