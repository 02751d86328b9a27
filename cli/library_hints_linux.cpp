/*
 * The Linux wording of the three hint texts that the header declares extern; a program can hold
 * just one definition of each name, so this wording and the Windows one cannot be linked into the
 * same build.
 */
#include "library_hints.h"

namespace library_hints {

const char* const D2XX_INSTALL =
    "Get the D2XX driver for Linux from FTDI's D2XX driver page (ftdichip.com, Drivers, D2XX "
    "Drivers), copy libftd2xx.so.<version> from its release/build folder to /usr/local/lib, link "
    "libftd2xx.so to it there (ln -s libftd2xx.so.<version> libftd2xx.so) and run ldconfig.";

const char* const BACKEND =
    "It comes with the tavikflash package and needs Debian's libftdi1 runtime (sudo apt install "
    "libftdi1-2); --usb d2xx uses FTDI's library instead.";

const char* const ACCESS =
    "this user may not open the module's USB device: install the udev rule "
    "60-tavikflash.rules (see \"Using a real module on Linux\" in the README), then unplug and "
    "plug in the module";

} // namespace library_hints
