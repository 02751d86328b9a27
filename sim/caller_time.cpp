#include "caller_time.h"

#include <algorithm>

namespace ftsim {

Nanos hostTime(WallClock::duration gap, Nanos waited, WallClock::duration threshold) {
    const auto gapNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
    if (gapNanos <= 0 || static_cast<Nanos>(gapNanos) <= waited) {
        return 0;
    }
    const Nanos spent = static_cast<Nanos>(gapNanos) - waited;
    return spent >= static_cast<Nanos>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(threshold).count())
               ? spent
               : 0;
}

CallerThread& CallerThread::current(std::uint64_t generation) {
    thread_local CallerThread thread;
    if (thread.generation_ != generation) {
        thread = CallerThread();
        thread.generation_ = generation;
    }
    return thread;
}

Nanos CallerThread::afterSignal(const Signal& signal, WallClock::time_point entry, bool contended,
                                const SignalTaken& taken) {
    if (!wokenBy(signal, entry, contended, taken)) {
        return 0;
    }
    const auto beyond = entry - std::max(signal.at, returned_.at) - kWakeAllowance;
    return signal.modelled +
           (beyond.count() > 0
                ? static_cast<Nanos>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(beyond).count())
                : 0);
}

Nanos CallerThread::awayFrom(const ClockReturn& last, WallClock::time_point entry) const {
    if (last.at < returned_.at) {
        // Another device's clock, last moved before the thread's own last return: it owes the
        // wall time since, if the thread slept meanwhile (the device's time ran on).
        return sleptAt_ > last.at ? hostTime(entry - last.at, 0, kAwayThreshold) : 0;
    }
    if (sleptAt_ > last.at) {
        return hostTime(entry - last.at, waitedInGap_, kAwayThreshold);
    }
    // On its processor all along: what it ran, however much of the gap the host took from it.
    const Nanos gap = hostTime(entry - last.at, 0, kSpinThreshold);
    const Nanos ran = std::min(ranInGap_, gap);
    return ran >= static_cast<Nanos>(std::chrono::nanoseconds(kSpinThreshold).count()) ? ran : 0;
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
