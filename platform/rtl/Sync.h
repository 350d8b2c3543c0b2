// Locks, condition variables and events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t INFINITE = 0xFFFFFFFF;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// Recursive: the owning thread may enter again; each Enter needs its Leave.
class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Acquire();
    void Release();
    void Enter() { Acquire(); }
    void Leave() { Release(); }
    bool TryEnter();

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { Acquire(); }
    void unlock() { Release(); }
    bool try_lock() { return TryEnter(); }

private:
    friend class TConditionVariableCS;
    std::mutex FMutex;
    std::atomic<uint32_t> FOwner{0}; // thread id of the holder, 0 when free
    unsigned FDepth = 0;             // written only by the holder
};

// Not recursive: entering twice from one thread deadlocks.
class TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Acquire() { FMutex.lock(); }
    void Release() { FMutex.unlock(); }

    void lock() { Acquire(); }
    void unlock() { Release(); }
    bool try_lock() { return FMutex.try_lock(); }

private:
    friend class TConditionVariableMutex;
    std::mutex FMutex;
};

// WaitFor atomically leaves the critical section, waits and enters it again.
// The caller must hold it exactly once (not recursively): anything else raises
// an Exception, since a nested hold could not be released for the wait.
// wrSignaled may also be a spurious wake-up: waiters re-check their condition.
class TConditionVariableCS {
public:
    TWaitResult WaitFor(TCriticalSection& cs, uint32_t timeoutMs = INFINITE);
    void Release() { FCond.notify_one(); }
    void ReleaseAll() { FCond.notify_all(); }

private:
    std::condition_variable FCond;
};

// The same over a TMutex, which the caller holds.
class TConditionVariableMutex {
public:
    TWaitResult WaitFor(TMutex& mutex, uint32_t timeoutMs = INFINITE);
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
