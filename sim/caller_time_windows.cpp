#include "caller_time.h"
#include "receive_event.h"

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

// Looked at only for a signal in the gap: looking costs a round trip to wine's server.
bool CallerThread::wokenBy(const Signal& signal, WallClock::time_point entry, bool) {
    if (sleptAt_ <= returned_.at && receiveEventTaken(signal.event).value_or(false)) {
        sleptAt_ = entry;
    }
    return sleptAt_ > returned_.at;
}

void CallerThread::leave(WallClock::time_point, WallClock::time_point at, bool) {
    returned_.at = at;
}

} // namespace ftsim
