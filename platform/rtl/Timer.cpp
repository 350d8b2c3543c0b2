/*
 * Each timer lives in the main loop's registry under the id it takes at construction and releases
 * in the destructor.
 */
#include "rtl/Timer.h"

#include "rtl/MainLoopDetail.h"

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner), FId(mainloop_detail::RegisterTimer(this)) {}

TTimer::~TTimer() { mainloop_detail::UnregisterTimer(FId); }

void TTimer::SetInterval(uint32_t ms)
{
    if (FInterval.exchange(ms) != ms)
        mainloop_detail::RescheduleTimer(FId);
}

void TTimer::SetEnabled(bool value)
{
    // Only turning the timer on reschedules it.
    if (FEnabled.exchange(value) != value && value)
        mainloop_detail::RescheduleTimer(FId);
}

bool TTimer::Tick() { return mainloop_detail::FireTimerNow(FId); }
