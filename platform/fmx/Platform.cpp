/*
 * OpenURL events posted before the run loop starts wait in FPending. SetRunning(true) queues them
 * in order, and later ones are queued at once, each as its own main-thread call.
 */
#include "fmx/Platform.h"

#include "rtl/Thread.h"

void IFMXApplicationEventService::Deliver(const std::string& url)
{
    // The URL is captured by value, since the queued call runs after the caller returns.
    TThread::ForceQueue(nullptr, [this, url] { FireOpenURL(url); });
}

void IFMXApplicationEventService::PostOpenURL(const std::string& url)
{
    if (FRunning)
        Deliver(url);
    else
        FPending.push_back(url);
}

void IFMXApplicationEventService::SetRunning(bool running)
{
    FRunning = running;
    if (!running)
        return;
    for (const std::string& url : FPending)
        Deliver(url);
    FPending.clear();
}

IFMXApplicationEventService* ApplicationEventService()
{
    static IFMXApplicationEventService service;
    return &service;
}
