// Ctrl-C and SIGTERM (on Windows Ctrl-C, Ctrl-Break and closing the console) ask the running
// command to stop at its next safe point.
#pragma once

#include <atomic>

// Installs the handlers; the flag they set is the one the engines ask.
const std::atomic<bool>& installStopHandlers();
