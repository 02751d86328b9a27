// The caller's receive event, FT_SetEventNotification's argument, as FTDI's library for each host
// takes it: on Linux the address of a structure of the caller's (a condition variable, its mutex
// and an int), on Windows a Win32 event handle. receive_event_posix.cpp and
// receive_event_windows.cpp signal it.
#pragma once

#include <optional>

namespace ftsim {

// Takes what the caller holds from its last question until its wait has begun (its mutex on
// Linux; nothing on Windows, where a signal before the wait is kept for it), without blocking
// for long: false, and nothing held, when the caller kept it throughout.
bool holdReceiveEvent(void* event);
// Signals the event held and lets it go.
void signalReceiveEvent(void* event);
// Whether the last signal is still there for a wait to take, where the host can tell (Windows:
// a wait clears the auto-reset event that it ends); none where it cannot. Looking leaves it so.
std::optional<bool> receiveEventStillSet(void* event);

} // namespace ftsim
