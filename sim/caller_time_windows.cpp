#include "caller_time.h"

namespace ftsim {

namespace {

// Windows sleeps no shorter than its timer's period, a millisecond at its finest: a shorter gap
// is the caller's own work.
constexpr auto kShortestSleep = std::chrono::milliseconds(1);

} // namespace

void CallerThread::enter(WallClock::time_point entry) {
    if (!known_) {
        // A thread's first call after a reset: what it did before is unknown, and no time away.
        known_ = true;
        returned_.at = entry;
        return;
    }
    noteSwitches(entry);
}

void CallerThread::noteSwitches(WallClock::time_point entry) {
    if (entry - returned_.at >= kShortestSleep) {
        sleptAt_ = entry;
    }
}

// Windows keeps no account of the time a thread waited for a processor.
void CallerThread::noteSchedule() {}

// A Win32 event keeps a signal for the next wait, and the caller may be in a call when it comes
// (a wake-up of wine's takes as long): a wait of its own that took one woke it, whenever the
// signal came, and the last one given since stands for the same data. One that slept across a
// signal is taken to have waited for it too.
bool CallerThread::wokenBy(const Signal& signal, WallClock::time_point entry, bool,
                           const SignalTaken& taken) {
    const bool tookOne = taken().value_or(false); // asked each time, so that it counts once
    return tookOne || (signal.at > returned_.at && signal.at <= entry && sleptAt_ > returned_.at);
}

void CallerThread::leave(WallClock::time_point, WallClock::time_point at, bool) {
    returned_.at = at;
}

} // namespace ftsim
