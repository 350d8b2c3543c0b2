// The application object: its state, background tasks and remote-control events.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

enum UIApplicationState {
    UIApplicationStateActive = 0,
    UIApplicationStateInactive = 1,
    UIApplicationStateBackground = 2,
};

using UIBackgroundTaskIdentifier = uint64_t;
constexpr UIBackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

class UIApplication {
public:
    static UIApplication& sharedApplication();

    UIApplicationState applicationState() const;
    // Ids count up from 1; the handler may be empty.
    UIBackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    // Unknown ids, UIBackgroundTaskInvalid among them, are ignored.
    void endBackgroundTask(UIBackgroundTaskIdentifier identifier);
    void beginReceivingRemoteControlEvents();

    // Test hooks.
    void SetApplicationState(UIApplicationState state);
    std::vector<UIBackgroundTaskIdentifier> ActiveBackgroundTasks() const; // ascending
    // Calls the handlers of the active tasks, outside the lock, so that they
    // may end their tasks; tasks they do not end stay active.
    void ExpireBackgroundTasks();
    bool IsReceivingRemoteControlEvents() const;
    // Back to the initial state: active, no tasks, ids from 1, no remote events.
    void Reset();

private:
    UIApplication() = default;

    mutable std::mutex FLock;
    UIApplicationState FState = UIApplicationStateActive;
    std::map<UIBackgroundTaskIdentifier, std::function<void()>> FTasks;
    UIBackgroundTaskIdentifier FNextTask = 1;
    bool FRemoteControl = false;
};
