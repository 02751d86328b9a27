#include "stop_signal.h"

#include "platform.h"

namespace {

// The process's one piece of shared state: a signal handler may do no more than set it.
std::atomic<bool> stopBySignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch this");

void requestStop() {
    stopBySignal.store(true);
}

} // namespace

const std::atomic<bool>& installStopHandlers() {
    platform::onStopRequest(requestStop);
    return stopBySignal;
}
