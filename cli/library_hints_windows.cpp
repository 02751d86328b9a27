/*
 * The Windows wording of the same three extern texts; callers include the shared header alone, and
 * which words they print is settled by which definitions the program is linked with, not by a test
 * at run time.
 */
#include "library_hints.h"

namespace library_hints {

const char* const D2XX_INSTALL =
    "Install FTDI's D2XX driver for Windows from FTDI's D2XX driver page (ftdichip.com, Drivers, "
    "D2XX Drivers; its setup program puts Ftd2xx.dll into the system folder), or copy Ftd2xx.dll "
    "from the driver's amd64 folder beside tavikflash.exe.";

const char* const BACKEND =
    "The open-source path is not part of tavikflash on Windows; --usb d2xx (the default there) "
    "uses FTDI's Ftd2xx.dll.";

const char* const ACCESS =
    "the module's USB device may not be opened for writing: close any other program that uses "
    "it, and check in the Device Manager that its channels use FTDI's driver, then unplug and "
    "plug in the module";

} // namespace library_hints
