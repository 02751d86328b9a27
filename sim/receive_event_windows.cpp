#include "receive_event.h"

#include <windows.h>

namespace ftsim {

bool holdReceiveEvent(void*) {
    return true;
}

void signalReceiveEvent(void* event) {
    SetEvent(static_cast<HANDLE>(event));
}

// Looking clears an auto-reset event that is still set, so it is set again: no wait can have
// come between, as a waiter would have cleared it. A manual-reset event stays set either way,
// its signals never taken.
std::optional<bool> receiveEventStillSet(void* event) {
    const HANDLE handle = static_cast<HANDLE>(event);
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) {
        return false;
    }
    SetEvent(handle);
    return true;
}

} // namespace ftsim
