/*
 * Serves the main thread's loop: calls posted from workers, timers and an optional idle handler
 * all share one Loop under one mutex. Workers push Calls and Notify. Each pass runs the idle
 * handler without waiting, then the pending calls, then the due timers. Between passes the loop
 * waits on activity, or inside the idle handler when one is set. A synchronous caller blocks on
 * syncDone until its record is marked done.
 */
#include "rtl/MainLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rtl/MainLoopDetail.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"
#include "rtl/Timer.h"

namespace mainloop_detail {
// When true, EnsureMainThread does not claim the main thread for this thread.
thread_local bool tIsWorkerThread = false;
}

namespace {

using Clock = std::chrono::steady_clock;
using mainloop_detail::tIsWorkerThread;

// Without a wake hook an idle handler cannot be interrupted, so its waits are short.
constexpr int kUnwakeableIdleSliceMs = 10;
// PumpUntil's condition may change on any thread without telling the loop.
constexpr auto kPumpPollSlice = std::chrono::milliseconds(2);

// Lives on the waiting worker's stack; the main thread writes it and the worker reads done, both
// under the loop lock.
struct SyncRecord {
    bool done = false;
    std::exception_ptr error;
};

struct Call {
    // Taken from nextSeq in push order; RunPendingCalls uses it to leave calls that arrived after
    // its pass began.
    uint64_t seq;
    TThread* caller;
    std::function<void()> proc;
    SyncRecord* sync; // null for a queued call
};

struct TimerEntry {
    TTimer* timer;
    Clock::time_point due;
    bool firing = false;
};

struct Loop {
    std::mutex lock;
    std::condition_variable activity;  // the main thread waits here
    std::condition_variable syncDone;  // workers wait here for their calls
    std::deque<Call> calls;
    uint64_t nextSeq = 1;
    uint64_t wakeSerial = 0;           // bumped whenever a wait must re-evaluate
    bool terminate = false;
    std::map<uint64_t, TimerEntry> timers;
    uint64_t nextTimerId = 1;
    // Held by shared_ptr, so a pass can copy the handler under the lock and call it unlocked while
    // SetIdleHandler replaces it.
    std::shared_ptr<const std::function<void(int)>> idle;
    std::shared_ptr<const std::function<void()>> wake;
    std::function<void(std::exception_ptr)> exceptionHandler;
};

Loop& L()
{
    static Loop loop;
    return loop;
}

std::atomic<uint32_t> gMainThreadId{0};

void RequireMainThread(const char* what)
{
    // May first claim the main thread for the caller when none is set and the caller is not a
    // worker.
    mainloop_detail::EnsureMainThread();
    if (!mainloop_detail::IsMainThreadNoInit())
        throw Exception(Format("%s called from thread %u, which is not the main thread", what,
                               TThread::CurrentThreadId()));
}

// Lets waits re-evaluate; the caller holds no loop lock.
void Notify()
{
    Loop& loop = L();
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        ++loop.wakeSerial;
        // The hook is copied under the lock and called after it, so a hook that calls back into
        // the loop does not deadlock on loop.lock.
        wake = loop.wake;
    }
    loop.activity.notify_all();
    if (wake)
        (*wake)();
}

// Runs the calls pending when it starts; later arrivals wait for the next pass.
bool RunPendingCalls()
{
    Loop& loop = L();
    uint64_t last;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        if (loop.calls.empty())
            return false;
        // Example: with calls 5 and 6 queued and nextSeq 7, last is 6, and a call 7 posted while 5
        // runs waits for the next pass.
        last = loop.nextSeq - 1;
    }
    bool ran = false;
    for (;;) {
        Call call;
        {
            std::lock_guard<std::mutex> guard(loop.lock);
            if (loop.calls.empty() || loop.calls.front().seq > last)
                break;
            // Taken out under the lock and run without it, so the proc may post further calls.
            call = std::move(loop.calls.front());
            loop.calls.pop_front();
        }
        ran = true;
        if (call.sync) {
            std::exception_ptr error;
            try {
                call.proc();
            } catch (...) {
                error = std::current_exception();
            }
            {
                // Moved, so the worker drops the last reference after the lock
                // has ordered it; a shared count would be freed by either side.
                std::lock_guard<std::mutex> guard(loop.lock);
                call.sync->error = std::move(error);
                call.sync->done = true;
            }
            loop.syncDone.notify_all();
        } else {
            // An exception from a queued call leaves this function, ending the pass with the later
            // calls still queued.
            call.proc();
        }
    }
    return ran;
}

