// How a run's outcome is worded: the exit status and the one line a run ends with, and the names
// of the statuses in those lines.
#pragma once

#include "device_run.h"

#include <string>

// What a run ends with: an exit status and its line.
void conclude(RunResult& result, int exitStatus, int status, std::string message);

// Reasons one after another in one line, separated by "; ".
std::string joinedText(const std::vector<std::string>& reasons);

// "entry 1 (channel B, serial FT1234B)".
std::string channelText(const DeviceRecord& device);

// The outcome of a job that ran on the flash with this status.
void concludeJob(const FlashJob& job, int status, RunResult& result);
