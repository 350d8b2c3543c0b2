/*
 * Covers TThread together with the main loop: starting and waiting, return values, fatal
 * exceptions, Synchronize and Queue onto the main thread, removal of queued calls, thread ids,
 * objects for threads TThread did not create, and thread naming. TFunctionThread runs a given
 * function as Execute, so each test writes its body inline, and TSpinUntilTerminated checks that
 * TThread's own destructor stops a running thread. Calls sent to the main thread run only while it
 * serves them, inside WaitFor, PumpUntil or ProcessMessages, which is why the tests wait in those.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtl/MainLoop.h"
#include "rtl/Sync.h"
#include "rtl/Thread.h"

namespace {

// Runs a function as Execute. It waits for itself in its own destructor, while
// the function it runs is still alive.
class TFunctionThread : public TThread {
public:
    // suspended true leaves the thread unstarted until Start is called.
    TFunctionThread(bool suspended, std::function<void(TFunctionThread&)> body)
        : TThread(suspended), FBody(std::move(body))
    {
    }
    ~TFunctionThread() override
    {
        Terminate();
        WaitFor();
    }
    using TThread::SetReturnValue;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TFunctionThread&)> FBody;
};

// Touches nothing of its own after construction, so TThread's destructor may
// stop it.
class TSpinUntilTerminated : public TThread {
public:
    explicit TSpinUntilTerminated(std::atomic<bool>* running) : TThread(true), FRunning(running) {}

protected:
    void Execute() override
    {
        // The pointer is copied first, so the store after the loop reads no member of this class,
        // whose own destructor has already run when TThread's destructor stops the thread.
        std::atomic<bool>* running = FRunning;
        running->store(true);
        while (!Terminated())
            Sleep(1);
        running->store(false);
    }

private:
    std::atomic<bool>* FRunning;
};

} // namespace

TEST(Thread, SynchronizeCompletesWhileTheMainThreadWaitsForTheWorker)
{
    std::atomic<int> onMain{0};
    std::vector<uint32_t> terminateThreads;
    // Each of the 100 Synchronize calls blocks the worker until the main thread runs it. The main
    // thread does that while inside WaitFor, which is how onMain reaches 100.
    auto thread = std::make_unique<TFunctionThread>(true, [&](TFunctionThread& self) {
        for (int i = 0; i < 100; ++i)
            TThread::Synchronize(&self, [&] { onMain += IsMainThread() ? 1 : 0; });
        self.SetReturnValue(7);
    });
    thread->OnTerminate = [&](TThread*) { terminateThreads.push_back(TThread::CurrentThreadId()); };
    thread->Start();
    // WaitFor returns the value given to SetReturnValue.
    EXPECT_EQ(thread->WaitFor(), 7u);
    EXPECT_TRUE(thread->Finished());
    EXPECT_EQ(onMain.load(), 100);
    // OnTerminate runs exactly once, and on the thread that called WaitFor, whose id is the test
    // thread's.
    EXPECT_EQ(terminateThreads, std::vector<uint32_t>{TThread::CurrentThreadId()});
    EXPECT_FALSE(thread->FatalException());
}

TEST(Thread, ExceptionOfASynchronizedCallIsRaisedOnTheWorker)
{
    std::string caught;
    auto handled = TThread::Create<TFunctionThread>(false, [&](TFunctionThread& self) {
        try {
            // The exception thrown by the call on the main thread is carried back and raised again
            // in the worker, where this handler catches it.
            TThread::Synchronize(&self, [] { throw Exception("TAVView only support RGB Mode"); });
        } catch (const Exception& e) {
            caught = e.Message() + (IsMainThread() ? " on main" : " on worker");
        }
    });
    handled->WaitFor();
    EXPECT_EQ(caught, "TAVView only support RGB Mode on worker");
    EXPECT_FALSE(handled->FatalException());

    // Unhandled there, it ends the worker as its fatal exception.
    auto unhandled = TThread::Create<TFunctionThread>(false, [](TFunctionThread& self) {
        // Uncaught in the worker, the rethrown exception ends Execute, so the line after it is
        // never reached.
        TThread::Synchronize(&self, [] { throw Exception("drawing failed"); });
        ADD_FAILURE() << "the synchronized call returned normally";
    });
    unhandled->WaitFor();
    EXPECT_EQ(unhandled->FatalExceptionMessage(), "drawing failed");
}

TEST(Thread, ExceptionLeavingExecuteIsKeptAsFatalException)
{
    struct Case {
        std::function<void()> raise;
        std::string message;
    };
    // The three cases cover an Exception, a standard exception and a thrown value that is no
    // exception; the stored message is Message(), what(), or "Unknown exception".
    const std::vector<Case> cases = {
        {[] { throw Exception("Failed to initialize Video!"); }, "Failed to initialize Video!"},
        {[] { throw std::runtime_error("plain std"); }, "plain std"},
        {[] { throw 42; }, "Unknown exception"},
    };
    for (const auto& c : cases) {
        auto thread = TThread::Create<TFunctionThread>(false, [&](TFunctionThread&) { c.raise(); });
        thread->WaitFor();
        EXPECT_TRUE(thread->Finished());
        ASSERT_TRUE(thread->FatalException()) << c.message;
        EXPECT_EQ(thread->FatalExceptionMessage(), c.message);
    }
    auto thread = TThread::Create<TFunctionThread>(false, [](TFunctionThread&) { throw Exception("again"); });
    thread->WaitFor();
    // FatalException keeps the exception object itself, so rethrowing it yields an Exception
    // again.
    EXPECT_THROW(std::rethrow_exception(thread->FatalException()), Exception);
}

TEST(Thread, QueueRunsOnTheMainLoopFromAWorkerAndAtOnceOnTheMainThread)
{
    std::atomic<uint32_t> ranOn{0};
    TEvent queued;
    auto thread = TThread::Create<TFunctionThread>(false, [&](TFunctionThread& self) {
        // From a worker, Queue returns without waiting, and the call runs later on the main
        // thread. The 20 ms sleep without pumping shows it has not run yet.
        TThread::Queue(&self, [&] { ranOn = TThread::CurrentThreadId(); });
        queued.SetEvent();
    });
    ASSERT_EQ(queued.WaitFor(5000), wrSignaled);
    TThread::Sleep(20);
    EXPECT_EQ(ranOn.load(), 0u) << "a queued call waits for the main loop";
    EXPECT_TRUE(PumpUntil([&] { return ranOn.load() != 0; }, 5000));
    EXPECT_EQ(ranOn.load(), TThread::CurrentThreadId());
    thread->WaitFor();

    bool atOnce = false;
    // From the main thread with no thread object, Queue and Synchronize both run the call at once.
    TThread::Queue(nullptr, [&] { atOnce = true; });
    EXPECT_TRUE(atOnce);
    bool synchronous = false;
    TThread::Synchronize(nullptr, [&] { synchronous = true; });
    EXPECT_TRUE(synchronous);
}

TEST(Thread, RemoveQueuedEventsDropsOnlyThatThreadsPendingCalls)
{
    std::vector<std::string> ran;
    TEvent queued;
    auto thread = TThread::Create<TFunctionThread>(false, [&](TFunctionThread& self) {
        TThread::Queue(&self, [&] { ran.push_back("own 1"); });
        TThread::Queue(nullptr, [&] { ran.push_back("anonymous"); });
        TThread::Queue(&self, [&] { ran.push_back("own 2"); });
        queued.SetEvent();
    });
    ASSERT_EQ(queued.WaitFor(5000), wrSignaled);
    // Only the two calls queued with the thread's own object are dropped; the one queued with
    // nullptr survives. ProcessMessages then runs anything still pending, so a surviving own call
    // would appear in ran.
    TThread::RemoveQueuedEvents(thread.get());
    EXPECT_TRUE(PumpUntil([&] { return !ran.empty(); }, 5000));
    ProcessMessages();
    EXPECT_EQ(ran, std::vector<std::string>{"anonymous"});
}

TEST(Thread, ThreadIdIsKnownBeforeStartAndSeenInsideExecute)
{
    std::atomic<uint32_t> inside{0};
    std::atomic<TThread*> current{nullptr};
    auto thread = std::make_unique<TFunctionThread>(true, [&](TFunctionThread&) {
        inside = TThread::CurrentThreadId();
        current = TThread::CurrentThread();
    });
    // The id exists before Start, differs from the caller's, and is the one the body sees;
    // CurrentThread inside Execute returns the object itself.
    const uint32_t id = thread->ThreadID();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, TThread::CurrentThreadId());
    thread->Start();
    thread->WaitFor();
    EXPECT_EQ(inside.load(), id);
    EXPECT_EQ(current.load(), thread.get());
    EXPECT_EQ(thread->ThreadID(), id);
}

TEST(Thread, ForeignThreadsGetAnExternalThreadObject)
{
    // The test thread was not created by TThread, yet CurrentThread returns an external object for
    // it, the same one on every call. Start and WaitFor on that object throw EThread.
    TThread* main = TThread::CurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->ExternalThread());
    EXPECT_EQ(main->ThreadID(), TThread::CurrentThreadId());
    EXPECT_EQ(TThread::CurrentThread(), main);
    EXPECT_THROW(main->Start(), EThread);
    EXPECT_THROW(main->WaitFor(), EThread);

    uint32_t foreignId = 0, foreignObjectId = 0;
    bool foreignIsMain = true;
    std::thread([&] {
        foreignId = TThread::CurrentThreadId();
        foreignObjectId = TThread::CurrentThread()->ThreadID();
        foreignIsMain = IsMainThread();
        // The ids are kernel thread ids, matching gettid on that thread.
        EXPECT_EQ(foreignId, static_cast<uint32_t>(::gettid()));
    }).join();
    EXPECT_NE(foreignId, TThread::CurrentThreadId());
    EXPECT_EQ(foreignObjectId, foreignId);
    EXPECT_FALSE(foreignIsMain);
}

TEST(Thread, StartRules)
{
    std::atomic<int> executed{0};
    const auto count = [&](TFunctionThread&) { ++executed; };

    // Never started: ends without Execute, whether destroyed or waited for.
    { auto suspended = std::make_unique<TFunctionThread>(true, count); }
    auto waited = std::make_unique<TFunctionThread>(true, count);
    // WaitFor on a thread that was never started returns and marks it finished, after which Start
    // throws EThread.
    waited->WaitFor();
    EXPECT_TRUE(waited->Finished());
    EXPECT_THROW(waited->Start(), EThread);
    // Not suspended, but not started until construction has completed.
    auto notSuspended = std::make_unique<TFunctionThread>(false, count);
    TThread::Sleep(20);
    EXPECT_EQ(executed.load(), 0);
    // AfterConstruction starts a thread constructed as not suspended; until then the body did not
    // run, as the zero count after 20 ms shows.
    notSuspended->AfterConstruction();
    notSuspended->WaitFor();
    EXPECT_EQ(executed.load(), 1);

    auto twice = std::make_unique<TFunctionThread>(true, count);
    twice->Start();
    // A second Start throws EThread, and the body still runs only once, bringing the count to 2.
    EXPECT_THROW(twice->Start(), EThread);
    twice->WaitFor();
    EXPECT_EQ(executed.load(), 2);

    // Terminated before it starts: no Execute, but OnTerminate still runs.
    bool terminated = false;
    auto early = std::make_unique<TFunctionThread>(true, count);
    early->OnTerminate = [&](TThread*) { terminated = true; };
    // Terminate before Start skips Execute, so the count stays 2, but OnTerminate still fires.
    early->Terminate();
    early->Start();
    early->WaitFor();
    EXPECT_TRUE(terminated);
    EXPECT_EQ(executed.load(), 2);
}

TEST(Thread, DestructorTerminatesAndWaitsForARunningThread)
{
    std::atomic<bool> running{false};
    auto thread = std::make_unique<TSpinUntilTerminated>(&running);
    thread->Start();
    // The loop waits until Execute is really spinning, so reset has to stop a running thread: it
    // terminates and joins it, which leaves running false.
    while (!running.load())
        TThread::Sleep(1);
    thread.reset();
    EXPECT_FALSE(running.load());
}

TEST(Thread, WaitForOnAWorkerJoinsWhileTheMainLoopServesCalls)
{
    std::atomic<bool> synchronized{false};
    // inner sleeps and then synchronizes, while outer, itself a worker, waits for inner. Only
    // PumpUntil on the main thread can serve the call, so innerDone shows that a worker's WaitFor
    // does not block the main-thread call.
    auto inner = std::make_unique<TFunctionThread>(true, [&](TFunctionThread& self) {
        TThread::Sleep(10);
        TThread::Synchronize(&self, [&] { synchronized = true; });
    });
    std::atomic<bool> innerDone{false};
    auto outer = TThread::Create<TFunctionThread>(false, [&](TFunctionThread&) {
        inner->Start();
        inner->WaitFor();
        innerDone = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return innerDone.load(); }, 5000));
    EXPECT_TRUE(synchronized.load());
    outer->WaitFor();
}

TEST(Thread, NameThreadForDebuggingNamesTheCallerAndCutsLongNames)
{
    // Linux keeps at most 15 name bytes plus a terminator, hence the 16-byte buffer below; the
    // 22-byte name keeps only its first 15 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"lumevo-refresh", "lumevo-refresh"},
        {"lumevo-subtitle", "lumevo-subtitle"}, // 15 bytes: the most Linux keeps
        {"lumevo-subtitle-thread", "lumevo-subtitle"},
    };
    for (const auto& c : cases) {
        const std::string given = c.first, kept = c.second; // lambdas take no structured bindings in clang 14
        std::string name;
        auto thread = TThread::Create<TFunctionThread>(false, [&](TFunctionThread&) {
            // NameThreadForDebugging names the calling thread, so both the naming and the read
            // back happen inside Execute.
            TThread::NameThreadForDebugging(given);
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
        });
        thread->WaitFor();
        EXPECT_EQ(name, kept) << given;
    }
}
