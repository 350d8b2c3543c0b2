// The main-thread loop: synchronous and queued calls from workers, timers,
// and a hook through which the window layer waits for its own events.
//
// The main thread is the one that called MainThreadInitialize. When nothing
// was recorded, the first thread that calls one of the functions below, creates
// a TThread, or calls TThread::Synchronize/Queue is recorded instead; a thread
// created by TThread is never recorded that way.
//
// The pumping functions run on the main thread only and raise Exception
// elsewhere. An exception from a queued call or a timer handler leaves the
// pumping function that ran it (RunMainLoop hands it to its exception handler
// and goes on); the calls not yet run stay pending. An exception from a
// synchronous call goes back to the worker that made it.
#pragma once

#include <exception>
#include <functional>

void MainThreadInitialize();
bool IsMainThread();

// Runs the pending synchronous and queued calls, in the order they were made.
// With none pending, waits up to timeoutMs for one to arrive. Returns whether
// any ran. Timers do not fire here.
bool CheckSynchronize(int timeoutMs = 0);

// One pass: the idle handler with 0 (window events), the pending calls, the
// due timers.
void ProcessMessages();

// Pumps until TerminateMainLoop (callable from any thread). Between passes it
// sleeps until the next timer is due or a call arrives. A terminate request
// made before RunMainLoop makes it return after one pass.
void RunMainLoop();
void TerminateMainLoop();

// The window layer's wait: idle(maxWaitMs) waits up to maxWaitMs (-1: without
// limit) for window events and handles them; wake() is called from any thread
// when the loop must look at new work (posted calls, timer changes,
// termination), and must cut idle's wait short. Without wake, waits are cut to
// 10 ms slices. Empty functions restore the plain wait.
void SetIdleHandler(std::function<void(int maxWaitMs)> idle, std::function<void()> wake = {});

// Where RunMainLoop sends exceptions from queued calls, timer handlers and the
// idle handler; by default they are written to stderr.
void SetMainLoopExceptionHandler(std::function<void(std::exception_ptr)> handler);

// Test helper: pumps (calls, timers, window events) until condition() holds or
// timeoutMs pass; returns condition() at the end. Polls condition at least
// every few milliseconds, so it may change on any thread.
bool PumpUntil(std::function<bool()> condition, int timeoutMs);
