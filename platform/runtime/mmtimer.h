#pragma once

// Periodic millisecond timers with the multimedia-timer contract, and the
// timer-resolution calls.
//
// One thread serves every timer of the process, as the multimedia timer does:
// the first timer starts it and it is kept, so starting and killing timers
// makes no thread. Each timer ticks on absolute deadlines of the monotonic
// clock, so lateness does not add up; ticks that a slow callback overran are
// skipped, not delivered in a burst.
//
// Callbacks run one at a time on that thread, so a slow callback delays the
// other timers' ticks as well: they come late (never early) and the periods
// they overran are skipped in the same way. A callback should hand its tick
// on (post it, wake a thread) rather than do the work itself.

#include <chrono>
#include <cstdint>

namespace platform {

using MMRESULT = uint32_t;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

inline constexpr uint32_t TIME_PERIODIC = 1;

struct TIMECAPS {
    uint32_t wPeriodMin;
    uint32_t wPeriodMax;
};

using LPTIMECALLBACK = void (*)(uint32_t TimerID, uint32_t Msg, uintptr_t User, uintptr_t Dw1, uintptr_t Dw2);

// Fills `Caps` (1 ms to 1,000,000 ms); TIMERR_NOCANDO when `Size` is too small.
MMRESULT timeGetDevCaps(TIMECAPS* Caps, uint32_t Size);

// Resolution requests. Linux timers already have the finest resolution, so
// these only count, letting tests check that every request is released.
MMRESULT timeBeginPeriod(uint32_t Period);
MMRESULT timeEndPeriod(uint32_t Period);  // TIMERR_NOCANDO without a matching request
int TimerPeriodRequests();                // made and not yet released

// Starts a periodic timer: `Callback` runs every `Delay` ms in the timer
// thread with the id, `User`, and in `Dw1` the number of the period the call
// stands for (1 for the first; skipped periods are counted). Returns the id
// (never 0 and never reused), or 0 when `Delay` is outside the device's range,
// `Kind` is not TIME_PERIODIC or the timer thread cannot be started.
// `Resolution` is ignored.
uint32_t timeSetEvent(uint32_t Delay, uint32_t Resolution, LPTIMECALLBACK Callback, uintptr_t User, uint32_t Kind);
// The same, its first period counted from `Origin` (a moment already past,
// such as when what the timer waits on began) rather than from the call;
// a first period already over ticks at once.
uint32_t timeSetEventFrom(std::chrono::steady_clock::time_point Origin, uint32_t Delay, uint32_t Resolution,
                          LPTIMECALLBACK Callback, uintptr_t User, uint32_t Kind);

// Stops a timer. On return no callback of that id can start any more, and one
// that was running has returned, except when called from inside a callback
// (any timer's, since they share the thread): then a callback of that id can
// only be the caller's own, which is left to finish, and none starts after
// it. TIMERR_NOCANDO for an unknown id.
MMRESULT timeKillEvent(uint32_t TimerID);

// The timer thread: 1 once the first timer has started it (it stays for later
// timers, running or not), 0 before, and 0 again once stopped at exit.
int TimerThreadCount();

// Periods skipped so far because a timer's tick came (or its callback
// returned) after the following deadline had passed: process-wide, and for
// one running timer (0 for an unknown id).
uint64_t TimerSkippedPeriods();
uint64_t timeGetSkippedPeriods(uint32_t TimerID);

}  // namespace platform
