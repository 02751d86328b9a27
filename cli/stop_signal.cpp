#include "stop_signal.h"

#include <csignal>

namespace {

// The process's one piece of shared state: a signal handler may do no more than set it.
std::atomic<bool> stopBySignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch this");

extern "C" void requestStop(int) {
    stopBySignal.store(true);
}

} // namespace

const std::atomic<bool>& installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return stopBySignal;
}
