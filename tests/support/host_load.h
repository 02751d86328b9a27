// A host's ways of spending time between calls, and a host too busy to give a thread its
// processor whenever it wants it: for the tests of how the simulated module counts a caller's time.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

inline std::chrono::nanoseconds ownProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Busy for that long of the thread's own processor time, however the host shares the processor.
inline void spinFor(std::chrono::nanoseconds length) {
    const auto until = ownProcessorTime() + length;
    while (ownProcessorTime() < until) {
    }
}

// While it lives, the calling thread shares one processor with a thread that never gives it up,
// and gets about half of it.
class SharedProcessor {
  public:
    SharedProcessor() {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        hog_ = std::thread([this, one] {
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            while (!stop_.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~SharedProcessor() {
        stop_ = true;
        hog_.join();
        pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    SharedProcessor(const SharedProcessor&) = delete;
    SharedProcessor& operator=(const SharedProcessor&) = delete;

  private:
    cpu_set_t before_{};
    std::atomic<bool> stop_{false};
    std::thread hog_;
};
