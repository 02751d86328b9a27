#include "event_notifier.h"

#include "receive_event.h"
#include "unloading.h"

#include <vector>

namespace ftsim {

EventNotifier::~EventNotifier() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventNotifier::arm(const void* key, void* event, WallClock::time_point at, Nanos modelled) {
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due_[key] = {key, event, at, modelled};
        startLocked();
        sooner = at < waitingUntil_;
    }
    // Every call on a channel arms it again; the thread is woken only when it would sleep past
    // the new moment.
    if (sooner) {
        changed_.notify_all();
    }
}

void EventNotifier::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
}

void EventNotifier::startLocked() {
    if (!thread_.joinable()) {
        keepLoadedForOwnThread();
        thread_ = std::thread([this] { run(); });
    }
}

void EventNotifier::disarm(const void* key) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !delivering_; });
    due_.erase(key); // after the wait: a delivery put off meanwhile is due again
    std::lock_guard<std::mutex> hold(signalsMutex_);
    signals_.erase(key);
}

std::optional<Signal> EventNotifier::lastSignal(const void* key) {
    std::lock_guard<std::mutex> hold(signalsMutex_);
    const auto found = signals_.find(key);
    return found != signals_.end() ? std::optional<Signal>(found->second.last) : std::nullopt;
}

std::optional<bool> EventNotifier::signalTaken(const void* key) {
    std::lock_guard<std::mutex> hold(signalsMutex_);
    const auto found = signals_.find(key);
    if (found == signals_.end() || found->second.fresh == found->second.seenTaken) {
        return false;
    }
    Given& given = found->second;
    const auto stillSet = receiveEventStillSet(given.event);
    if (!stillSet) {
        return std::nullopt;
    }
    const std::uint64_t taken = given.fresh - (*stillSet ? 1 : 0);
    const bool tookOne = taken > given.seenTaken;
    given.seenTaken = taken;
    return tookOne;
}

void EventNotifier::cancel(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.erase(key);
    if (delivering_) {
        cancelledWhileDelivering_.insert(key);
    }
}

void EventNotifier::disarmAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !delivering_; });
    due_.clear();
    std::lock_guard<std::mutex> hold(signalsMutex_);
    signals_.clear();
}

namespace {

// How soon a signal whose caller held its mutex is tried again.
constexpr auto RETRY_AFTER = std::chrono::microseconds(100);

} // namespace

// The signal is stamped once the caller's event is held: a caller that waits holds it until its
// wait has begun, so the stamp comes after its last return.
bool EventNotifier::deliver(const Due& due) {
    if (!holdReceiveEvent(due.event)) {
        return false;
    }
    std::lock_guard<std::mutex> hold(signalsMutex_);
    Given& given = signals_[due.key];
    given.fresh += receiveEventStillSet(due.event).value_or(false) ? 0 : 1;
    given.last = {WallClock::now(), due.modelled};
    given.event = due.event;
    signalReceiveEvent(due.event);
    return true;
}

// The caller's event is held only while nothing of the simulation's is held: the caller holds
// it around its own calls into the library.
void EventNotifier::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        waitingUntil_ = WallClock::time_point::min(); // looks at every due signal before it waits
        auto next = WallClock::time_point::max();
        std::vector<Due> fire;
        const auto now = WallClock::now();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second.at <= now) {
                fire.push_back(it->second);
                it = due_.erase(it);
            } else {
                next = std::min(next, it->second.at);
                ++it;
            }
        }
        if (!fire.empty()) {
            delivering_ = true;
            lock.unlock();
            std::vector<Due> putOff;
            for (const Due& due : fire) {
                if (!deliver(due)) {
                    putOff.push_back(due);
                }
            }
            lock.lock();
            for (Due& due : putOff) {
                due.at = WallClock::now() + RETRY_AFTER;
                if (cancelledWhileDelivering_.count(due.key) == 0) {
                    due_.emplace(due.key, due); // armed again meanwhile: the new moment holds
                }
            }
            cancelledWhileDelivering_.clear();
            delivering_ = false;
            changed_.notify_all();
            continue;
        }
        waitingUntil_ = next;
        if (next == WallClock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
}

} // namespace ftsim
