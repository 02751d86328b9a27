#include "receive_event.h"

#include <windows.h>

namespace ftsim {

bool holdReceiveEvent(void*) {
    return true;
}

void signalReceiveEvent(void* event) {
    SetEvent(static_cast<HANDLE>(event));
}

// Looking clears an auto-reset event that is still set, so a signal no wait took is set again
// for the wait that comes. A manual-reset event stays set either way: taken for not taken.
std::optional<bool> receiveEventTaken(void* event) {
    const HANDLE handle = static_cast<HANDLE>(event);
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) {
        return true;
    }
    SetEvent(handle);
    return false;
}

} // namespace ftsim
