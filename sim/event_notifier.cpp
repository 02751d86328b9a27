#include "event_notifier.h"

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

void EventNotifier::arm(const void* key, EventHandle* handle, WallClock::time_point at,
                        Nanos modelled) {
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due_[key] = {key, handle, at, modelled};
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        sooner = at < waitingUntil_;
    }
    // Every call on a channel arms it again; the thread is woken only when it would sleep past
    // the new moment.
    if (sooner) {
        changed_.notify_all();
    }
}

void EventNotifier::disarm(const void* key) {
    std::unique_lock<std::mutex> lock(mutex_);
    due_.erase(key);
    changed_.wait(lock, [this] { return !delivering_; });
    std::lock_guard<std::mutex> hold(signalsMutex_);
    signals_.erase(key);
}

std::optional<Signal> EventNotifier::lastSignal(const void* key) {
    std::lock_guard<std::mutex> hold(signalsMutex_);
    const auto found = signals_.find(key);
    return found != signals_.end() ? std::optional<Signal>(found->second) : std::nullopt;
}

void EventNotifier::cancel(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.erase(key);
}

void EventNotifier::disarmAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    due_.clear();
    changed_.wait(lock, [this] { return !delivering_; });
    std::lock_guard<std::mutex> hold(signalsMutex_);
    signals_.clear();
}

namespace {

// A caller that waits holds its mutex from its last query until its wait begins, a few
// microseconds: asking for it again meanwhile spares the notifier a sleep on it, and the caller
// the delay of waking the notifier before the signal can come.
void takeCallersMutex(pthread_mutex_t& mutex) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (pthread_mutex_trylock(&mutex) == 0) {
            return;
        }
        std::this_thread::yield();
    }
    pthread_mutex_lock(&mutex);
}

} // namespace

// The signal is stamped once the caller's mutex is taken: a caller that waits holds it until
// its wait has begun, so the stamp comes after its last return.
void EventNotifier::deliver(const Due& due) {
    takeCallersMutex(due.handle->eMutex);
    {
        std::lock_guard<std::mutex> hold(signalsMutex_);
        signals_[due.key] = {WallClock::now(), due.modelled};
    }
    pthread_cond_signal(&due.handle->eCondVar);
    pthread_mutex_unlock(&due.handle->eMutex);
}

// The caller's mutex is taken only while nothing of the simulation's is held: the caller holds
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
            for (const Due& due : fire) {
                deliver(due);
            }
            lock.lock();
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
