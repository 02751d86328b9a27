#include "receive_event.h"

#include <pthread.h>
#include <thread>

namespace ftsim {

namespace {

// The structure the caller passes, as FTDI's Linux library documents it.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

EventHandle& handleOf(void* event) {
    return *static_cast<EventHandle*>(event);
}

} // namespace

// A caller that waits holds its mutex from its last query until its wait begins, a few
// microseconds: asking for it again meanwhile spares the notifier a sleep on it, and the caller
// the delay of waking the notifier before the signal can come. The notifier never blocks on it,
// though: a caller may hold it while it waits for the simulation, which a thread closing another
// channel holds while it waits for the notifier.
bool holdReceiveEvent(void* event) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (pthread_mutex_trylock(&handleOf(event).eMutex) == 0) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

void signalReceiveEvent(void* event) {
    pthread_cond_signal(&handleOf(event).eCondVar);
    pthread_mutex_unlock(&handleOf(event).eMutex);
}

// A condition variable keeps no signal, nor a trace of the waits it ended.
std::optional<bool> receiveEventStillSet(void*) {
    return std::nullopt;
}

} // namespace ftsim
