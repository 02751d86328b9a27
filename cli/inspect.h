// tavikflash inspect FILE: what a configuration image file says about itself, no module needed.
#pragma once

#include "command_line.h"

// Prints the report (or its JSON); Usage for a file that cannot be read or decoded.
RunStatus inspectFile(const Request& request);
