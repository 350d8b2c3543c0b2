// Locks, condition variables and events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rtl/ThreadSafety.h"

constexpr uint32_t INFINITE = 0xFFFFFFFF;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// Recursive: the owning thread may enter again; each Enter needs its Leave.
// (The thread-safety analysis takes no lock as recursive: a function that
// enters twice itself is refused there.)
class CAPABILITY("mutex") TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Acquire() ACQUIRE();
    void Release() RELEASE();
    void Enter() ACQUIRE() { Acquire(); }
    void Leave() RELEASE() { Release(); }
    bool TryEnter() TRY_ACQUIRE(true);

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() ACQUIRE() { Acquire(); }
    void unlock() RELEASE() { Release(); }
    bool try_lock() TRY_ACQUIRE(true) { return TryEnter(); }

private:
    friend class TConditionVariableCS;
    std::mutex FMutex;
    std::atomic<uint32_t> FOwner{0}; // thread id of the holder, 0 when free
    unsigned FDepth = 0;             // written only by the holder
};

// Not recursive: entering twice from one thread deadlocks.
class CAPABILITY("mutex") TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Acquire() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { FMutex.lock(); }
    void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS { FMutex.unlock(); }
    bool TryAcquire() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return FMutex.try_lock(); }

    void lock() ACQUIRE() { Acquire(); }
    void unlock() RELEASE() { Release(); }
    bool try_lock() TRY_ACQUIRE(true) { return TryAcquire(); }

private:
    friend class TConditionVariableMutex;
    std::mutex FMutex;
};

// Holds a TCriticalSection or a TMutex for its scope; the analysis knows the
// lock is held there. With kAdoptLock it takes over a lock the caller holds
// already (after a successful TryEnter, say).
struct TAdoptLock {};
inline constexpr TAdoptLock kAdoptLock{};

template <class TLock>
class SCOPED_CAPABILITY TLockGuard {
public:
    explicit TLockGuard(TLock& Lock) ACQUIRE(Lock) : FLock(Lock) { FLock.Acquire(); }
    TLockGuard(TLock& Lock, TAdoptLock) REQUIRES(Lock) : FLock(Lock) {}
    ~TLockGuard() RELEASE() { FLock.Release(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    TLock& FLock;
};

// WaitFor atomically leaves the critical section, waits and enters it again.
// The caller must hold it exactly once (not recursively): anything else raises
// an Exception, since a nested hold could not be released for the wait.
// wrSignaled may also be a spurious wake-up: waiters re-check their condition.
class TConditionVariableCS {
public:
    TWaitResult WaitFor(TCriticalSection& cs, uint32_t timeoutMs = INFINITE) REQUIRES(cs);
    void Release() { FCond.notify_one(); }
    void ReleaseAll() { FCond.notify_all(); }

private:
    std::condition_variable FCond;
};

// The same over a TMutex, which the caller holds.
class TConditionVariableMutex {
public:
    TWaitResult WaitFor(TMutex& mutex, uint32_t timeoutMs = INFINITE) REQUIRES(mutex);
    void Release() { FCond.notify_one(); }
    void ReleaseAll() { FCond.notify_all(); }

private:
    std::condition_variable FCond;
};

// A manual-reset event stays set until ResetEvent; an auto-reset event lets
// exactly one waiter through per SetEvent.
class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false);
    void SetEvent();
    void ResetEvent();
    TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    const bool FManualReset;
    bool FSignaled;
};
