// tavikflash records: the runs a store holds, and records sync.
#pragma once

#include "command_line.h"

#include <atomic>

// stop cuts short a wait for the server.
RunStatus recordsCommand(const Request& request, const std::atomic<bool>& stop);
