/*
 * Checks the shared UIApplication: its state, the remote-control flag, and the registry of
 * background tasks with their ids, ending and expiry. Every test uses the same object, so the
 * fixture resets it before and after each one; after a reset, ids start again at 1.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "uikit/UIApplication.h"

namespace {

class Application : public ::testing::Test {
protected:
    void SetUp() override { UIApplication::sharedApplication().Reset(); }
    void TearDown() override { UIApplication::sharedApplication().Reset(); }
    // The reference is bound once per fixture and is the same object sharedApplication returns in
    // the tests.
    UIApplication& app = UIApplication::sharedApplication();
};

} // namespace

TEST_F(Application, StateAndRemoteControlEvents)
{
    EXPECT_EQ(app.applicationState(), UIApplicationStateActive);
    app.SetApplicationState(UIApplicationStateBackground);
    EXPECT_EQ(UIApplication::sharedApplication().applicationState(), UIApplicationStateBackground);
    EXPECT_FALSE(app.IsReceivingRemoteControlEvents());
    app.beginReceivingRemoteControlEvents();
    EXPECT_TRUE(app.IsReceivingRemoteControlEvents());
}

TEST_F(Application, BackgroundTasksBeginEndAndExpire)
{
    const auto first = app.beginBackgroundTaskWithExpirationHandler({});
    int expired = 0;
    UIBackgroundTaskIdentifier second = UIBackgroundTaskInvalid;
    // second is captured by reference, so the handler reads the id assigned when begin returns and
    // ends its own task.
    second = app.beginBackgroundTaskWithExpirationHandler([&] {
        ++expired;
        app.endBackgroundTask(second);
    });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(app.ActiveBackgroundTasks(), (std::vector<UIBackgroundTaskIdentifier>{1, 2}));

    // Expiry calls every handler. Task 1's handler is empty and does not end it, so task 1 stays
    // active.
    app.ExpireBackgroundTasks();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(app.ActiveBackgroundTasks(), (std::vector<UIBackgroundTaskIdentifier>{1}))
        << "a task whose handler does not end it stays";

    // Ending the invalid id or an unknown id changes nothing, and ids are not reused: the next one
    // is 3 even though 1 and 2 have ended.
    app.endBackgroundTask(UIBackgroundTaskInvalid);
    app.endBackgroundTask(99);
    app.endBackgroundTask(first);
    EXPECT_TRUE(app.ActiveBackgroundTasks().empty());
    EXPECT_EQ(app.beginBackgroundTaskWithExpirationHandler({}), 3u);
}

TEST_F(Application, TasksFromManyThreadsGetDistinctIds)
{
    std::vector<std::thread> threads;
    std::vector<std::vector<UIBackgroundTaskIdentifier>> ids(4);
    // Four threads each begin 100 tasks and end the odd-numbered ones, so there must be 400
    // distinct ids with 200 still active. Each thread writes only its own vector.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const auto id = app.beginBackgroundTaskWithExpirationHandler({});
                ids[static_cast<size_t>(t)].push_back(id);
                if (i % 2)
                    app.endBackgroundTask(id);
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<UIBackgroundTaskIdentifier> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(app.ActiveBackgroundTasks().size(), 200u);
}