bool TimerEligible(const TimerEntry& entry)
{
    // A disabled or firing timer, or one with Interval 0, never fires on schedule and is left out
    // of wait deadlines.
    return !entry.firing && entry.timer->Enabled() && entry.timer->Interval() > 0;
}

// Under the loop lock.
std::optional<Clock::time_point> NextTimerDue(const Loop& loop)
{
    std::optional<Clock::time_point> next;
    for (const auto& [id, entry] : loop.timers)
        if (TimerEligible(entry) && (!next || entry.due < *next))
            next = entry.due;
    return next;
}

// Fires one timer unless it is firing already (no re-entry) or disabled;
// scheduled fires only when it is due.
bool FireTimer(uint64_t id, bool scheduled)
{
    Loop& loop = L();
    TTimer* timer;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        auto it = loop.timers.find(id);
        if (it == loop.timers.end() || it->second.firing || !it->second.timer->Enabled())
            return false;
        const auto now = Clock::now();
        // A scheduled fire needs the due time reached and a nonzero Interval; FireTimerNow skips
        // both but still refuses a disabled or firing timer.
        if (scheduled && (it->second.timer->Interval() == 0 || it->second.due > now))
            return false;
        it->second.firing = true;
        // The next due time counts from this fire's start: Interval 100 fired at t is due at t+100
        // however long the handler runs.
        it->second.due = now + std::chrono::milliseconds(it->second.timer->Interval());
        timer = it->second.timer;
    }
    // Clears firing however the handler exits; the lookup by id finds nothing when the handler
    // unregistered the timer.
    struct ClearFiring {
        Loop& loop;
        uint64_t id;
        ~ClearFiring()
        {
            std::lock_guard<std::mutex> guard(loop.lock);
            auto it = loop.timers.find(id);
            if (it != loop.timers.end())
                it->second.firing = false;
        }
    } clear{loop, id};
    // A copy, so the handler may free its own timer.
    const TNotifyEvent handler = timer->OnTimer;
    if (handler)
        handler(timer);
    return true;
}

void FireDueTimers()
{
    Loop& loop = L();
    std::vector<uint64_t> due;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        const auto now = Clock::now();
        // Ids are collected under the lock and fired after it; FireTimer checks each again, since
        // an earlier handler may have changed or removed it.
        for (const auto& [id, entry] : loop.timers)
            if (TimerEligible(entry) && entry.due <= now)
                due.push_back(id);
    }
    for (uint64_t id : due)
        FireTimer(id, true);
}

void OnePass()
{
    std::shared_ptr<const std::function<void(int)>> idle;
    {
        Loop& loop = L();
        std::lock_guard<std::mutex> guard(loop.lock);
        idle = loop.idle;
    }
    // Zero tells the idle handler to handle what is ready without waiting.
    if (idle)
        (*idle)(0);
    RunPendingCalls();
    FireDueTimers();
}

int MillisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    // Rounds up so a wait never ends early: 1.2 ms left gives 2, a past time gives 0, and a day
    // caps it to fit an int.
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// Waits until the next timer is due, or the limit (none: without limit) passes,
// or new work arrives.
void WaitForWork(std::optional<Clock::time_point> limit)
{
    Loop& loop = L();
    std::unique_lock<std::mutex> guard(loop.lock);
    std::optional<Clock::time_point> deadline = NextTimerDue(loop);
    if (limit && (!deadline || *limit < *deadline))
        deadline = limit;
    // With an idle handler the wait happens inside it, unlocked, for the deadline in milliseconds
    // (-1: none).
    if (loop.idle) {
        const auto idle = loop.idle;
        const bool wakeable = loop.wake != nullptr;
        int ms = deadline ? MillisecondsUntil(*deadline) : -1;
        if (!wakeable)
            ms = ms < 0 ? kUnwakeableIdleSliceMs : std::min(ms, kUnwakeableIdleSliceMs);
        // Pending calls or a terminate request mean no wait at all.
        if (!loop.calls.empty() || loop.terminate)
            ms = 0;
        guard.unlock();
        (*idle)(ms);
        return;
    }
    const uint64_t serial = loop.wakeSerial;
    // wakeSerial catches a Notify or Wake that left the queue unchanged, such as a timer
    // registered or rescheduled.
    const auto woken = [&] { return !loop.calls.empty() || loop.terminate || loop.wakeSerial != serial; };
    if (deadline)
        loop.activity.wait_until(guard, *deadline, woken);
    else
        loop.activity.wait(guard, woken);
}

void HandleLoopException(std::exception_ptr error)
{
    std::function<void(std::exception_ptr)> handler;
    {
        Loop& loop = L();
        std::lock_guard<std::mutex> guard(loop.lock);
        handler = loop.exceptionHandler;
    }
    if (handler) {
        handler(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lumevo: unhandled exception in the main loop: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Lumevo: unhandled exception in the main loop\n");
    }
}

} // namespace

namespace mainloop_detail {

bool IsMainThreadNoInit()
{
    const uint32_t main = gMainThreadId.load();
    return main != 0 && main == TThread::CurrentThreadId();
}

void EnsureMainThread()
{
    // Only the first non-worker thread to ask becomes main; compare_exchange keeps two racing
    // threads from both claiming it.
    if (gMainThreadId.load() != 0 || tIsWorkerThread)
        return;
    uint32_t none = 0;
    gMainThreadId.compare_exchange_strong(none, TThread::CurrentThreadId());
}

void RunSynchronous(TThread* caller, std::function<void()> proc)
{
    Loop& loop = L();
    SyncRecord record;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        // record lives on this stack, so this function must not return before the main thread has
        // set done.
        loop.calls.push_back(Call{loop.nextSeq++, caller, std::move(proc), &record});
    }
    Notify();
    {
        std::unique_lock<std::mutex> guard(loop.lock);
        // Only the main thread's passes run calls, so the caller must be another thread, or this
        // waits forever.
        loop.syncDone.wait(guard, [&] { return record.done; });
    }
    if (record.error)
        std::rethrow_exception(record.error);
}

void PostQueued(TThread* caller, std::function<void()> proc)
{
    Loop& loop = L();
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        loop.calls.push_back(Call{loop.nextSeq++, caller, std::move(proc), nullptr});
    }
    Notify();
}

