// Opening a module channel for a run and closing it again: the library loaded, the channel set up,
// the protocol chosen on it and the flash's identification read.
#pragma once

#include "device_run.h"

#include <memory>
#include <vector>

// Loads the library usbLibraryInUse names; false with the outcome set, and the way to install
// it, when it failed.
bool loadLibrary(TerminalEngine& engine, RunResult& result);

// The first candidate whose flash answers; the ones before it are released again. Null with the
// outcome set when none answers or a step failed.
std::unique_ptr<flash::Protocol> openFlash(TerminalEngine& engine,
                                           const std::vector<DeviceRecord>& candidates,
                                           const FlashJob& job, RunObserver& observer,
                                           RunResult& result);

// Leaves the channel as the dialog does after a run: chip select released, ADBUS7 low, closed.
void release(TerminalEngine& engine);
