#include "simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ftsim {

namespace {

constexpr const char* kEntryNames[] = {
#define FTSIM_ENTRY_NAME(name, parameters) #name,
    D2XX_ENTRY_POINTS(FTSIM_ENTRY_NAME)
#undef FTSIM_ENTRY_NAME
};

// A function, not a global: the library's load-time constructor builds the simulation before
// this file's globals would be initialised.
std::vector<std::string> defaultDevices() {
    return {"Tavik Kintex 7 FPGA Module A", "Tavik Kintex 7 FPGA Module B"};
}

// FTDI names the channels of a multi-channel part by appending " A", " B", ... to its
// description. Returns the channel letter's index, or -1 for a single-channel name.
int channelLetter(const std::array<char, kDescriptionBytes>& description) {
    const std::size_t length = strnlen(description.data(), kDescriptionBytes);
    if (length < 2 || description[length - 2] != ' ') {
        return -1;
    }
    const char letter = description[length - 1];
    return letter >= 'A' && letter <= 'D' ? letter - 'A' : -1;
}

bool sameDevice(const std::array<char, kDescriptionBytes>& first,
                const std::array<char, kDescriptionBytes>& second) {
    const std::size_t length = strnlen(first.data(), kDescriptionBytes);
    return length == strnlen(second.data(), kDescriptionBytes) &&
           std::memcmp(first.data(), second.data(), length - 1) == 0;
}

// "A|B|C"; an empty text is no device at all.
std::vector<std::string> splitDescriptions(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; !text.empty();) {
        const std::size_t bar = text.find('|', begin);
        parts.push_back(text.substr(begin, bar == std::string::npos ? bar : bar - begin));
        if (bar == std::string::npos) {
            break;
        }
        begin = bar + 1;
    }
    return parts;
}

} // namespace

const char* entryName(Entry entry) {
    return kEntryNames[static_cast<int>(entry)];
}

