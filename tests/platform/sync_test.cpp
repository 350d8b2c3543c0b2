/*
 * Checks the synchronisation primitives: a recursive critical section, condition variables paired
 * with a critical section or a mutex, and manual-reset and auto-reset events. TryEnterElsewhere
 * probes ownership from a fresh thread, because TryEnter on the owning thread succeeds for a
 * recursive section. The condition-variable tests rely on WaitFor giving up the lock while it
 * waits and holding it again on return, a timeout included.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "rtl/Sync.h"
#include "rtl/SysUtils.h"

// These tests enter locks twice and misuse them on purpose, which the
// thread-safety analysis refuses.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The join comes before the return, so entered is read only after the probe thread has written it.
// A successful probe leaves at once, so the probe never keeps the section.
bool TryEnterElsewhere(TCriticalSection& cs)
{
    bool entered = false;
    std::thread([&] {
        entered = cs.TryEnter();
        if (entered)
            cs.Leave();
    }).join();
    return entered;
}

} // namespace

TEST(Sync, CriticalSectionIsRecursiveAndExclusive)
{
    TCriticalSection cs;
    // Enter, Acquire and TryEnter each add one level of ownership, so it takes three releases
    // (Leave, Release, Leave) before another thread can enter. A further Leave with nothing held
    // throws Exception.
    cs.Enter();
    cs.Acquire();
    EXPECT_TRUE(cs.TryEnter());
    EXPECT_FALSE(TryEnterElsewhere(cs));
    cs.Leave();
    cs.Release();
    EXPECT_FALSE(TryEnterElsewhere(cs));
    cs.Leave();
    EXPECT_TRUE(TryEnterElsewhere(cs));
    EXPECT_THROW(cs.Leave(), Exception);
}

TEST(Sync, ConditionVariableCSTimesOutHoldingTheSectionAgain)
{
    TCriticalSection cs;
    TConditionVariableCS cond;
    cs.Enter();
    const auto start = Clock::now();
    // With no signal, WaitFor returns wrTimeout after at least 30 ms, holding the section again,
    // so another thread still cannot enter.
    EXPECT_EQ(cond.WaitFor(cs, 30), wrTimeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(TryEnterElsewhere(cs));
    cs.Leave();
    EXPECT_TRUE(TryEnterElsewhere(cs));
}

TEST(Sync, ConditionVariableCSNeedsTheSectionHeldOnce)
{
    TCriticalSection cs;
    TConditionVariableCS cond;
    // WaitFor throws when the section is not held, and also when it is held twice; only a single
    // hold lets it wait.
    EXPECT_THROW(cond.WaitFor(cs, 1), Exception);
    cs.Enter();
    cs.Enter();
    EXPECT_THROW(cond.WaitFor(cs, 1), Exception);
    cs.Leave();
    EXPECT_EQ(cond.WaitFor(cs, 1), wrTimeout);
    cs.Leave();
    EXPECT_TRUE(TryEnterElsewhere(cs));
}

// A blocking FIFO in the shape the packet queue uses: every item arrives, in
// order, and the consumer wakes for each signal.
TEST(Sync, ConditionVariableCSCarriesAProducerConsumerQueue)
{
    TCriticalSection cs;
    TConditionVariableCS cond;
    std::deque<int> items;
    bool done = false;
    constexpr int kCount = 2000;
    std::vector<int> received;
    std::thread consumer([&] {
        cs.Enter();
        for (;;) {
            // The condition is checked again after every wake, so a signal sent before the wait or
            // a spurious wake loses no item. A 5000 ms timeout counts as a lost wake.
            while (items.empty() && !done)
                EXPECT_NE(cond.WaitFor(cs, 5000), wrTimeout);
            // The wait loop exits only when an item is queued or done is set, so an empty deque
            // here means the producer has finished.
            if (items.empty())
                break;
            received.push_back(items.front());
            items.pop_front();
        }
        cs.Leave();
    });
    for (int i = 0; i < kCount; ++i) {
        cs.Enter();
        items.push_back(i);
        // Signalling while the section is held keeps the consumer from missing the signal between
        // its check and its wait.
        cond.Release();
        cs.Leave();
    }
    cs.Enter();
    // done is set under the section and then signalled, so the consumer leaves only after the
    // deque has drained.
    done = true;
    cond.Release();
    cs.Leave();
    consumer.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(received[static_cast<size_t>(i)], i);
}

TEST(Sync, ConditionVariableMutexSignalsOneOrAll)
{
    TMutex mutex;
    TConditionVariableMutex cond;
    mutex.Acquire();
    EXPECT_EQ(cond.WaitFor(mutex, 20), wrTimeout);
    mutex.Release();

    int ready = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            mutex.Acquire();
            ++ready;
            // Each waiter counts itself ready under the mutex before it waits. The loop below
            // polls until all three are counted, then sets go and calls ReleaseAll once, which
            // must wake all of them; go is checked again after each wake.
            while (!go)
                cond.WaitFor(mutex, 5000);
            mutex.Release();
            ++woken;
        });
    for (;;) {
        mutex.Acquire();
        const bool all = ready == 3;
        if (all) {
            go = true;
            cond.ReleaseAll();
        }
        mutex.Release();
        if (all)
            break;
        std::this_thread::yield();
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Sync, EventManualAndAutoReset)
{
    // The constructor takes manual reset first and initial state second; WaitFor(0) only polls. A
    // manual event stays signalled through any number of waits until ResetEvent.
    TEvent manual(true, false);
    EXPECT_EQ(manual.WaitFor(10), wrTimeout);
    manual.SetEvent();
    EXPECT_EQ(manual.WaitFor(0), wrSignaled);
    EXPECT_EQ(manual.WaitFor(0), wrSignaled);
    manual.ResetEvent();
    EXPECT_EQ(manual.WaitFor(0), wrTimeout);

    TEvent automatic(false, true);
    // An auto-reset event that starts signalled satisfies one wait and is clear for the next.
    EXPECT_EQ(automatic.WaitFor(0), wrSignaled);
    EXPECT_EQ(automatic.WaitFor(0), wrTimeout);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        automatic.SetEvent();
    });
    // INFINITE blocks until the setter thread signals, about 10 ms later.
    EXPECT_EQ(automatic.WaitFor(INFINITE), wrSignaled);
    setter.join();
}
