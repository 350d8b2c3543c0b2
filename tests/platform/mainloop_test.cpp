/*
 * Checks the main loop's pumps against calls that other threads post with TThread::Queue and
 * Synchronize. Pumping belongs to the thread that main registers, so the tests call the pumps
 * directly and helper threads only post work. The loop's exception handler and idle handler are
 * process-wide settings, so each test that sets one resets it before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtl/MainLoop.h"
#include "rtl/Thread.h"
#include "rtl/Timer.h"

namespace {
using Clock = std::chrono::steady_clock;
}

TEST(MainLoop, CheckSynchronizeWaitsForACallToArrive)
{
    // Nothing is queued and the wait is zero, so it returns false at once.
    EXPECT_FALSE(CheckSynchronize(0));
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        TThread::Sleep(20);
        TThread::Queue(nullptr, [&] { ran = true; });
    });
    // Waits up to 5000 ms; the call queued after 20 ms arrives, runs, and makes it return true.
    EXPECT_TRUE(CheckSynchronize(5000));
    EXPECT_TRUE(ran.load());
    poster.join();
}

TEST(MainLoop, PumpingBelongsToTheMainThread)
{
    EXPECT_TRUE(IsMainThread());
    int refused = 0;
    std::thread other([&] {
        EXPECT_FALSE(IsMainThread());
        for (auto pump : std::vector<std::function<void()>>{
                 [] { CheckSynchronize(0); }, [] { ProcessMessages(); }, [] { RunMainLoop(); },
                 [] { PumpUntil([] { return true; }, 0); }}) {
            try {
                pump();
            } catch (const Exception&) {
                ++refused;
            }
        }
    });
    other.join();
    // Each of the four pumps throws Exception when it is called off the main thread.
    EXPECT_EQ(refused, 4);
}

TEST(MainLoop, QueuedCallExceptionLeavesThePumpAndKeepsTheRest)
{
    std::vector<int> ran;
    std::thread poster([&] {
        TThread::Queue(nullptr, [] { throw Exception("queued failure"); });
        TThread::Queue(nullptr, [&] { ran.push_back(2); });
    });
    // Joining first puts both calls in the queue before the pump starts.
    poster.join();
    // The first call's exception leaves ProcessMessages before the second call runs, and the
    // second stays queued for the next pump.
    EXPECT_THROW(ProcessMessages(), Exception);
    EXPECT_TRUE(ran.empty());
    ProcessMessages();
    EXPECT_EQ(ran, std::vector<int>{2});
}

TEST(MainLoop, RunMainLoopServesWorkersAndTimersUntilTerminated)
{
    std::atomic<bool> synchronized{false};
    std::thread worker([&] {
        // Synchronize blocks the worker until the running loop executes the call, so the Queue
        // below is posted only after that.
        TThread::Synchronize(nullptr, [&] { synchronized = true; });
        TThread::Queue(nullptr, [] { throw std::runtime_error("reported, loop goes on"); });
    });
    std::vector<std::string> reported;
    SetMainLoopExceptionHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    });
    int ticks = 0;
    TTimer timer;
    timer.SetInterval(5);
    timer.OnTimer = [&](TObject*) {
        // Ends the loop only once there have been three ticks and the failure has been reported,
        // so neither check can race the other.
        if (++ticks >= 3 && !reported.empty())
            TerminateMainLoop();
    };
    RunMainLoop();
    worker.join();
    SetMainLoopExceptionHandler({});
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(synchronized.load());
    EXPECT_EQ(reported, std::vector<std::string>{"reported, loop goes on"});

    // A request made from another thread before the loop runs ends it after one pass.
    std::thread([] { TerminateMainLoop(); }).join();
    const auto start = Clock::now();
    RunMainLoop();
    // The request made before the loop starts is kept, and it ends the loop after one pass, well
    // within a second.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(MainLoop, IdleHandlerWaitsForWindowEventsAndIsWoken)
{
    std::mutex lock;
    std::condition_variable cond;
    bool woken = false;
    std::vector<int> waits;
    SetIdleHandler(
        [&](int maxWaitMs) {
            std::unique_lock<std::mutex> guard(lock);
            waits.push_back(maxWaitMs);
            const auto isWoken = [&] { return woken; };
            // A negative wait means no limit; woken is reset after each wait so that the next wait
            // blocks again.
            if (maxWaitMs < 0)
                cond.wait(guard, isWoken);
            else
                cond.wait_for(guard, std::chrono::milliseconds(maxWaitMs), isWoken);
            woken = false;
        },
        [&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                woken = true;
            }
            cond.notify_all();
        });
    std::thread worker([] {
        TThread::Sleep(20);
        TThread::Queue(nullptr, [] { TerminateMainLoop(); });
    });
    RunMainLoop();
    worker.join();
    SetIdleHandler({}, {});
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), 0) << "each pass polls window events first";
    EXPECT_NE(std::find(waits.begin(), waits.end(), -1), waits.end()) << "no timer due: wait without limit";
}

TEST(MainLoop, PumpUntilGivesUpAtItsTimeout)
{
    const auto start = Clock::now();
    // Nothing satisfies the condition, so it returns false only after the full 30 ms.
    EXPECT_FALSE(PumpUntil([] { return false; }, 30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        TThread::Sleep(10);
        flag = true;
    });
    // No call is queued here, so PumpUntil has to notice the flag by checking the condition itself
    // while it waits.
    EXPECT_TRUE(PumpUntil([&] { return flag.load(); }, 5000));
    setter.join();
}
