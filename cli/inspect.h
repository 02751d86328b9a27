// tavikflash inspect FILE: what a configuration image file says about itself, no module needed.
#pragma once

#include "command_line.h"

// Prints the report (or its JSON) and returns the exit status: 0, or 2 for a file that cannot be
// read or decoded.
int inspectFile(const Request& request);
