#include "module_choice.h"

#include "exit_status.h"
#include "outcome_text.h"

#include <algorithm>

namespace {

bool matchesSerial(const DeviceEntry& entry, const DeviceSelection& selection) {
    const std::string serial = entry.serialNumber.utf8_string();
    if (selection.channel == 0)
        return serial == selection.serial;
    return entry.channel == selection.channel &&
           (serial == selection.serial || serial == selection.serial + selection.channel);
}

std::string wantedText(const DeviceSelection& selection) {
    if (!selection.serial.empty())
        return "serial " + selection.serial +
               (selection.channel != 0 ? std::string(" channel ") + selection.channel : "");
    return "entry " + std::to_string(selection.entry);
}

// The entries a selection may mean, in the order to try them: the entry or channel it names, or
// for a module's serial the module's channels A and B, of which the one whose flash answers is
// used.
std::vector<int> candidateEntries(const TerminalEngine& engine, const DeviceSelection& selection) {
    std::vector<int> found;
    const auto addFirstMatch = [&](const DeviceSelection& wanted) {
        for (std::uint32_t i = 0; i < engine.deviceCount; ++i)
            if (wanted.serial.empty() ? static_cast<int>(i) == wanted.entry
                                      : matchesSerial(engine.deviceList[i], wanted)) {
                found.push_back(static_cast<int>(i));
                return;
            }
    };
    addFirstMatch(selection);
    if (found.empty() && !selection.serial.empty() && selection.channel == 0)
        for (const char channel : {'A', 'B'})
            addFirstMatch({0, selection.serial, channel});
    return found;
}

} // namespace

std::mutex& deviceListLock() {
    static std::mutex lock;
    return lock;
}

bool scanModules(TerminalEngine& engine, RunResult& result) {
    int status = 0;
    {
        const std::lock_guard<std::mutex> hold(deviceListLock());
        status = engine.scanDevices();
    }
    if (status != 0) {
        conclude(result, EXIT_DEVICE, status,
                 "the list of USB devices could not be read: " + statusText(status));
        return false;
    }
    if (engine.deviceCount == 0) {
        conclude(result, EXIT_NO_MODULE, 0,
                 "no module found: no device describes itself as \"Tavik Kintex 7 FPGA "
                 "Module A\" or \"... B\"");
        return false;
    }
    return true;
}

bool chooseEntries(const TerminalEngine& engine, const DeviceSelection& selection,
                   std::vector<int>& entries, RunResult& result) {
    entries = candidateEntries(engine, selection);
    if (!entries.empty())
        return true;
    conclude(result, EXIT_NO_MODULE, 0,
             "no module channel with " + wantedText(selection) + ": the list has " +
                 std::to_string(engine.deviceCount) + " (see tavikflash list)");
    return false;
}

std::string moduleSerial(const DeviceRecord& channel) {
    const std::string& serial = channel.serial;
    const bool lettered =
        channel.channel != 0 && !serial.empty() && serial.back() == channel.channel;
    return lettered ? serial.substr(0, serial.size() - 1) : serial;
}

std::vector<std::string> moduleSerials(const std::vector<DeviceRecord>& channels) {
    std::vector<std::string> serials;
    for (const DeviceRecord& channel : channels) {
        const std::string serial = moduleSerial(channel);
        if (channel.channel != 0 &&
            std::find(serials.begin(), serials.end(), serial) == serials.end())
            serials.push_back(serial);
    }
    return serials;
}
