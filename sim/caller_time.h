// Real time passes on the hardware whether or not a program calls the library. Between two calls
// the modelled clock therefore moves on by the time the caller spent away, counted by what the
// caller did meanwhile, not by how busy the machine was: the time it ran and the time it slept or
// waited count (short runs of its own work excepted, kSpinThreshold), the time it was ready to
// run while the host gave its processor to others does not.
// A caller that spins between polls and one that sleeps for as long both see the hardware's time,
// and a loaded host does not inflate either. The scheduler's own account of the thread
// (/proc/.../schedstat: time on a processor, time waiting for one) tells the two apart; it is read
// only when a gap is long enough to matter. A caller that spins on the wall clock while the host
// preempts it is charged only for what it ran: nothing tells its intent from the time it lost.
//
// The time away counts one to one at every pace: a caller that sleeps asked for that long a wait,
// as it would on the hardware, so the same run models the same time however fast the simulation
// is paced. A caller that waits for the library's receive event instead asked to wait until data
// comes: when the event was signalled during its absence, its clock stands at the moment the data
// came into view. The host's delay in waking it is no hardware time, as little as a preemption
// is; only what it spent beyond kWakeAllowance after the signal counts. (A caller that registered
// the event but slept for a time of its own across a signal is taken to have waited for it too.)
// Whether it gave up its processor at all is told by its count of voluntary context switches.
//
// Windows keeps no such count, nor an account of a thread's waits for a processor, and its
// thread times move at the clock's tick (under wine each look costs a round trip to its server,
// some 70 us). There a gap of a millisecond or more, the shortest sleep Windows has, is time
// away in full, a shorter one the caller's own work; and a caller woke for the receive event
// when its wait took a signal (an auto-reset event), which may have come during its last call. A
// host that preempts a spinning caller thus inflates its clock there.
#pragma once

#include "timing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace ftsim {

using WallClock = std::chrono::steady_clock;

// A gap in which the caller slept moves the clock from this long on: no sleep of the host's is
// shorter (the default timer slack alone is 50 us).
constexpr auto kAwayThreshold = std::chrono::microseconds(50);
// A caller that kept its processor for a gap is taken to have done its own work between calls
// (looked at the last answer, prepared the next request), which the calls' modelled cost stands
// for, unless the gap is this long: then it was waiting by spinning. Its work thus models the
// same time in every build and on every host, an instrumented one included.
constexpr auto kSpinThreshold = std::chrono::milliseconds(1);

// What a gap between calls owes the modelled clock: the gap less the time the caller waited for a
// processor in it, or nothing when that is shorter than threshold.
Nanos hostTime(WallClock::duration gap, Nanos waited, WallClock::duration threshold);

// A thread the receive event woke is back in the library within this much of the signal on a
// host that is not overloaded; what it spends beyond is its own.
constexpr auto kWakeAllowance = std::chrono::milliseconds(1);

// The return of the last call into one clock's state, from any thread.
struct ClockReturn {
    WallClock::time_point at{};
};

// A signal of the library's receive event: when it was given, and the modelled moment of the data
// it announced.
struct Signal {
    WallClock::time_point at{};
    Nanos modelled = 0;
};

// Whether a wait of the caller's took a signal of the channel's since it was asked last, where
// the host can tell (EventNotifier::signalTaken).
using SignalTaken = std::function<std::optional<bool>()>;

// What the library knows about the calling thread; one per thread, started afresh after a reset.
class CallerThread {
  public:
    // The calling thread's record, for a simulation in its generation-th reset.
    static CallerThread& current(std::uint64_t generation);

    // The thread's own modelled clock: where its last call left it.
    Nanos now = 0;
    const ClockReturn& lastReturn() const { return returned_; }

    // At a call's entry: notes whether the thread slept since its last return, and how long it
    // waited for a processor.
    void enter(WallClock::time_point entry);
    // Nanoseconds the modelled clock owes for the gap since last, 0 for one too short to matter.
    Nanos awayFrom(const ClockReturn& last, WallClock::time_point entry) const;
    // Where the clock stands at entry after the thread waited for signal, or 0 when the signal
    // came before its last return or it did not give up its processor since. contended: the
    // call waited for the simulation, so that only a count read before that wait can tell.
    Nanos afterSignal(const Signal& signal, WallClock::time_point entry, bool contended,
                      const SignalTaken& taken);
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
    // What the host tells of the thread (caller_time_posix.cpp, caller_time_windows.cpp).
    void noteSwitches(WallClock::time_point entry);
    void noteSchedule();
    // Whether the thread gave up its processor for signal since its last return.
    bool wokenBy(const Signal& signal, WallClock::time_point entry, bool contended,
                 const SignalTaken& taken);

    std::uint64_t generation_ = 0;
    bool known_ = false;
    bool switchesRead_ = false; // for the gap before the call in progress
    ClockReturn returned_;
    WallClock::time_point sleptAt_{}; // the entry at which a sleep was last seen
    long voluntarySwitches_ = 0;
    Nanos waiting_ = 0;           // the scheduler's count when last read
    Nanos waitedInGap_ = 0;       // for the gap before the call in progress
    Nanos processorAtReturn_ = 0; // its own processor time at its last return
    Nanos ranInGap_ = 0;

    std::uint64_t paceEpoch_ = 0;
    WallClock::time_point paceWallStart_{};
    Nanos paceModelStart_ = 0;
};

} // namespace ftsim
