// The application event service: events that the system sends the app, such
// as a file opened in it from another program.
#pragma once

#include <functional>
#include <string>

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
    TApplicationEventHandler FHandler;
};

// The platform's service; this platform always offers it.
inline IFMXApplicationEventService* ApplicationEventService()
{
    static IFMXApplicationEventService service;
    return &service;
}
