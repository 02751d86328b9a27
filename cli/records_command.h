// tavikflash records: the runs a store holds, and records sync.
#pragma once

#include "command_line.h"

int recordsCommand(const Request& request);
