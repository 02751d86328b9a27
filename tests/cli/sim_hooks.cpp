// Loaded into tavikflash before everything else (LD_PRELOAD), this sets up the simulated module in
// the tool's own process from the environment, and writes down at exit what the module saw:
//   TAVIKFLASH_TEST_FAIL_CALL=N      the Nth library call of the process fails with FT_IO_ERROR
//   TAVIKFLASH_TEST_UNPLUG_AT=N      the module is unplugged from the Nth call on
//   TAVIKFLASH_TEST_TRACE=FILE       every library call, one trace line each, into FILE at exit
#include "ftsim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char* tracePath = nullptr;

std::uint64_t numberFrom(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

void writeTrace() {
    std::FILE* file = std::fopen(tracePath, "w");
    if (file == nullptr)
        return;
    for (std::size_t i = 0; i < ftsim_trace_length(); ++i)
        std::fprintf(file, "%s\n", ftsim_trace_line(i));
    std::fclose(file);
}

__attribute__((constructor)) void setUpModule() {
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_FAIL_CALL"))
        ftsim_fail_call_number(call, 4);
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_UNPLUG_AT"))
        ftsim_vanish_from_call(call);
    tracePath = std::getenv("TAVIKFLASH_TEST_TRACE");
    if (tracePath != nullptr) {
        ftsim_set_trace(1);
        std::atexit(writeTrace);
    }
}

} // namespace
