// A main-thread timer. It fires only while the main loop pumps (ProcessMessages,
// RunMainLoop, PumpUntil), never inside its own OnTimer, and not while the main
// thread waits for a worker. Interval 0 never fires. The handler may disable,
// change or free its own timer. Use it on the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "rtl/Classes.h"

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner = nullptr);
    ~TTimer() override;

    uint32_t Interval() const { return FInterval.load(); }
    void SetInterval(uint32_t ms);
    bool Enabled() const { return FEnabled.load(); }
    void SetEnabled(bool value);

    TNotifyEvent OnTimer;

    // Test hook: one tick now, on the calling thread, as the loop would make
    // it (so not when disabled or already inside OnTimer). Whether it fired.
    bool Tick();

private:
    std::atomic<uint32_t> FInterval{1000};
    std::atomic<bool> FEnabled{true};
    uint64_t FId;
};
