// A stand-in D2XX library for binding tests: every entry point exists and does nothing, unless the
// build renames one away (-DFT_Read=absent_FT_Read) to make a library that lacks it.
#include "d2xx_api.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define STUB_ENTRY_POINT(name, parameters)                                                         \
    extern "C" __attribute__((visibility("default"))) FT_STATUS D2XX_CALL name parameters {        \
        return FT_NOT_SUPPORTED;                                                                   \
    }
D2XX_ENTRY_POINTS(STUB_ENTRY_POINT)
