// The library's own thread and the end of the library: on Linux the process's other threads run
// on while the library's static objects go; on Windows, at process exit, they were all ended
// before, wherever they were. unloading_posix.cpp and unloading_windows.cpp tell them apart.
#pragma once

namespace ftsim {

// Before the library starts a thread of its own. On Windows the library then stays loaded until
// the process ends: its thread could not be waited for while Windows unloads it (the loader's
// lock is held meanwhile) and must not outlive its code.
void keepLoadedForOwnThread();
// True while the library ends after the host ended every other thread of the process: none of
// them is to be waited for, and a lock one of them held (the simulation's, its notifier's, the
// thread library's own) stays held.
bool otherThreadsEnded();

} // namespace ftsim
