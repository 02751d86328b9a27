/*
 * Keeps the simulated modules, their channels and flashes, and turns handles, call numbers and
 * file commands into changes of that state. setDevices and addModule create a module, then its
 * channels, and finally wire the flash to the channel that carries it. A handle is a number that
 * openChannel adds to a table of channel positions; closing or replugging overwrites its entry,
 * and byHandle reads it back. countCall numbers the calls, and from those numbers come unplugging,
 * signals and injected faults. Figures are summed from the live channels plus what retireChannels
 * saved, so channels must be retired before they are destroyed.
 */
#include "simulation.h"

#include "stats_file.h"
#include "unloading.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ftsim {

namespace {

// entryName indexes this table with an Entry's numeric value and entryByName returns a position in
// it, so the names must stand in the same order as the enumerators.
constexpr const char* kEntryNames[] = {
#define FTSIM_ENTRY_NAME(name, parameters) #name,
    D2XX_ENTRY_POINTS(FTSIM_ENTRY_NAME)
#undef FTSIM_ENTRY_NAME
};

// The trailing space is needed: the channel letter is appended directly, and channelLetter accepts
// a letter only after a space.
constexpr const char* kModuleDescription = "Tavik Kintex 7 FPGA Module ";

// A function, not a global: the library's load-time constructor builds the simulation before
// this file's globals would be initialised.
std::vector<std::string> defaultDevices() {
    return {std::string(kModuleDescription) + "A", std::string(kModuleDescription) + "B"};
}

// FTDI names the channels of a multi-channel part by appending " A", " B", ... to its
// description. Returns the channel letter's index, or -1 for a single-channel name.
int channelLetter(const std::string& description) {
    // The length test comes first because length - 2 would wrap for shorter strings. "Module B"
    // gives 1; "Module E" and "ModuleB" both give -1.
    const std::size_t length = description.size();
    if (length < 2 || description[length - 2] != ' ') {
        return -1;
    }
    const char letter = description[length - 1];
    return letter >= 'A' && letter <= 'D' ? letter - 'A' : -1;
}

// Leaves the last character, the channel letter, out of the comparison: "M A" and "M B" match, "M
// A" and "N B" do not. The caller checks the letters themselves.
bool sameDevice(const std::string& first, const std::string& second) {
    return first.size() == second.size() &&
           first.compare(0, first.size() - 1, second, 0, second.size() - 1) == 0;
}

} // namespace

const char* entryName(Entry entry) {
    return kEntryNames[static_cast<int>(entry)];
}

