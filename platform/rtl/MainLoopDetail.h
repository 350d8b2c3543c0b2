// Between the main loop, TThread and TTimer; not for other callers.
#pragma once

#include <cstdint>
#include <functional>

class TThread;
class TTimer;

namespace mainloop_detail {

// Set on threads created by TThread, which never become the main thread.
extern thread_local bool tIsWorkerThread;

bool IsMainThreadNoInit();
void EnsureMainThread();

// Blocks until the main thread has run proc; raises what proc raised.
void RunSynchronous(TThread* caller, std::function<void()> proc);
void PostQueued(TThread* caller, std::function<void()> proc);
void RemoveQueued(TThread* caller);

// Main thread: runs calls until done() holds; done is checked under the loop's
// lock, so whoever makes it true must call Wake afterwards.
void ServeCallsUntil(const std::function<bool()>& done);
void Wake();

uint64_t RegisterTimer(TTimer* timer);
void UnregisterTimer(uint64_t id);
void RescheduleTimer(uint64_t id);
// Fires the timer once now unless it is already firing; whether it fired.
bool FireTimerNow(uint64_t id);

} // namespace mainloop_detail
