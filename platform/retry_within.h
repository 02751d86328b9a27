// A bounded wait: the one way the tool waits on hardware.
#pragma once

#include <chrono>
#include <thread>

// Repeats attempt until it returns true or the limit has passed, sleeping `pause` after each
// attempt that failed. The verdict after the limit rests on an attempt made after it, so time the
// thread spent elsewhere (a slow event dispatch, the scheduler) is never taken for a device that
// did not answer. True when an attempt succeeded.
template <typename Attempt>
bool retryWithin(std::chrono::milliseconds limit, Attempt attempt,
                 std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool lastAttempt = std::chrono::steady_clock::now() >= deadline;
        if (attempt())
            return true;
        if (lastAttempt)
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
}