int entryByName(const char* name) {
    for (int i = 0; i < kEntryCount; ++i) {
        if (name != nullptr && std::strcmp(kEntryNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

Simulation& Simulation::instance() {
    static Simulation simulation;
    return simulation;
}

Simulation::Simulation() {
    reset();
    applyEnvironment();
}

void Simulation::reset() {
    flash.reset();
    flashPosition_ = 0;
    dataInHeld = -1;
    setDevices(defaultDevices());
    retiredSerialClock_ = 0;
    retiredBadCommands_ = 0;
    listBuilt = false;
    list.clear();
    now = 0;
    ++generation;
    lastReturn.at = WallClock::now();
    callFaults.clear();
    shortWrites.clear();
    shortReads.clear();
    vanishFrom = 0;
    counters = {};
    callsPerEntry = {};
    tracing = false;
    trace.clear();
    setPace(0);
}

// Read once, when the library is loaded; the tool itself reads no environment.
void Simulation::applyEnvironment() {
    if (const char* devices = std::getenv("FTSIM_DEVICES")) {
        setDevices(splitDescriptions(devices));
    }
    if (const char* position = std::getenv("FTSIM_FLASH_POSITION")) {
        setFlashPosition(std::atoi(position));
    }
    if (const char* path = std::getenv("FTSIM_FLASH_FILE")) {
        if (const int error = flash.keepInFile(path)) {
            std::fprintf(stderr, "ftsim: FTSIM_FLASH_FILE %s: %s\n", path, std::strerror(error));
        }
    }
    if (const char* pace = std::getenv("FTSIM_PACE")) {
        setPace(std::atof(pace));
    }
    if (const char* timing = std::getenv("FTSIM_TIMING")) {
        flash.useMaximumTimings(std::strcmp(timing, "max") == 0);
    }
}

void Simulation::retireChannels() {
    for (const auto& channel : channels_) {
        retiredSerialClock_ += channel->mpsse.serialClockNanos();
        retiredBadCommands_ += channel->mpsse.badCommands();
    }
    channels_.clear();
    channelOfHandle_.clear();
}

void Simulation::setDevices(const std::vector<std::string>& descriptions) {
    retireChannels();
    for (const std::string& text : descriptions) {
        auto channel = std::make_unique<Channel>();
        std::memcpy(channel->description.data(), text.data(),
                    std::min(text.size(), kDescriptionBytes));
        channels_.push_back(std::move(channel));
    }
    // Serial numbers and locations follow the physical devices: consecutive channels named
    // "... A", "... B" belong to one part and share its serial number with their letter added.
    int unit = -1;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& channel = *channels_[i];
        const int letter = channelLetter(channel.description);
        const bool continues = i > 0 && letter > 0 &&
                               channelLetter(channels_[i - 1]->description) == letter - 1 &&
                               sameDevice(channels_[i - 1]->description, channel.description);
        unit += continues ? 0 : 1;
        channel.unit = unit;
        std::snprintf(channel.serial.data(), kSerialBytes, "FTS%05d%s", unit + 1,
                      letter >= 0 ? std::string(1, static_cast<char>('A' + letter)).c_str() : "");
        channel.locationId =
            static_cast<FT_DWORD>(0x1000 + (unit + 1) * 0x10 + std::max(letter, 0) + 1);
    }
    holdDataIn(dataInHeld);
    attachFlash();
}

void Simulation::setDescriptionBytes(int position, const char* bytes, std::size_t length) {
    Channel* channel = configured(position);
    if (channel == nullptr) {
        return;
    }
    auto& description = channel->description;
    description.fill('\0');
    std::memcpy(description.data(), bytes, std::min(length, kDescriptionBytes));
}

void Simulation::setFlashPosition(int position) {
    flashPosition_ = position;
    attachFlash();
}

void Simulation::attachFlash() {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        channels_[i]->mpsse.attachFlash(static_cast<int>(i) == flashPosition_ ? &flash : nullptr);
    }
}

void Simulation::holdDataIn(int level) {
    dataInHeld = level;
    for (const auto& channel : channels_) {
        channel->mpsse.holdDataIn(level);
    }
}

Channel* Simulation::byHandle(FT_HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value > channelOfHandle_.size() || channelOfHandle_[value - 1] < 0) {
        return nullptr;
    }
    return channels_[channelOfHandle_[value - 1]].get();
}

Channel* Simulation::attached(int index) {
    for (const auto& channel : channels_) {
        if (!channel->vanished && index-- == 0) {
            return channel.get();
        }
    }
    return nullptr;
}

Channel* Simulation::configured(int index) {
    return index >= 0 && index < static_cast<int>(channels_.size()) ? channels_[index].get()
                                                                    : nullptr;
}

FT_HANDLE Simulation::openChannel(Channel& channel) {
    const auto position = std::find_if(channels_.begin(), channels_.end(),
                                       [&](const auto& c) { return c.get() == &channel; }) -
                          channels_.begin();
    channelOfHandle_.push_back(static_cast<int>(position));
    channel.open = true;
    channel.handle = channelOfHandle_.size();
    channel.readTimeout = 0;
    channel.writeTimeout = 0;
    channel.in.restoreDefaults();
    return reinterpret_cast<FT_HANDLE>(channel.handle);
}

void Simulation::closeChannel(Channel& channel) {
    channelOfHandle_[channel.handle - 1] = -1;
    channel.open = false;
    channel.handle = 0;
    flash.syncFile();
}

void Simulation::buildList() {
    list.clear();
    for (const auto& channel : channels_) {
        if (channel->vanished) {
            continue;
        }
        FT_DEVICE_LIST_INFO_NODE node{};
        node.Flags = (channel->open ? 0x1 : 0x0) | 0x2; // opened, high speed
        node.Type = 6;                                  // FT_DEVICE_2232H
        node.ID = 0x04036010;                           // VID 0403, PID 6010
        node.LocId = channel->locationId;
        std::memcpy(node.SerialNumber, channel->serial.data(), kSerialBytes);
        std::memcpy(node.Description, channel->description.data(), kDescriptionBytes);
        node.ftHandle = channel->open ? reinterpret_cast<FT_HANDLE>(channel->handle) : nullptr;
        list.push_back(node);
    }
    listBuilt = true;
}

FT_STATUS Simulation::countCall(Entry entry) {
    const std::uint64_t number = ++counters.calls;
    const std::uint64_t ofEntry = ++callsPerEntry[static_cast<int>(entry)];
    if (vanishFrom != 0 && number >= vanishFrom) {
        // The module that carries the flash (or the first device) is unplugged, all channels.
        const int position =
            flashPosition_ >= 0 && flashPosition_ < static_cast<int>(channels_.size())
                ? flashPosition_
                : 0;
        if (!channels_.empty()) {
            const int unit = channels_[position]->unit;
            for (const auto& channel : channels_) {
                channel->vanished = channel->vanished || channel->unit == unit;
            }
        }
    }
    for (const CallFault& fault : callFaults) {
        const std::uint64_t count = fault.entry < 0 ? number : ofEntry;
        const bool matches = fault.entry < 0 || fault.entry == static_cast<int>(entry);
        if (matches && (count == fault.nth || (fault.everyLater && count > fault.nth))) {
            return fault.status;
        }
    }
    return FT_OK;
}

std::uint32_t Simulation::limitFor(std::vector<CountedLimit>& limits, std::uint64_t count,
                                   std::uint32_t asked) const {
    for (const CountedLimit& limit : limits) {
        if (limit.nth == count) {
            return std::min(asked, limit.limit);
        }
    }
    return asked;
}

std::uint64_t Simulation::total(std::uint64_t (Mpsse::*counter)() const,
                                std::uint64_t retired) const {
    for (const auto& channel : channels_) {
        retired += (channel->mpsse.*counter)();
    }
    return retired;
}

std::uint64_t Simulation::serialClockNanos() const {
    return total(&Mpsse::serialClockNanos, retiredSerialClock_);
}

std::uint64_t Simulation::badCommands() const {
    return total(&Mpsse::badCommands, retiredBadCommands_);
}

void Simulation::catchUp(const CallerThread& thread, WallClock::time_point entry) {
    const Nanos away = thread.awayFrom(lastReturn, entry);
    if (away != 0) {
        now += pacing() ? static_cast<Nanos>(static_cast<double>(away) * paceSpeed_) : away;
    }
}

void Simulation::setPace(double speed) {
    paceSpeed_ = speed > 0 ? speed : 0;
    paceWallStart_ = std::chrono::steady_clock::now();
    paceModelStart_ = now;
}

// Wall time follows modeled time from the last moment they were in step. Time the caller spent
// between calls, or a slow host, is not banked: once wall time is ahead it becomes the new start.
// Debts below a millisecond wait for the next call, where sleeping is precise enough.
std::optional<std::chrono::steady_clock::time_point> Simulation::paceTarget() {
    const auto wall = std::chrono::steady_clock::now();
    const double behind = static_cast<double>(now - paceModelStart_) / paceSpeed_;
    const auto target =
        paceWallStart_ + std::chrono::nanoseconds(static_cast<std::int64_t>(behind));
    if (target <= wall) {
        paceWallStart_ = wall;
        paceModelStart_ = now;
        return std::nullopt;
    }
    if (target - wall < std::chrono::milliseconds(1)) {
        return std::nullopt;
    }
    return target;
}

} // namespace ftsim