// The result is the entry's numeric value, or -1 for a null or unknown name.
int entryByName(const char* name) {
    for (int i = 0; i < kEntryCount; ++i) {
        if (name != nullptr && std::strcmp(kEntryNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

namespace {

// At the process's end, or when the library is unloaded: the counters go to FTSIM_STATS's file,
// and the simulation goes. Not where Windows ended the process's other threads first: one may
// have held a lock of the simulation's, its notifier's included, which would be waited for
// forever; the process's end takes back what the simulation holds.
struct Ending {
    Simulation* simulation;
    ~Ending() {
        if (otherThreadsEnded()) {
            // Nothing is deleted on this path, so the destructor that would write the counters
            // does not run; they are written here, without taking the mutex.
            simulation->writeStatsAtEnd();
        } else {
            delete simulation;
        }
    }
};

} // namespace

Simulation& Simulation::instance() {
    // The simulation is built before the Ending that refers to it. Both are function statics, so
    // concurrent first calls still build just one.
    static Simulation* const simulation = new Simulation();
    static const Ending ending{simulation};
    return *simulation;
}

Simulation::Simulation() {
    // The defaults go in first, so that what the environment sets is applied on top of them and
    // not wiped out.
    reset();
    applyEnvironment();
}

Simulation::~Simulation() {
    // Waits for whoever holds the mutex before the counters are read. The guard ends with this
    // body, so the mutex is unlocked again before the members are destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    writeStatsAtEnd();
}

void Simulation::writeStatsAtEnd() {
    if (statsPath_.empty()) {
        return;
    }
    // Zero means the file was written; any other result is treated as an errno value and only
    // reported, since nothing can be retried at the end.
    if (const int error = writeStats(*this, statsPath_)) {
        std::fprintf(stderr, "ftsim: FTSIM_STATS %s: %s\n", statsPath_.c_str(),
                     std::strerror(error));
    }
}

void Simulation::reset() {
    useFlashPart(defaultFlashPart());
    flash.reset();
    useMaximumTimings(false);
    // This and dataInHeld must be set before setDevices, which places the first flash at
    // flashPosition_ and gives each new channel the held level.
    flashPosition_ = 0;
    dataInHeld = -1;
    setDevices(defaultDevices());
    // Zeroed after setDevices, not before: retireChannels, which it calls, adds the old channels'
    // figures to these two totals.
    retiredSerialClock_ = 0;
    retiredBadCommands_ = 0;
    listBuilt = false;
    list.clear();
    now = 0;
    latest = 0;
    bus.clear();
    // Counts on instead of restarting, so a value noted before a reset differs from the one after
    // it.
    ++generation;
    callFaults.clear();
    shortWrites.clear();
    shortReads.clear();
    vanishFrom = 0;
    signalAtCall = {};
    counters = {};
    callsPerEntry = {};
    tracing = false;
    trace.clear();
    setPace(0);
    // An empty path clears the read position and any partial line, and turns the control file off.
    watchPlugControl("");
}

void Simulation::retireChannels() {
    for (const auto& channel : channels_) {
        // Saved before the channels go, so that totals() keeps counting their clock time and bad
        // commands.
        retiredSerialClock_ += channel->mpsse.serialClockNanos();
        retiredBadCommands_ += channel->mpsse.badCommands();
    }
    // The notifier is armed with channel pointers, so it has to let go of them before the channels
    // are destroyed.
    notifier.disarmAll();
    channels_.clear();
    channelOfHandle_.clear();
    modules_.clear();
}

Module& Simulation::newModule(const std::string& serial) {
    auto module = std::make_unique<Module>();
    module->serial = serial.substr(0, kSerialBytes - 2); // room for the letter and a NUL
    module->lastReturn.at = WallClock::now();
    // Modules are held by pointer, so the reference returned stays good while modules_ grows.
    modules_.push_back(std::move(module));
    return *modules_.back();
}

// letter: the channel's index on its device, -1 for a device of one channel with no letter.
Channel& Simulation::newChannel(Module& module, const std::string& description, int letter) {
    auto channel = std::make_unique<Channel>();
    std::memcpy(channel->description.data(), description.data(),
                std::min(description.size(), kDescriptionBytes));
    const std::string serial =
        module.serial + (letter >= 0 ? std::string(1, static_cast<char>('A' + letter)) : "");
    std::memcpy(channel->serial.data(), serial.data(), serial.size());
    // Counts on the module being the newest one in modules_. The first module's channels A and B
    // get 0x1011 and 0x1012, the second's 0x1021 and 0x1022; a channel without a letter is
    // numbered like an A.
    channel->locationId =
        static_cast<FT_DWORD>(0x1000 + modules_.size() * 0x10 + std::max(letter, 0) + 1);
    channel->module = &module;
    channel->mpsse.holdDataIn(dataInHeld);
    // The order of insertion matters: flashChannel is an index into this list.
    module.channels.push_back(channel.get());
    channels_.push_back(std::move(channel));
    return *channels_.back();
}

std::string Simulation::nextSerial() const {
    char serial[kSerialBytes];
    // Numbers follow the count of modules, those with a serial number of their own included: with
    // none yet it gives FTS00001, with two FTS00003.
    std::snprintf(serial, sizeof serial, "FTS%05d", static_cast<int>(modules_.size() + 1));
    return serial;
}

void Simulation::setDevices(const std::vector<std::string>& descriptions) {
    retireChannels();
    // Serial numbers and locations follow the physical devices: consecutive channels named
    // "... A", "... B" belong to one part and share its serial number with their letter added.
    std::string previous;
    for (const std::string& description : descriptions) {
        const std::string text = description.substr(0, kDescriptionBytes);
        const int letter = channelLetter(text);
        // An A always starts a new module, so "M A", "M B", "M A", "M B" makes two modules of two
        // channels. A "M B" that does not follow "M A" gets a module to itself but keeps its
        // letter.
        const bool continues = !modules_.empty() && letter > 0 &&
                               channelLetter(previous) == letter - 1 && sameDevice(previous, text);
        Module& module = continues ? *modules_.back() : newModule(nextSerial());
        newChannel(module, text, letter);
        previous = text;
    }
    // The new modules carry no flash until this puts the first one back at its configured position
    // and wires the engines.
    setFlashPosition(flashPosition_);
}

Module& Simulation::addModule(const std::string& serial, int flashChannel) {
    Module& module = newModule(serial.empty() ? nextSerial() : serial);
    for (int letter = 0; letter < 2; ++letter) {
        newChannel(module, std::string(kModuleDescription) + static_cast<char>('A' + letter),
                   letter);
    }
    if (flashChannel == 0 || flashChannel == 1) {
        module.flashChannel = flashChannel;
        // The first flash can sit on one module only. If another has it, this module gets a flash
        // of its own with the current part and timings; otherwise it takes the first one.
        const bool firstTaken = std::any_of(modules_.begin(), modules_.end(),
                                            [&](const auto& m) { return m->flash == &flash; });
        if (firstTaken) {
            module.ownFlash = std::make_unique<Flash>(*flashPart_);
            module.ownFlash->useMaximumTimings(maximumTimings_);
            module.flash = module.ownFlash.get();
        } else {
            module.flash = &flash;
            // The two channels just added are the last in channels_: with four channels now and
            // flashChannel 1, the position is 4 - 2 + 1 = 3.
            flashPosition_ = static_cast<int>(channels_.size()) - 2 + flashChannel;
        }
    }
    wireFlashes();
    return module;
}

void Simulation::addDevice(const std::string& description) {
    // The letter -1 keeps the serial number without a suffix, even if the description happens to
    // end in one.
    newChannel(newModule(nextSerial()), description.substr(0, kDescriptionBytes), -1);
}

int Simulation::moduleIndex(const std::string& serial) const {
    // The first match wins if serial numbers repeat; -1 means no module has it.
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (modules_[i]->serial == serial) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Module* Simulation::moduleBySerial(const std::string& serial) {
    const int index = moduleIndex(serial);
    return index >= 0 ? modules_[index].get() : nullptr;
}

void Simulation::useFlashPart(const FlashPart& part) {
    // Only the address is kept, for flashes that addModule makes later, so the part must outlive
    // its use here.
    flashPart_ = &part;
    flash.usePart(part);
}

void Simulation::useMaximumTimings(bool on) {
    // Remembered so that a flash addModule creates later starts with the same choice.
    maximumTimings_ = on;
    flash.useMaximumTimings(on);
    forEachFlash([&](Module&, Flash& each) { each.useMaximumTimings(on); });
}

void Simulation::setDescriptionBytes(int position, const char* bytes, std::size_t length) {
    Channel* channel = configured(position);
    if (channel == nullptr) {
        return;
    }
    auto& description = channel->description;
    // Cleared first, so a shorter description leaves no tail of the old one behind. The length is
    // explicit, so the bytes may contain NULs.
    description.fill('\0');
    std::memcpy(description.data(), bytes, std::min(length, kDescriptionBytes));
}

// The first flash moves to the channel at position; a module's own flash stays where it is.
void Simulation::setFlashPosition(int position) {
    flashPosition_ = position;
    // The old carrier gives the flash up before the new one is looked up. A position without a
    // channel therefore leaves the first flash on no module, though the position itself is
    // remembered.
    for (const auto& module : modules_) {
        if (module->flash == &flash) {
            module->flash = nullptr;
            module->flashChannel = -1;
        }
    }
    if (Channel* channel = configured(position)) {
        Module& module = *channel->module;
        // The module's own flash is destroyed here while an engine may still point to it;
        // wireFlashes below replaces that pointer before the method returns.
        module.ownFlash.reset();
        module.flash = &flash;
        module.flashChannel =
            static_cast<int>(std::find(module.channels.begin(), module.channels.end(), channel) -
                             module.channels.begin());
    }
    wireFlashes();
}

void Simulation::wireFlashes() {
    for (const auto& module : modules_) {
        for (std::size_t i = 0; i < module->channels.size(); ++i) {
            // Channels without the flash are given null explicitly, which also detaches a flash
            // they had before. This must run after every change to a module's flash or
            // flashChannel.
            module->channels[i]->mpsse.attachFlash(
                static_cast<int>(i) == module->flashChannel ? module->flash : nullptr);
        }
    }
}

void Simulation::holdDataIn(int level) {
    // Kept as well as passed on, because newChannel applies it to channels made later.
    dataInHeld = level;
    for (const auto& channel : channels_) {
        channel->mpsse.holdDataIn(level);
    }
}

Channel* Simulation::byHandle(FT_HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // Handles count from 1, so handle 1 is entry 0 of the table and a null handle is never valid.
    // A negative entry is no channel position and gives null.
    if (value == 0 || value > channelOfHandle_.size() || channelOfHandle_[value - 1] < 0) {
        return nullptr;
    }
    return channels_[channelOfHandle_[value - 1]].get();
}

Channel* Simulation::attached(int index) {
    for (const auto& channel : channels_) {
        // The index goes down only at channels still plugged in. With the first of two two-channel
        // modules unplugged, attached(0) is channels_[2]. buildList skips the same channels, so
        // its positions agree while nothing is plugged or unplugged.
        if (!channel->vanished && index-- == 0) {
            return channel.get();
        }
    }
    return nullptr;
}

Channel* Simulation::configured(int index) {
    // Unlike attached(), counts unplugged channels too, so a position stays the same across
    // plugging.
    return index >= 0 && index < static_cast<int>(channels_.size()) ? channels_[index].get()
                                                                    : nullptr;
}

FT_HANDLE Simulation::openChannel(Channel& channel) {
    const Module& module = *channel.module;
    // A flash kept in a file is claimed before anything else changes: a refused claim returns null
    // with the channel still closed and no handle used up.
    if (module.flash != nullptr && !module.flash->filePath().empty()) {
        const auto index =
            static_cast<int>(std::find(module.channels.begin(), module.channels.end(), &channel) -
                             module.channels.begin());
        if (!channel.lock.claim(module.flash->filePath(), index)) {
            return nullptr;
        }
    }
    const auto position = std::find_if(channels_.begin(), channels_.end(),
                                       [&](const auto& c) { return c.get() == &channel; }) -
                          channels_.begin();
    // Each opening adds an entry, and closing leaves it in place, so an old handle never comes to
    // mean a later opening. The numbers start again at 1 only after retireChannels.
    channelOfHandle_.push_back(static_cast<int>(position));
    channel.open = true;
    channel.handle = channelOfHandle_.size();
    channel.readTimeout = 0;
    channel.writeTimeout = 0;
    channel.in.restoreDefaults();
    return reinterpret_cast<FT_HANDLE>(channel.handle);
}

void Simulation::closeChannel(Channel& channel) {
    // Needs channel.handle, so it comes before the handle is zeroed.
    channelOfHandle_[channel.handle - 1] = kClosedHandle;
    channel.open = false;
    channel.handle = 0;
    channel.event = nullptr;
    channel.eventMask = 0;
    channel.lock.release();
    notifier.disarm(&channel);
    if (channel.module->flash != nullptr) {
        channel.module->flash->syncFile();
    }
}

void Simulation::buildList() {
    list.clear();
    for (const auto& channel : channels_) {
        if (channel->vanished) {
            continue;
        }
        FT_DEVICE_LIST_INFO_NODE node{};
        // An open channel shows 0x3, a closed one 0x2.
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
    // Counted before the checks, so the first call is number 1 and a fault's nth counts from 1 as
    // well.
    const std::uint64_t number = ++counters.calls;
    const std::uint64_t ofEntry = ++callsPerEntry[static_cast<int>(entry)];
    // Holds for each call from vanishFrom on, so a module plugged in again meanwhile is unplugged
    // at the next call.
    if (vanishFrom != 0 && number >= vanishFrom) {
        // The module that carries the first flash (or the first device) is unplugged.
        Channel* channel = configured(flashPosition_) ? configured(flashPosition_) : configured(0);
        if (channel != nullptr) {
            channel->module->unplug();
        }
    }
    if (signalAtCall.nth != 0 && number == signalAtCall.nth) {
        // The handler runs in this thread before raise returns, ahead of the fault lookup; a call
        // can both get the signal and fail.
        std::raise(signalAtCall.signal);
    }
    for (const CallFault& fault : callFaults) {
        // A negative entry counts calls of all kinds, any other only its own. With nth 2 and
        // everyLater set, the entry's first call passes and its second and later ones fail. The
        // first matching fault decides the status.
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
        // The limit can only lower what was asked: 100 asked with a limit of 40 gives 40, 30 asked
        // stays 30. The first limit for this count wins.
        if (limit.nth == count) {
            return std::min(asked, limit.limit);
        }
    }
    return asked;
}

void Figures::addFlash(const Flash& flash) {
    flashCommands += flash.frames();
    flashBusyNanos += flash.busyNanos();
}

void Figures::addChannel(const Channel& channel) {
    serialClockNanos += channel.mpsse.serialClockNanos();
    badCommands += channel.mpsse.badCommands();
}

Figures Simulation::totals() const {
    Figures figures;
    figures.modeledNanos = latest;
    figures.counters = counters;
    // Starts from the retired channels' figures; the live ones are added below.
    figures.serialClockNanos = retiredSerialClock_;
    figures.badCommands = retiredBadCommands_;
    // Flashes are reached through their modules. The first flash sits on at most one module, so
    // its commands are not counted twice.
    for (const auto& module : modules_) {
        if (module->flash != nullptr) {
            figures.addFlash(*module->flash);
        }
    }
    for (const auto& channel : channels_) {
        figures.addChannel(*channel);
    }
    return figures;
}

Figures Simulation::figuresOf(const Module& module) const {
    Figures figures;
    // Uses the module's own clock and counters, and takes in nothing from retired channels.
    figures.modeledNanos = module.now;
    figures.counters = module.counters;
    if (module.flash != nullptr) {
        figures.addFlash(*module.flash);
    }
    for (const Channel* channel : module.channels) {
        figures.addChannel(*channel);
    }
    return figures;
}

// Bus time before every open module's clock can no longer be taken; keeping it costs only a
// lookup, so it is let go in batches.
void Simulation::tidyBus() {
    if (bus.intervals() < 1024) {
        return;
    }
    Nanos horizon = kNever;
    for (const auto& module : modules_) {
        const bool open = std::any_of(module->channels.begin(), module->channels.end(),
                                      [](const Channel* channel) { return channel->open; });
        // The slowest open module sets the limit: with open modules at 500 and 900 and a closed
        // one at 100, time before 500 is forgotten. With none open the horizon stays kNever and
        // nothing is dropped.
        horizon = open ? std::min(horizon, module->now) : horizon;
    }
    if (horizon != kNever) {
        bus.forgetBefore(horizon);
    }
}

void Simulation::scheduleEvent(Channel& channel, WallClock::time_point returned) {
    if (channel.event == nullptr || !(channel.eventMask & kEventRxChar)) {
        return;
    }
    // Asks when one byte more than is readable now will be there, so bytes already waiting do not
    // set the time. kNever means no such byte is on its way, and an earlier schedule is withdrawn.
    const Nanos next = channel.in.availableAt(channel.in.available(now) + 1, now);
    if (next == kNever) {
        notifier.cancel(&channel);
        return;
    }
    // Wall time follows modelled time at the pace; unpaced, nothing waits for it.
    const double wait = pacing() ? static_cast<double>(next - now) / paceSpeed_ : 0.0;
    notifier.arm(&channel, channel.event,
                 returned + std::chrono::nanoseconds(static_cast<std::int64_t>(wait)), next);
}

void Simulation::setPace(double speed) {
    // Zero, negative values and NaN all fail the comparison and turn pacing off.
    paceSpeed_ = speed > 0 ? speed : 0;
    ++paceEpoch_;
}

HostBytes Channel::fromHost(const std::uint8_t* bytes, std::size_t count, Nanos arrival) {
    // The transfer ends for the host once the rest fits into the chip's buffer, so the byte
    // watched is the one that many from the end. A transfer that fits whole sets the index to
    // count, which is past its last byte.
    const std::size_t watch = count > kChipBufferBytes ? count - kChipBufferBytes : count;
    Nanos consumed = arrival;
    const std::size_t accepted = mpsse.feed(bytes, count, arrival, watch, &consumed);
    // Bytes left over mean the engine is stuck with a full buffer, so the transfer has no
    // completion time.
    if (accepted < count) {
        return {accepted, kNever};
    }
    // Completion is never earlier than the arrival, and is moved on to a microframe boundary.
    return {accepted, nextMicroframe(consumed == kNever ? arrival : std::max(arrival, consumed))};
}

void Module::unplug() {
    for (Channel* channel : channels) {
        // Only marks the channels: they stay open and their handles still resolve, until plugIn
        // closes them.
        channel->vanished = true;
    }
}

bool Module::pluggedIn() const {
    return std::none_of(channels.begin(), channels.end(),
                        [](const Channel* channel) { return channel->vanished; });
}

void Simulation::plugIn(Module& module) {
    if (module.pluggedIn()) {
        return;
    }
    for (Channel* channel : module.channels) {
        if (channel->open) {
            // closeChannel zeroes the channel's handle, so it is noted first. Its table entry is
            // then changed from closed to stale, which lets staleHandle tell a handle lost to
            // replugging from one the caller closed.
            const std::uintptr_t handle = channel->handle;
            closeChannel(*channel);
            channelOfHandle_[handle - 1] = kStaleHandle;
        }
        channel->vanished = false;
        channel->mpsse.leave(now);
        channel->mpsse.dropInput();
        channel->mpsse.forgetPinCommands();
        channel->in.purge();
        channel->in.restoreDefaults();
    }
    if (module.flash != nullptr) {
        module.flash->powerUp();
    }
    if (module.vanishAtCall != 0 && module.counters.calls >= module.vanishAtCall) {
        module.vanishAtCall = 0; // it pulled the module once; it is not pulled again
    }
}

void Simulation::setPlugged(Module& module, bool plugged) {
    if (plugged) {
        plugIn(module);
    } else {
        module.unplug();
    }
    if (followPlugging) {
        // Runs after the state has changed, and also when the module already was as asked.
        followPlugging(module, plugged);
    }
}

bool Simulation::staleHandle(FT_HANDLE handle) const {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value != 0 && value <= channelOfHandle_.size() &&
           channelOfHandle_[value - 1] == kStaleHandle;
}

void Simulation::releaseStaleHandle(FT_HANDLE handle) {
    // Only a stale entry is changed, so an open channel's handle passed here stays valid.
    if (staleHandle(handle)) {
        channelOfHandle_[reinterpret_cast<std::uintptr_t>(handle) - 1] = kClosedHandle;
    }
}

void Simulation::watchPlugControl(const std::string& path) {
    plugControlPath_ = path;
    plugControlRead_ = 0;
    plugControlPartial_.clear();
    // Back to the clock's epoch, so the one-millisecond limit does not hold back the first look,
    // which applies the lines already in the file.
    plugControlChecked_ = {};
    applyPlugControl(WallClock::now());
}

// Looks at the file at most every millisecond: a run makes hundreds of thousands of calls.
void Simulation::applyPlugControl(WallClock::time_point at) {
    if (plugControlPath_.empty() || at - plugControlChecked_ < std::chrono::milliseconds(1)) {
        return;
    }
    // Noted before the file is opened, so a missing file is not tried again at each call either.
    plugControlChecked_ = at;
    std::FILE* file = std::fopen(plugControlPath_.c_str(), "rb");
    // Reading resumes where the last look ended, so lines appended since then are applied once. A
    // file that does not exist yet is no error; a later look tries again.
    if (file == nullptr || std::fseek(file, plugControlRead_, SEEK_SET) != 0) {
        if (file != nullptr) {
            std::fclose(file);
        }
        return;
    }
    char buffer[512];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        plugControlRead_ += static_cast<long>(got);
        plugControlPartial_.append(buffer, got);
    }
    std::fclose(file);
    // Only whole lines: the writer may be half-way through one.
    for (std::size_t end; (end = plugControlPartial_.find('\n')) != std::string::npos;) {
        // With "unplug FTS00001\nplug FTS0" read so far, the first line is applied and "plug FTS0"
        // stays for the next look.
        const std::string line = plugControlPartial_.substr(0, end);
        plugControlPartial_.erase(0, end + 1);
        const std::size_t space = line.find(' ');
        const std::string action = line.substr(0, space);
        // Without a space, substr takes the whole line as the action and there is no module, so
        // the line is reported below. An unknown serial number ends there too; empty lines are
        // passed over.
        Module* module =
            space == std::string::npos ? nullptr : moduleBySerial(line.substr(space + 1));
        if (module != nullptr && (action == "plug" || action == "unplug")) {
            setPlugged(*module, action == "plug");
        } else if (!line.empty()) {
            std::fprintf(stderr, "ftsim: FTSIM_PLUG_CONTROL: no action \"%s\"\n", line.c_str());
        }
    }
}

} // namespace ftsim
