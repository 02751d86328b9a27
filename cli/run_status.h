// How a run of tavikflash ended, as the command line passes it around, and where the status that
// decided it came from. What a run's end is shown as to the shell is exitStatusOf's to say alone.
#pragma once

#include <string>

// In the order of how badly a run went: of several runs the last of them stands for all.
enum class RunStatus {
    Done,
    FlashDiffers, // the flash does not hold what was asked
    Usage,        // the command line or an image file is wrong
    NoModule,     // no module, or no such entry
    Device,       // device, USB or flash error, including no flash answering
    Library,      // FTDI's D2XX library missing or incomplete
    Interrupted,
};

// The process's exit status for a run that ended so, as the help and the README list them.
int exitStatusOf(RunStatus status);

// The engine passes one int up for three kinds of number: the D2XX statuses unchanged, the
// platform's error numbers (a time-out, a library not loaded) and codes of its own.
enum class StatusOrigin { None, D2xx, System, Engine };

struct EngineStatus {
    int code = 0;
    StatusOrigin origin = StatusOrigin::None;
};

EngineStatus engineStatus(int code);
// A system error number, such as a file's open or write gave.
EngineStatus systemError(int code);
