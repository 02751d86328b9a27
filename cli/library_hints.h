// What the user is told to do about the USB libraries, in the words of the system the tool runs
// on: where FTDI's library comes from and goes, and what the open-source path needs.
#pragma once

namespace library_hints {

// How to install FTDI's D2XX library where the tool finds it.
extern const char* const D2XX_INSTALL;
// What the open-source backend needs, or that the build has none.
extern const char* const BACKEND;
// What to do when the module's USB device may not be opened for writing.
extern const char* const ACCESS;

} // namespace library_hints
