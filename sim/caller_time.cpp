#include "caller_time.h"

#include <sys/resource.h>

namespace ftsim {

namespace {

// A call that took this long may have blocked inside (file I/O behind the flash's contents file);
// the switches it made are none of the caller's.
constexpr auto kLongCall = std::chrono::microseconds(10);

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

CallerThread& CallerThread::current(std::uint64_t generation) {
    thread_local CallerThread thread;
    if (thread.generation_ != generation) {
        thread = CallerThread();
        thread.generation_ = generation;
    }
    return thread;
}

void CallerThread::enter(WallClock::time_point entry) {
    if (!known_) {
        // A thread's first call after a reset: what it did before is unknown, and counts as spent
        // on its processor.
        known_ = true;
        voluntarySwitches_ = voluntarySwitches();
        return;
    }
    switchesRead_ = false;
    if (entry - returned_.at >= kAwayThreshold) {
        noteSwitches(entry);
    }
}

void CallerThread::noteSwitches(WallClock::time_point entry) {
    switchesRead_ = true;
    const long switches = voluntarySwitches();
    if (switches != voluntarySwitches_) {
        sleptAt_ = entry;
        voluntarySwitches_ = switches;
    }
}

// A caller woken by the signal may be back sooner than kAwayThreshold, so the count is read here
// when enter() did not.
Nanos CallerThread::afterSignal(const Signal& signal, WallClock::time_point entry, bool contended) {
    if (signal.at <= returned_.at || signal.at > entry) {
        return 0;
    }
    if (sleptAt_ <= returned_.at && !switchesRead_ && !contended) {
        noteSwitches(entry);
    }
    if (sleptAt_ <= returned_.at) {
        return 0;
    }
    const auto beyond = entry - signal.at - kWakeAllowance;
    return signal.modelled +
           (beyond.count() > 0
                ? static_cast<Nanos>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(beyond).count())
                : 0);
}

Nanos CallerThread::awayFrom(const ClockReturn& last, WallClock::time_point entry) const {
    const auto gap = entry - last.at;
    if (gap < kAwayThreshold || sleptAt_ <= last.at) {
        return 0;
    }
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
}

void CallerThread::leave(WallClock::time_point entry, WallClock::time_point at, bool blocked) {
    returned_.at = at;
    if (blocked || at - entry >= kLongCall) {
        voluntarySwitches_ = voluntarySwitches();
    }
}

// Time the caller spent between calls, or a slow host, is not banked: once wall time is ahead it
// becomes the new start. Debts below a millisecond wait for the next call, where sleeping is
// precise enough.
std::optional<WallClock::time_point> CallerThread::paceTarget(double speed, std::uint64_t epoch,
                                                              WallClock::time_point entry,
                                                              Nanos atEntry, Nanos modelled) {
    if (paceEpoch_ != epoch) {
        paceEpoch_ = epoch;
        paceWallStart_ = entry;
        paceModelStart_ = atEntry;
    }
    const auto wall = WallClock::now();
    const double behind = static_cast<double>(modelled - paceModelStart_) / speed;
    const auto target =
        paceWallStart_ + std::chrono::nanoseconds(static_cast<std::int64_t>(behind));
    if (target <= wall) {
        paceWallStart_ = wall;
        paceModelStart_ = modelled;
        return std::nullopt;
    }
    if (target - wall < std::chrono::milliseconds(1)) {
        return std::nullopt;
    }
    return target;
}

} // namespace ftsim
