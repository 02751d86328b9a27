// Loaded into tavikflash before everything else (LD_PRELOAD), this sets up the simulated module in
// the tool's own process from the environment, and writes down at exit what the module saw:
//   TAVIKFLASH_TEST_FAIL_CALL=N   the Nth library call of the process fails with FT_IO_ERROR
//   TAVIKFLASH_TEST_UNPLUG_AT=N   the module is unplugged from the Nth call on
//   TAVIKFLASH_TEST_CALLS=FILE    the entry point of every library call, one a line
//   TAVIKFLASH_TEST_RECORD=FILE   "open POSITION 0|1" for each channel still listed, and
//                                 "pins POSITION OPCODE VALUE DIRECTION" for every pin command
#include "d2xx_api.h"
#include "ftsim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
FT_STATUS FT_CreateDeviceInfoList(FT_DWORD* numDevices);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* numDevices);
}

namespace {

const char* callsPath = nullptr;
const char* recordPath = nullptr;

std::uint64_t numberFrom(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

void writeCalls() {
    std::FILE* file = std::fopen(callsPath, "w");
    if (file == nullptr)
        return;
    for (std::size_t i = 0; i < ftsim_trace_length(); ++i) {
        const std::string line = ftsim_trace_line(i);
        std::fprintf(file, "%s\n", line.substr(0, line.find('(')).c_str());
    }
    std::fclose(file);
}

void writeRecord() {
    std::FILE* file = std::fopen(recordPath, "w");
    if (file == nullptr)
        return;
    FT_DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) == FT_OK && count > 0) {
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
        if (FT_GetDeviceInfoList(nodes.data(), &count) == FT_OK)
            for (FT_DWORD i = 0; i < count; ++i)
                std::fprintf(file, "open %u %u\n", i, nodes[i].Flags & 1u);
    }
    for (int position = 0; position < 8; ++position)
        for (std::size_t i = 0; i < ftsim_pin_command_count(position); ++i) {
            ftsim_pin_command pin{};
            if (ftsim_pin_command_at(position, i, &pin) == 0)
                std::fprintf(file, "pins %d %u %u %u\n", position, pin.opcode, pin.value,
                             pin.direction);
        }
    std::fclose(file);
}

void writeAtExit() {
    if (callsPath != nullptr)
        writeCalls();
    if (recordPath != nullptr)
        writeRecord();
}

__attribute__((constructor)) void setUpModule() {
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_FAIL_CALL"))
        ftsim_fail_call_number(call, 4);
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_UNPLUG_AT"))
        ftsim_vanish_from_call(call);
    callsPath = std::getenv("TAVIKFLASH_TEST_CALLS");
    recordPath = std::getenv("TAVIKFLASH_TEST_RECORD");
    if (callsPath != nullptr)
        ftsim_set_trace(1);
    std::atexit(writeAtExit);
}

} // namespace
