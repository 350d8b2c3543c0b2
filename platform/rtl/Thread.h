// Worker threads with calls into the main thread.
//
// Start rules. The OS thread is created by the constructor, so ThreadID() is
// known at once, and then waits at a start gate. A C++ base constructor cannot
// run a derived Execute, so even a thread created with CreateSuspended=false
// starts only when AfterConstruction() is called once the object is complete;
// TThread::Create<T>(args...) does both. A suspended thread starts with Start().
// A thread that is never started (destroyed, or waited for, while still at the
// gate) ends without running Execute or OnTerminate. A thread terminated before
// it starts skips Execute but still runs OnTerminate.
//
// Destruction. The destructor of a started thread that has not finished calls
// Terminate and WaitFor. By then the derived part of the object is already
// destroyed, so a derived Execute that uses its own members must be waited for
// (WaitFor) before the object is deleted, or by the derived destructor.
// A thread object must not be deleted by its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

class EThread : public Exception {
public:
    using Exception::Exception;
};

class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Constructs a T, then AfterConstruction (which starts it unless it was
    // created suspended).
    template <class T, class... A>
    static std::unique_ptr<T> Create(A&&... args)
    {
        static_assert(std::is_base_of_v<TThread, T>, "TThread::Create makes threads");
        auto thread = std::make_unique<T>(std::forward<A>(args)...);
        thread->AfterConstruction();
        return thread;
    }

    // Starts a thread created with CreateSuspended=false; otherwise nothing.
    void AfterConstruction();
    // Opens the start gate; raises EThread when the thread was started before,
    // was abandoned at the gate, or is an external thread.
    void Start();

    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    bool Started() const;
    bool Finished() const { return FFinished.load(); }
    bool ExternalThread() const { return FExternal; }

    // Waits until the thread has ended and returns ReturnValue. On the main
    // thread it keeps running the synchronous and queued calls of workers
    // meanwhile (not timers). A thread never started is abandoned at its gate.
    // A queued call that raises on the main thread during the wait raises here.
    uint32_t WaitFor();

    // The Linux thread id (gettid); stays valid after the thread has ended.
    uint32_t ThreadID() const { return FThreadID.load(); }

    // Whatever left Execute (or OnTerminate); kept here, never ends the process.
    std::exception_ptr FatalException() const;
    std::string FatalExceptionMessage() const;

    // Runs on the main thread (synchronously) after Execute returns. Assign
    // before the thread starts.
    std::function<void(TThread*)> OnTerminate;

    // gettid() of the calling thread, cached per thread.
    static uint32_t CurrentThreadId();
    // The TThread running the caller. For threads not created by TThread (the
    // main thread, SDL's or FFmpeg's threads) a per-thread external thread
    // object, made on first use and freed when that thread ends: its ThreadID
    // works, ExternalThread() is true, Start and WaitFor raise EThread.
    static TThread* CurrentThread();
    static void Sleep(int ms);
    // Names the calling thread for debuggers, top and crash reports. Linux
    // keeps 15 bytes of a name: a longer one is cut there.
    static void NameThreadForDebugging(const std::string& name);

    // From a worker: blocks until the main thread has run proc; an exception
    // that proc raises there is raised again here. On the main thread: runs
    // proc at once.
    static void Synchronize(TThread* caller, std::function<void()> proc);
    // From a worker: posts proc to the main thread and returns. On the main
    // thread: runs proc at once.
    static void Queue(TThread* caller, std::function<void()> proc);
    // Posts proc to the main thread from any thread, the main thread too: it
    // runs when the main loop next pumps, after the caller has returned.
    static void ForceQueue(TThread* caller, std::function<void()> proc);
    // Drops the queued, not yet run calls posted for caller.
    static void RemoveQueuedEvents(TThread* caller);

protected:
    virtual void Execute() = 0;
    void Synchronize(std::function<void()> proc) { Synchronize(this, std::move(proc)); }
    void Queue(std::function<void()> proc) { Queue(this, std::move(proc)); }
    int ReturnValue() const { return FReturnValue.load(); }
    void SetReturnValue(int value) { FReturnValue.store(value); }

    // Internal: the object behind CurrentThread() for foreign threads.
    struct ExternalTag {};
    explicit TThread(ExternalTag);

private:
    enum class Gate { Closed, Open, Abandoned };

    void Run();
    void AbandonIfNotStarted();
    void WaitUntilFinished();
    void Join();

    mutable std::mutex FLock;
    std::condition_variable FGateChanged;
    Gate FGate = Gate::Closed;
    const bool FCreateSuspended = false;
    const bool FExternal = false;
    std::atomic<uint32_t> FThreadID{0};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<int> FReturnValue{0};
    std::exception_ptr FFatalException;
    std::string FFatalMessage;
    std::mutex FJoinLock;
    std::thread FHandle;
};
