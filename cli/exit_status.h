// The exit statuses of tavikflash, as its help and the README list them.
#pragma once

enum ExitStatus : int {
    EXIT_DONE = 0,
    EXIT_FLASH_DIFFERS = 1, // the flash does not hold what was asked
    EXIT_USAGE = 2,         // the command line or an image file is wrong
    EXIT_NO_MODULE = 3,     // no module, or no such entry
    EXIT_DEVICE = 4,        // device, USB or flash error, including no flash answering
    EXIT_LIBRARY = 5,       // FTDI's D2XX library missing or incomplete
    EXIT_INTERRUPTED = 130,
};