void RemoveQueued(TThread* caller)
{
    std::deque<Call> removed; // destroyed outside the lock: captures may do anything
    Loop& loop = L();
    std::lock_guard<std::mutex> guard(loop.lock);
    auto& calls = loop.calls;
    for (auto it = calls.begin(); it != calls.end();) {
        // Only queued calls are dropped; synchronous ones stay, as their workers are blocked until
        // done.
        if (!it->sync && it->caller == caller) {
            removed.push_back(std::move(*it));
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

void ServeCallsUntil(const std::function<bool()>& done)
{
    Loop& loop = L();
    while (!done()) {
        RunPendingCalls();
        std::unique_lock<std::mutex> guard(loop.lock);
        // done is evaluated again only when activity is notified, for instance by Wake or a posted
        // call.
        loop.activity.wait(guard, [&] { return !loop.calls.empty() || done(); });
    }
}

void Wake()
{
    Loop& loop = L();
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        ++loop.wakeSerial;
    }
    loop.activity.notify_all();
}

uint64_t RegisterTimer(TTimer* timer)
{
    Loop& loop = L();
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        id = loop.nextTimerId++;
        loop.timers.emplace(id, TimerEntry{timer, Clock::now() + std::chrono::milliseconds(timer->Interval())});
    }
    Notify();
    return id;
}

void UnregisterTimer(uint64_t id)
{
    Loop& loop = L();
    std::lock_guard<std::mutex> guard(loop.lock);
    loop.timers.erase(id);
}

void RescheduleTimer(uint64_t id)
{
    Loop& loop = L();
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        auto it = loop.timers.find(id);
        if (it == loop.timers.end())
            return;
        // Restarts the countdown from now, leaving the firing flag of a running handler alone.
        it->second.due = Clock::now() + std::chrono::milliseconds(it->second.timer->Interval());
    }
    Notify();
}

bool FireTimerNow(uint64_t id) { return FireTimer(id, false); }

} // namespace mainloop_detail

// Sets the main thread outright, replacing any thread claimed earlier by EnsureMainThread.
void MainThreadInitialize() { gMainThreadId.store(TThread::CurrentThreadId()); }

bool IsMainThread()
{
    mainloop_detail::EnsureMainThread();
    return mainloop_detail::IsMainThreadNoInit();
}

bool CheckSynchronize(int timeoutMs)
{
    RequireMainThread("CheckSynchronize");
    // Runs what is pending at once; only when nothing ran does it wait up to timeoutMs for a call
    // and try again.
    if (RunPendingCalls())
        return true;
    if (timeoutMs > 0) {
        Loop& loop = L();
        std::unique_lock<std::mutex> guard(loop.lock);
        loop.activity.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !loop.calls.empty(); });
    }
    return RunPendingCalls();
}

void ProcessMessages()
{
    RequireMainThread("ProcessMessages");
    OnePass();
}

void RunMainLoop()
{
    RequireMainThread("RunMainLoop");
    Loop& loop = L();
    for (;;) {
        try {
            // Exceptions from a pass or a wait go to HandleLoopException, and the loop goes on.
            OnePass();
        } catch (...) {
            HandleLoopException(std::current_exception());
        }
        {
            std::lock_guard<std::mutex> guard(loop.lock);
            if (loop.terminate) {
                // Reset so that a later RunMainLoop runs until it is terminated anew.
                loop.terminate = false;
                return;
            }
        }
        try {
            WaitForWork(std::nullopt);
        } catch (...) {
            HandleLoopException(std::current_exception());
        }
    }
}

void TerminateMainLoop()
{
    {
        Loop& loop = L();
        std::lock_guard<std::mutex> guard(loop.lock);
        loop.terminate = true;
    }
    Notify();
}

void SetIdleHandler(std::function<void(int maxWaitMs)> idle, std::function<void()> wake)
{
    Loop& loop = L();
    std::lock_guard<std::mutex> guard(loop.lock);
    loop.idle = idle ? std::make_shared<const std::function<void(int)>>(std::move(idle)) : nullptr;
    loop.wake = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
}

void SetMainLoopExceptionHandler(std::function<void(std::exception_ptr)> handler)
{
    Loop& loop = L();
    std::lock_guard<std::mutex> guard(loop.lock);
    loop.exceptionHandler = std::move(handler);
}

bool PumpUntil(std::function<bool()> condition, int timeoutMs)
{
    RequireMainThread("PumpUntil");
    // A negative timeout counts as zero: the condition is checked and one pass runs before false
    // is returned.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (condition())
            return true;
        OnePass();
        if (condition())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // Waits at most 2 ms, so a condition that changes without a notify is still seen soon.
        WaitForWork(std::min(deadline, now + kPumpPollSlice));
    }
}
