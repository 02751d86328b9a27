// Real time passes on the hardware whether or not a program calls the library. Between two calls
// the modelled clock therefore moves on by the wall time the caller spent away, but only when the
// caller gave up its processor meanwhile (a sleep, a wait, blocking I/O): a caller that spins keeps
// every step of its own and sees the same poll counts however often the host preempts it. What
// tells the two apart is the thread's count of voluntary context switches, read only when a gap
// is long enough to matter.
#pragma once

#include "timing.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace ftsim {

using WallClock = std::chrono::steady_clock;

// Gaps between calls shorter than this never move the clock: no sleep of the host's is shorter
// (the default timer slack alone is 50 us), and a spinning caller's gaps are far below it.
constexpr auto kAwayThreshold = std::chrono::microseconds(50);

// The return of the last call into one clock's state, from any thread.
struct ClockReturn {
    WallClock::time_point at{};
};

// What the library knows about the calling thread; one per thread, started afresh after a reset.
class CallerThread {
  public:
    // The calling thread's record, for a simulation in its generation-th reset.
    static CallerThread& current(std::uint64_t generation);

    // The thread's own modelled clock: where its last call left it.
    Nanos now = 0;
    const ClockReturn& lastReturn() const { return returned_; }

    // At a call's entry: notes whether the thread slept since its last return.
    void enter(WallClock::time_point entry);
    // Wall nanoseconds the modelled clock owes for the gap since last, 0 for a gap the thread
    // spent on its processor or too short to matter.
    Nanos awayFrom(const ClockReturn& last, WallClock::time_point entry) const;
    // At a call's return (at), after any pacing sleep. blocked: the call itself may have given up
    // the processor (a contended lock, a pacing sleep), which is no time away.
    void leave(WallClock::time_point entry, WallClock::time_point at, bool blocked);

    // Pacing: the wall-clock moment the call that leaves the clock at modelled should return
    // at, if any. Wall time follows the modelled clock from the last moment they were in step,
    // the first paced call of an epoch (a new pace) or the last time wall time was ahead.
    std::optional<WallClock::time_point> paceTarget(double speed, std::uint64_t epoch,
                                                    WallClock::time_point entry, Nanos atEntry,
                                                    Nanos modelled);

  private:
    std::uint64_t generation_ = 0;
    bool known_ = false;
    ClockReturn returned_;
    WallClock::time_point sleptAt_{}; // the entry at which a sleep was last seen
    long voluntarySwitches_ = 0;

    std::uint64_t paceEpoch_ = 0;
    WallClock::time_point paceWallStart_{};
    Nanos paceModelStart_ = 0;
};

} // namespace ftsim
