// How many times longer than in the normal build a test waits for a program: the sanitizers make
// every program several times slower, and CI runs them beside other builds. The test's own time
// limit (tests/time_limits.txt, kept by the watchdog) still bounds the whole test.
#pragma once

#ifdef CODE_UNDER_SANITIZER
constexpr int PATIENCE = 4;
#else
constexpr int PATIENCE = 1;
#endif
