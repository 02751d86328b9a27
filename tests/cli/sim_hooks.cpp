// Loaded into tavikflash before everything else (LD_PRELOAD), this sets up the simulated module in
// the tool's own process from the environment, and writes down at exit what the module saw:
//   TAVIKFLASH_TEST_FAIL_CALL=N   the Nth library call of the process fails with FT_IO_ERROR
//   TAVIKFLASH_TEST_UNPLUG_AT=N   the module is unplugged from the Nth call on
//   TAVIKFLASH_TEST_SIGNAL_AT=N:S the tool's process gets signal S during the Nth call
//   TAVIKFLASH_TEST_CALLS=FILE    the entry point of every library call, one a line
//   TAVIKFLASH_TEST_TRACE=FILE    every library call in full, its arguments and bytes, one a line
//   TAVIKFLASH_TEST_MODULES=S:C,...  modules added to the list, serial S, flash on channel C (A, B
//                                 or - for none), each flash kept in
//                                 TAVIKFLASH_TEST_FLASH_DIR/S.bin
//   TAVIKFLASH_TEST_MODULE_UNPLUG=S:N       module S is unplugged from its Nth call on
//   TAVIKFLASH_TEST_MODULE_BAD_BITS=S:A:M   module S's flash keeps the bits of mask M at 1 at A
//   TAVIKFLASH_TEST_RECORD=FILE   "open POSITION 0|1" for each channel still listed, and
//                                 "pins POSITION OPCODE VALUE DIRECTION" for every pin command
//   TAVIKFLASH_TEST_FLASH_LOG=FILE  "OPCODE ADDRESS LENGTH ACTED" for every command the first
//                                 flash saw, in hexadecimal
#include "d2xx_api.h"
#include "ftsim.h"

#include <algorithm>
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

std::vector<std::string> fieldsOf(const std::string& text, char separator) {
    std::vector<std::string> fields;
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find(separator, begin), text.size());
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return fields;
}

void addModules(const char* list, const char* flashFolder) {
    for (const std::string& module : fieldsOf(list, ',')) {
        const std::vector<std::string> fields = fieldsOf(module, ':');
        const char channel = fields.size() > 1 && !fields[1].empty() ? fields[1][0] : 'A';
        const int index = ftsim_add_module(fields[0].c_str(), channel == '-' ? -1 : channel - 'A');
        if (flashFolder != nullptr && channel != '-')
            ftsim_module_set_flash_file(
                index, (std::string(flashFolder) + "/" + fields[0] + ".bin").c_str());
    }
}

// "S:..." settings of one module: the module's index and the numbers after its serial.
bool moduleSetting(const char* name, int& module, std::vector<std::uint64_t>& numbers) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return false;
    const std::vector<std::string> fields = fieldsOf(text, ':');
    module = ftsim_module_index(fields[0].c_str());
    for (std::size_t i = 1; i < fields.size(); ++i)
        numbers.push_back(std::strtoull(fields[i].c_str(), nullptr, 0));
    return module >= 0;
}

void setUpModuleFaults() {
    int module = -1;
    std::vector<std::uint64_t> numbers;
    if (moduleSetting("TAVIKFLASH_TEST_MODULE_UNPLUG", module, numbers) && numbers.size() == 1)
        ftsim_module_vanish_at_call(module, numbers[0]);
    numbers.clear();
    if (moduleSetting("TAVIKFLASH_TEST_MODULE_BAD_BITS", module, numbers) && numbers.size() == 2)
        ftsim_module_fail_program_bits(module, static_cast<std::uint32_t>(numbers[0]),
                                       static_cast<std::uint8_t>(numbers[1]));
}

const char* callsPath = nullptr;
const char* tracePath = nullptr;
const char* recordPath = nullptr;
const char* flashLogPath = nullptr;

std::uint64_t numberFrom(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// whole: the lines as the simulation traced them, or only their entry points.
void writeTrace(const char* path, bool whole) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        return;
    for (std::size_t i = 0; i < ftsim_trace_length(); ++i) {
        const std::string line = ftsim_trace_line(i);
        std::fprintf(file, "%s\n", (whole ? line : line.substr(0, line.find('('))).c_str());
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

void writeFlashLog() {
    std::FILE* file = std::fopen(flashLogPath, "w");
    if (file == nullptr)
        return;
    ftsim_flash_command command{};
    for (std::size_t i = 0; ftsim_flash_command_at(i, &command) == 0; ++i)
        std::fprintf(file, "%02x %06x %x %d\n", command.opcode, command.address, command.length,
                     command.acted);
    std::fclose(file);
}

void writeAtExit() {
    if (callsPath != nullptr)
        writeTrace(callsPath, false);
    if (tracePath != nullptr)
        writeTrace(tracePath, true);
    if (flashLogPath != nullptr)
        writeFlashLog();
    if (recordPath != nullptr)
        writeRecord();
}

__attribute__((constructor)) void setUpModule() {
    if (const char* modules = std::getenv("TAVIKFLASH_TEST_MODULES"))
        addModules(modules, std::getenv("TAVIKFLASH_TEST_FLASH_DIR"));
    setUpModuleFaults();
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_FAIL_CALL"))
        ftsim_fail_call_number(call, 4);
    if (const std::uint64_t call = numberFrom("TAVIKFLASH_TEST_UNPLUG_AT"))
        ftsim_vanish_from_call(call);
    if (const char* signalAt = std::getenv("TAVIKFLASH_TEST_SIGNAL_AT")) {
        const std::vector<std::string> fields = fieldsOf(signalAt, ':');
        if (fields.size() == 2)
            ftsim_signal_at_call(std::strtoull(fields[0].c_str(), nullptr, 10),
                                 std::atoi(fields[1].c_str()));
    }
    callsPath = std::getenv("TAVIKFLASH_TEST_CALLS");
    tracePath = std::getenv("TAVIKFLASH_TEST_TRACE");
    recordPath = std::getenv("TAVIKFLASH_TEST_RECORD");
    flashLogPath = std::getenv("TAVIKFLASH_TEST_FLASH_LOG");
    if (callsPath != nullptr || tracePath != nullptr)
        ftsim_set_trace(1);
    // Destroyed at exit before the simulation it reads, whose own static object is made before
    // it here: both ends go through the same list of exit handlers, which ThreadSanitizer's
    // interception of std::atexit would not keep in order.
    ftsim_module_count();
    static const struct WriteAtExit {
        ~WriteAtExit() { writeAtExit(); }
    } writer;
    (void)writer;
}

} // namespace
