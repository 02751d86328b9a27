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

void EventNotifier::arm(const void* key, EventHandle* handle, WallClock::time_point at) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due_[key] = {handle, at};
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
}

void EventNotifier::disarm(const void* key) {
    std::unique_lock<std::mutex> lock(mutex_);
    due_.erase(key);
    changed_.wait(lock, [this] { return !delivering_; });
}

void EventNotifier::cancel(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.erase(key);
}

void EventNotifier::disarmAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    due_.clear();
    changed_.wait(lock, [this] { return !delivering_; });
}

// The caller's mutex is taken only while nothing of the simulation's is held: the caller holds
// it around its own calls into the library.
void EventNotifier::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto next = WallClock::time_point::max();
        std::vector<EventHandle*> fire;
        const auto now = WallClock::now();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second.at <= now) {
                fire.push_back(it->second.handle);
                it = due_.erase(it);
            } else {
                next = std::min(next, it->second.at);
                ++it;
            }
        }
        if (!fire.empty()) {
            delivering_ = true;
            lock.unlock();
            for (EventHandle* handle : fire) {
                pthread_mutex_lock(&handle->eMutex);
                pthread_cond_signal(&handle->eCondVar);
                pthread_mutex_unlock(&handle->eMutex);
            }
            lock.lock();
            delivering_ = false;
            changed_.notify_all();
            continue;
        }
        if (next == WallClock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
}

} // namespace ftsim
