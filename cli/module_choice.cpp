/*
 * Turns the list of attached USB devices into module channels and picks those a selection means.
 * scanModules reads the list through the engine and keeps the module channels; chooseChannels then
 * narrows them to the candidates to try, in order. Both answer false after writing the failure
 * into the result, so a caller only has to stop. The serial functions group channels into modules
 * by dropping the channel letter.
 */
#include "module_choice.h"

#include "run_status.h"
#include "outcome_text.h"

#include <algorithm>

namespace {

// Without a channel the serial must match exactly. With one, the channel must agree and its serial
// may end in the letter or not: serial T1 with channel A matches T1 and T1A.
bool matchesSerial(const DeviceRecord& channel, const DeviceSelection& selection) {
    if (selection.channel == 0)
        return channel.serial == selection.serial;
    return channel.channel == selection.channel &&
           (channel.serial == selection.serial ||
            channel.serial == selection.serial + selection.channel);
}

std::string wantedText(const DeviceSelection& selection) {
    if (!selection.serial.empty())
        return "serial " + selection.serial +
               (selection.channel != 0 ? std::string(" channel ") + selection.channel : "");
    return "entry " + std::to_string(selection.entry);
}

// The channels a selection may mean, in the order to try them: the entry or channel it names,
// or for a module's serial the module's channels A and B, of which the one whose flash answers
// is used.
std::vector<DeviceRecord> candidatesFor(const std::vector<DeviceRecord>& channels,
                                        const DeviceSelection& selection) {
    std::vector<DeviceRecord> found;
    // Adds one channel at most, so a serial that occurs twice in the list gives its first channel
    // only.
    const auto addFirstMatch = [&](const DeviceSelection& wanted) {
        for (const DeviceRecord& channel : channels)
            if (wanted.serial.empty() ? channel.entry == wanted.entry
                                      : matchesSerial(channel, wanted)) {
                found.push_back(channel);
                return;
            }
    };
    addFirstMatch(selection);
    // Tried only if the serial matched nothing as it stands: T1 then yields T1A and T1B, while T1A
    // has matched already and stays alone.
    if (found.empty() && !selection.serial.empty() && selection.channel == 0)
        for (const char channel : {'A', 'B'})
            addFirstMatch({0, selection.serial, channel});
    return found;
}

} // namespace

// The static is built on first use, which C++ makes safe between threads, and every caller shares
// it.
std::mutex& deviceListLock() {
    static std::mutex lock;
    return lock;
}

std::vector<DeviceRecord> moduleChannels(const std::vector<AttachedDevice>& attached) {
    std::vector<DeviceRecord> channels;
    // The entry number is the count of channels kept so far, so other devices leave no gap: with a
    // foreign device between two channels, the entries are 0 and 1.
    for (const AttachedDevice& device : attached)
        if (device.moduleChannel != 0)
            channels.push_back({static_cast<int>(channels.size()), device.moduleChannel,
                                device.position, device.serialNumber.utf8_string(),
                                device.description.utf8_string()});
    return channels;
}

bool scanModules(TerminalEngine& engine, std::vector<DeviceRecord>& channels, RunResult& result) {
    std::vector<AttachedDevice> attached;
    int status = 0;
    {
        // Held for the listing only; the filtering below works on this call's own data.
        const std::lock_guard<std::mutex> hold(deviceListLock());
        status = engine.listAttachedDevices(attached);
    }
    if (status != 0) {
        conclude(result, RunStatus::Device, status,
                 "the list of USB devices could not be read: " + statusText(status));
        return false;
    }
    channels = moduleChannels(attached);
    if (channels.empty()) {
        conclude(result, RunStatus::NoModule, 0,
                 "no module found: no device describes itself as \"Tavik Kintex 7 FPGA "
                 "Module A\" or \"... B\"");
        return false;
    }
    return true;
}

bool chooseChannels(const std::vector<DeviceRecord>& channels, const DeviceSelection& selection,
                    std::vector<DeviceRecord>& candidates, RunResult& result) {
    candidates = candidatesFor(channels, selection);
    if (!candidates.empty())
        return true;
    conclude(result, RunStatus::NoModule, 0,
             "no module channel with " + wantedText(selection) + ": the list has " +
                 std::to_string(channels.size()) + " (see tavikflash list)");
    return false;
}

std::string moduleSerial(const DeviceRecord& channel) {
    const std::string& serial = channel.serial;
    // The letter is dropped only if it is the channel's own: T1A on channel A becomes T1, but T1B
    // on channel A stays.
    const bool lettered =
        channel.channel != 0 && !serial.empty() && serial.back() == channel.channel;
    return lettered ? serial.substr(0, serial.size() - 1) : serial;
}

// Keeps the order of first appearance: T1A, T1B, T2A give T1, T2. Channels without a letter or
// serial are left out, as they cannot name a module.
std::vector<std::string> moduleSerials(const std::vector<DeviceRecord>& channels) {
    std::vector<std::string> serials;
    for (const DeviceRecord& channel : channels) {
        const std::string serial = moduleSerial(channel);
        if (channel.channel != 0 && !serial.empty() &&
            std::find(serials.begin(), serials.end(), serial) == serials.end())
            serials.push_back(serial);
    }
    return serials;
}
