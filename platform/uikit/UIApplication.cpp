/*
 * Keeps one process-wide application object, whose state, background tasks and remote-control flag
 * sit behind FLock. Tasks live in an ordered map from id to expiration handler, so
 * ActiveBackgroundTasks lists them in ascending order; ExpireBackgroundTasks and endBackgroundTask
 * call or release handlers only after the lock is dropped.
 */
#include "uikit/UIApplication.h"

#include <utility>

UIApplication& UIApplication::sharedApplication()
{
    // A function-local static is initialised once, even when the first calls come concurrently.
    static UIApplication application;
    return application;
}

UIApplicationState UIApplication::applicationState() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FState;
}

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(FLock);
    const UIBackgroundTaskIdentifier id = FNextTask++;
    FTasks.emplace(id, std::move(handler));
    return id;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier)
{
    // It is declared before the lock_guard, so it is destroyed after the guard unlocks.
    std::function<void()> handler; // released outside the lock
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FTasks.find(identifier);
    if (it != FTasks.end()) {
        handler = std::move(it->second);
        FTasks.erase(it);
    }
}

void UIApplication::beginReceivingRemoteControlEvents()
{
    std::lock_guard<std::mutex> lock(FLock);
    FRemoteControl = true;
}

void UIApplication::SetApplicationState(UIApplicationState state)
{
    std::lock_guard<std::mutex> lock(FLock);
    FState = state;
}

std::vector<UIBackgroundTaskIdentifier> UIApplication::ActiveBackgroundTasks() const
{
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<UIBackgroundTaskIdentifier> ids;
    for (const auto& [id, handler] : FTasks)
        ids.push_back(id);
    return ids;
}

void UIApplication::ExpireBackgroundTasks()
{
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (const auto& [id, handler] : FTasks)
            if (handler)
                handlers.push_back(handler);
    }
    for (const auto& handler : handlers)
        handler();
}

bool UIApplication::IsReceivingRemoteControlEvents() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FRemoteControl;
}

void UIApplication::Reset()
{
    // The old handlers are declared before the lock_guard, so they are destroyed after the lock is
    // released.
    std::map<UIBackgroundTaskIdentifier, std::function<void()>> tasks;
    std::lock_guard<std::mutex> lock(FLock);
    tasks.swap(FTasks);
    FState = UIApplicationStateActive;
    FNextTask = 1;
    FRemoteControl = false;
}
