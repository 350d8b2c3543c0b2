/*
 * Checks TTimer: its defaults, that it fires only while the main loop is pumped and only on the
 * main thread, that Tick runs one firing by hand, that a handler may disable or free its timer and
 * is not reentered when it pumps, and that an owner frees its timers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "rtl/MainLoop.h"
#include "rtl/Thread.h"
#include "rtl/Timer.h"

TEST(Timer, DefaultsAndFiringOnlyWhileThePumpRuns)
{
    TTimer timer;
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_TRUE(timer.Enabled());
    EXPECT_EQ(timer.Owner(), nullptr);

    int ticks = 0;
    bool allOnMain = true;
    TObject* sender = nullptr;
    timer.SetInterval(5);
    timer.OnTimer = [&](TObject* s) {
        ++ticks;
        sender = s;
        allOnMain = allOnMain && IsMainThread();
    };
    // Sleeping without pumping produces no ticks; the timer fires only from the loop.
    TThread::Sleep(30);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }, 5000));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(sender, &timer);

    // Interval 0 and a disabled timer never fire.
    timer.SetInterval(0);
    const int before = ticks;
    PumpUntil([] { return false; }, 30);
    timer.SetInterval(5);
    timer.SetEnabled(false);
    PumpUntil([] { return false; }, 30);
    EXPECT_EQ(ticks, before);
}

TEST(Timer, TickHookFiresOnceAsTheLoopWould)
{
    TTimer timer;
    // The long interval keeps the loop from ever firing the timer, so every tick here comes from
    // Tick.
    timer.SetInterval(1000000);
    int ticks = 0;
    bool nested = true;
    timer.OnTimer = [&](TObject*) {
        ++ticks;
        nested = timer.Tick();
    };
    // Tick fires OnTimer once and returns true. Called again inside the handler, it returns false
    // without firing, and a disabled timer's Tick also returns false.
    EXPECT_TRUE(timer.Tick());
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(nested) << "no tick inside its own handler";
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Tick());
    EXPECT_EQ(ticks, 1);
}

TEST(Timer, HandlerCanDisableOrFreeItsTimerAndIsNeverReentered)
{
    TTimer once;
    once.SetInterval(1);
    int onceTicks = 0;
    once.OnTimer = [&](TObject*) {
        ++onceTicks;
        once.SetEnabled(false);
    };

    // This handler destroys its own timer. Afterwards the pointer is null, and the timer never
    // fires again.
    auto freed = std::make_unique<TTimer>(nullptr);
    freed->SetInterval(1);
    int freedTicks = 0;
    freed->OnTimer = [&](TObject*) {
        ++freedTicks;
        freed.reset();
    };

    TTimer pumping;
    pumping.SetInterval(1);
    int depth = 0, maxDepth = 0, pumpingTicks = 0;
    pumping.OnTimer = [&](TObject*) {
        ++pumpingTicks;
        maxDepth = std::max(maxDepth, ++depth);
        // The handler pumps for 5 ms, which spans several 1 ms intervals, so a maxDepth of 1 shows
        // that the timer is not fired again while its handler runs.
        PumpUntil([] { return false; }, 5); // a handler that pumps, as a seek-bar handler does
        --depth;
    };

    PumpUntil([&] { return pumpingTicks >= 5; }, 5000);
    EXPECT_EQ(onceTicks, 1);
    EXPECT_EQ(freedTicks, 1);
    EXPECT_EQ(freed, nullptr);
    EXPECT_EQ(maxDepth, 1);
}

TEST(Timer, OwnerFreesItsTimer)
{
    int ticks = 0;
    auto owner = std::make_unique<TComponent>(nullptr);
    // The owner lists the timer as its one component and destroys it along with itself, so pumping
    // afterwards brings no tick.
    auto* timer = new TTimer(owner.get());
    timer->SetInterval(1);
    timer->OnTimer = [&](TObject*) { ++ticks; };
    EXPECT_EQ(owner->ComponentCount(), 1);
    owner.reset();
    PumpUntil([] { return false; }, 20);
    EXPECT_EQ(ticks, 0);
}
