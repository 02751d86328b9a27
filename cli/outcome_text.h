// How a run's outcome is worded: the exit status and the one line a run ends with, and the names
// of the statuses in those lines.
#pragma once

#include "device_run.h"

#include <string>

// What a run ends with: an exit status and its line.
void conclude(RunResult& result, RunStatus runStatus, int status, std::string message);

// Reasons one after another in one line, separated by "; ".
std::string joinedText(const std::vector<std::string>& reasons);

// "entry 1 (channel B, serial FT1234B)".
std::string channelText(const DeviceRecord& device);

// The outcome of a job that ran on the flash with this status.
void concludeJob(const FlashJob& job, int status, RunResult& result);

// "16 MiB, 64 KiB sectors, 4 KiB subsectors, 256-byte pages", as far as the identity tells.
std::string geometryText(const flash::Identity& identity);
// How the run reaches the part's addresses, and the mode it found the part in.
std::string addressModeText(const flash::Part& part, const flash::RegisterValues& registers);
// "set (35h bit 1)", "clear (05h bit 6)", "none on this part".
std::string quadEnableText(const flash::Part& part, const flash::RegisterValues& registers);
