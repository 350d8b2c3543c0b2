/*
 * Implements the locks and waits. The critical section makes a plain mutex recursive by recording
 * the owner's thread id and a depth. The condition variables wait on the locks' inner mutexes by
 * adopting them for the wait. The event is a flag guarded by its own mutex.
 */
#include "rtl/Sync.h"

#include <chrono>

#include "rtl/SysUtils.h"
#include "rtl/Thread.h"

namespace {

// Waits on cond with lock held; INFINITE waits without a deadline.
TWaitResult WaitOn(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs)
{
    // Without a predicate, a spurious wake-up also reports wrSignaled.
    if (timeoutMs == INFINITE) {
        cond.wait(lock);
        return wrSignaled;
    }
    return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs)) == std::cv_status::timeout ? wrTimeout
                                                                                                 : wrSignaled;
}

} // namespace

// The lock implementations: the analysis checks their users.
void TCriticalSection::Acquire() NO_THREAD_SAFETY_ANALYSIS
{
    const uint32_t self = TThread::CurrentThreadId();
    // A relaxed read suffices: only the holder ever stores its own id here, so another thread
    // never sees its own id.
    if (FOwner.load(std::memory_order_relaxed) == self) {
        ++FDepth;
        return;
    }
    FMutex.lock();
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
}

bool TCriticalSection::TryEnter() NO_THREAD_SAFETY_ANALYSIS
{
    const uint32_t self = TThread::CurrentThreadId();
    if (FOwner.load(std::memory_order_relaxed) == self) {
        ++FDepth;
        return true;
    }
    if (!FMutex.try_lock())
        return false;
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
    return true;
}

void TCriticalSection::Release() NO_THREAD_SAFETY_ANALYSIS
{
    // Raises rather than unlock a mutex another thread holds.
    if (FOwner.load(std::memory_order_relaxed) != TThread::CurrentThreadId())
        throw Exception("TCriticalSection released by a thread that does not hold it");
    // Only the last Release unlocks: after two Acquires, one Release leaves depth 1 and the
    // section held.
    if (--FDepth == 0) {
        FOwner.store(0, std::memory_order_relaxed);
        FMutex.unlock();
    }
}

TWaitResult TConditionVariableCS::WaitFor(TCriticalSection& cs, uint32_t timeoutMs) NO_THREAD_SAFETY_ANALYSIS
{
    const uint32_t self = TThread::CurrentThreadId();
    if (cs.FOwner.load(std::memory_order_relaxed) != self || cs.FDepth != 1)
        throw Exception("TConditionVariableCS.WaitFor needs the critical section held exactly once");
    // Owner cleared for the wait, since another thread will lock the mutex and record itself.
    cs.FDepth = 0;
    cs.FOwner.store(0, std::memory_order_relaxed);
    // adopt_lock takes the already-held mutex; the wait unlocks and relocks it.
    std::unique_lock<std::mutex> lock(cs.FMutex, std::adopt_lock);
    const TWaitResult result = WaitOn(FCond, lock, timeoutMs);
    lock.release(); // the section stays entered, as the caller had it
    // Owner and depth restored once the mutex is relocked.
    cs.FOwner.store(self, std::memory_order_relaxed);
    cs.FDepth = 1;
    return result;
}

TWaitResult TConditionVariableMutex::WaitFor(TMutex& mutex, uint32_t timeoutMs) NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<std::mutex> lock(mutex.FMutex, std::adopt_lock);
    const TWaitResult result = WaitOn(FCond, lock, timeoutMs);
    // Released so the unique_lock destructor leaves the mutex locked for the caller.
    lock.release();
    return result;
}

TEvent::TEvent(bool manualReset, bool initialState) : FManualReset(manualReset), FSignaled(initialState) {}

void TEvent::SetEvent()
{
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FSignaled = true;
    }
    // Manual reset wakes all waiters; auto reset wakes one, since only one may pass.
    if (FManualReset)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TEvent::ResetEvent()
{
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(FMutex);
    // The predicate makes spurious wake-ups wait again.
    const auto signaled = [this] { return FSignaled; };
    if (timeoutMs == INFINITE)
        FCond.wait(lock, signaled);
    else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled))
        return wrTimeout;
    // Cleared under the lock, so one waiter passes per SetEvent.
    if (!FManualReset)
        FSignaled = false;
    return wrSignaled;
}
