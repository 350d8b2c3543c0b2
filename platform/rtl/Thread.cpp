/*
 * Runs each TThread on a std::thread that the constructor spawns and that waits at a gate guarded
 * by FLock and FGateChanged. AfterConstruction or Start opens the gate, and Run then calls Execute
 * and OnTerminate (through Synchronize), keeping the first exception; AbandonIfNotStarted instead
 * lets Run end at once. Finished is set last and the main loop is woken, so WaitFor and the
 * destructor see the end while serving main-thread calls, and then join. Threads not made here get
 * an external object through CurrentThread.
 */
#include "rtl/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rtl/MainLoop.h"
#include "rtl/MainLoopDetail.h"

namespace {

thread_local TThread* tCurrentThread = nullptr;
thread_local std::unique_ptr<TThread> tExternalThread;

class TExternalThread final : public TThread {
public:
    TExternalThread() : TThread(ExternalTag{}) {}

protected:
    void Execute() override {}
};

std::string DescribeException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

} // namespace

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended)
{
    mainloop_detail::EnsureMainThread();
    FHandle = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(FLock);
    // Run stores the id under FLock before notifying, so this wait cannot miss it and ThreadID()
    // is set when the constructor returns.
    FGateChanged.wait(lock, [this] { return FThreadID.load() != 0; });
}

TThread::TThread(ExternalTag) : FExternal(true)
{
    FGate = Gate::Open;
    FThreadID.store(CurrentThreadId());
}

TThread::~TThread()
{
    if (FExternal)
        return;
    // A thread cannot join itself, so deleting the object from its own thread aborts instead of
    // blocking.
    if (CurrentThreadId() == ThreadID()) {
        std::fprintf(stderr, "Lumevo: a TThread was destroyed by its own thread\n");
        std::abort();
    }
    // Without this step, a thread still at its gate would never finish and the wait below would
    // never end.
    AbandonIfNotStarted();
    if (!Finished())
        Terminate();
    // A destructor cannot raise: a queued call that raises during the wait is
    // reported and the wait goes on.
    for (;;) {
        try {
            WaitUntilFinished();
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Lumevo: exception in a queued call: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Lumevo: exception in a queued call\n");
        }
    }
    Join();
    // Calls still queued for this object would otherwise run after it is gone.
    RemoveQueuedEvents(this);
}

void TThread::Run()
{
    mainloop_detail::tIsWorkerThread = true;
    tCurrentThread = this;
    {
        std::unique_lock<std::mutex> lock(FLock);
        FThreadID.store(CurrentThreadId());
        FGateChanged.notify_all();
        FGateChanged.wait(lock, [this] { return FGate != Gate::Closed; });
        // An abandoned thread runs neither Execute nor OnTerminate; Wake lets a main thread
        // waiting in ServeCallsUntil see Finished.
        if (FGate == Gate::Abandoned) {
            lock.unlock();
            FFinished.store(true);
            mainloop_detail::Wake();
            return;
        }
    }
    // Only the first exception is kept, so one from Execute wins over a later one from
    // OnTerminate.
    const auto keep = [this](std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FFatalException) {
            FFatalException = error;
            FFatalMessage = DescribeException(error);
        }
    };
    if (!Terminated()) {
        try {
            Execute();
        } catch (...) {
            keep(std::current_exception());
        }
    }
    if (OnTerminate) {
        try {
            Synchronize(this, [this] { OnTerminate(this); });
        } catch (...) {
            keep(std::current_exception());
        }
    }
    // This is set only after OnTerminate has run, so no waiter returns before OnTerminate does.
    FFinished.store(true);
    mainloop_detail::Wake();
}

void TThread::AfterConstruction()
{
    if (FCreateSuspended || FExternal)
        return;
    std::lock_guard<std::mutex> lock(FLock);
    // Only a closed gate opens; a second call, or a call after abandonment, changes nothing.
    if (FGate == Gate::Closed) {
        FGate = Gate::Open;
        FGateChanged.notify_all();
    }
}

void TThread::Start()
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FExternal || FGate != Gate::Closed)
        throw EThread("Cannot call Start on a running or finished thread");
    FGate = Gate::Open;
    FGateChanged.notify_all();
}

bool TThread::Started() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FGate == Gate::Open;
}

void TThread::AbandonIfNotStarted()
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FGate == Gate::Closed) {
        FGate = Gate::Abandoned;
        FGateChanged.notify_all();
    }
}

void TThread::WaitUntilFinished()
{
    // On the main thread, the workers' Synchronize and Queue calls are run while waiting, so a
    // worker blocked in Synchronize does not stall the wait.
    if (IsMainThread())
        mainloop_detail::ServeCallsUntil([this] { return Finished(); });
}

void TThread::Join()
{
    // The destructor and WaitFor, or several WaitFor callers, can all reach this point; the lock
    // lets exactly one of them join.
    std::lock_guard<std::mutex> lock(FJoinLock);
    if (FHandle.joinable())
        FHandle.join();
}

uint32_t TThread::WaitFor()
{
    if (FExternal)
        throw EThread("Cannot call WaitFor on an external thread");
    if (CurrentThreadId() == ThreadID())
        throw EThread("A thread cannot wait for itself");
    AbandonIfNotStarted();
    WaitUntilFinished();
    Join();
    // A negative ReturnValue wraps, so -1 comes back as 4294967295.
    return static_cast<uint32_t>(ReturnValue());
}

std::exception_ptr TThread::FatalException() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FFatalException;
}

std::string TThread::FatalExceptionMessage() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FFatalMessage;
}

uint32_t TThread::CurrentThreadId()
{
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

TThread* TThread::CurrentThread()
{
    // The first call on a thread not started by TThread makes its external object, and later calls
    // reuse it.
    if (!tCurrentThread) {
        tExternalThread = std::make_unique<TExternalThread>();
        tCurrentThread = tExternalThread.get();
    }
    return tCurrentThread;
}

void TThread::Sleep(int ms)
{
    if (ms <= 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TThread::NameThreadForDebugging(const std::string& name)
{
    // The kernel's limit is 16 bytes with the terminator; a longer name fails.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void TThread::Synchronize(TThread* caller, std::function<void()> proc)
{
    // On the main thread proc runs inline, so any exception it raises reaches the caller directly.
    if (IsMainThread())
        proc();
    else
        mainloop_detail::RunSynchronous(caller, std::move(proc));
}

void TThread::Queue(TThread* caller, std::function<void()> proc)
{
    if (IsMainThread())
        proc();
    else
        mainloop_detail::PostQueued(caller, std::move(proc));
}

void TThread::ForceQueue(TThread* caller, std::function<void()> proc)
{
    mainloop_detail::PostQueued(caller, std::move(proc));
}

void TThread::RemoveQueuedEvents(TThread* caller) { mainloop_detail::RemoveQueued(caller); }
