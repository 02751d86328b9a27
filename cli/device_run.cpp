#include "device_run.h"

#include "batched_protocol.h"
#include "dialog_protocol.h"
#include "exit_status.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr const char* LIBRARY_HINT =
    "Get the D2XX driver for Linux from FTDI's D2XX driver page (ftdichip.com, Drivers, D2XX "
    "Drivers), copy libftd2xx.so.<version> from its release/build folder to /usr/local/lib, link "
    "libftd2xx.so to it there (ln -s libftd2xx.so.<version> libftd2xx.so) and run ldconfig.";

constexpr const char* STATUS_NAMES[] = {"FT_OK",
                                        "FT_INVALID_HANDLE",
                                        "FT_DEVICE_NOT_FOUND",
                                        "FT_DEVICE_NOT_OPENED",
                                        "FT_IO_ERROR",
                                        "FT_INSUFFICIENT_RESOURCES",
                                        "FT_INVALID_PARAMETER",
                                        "FT_INVALID_BAUD_RATE",
                                        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
                                        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
                                        "FT_FAILED_TO_WRITE_DEVICE",
                                        "FT_EEPROM_READ_FAILED",
                                        "FT_EEPROM_WRITE_FAILED",
                                        "FT_EEPROM_ERASE_FAILED",
                                        "FT_EEPROM_NOT_PRESENT",
                                        "FT_EEPROM_NOT_PROGRAMMED",
                                        "FT_INVALID_ARGS",
                                        "FT_NOT_SUPPORTED",
                                        "FT_OTHER_ERROR",
                                        "FT_DEVICE_LIST_NOT_READY"};

constexpr const char* BACKEND_HINT =
    "It comes with the tavikflash package and needs Debian's libftdi1 runtime (sudo apt install "
    "libftdi1-2); --usb d2xx uses FTDI's library instead.";

constexpr const char* ACCESS_HINT =
    "this user may not open the module's USB device: install the udev rule "
    "60-tavikflash.rules (see \"Using a real module on Linux\" in the README), then unplug and "
    "plug in the module";

// Written before the first run, read by every run after it.
UsbLibrary chosenUsbLibrary = UsbLibrary::D2xx;

// FTDI's library keeps one device list per process: a scan rebuilds it and an open by position
// reads it, so runs on several threads scan and open one at a time.
std::mutex deviceListLock;

std::uint64_t countOf(std::uint64_t bytes, std::uint32_t unit) {
    return (bytes + unit - 1) / unit;
}

// What a run ends with: an exit status and its line.
void conclude(RunResult& result, int exitStatus, int status, std::string message) {
    result.exitStatus = exitStatus;
    result.status = status;
    result.message = std::move(message);
}

std::string channelText(const DeviceRecord& device) {
    return "entry " + std::to_string(device.entry) + " (channel " + std::string(1, device.channel) +
           ", serial " + device.serial + ")";
}

bool loadLibrary(TerminalEngine& engine, RunResult& result) {
    engine.usbLibrary = chosenUsbLibrary;
    const int status = engine.LoadD2XX();
    if (status == 0)
        return true;
    const bool incomplete = status == cd2xx::ENTRY_POINT_MISSING;
    if (chosenUsbLibrary == UsbLibrary::Libftdi) {
        const std::string what = "the open-source USB backend " + platform::libftdiBackendPath() +
                                 (incomplete ? " is incomplete" : " could not be loaded");
        conclude(result, EXIT_LIBRARY, status, what + ". " + BACKEND_HINT);
        return false;
    }
    const std::string what = incomplete ? "FTDI's D2XX library libftd2xx.so is incomplete"
                                        : "FTDI's D2XX library libftd2xx.so could not be loaded";
    conclude(result, EXIT_LIBRARY, status, what + ". " + LIBRARY_HINT);
    return false;
}

bool scanModules(TerminalEngine& engine, RunResult& result) {
    int status = 0;
    {
        const std::lock_guard<std::mutex> hold(deviceListLock);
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

void recordDevice(const TerminalEngine& engine, int entry, RunResult& result) {
    const DeviceEntry& chosen = engine.deviceList[entry];
    result.device =
        DeviceRecord{entry, chosen.channel, chosen.deviceIndex, chosen.serialNumber.utf8_string(),
                     chosen.description.utf8_string()};
}

bool setUp(TerminalEngine& engine, RunResult& result) {
    const int status = engine.setupDeviceCompletely(result.device->entry);
    if (status == FT_DEVICE_NOT_OPENED_FOR_WRITE) {
        conclude(result, EXIT_DEVICE, status, channelText(*result.device) + ": " + ACCESS_HINT);
        return false;
    }
    if (status != 0) {
        conclude(result, EXIT_DEVICE, status,
                 channelText(*result.device) +
                     " could not be opened and set up: " + statusText(status));
        return false;
    }
    engine.setAdbus7High();
    return true;
}

// The flash's bytes that the 24-bit addresses reach; all of them for a flash that gives no size.
std::uint32_t addressableSize(const flash::Identity& identity) {
    return identity.size == 0 ? morvatConfig::FLASH_SIZE
                              : std::min(identity.size, morvatConfig::FLASH_SIZE);
}

bool identify(flash::Protocol& protocol, RunResult& result) {
    std::uint8_t bytes[flash::JEDEC_ID_LENGTH] = {};
    const int status = protocol.readIdentification(bytes);
    if (status != 0) {
        conclude(result, EXIT_DEVICE, status,
                 "the flash's identification could not be read: " + statusText(status));
        return false;
    }
    result.identity = flash::decodeIdentification(bytes);
    if (!result.identity->answering) {
        conclude(result, EXIT_DEVICE, 0,
                 "no flash answers on " + channelText(*result.device) + ": identification " +
                     flash::identificationText(*result.identity));
        return false;
    }
    return true;
}

// Whether the job fits the flash that answered; refused with one line before anything changes.
bool fitsFlash(const FlashJob& job, const flash::Identity& identity, RunResult& result) {
    const bool changesFlash = job.command == Command::Program || job.command == Command::Erase;
    if (identity.size == 0 && changesFlash) {
        conclude(result, EXIT_DEVICE, 0,
                 "the flash answers " + flash::identificationText(identity) +
                     ", which gives no size: nothing was changed");
        return false;
    }
    const std::uint64_t limit = addressableSize(identity);
    std::uint64_t end = 0;
    if (job.image != nullptr)
        end = job.image->size();
    else if (job.command == Command::Read || (job.command == Command::Erase && !job.chip))
        end = std::uint64_t{job.offset} + job.length.value_or(0);
    if (end <= limit)
        return true;
    conclude(result, EXIT_USAGE, 0,
             (job.image != nullptr ? "the image's " + std::to_string(end) + " bytes do"
                                   : "the range up to " + std::to_string(end) + " does") +
                 " not fit the flash's " + std::to_string(limit) + " bytes: nothing was changed");
    return false;
}

std::string phaseName(const RunResult& result) {
    return result.phases.empty() ? std::string("set-up") : result.phases.back().name;
}

std::string interruptionText(Command command, const RunResult& result) {
    if (result.phases.empty())
        return "interrupted before the flash was touched";
    const PhaseRecord& phase = result.phases.back();
    std::string text;
    if (phase.name == "program")
        text = "interrupted after " + std::to_string(countOf(phase.doneBytes, flash::PAGE_SIZE)) +
               " of " + std::to_string(countOf(phase.totalBytes, flash::PAGE_SIZE)) + " pages";
    else if (phase.name == "erase")
        text = "interrupted after " + std::to_string(countOf(phase.doneBytes, flash::SECTOR_SIZE)) +
               " of " + std::to_string(countOf(phase.totalBytes, flash::SECTOR_SIZE)) +
               " sectors were erased";
    else
        text = "interrupted after " + std::to_string(phase.doneBytes) + " of " +
               std::to_string(phase.totalBytes) + " bytes were read";
    if (command == Command::Program && phase.name == "compare")
        text += "; nothing was changed";
    else if (command == Command::Program)
        text += phase.name == "verify" ? "; the image is programmed but not verified"
                                       : "; the flash holds a partial image";
    if (command == Command::Read)
        text += "; no file was written";
    return text;
}

std::string successText(const FlashJob& job, const RunResult& result) {
    const flash::RunReport& report = result.report;
    switch (job.command) {
    case Command::Program:
        return "programmed and verified " + std::to_string(job.image->size()) + " bytes (" +
               std::to_string(report.sectorsErased) + " sectors erased, " +
               std::to_string(report.sectorsWithoutErase) + " written without an erase, " +
               std::to_string(report.sectorsUnchanged) + " already equal; " +
               std::to_string(report.pagesProgrammed) + " pages written)";
    case Command::Verify:
        return "the flash holds the image's " + std::to_string(job.image->size()) + " bytes";
    case Command::Read:
        return "read " + std::to_string(result.data.size()) + " bytes";
    case Command::Erase:
        return job.chip ? std::string("erased the whole flash")
                        : "erased " + std::to_string(countOf(*job.length, flash::SECTOR_SIZE)) +
                              " sectors from " + std::to_string(job.offset);
    default:
        return {};
    }
}

void concludeJob(const FlashJob& job, int status, RunResult& result) {
    if (status == 0) {
        conclude(result, EXIT_DONE, 0, successText(job, result));
    } else if (status == morvatConfig::IMAGE_DIFFERS) {
        char where[16];
        std::snprintf(where, sizeof where, "0x%06X", result.report.firstDifference);
        conclude(result, EXIT_FLASH_DIFFERS, status,
                 "the flash differs from the image: first difference at " + std::string(where) +
                     ", " + std::to_string(result.report.differingBytes) + " bytes differ");
    } else if (status == morvatConfig::STOPPED) {
        conclude(result, EXIT_INTERRUPTED, status, interruptionText(job.command, result));
    } else {
        conclude(result, EXIT_DEVICE, status,
                 std::string(commandName(job.command)) + " failed during " + phaseName(result) +
                     ": " + statusText(status));
    }
}

int readFlash(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    const std::uint32_t length =
        job.length.value_or(addressableSize(*result.identity) - job.offset);
    try {
        result.data.resize(length);
    } catch (const std::bad_alloc&) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    return protocol.read(job.offset, result.data.data(), length);
}

int runJob(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    switch (job.command) {
    case Command::Info: {
        std::uint8_t value = 0;
        const int status = protocol.readStatusRegister(value);
        if (status == 0)
            result.statusRegister = flash::decodeStatusRegister(value);
        return status;
    }
    case Command::Program:
        return protocol.program(job.image->data(), static_cast<std::uint32_t>(job.image->size()),
                                job.programOptions, result.report);
    case Command::Verify:
        return protocol.verify(job.image->data(), static_cast<std::uint32_t>(job.image->size()),
                               result.report);
    case Command::Read:
        return readFlash(protocol, job, result);
    case Command::Erase:
        return job.chip ? protocol.eraseChip() : protocol.erase(job.offset, *job.length);
    default:
        return FT_INVALID_PARAMETER;
    }
}

// The protocol the job asks for, its clock set; null after the failure's line.
std::unique_ptr<flash::Protocol> makeProtocol(TerminalEngine& engine, const FlashJob& job,
                                              RunResult& result) {
    if (job.dialogProtocol)
        return std::make_unique<DialogProtocol>(engine);
    auto batched = std::make_unique<BatchedProtocol>(engine);
    const int status = batched->setClock(job.spiClockMegahertz);
    if (status == 0)
        return batched;
    conclude(result, EXIT_DEVICE, status,
             "the SPI clock could not be set to " + clockText(job.spiClockMegahertz) + ": " +
                 statusText(status));
    return nullptr;
}

// Leaves the channel as the dialog does after a run: chip select released, ADBUS7 low, closed.
void release(TerminalEngine& engine) {
    if (engine.deviceHandle != nullptr) {
        engine.pulseChipSelect();
        engine.setAdbus7Low();
    }
    engine.CloseDevice();
}

// Sets up a candidate channel and reads its flash's identification: the protocol on it, or null
// with the outcome set.
std::unique_ptr<flash::Protocol> openCandidate(TerminalEngine& engine, int entry,
                                               const FlashJob& job, RunResult& result) {
    recordDevice(engine, entry, result);
    result.identity.reset();
    {
        const std::lock_guard<std::mutex> hold(deviceListLock);
        if (!setUp(engine, result))
            return nullptr;
    }
    std::unique_ptr<flash::Protocol> protocol = makeProtocol(engine, job, result);
    if (!protocol || !identify(*protocol, result))
        return nullptr;
    return protocol;
}

// The first candidate whose flash answers; the ones before it are released again.
std::unique_ptr<flash::Protocol> openFlash(TerminalEngine& engine, const std::vector<int>& entries,
                                           const FlashJob& job, RunObserver& observer,
                                           RunResult& result) {
    for (const int entry : entries) {
        std::unique_ptr<flash::Protocol> protocol = openCandidate(engine, entry, job, result);
        if (protocol && entries.size() > 1)
            observer.flashChosen(result.device->channel, flashText(*result.identity));
        const bool noFlash = result.identity && !result.identity->answering;
        if (protocol || !noFlash)
            return protocol;
        release(engine);
    }
    if (entries.size() > 1)
        conclude(result, EXIT_DEVICE, 0,
                 "no flash answers on channel A or B of module " + moduleSerial(*result.device));
    return nullptr;
}

void workOnChannel(TerminalEngine& engine, const std::vector<int>& entries, const FlashJob& job,
                   RunObserver& observer, const std::atomic<bool>& stop, RunResult& result) {
    std::unique_ptr<flash::Protocol> protocol = openFlash(engine, entries, job, observer, result);
    if (!protocol || !fitsFlash(job, *result.identity, result))
        return;
    const int status = stop.load() ? int{morvatConfig::STOPPED} : runJob(*protocol, job, result);
    result.phases = engine.phases;
    if (job.command == Command::Info && status != 0)
        conclude(result, EXIT_DEVICE, status,
                 "the status register could not be read: " + statusText(status));
    else
        concludeJob(job, status, result);
}

} // namespace

std::string clockText(double megahertz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g MHz", megahertz);
    return text;
}

std::string flashText(const flash::Identity& identity) {
    const std::string bytes = flash::identificationText(identity);
    return identity.part.empty() ? bytes : identity.part + " (" + bytes + ")";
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

const char* commandName(Command command) {
    constexpr const char* NAMES[] = {"list", "info", "program", "verify", "read", "erase"};
    return NAMES[static_cast<int>(command)];
}

std::string statusText(int status) {
    if (status >= 0 && status < static_cast<int>(std::size(STATUS_NAMES)))
        return STATUS_NAMES[status];
    switch (status) {
    case cd2xx::TIMED_OUT:
        return "timed out, the device did not answer";
    case morvatConfig::IMAGE_TOO_LARGE:
        return "the image is larger than the flash";
    case morvatConfig::STOPPED:
        return "stopped";
    default:
        return "status " + std::to_string(status);
    }
}

void useUsbLibrary(UsbLibrary library) {
    chosenUsbLibrary = library;
}

UsbLibrary usbLibraryInUse() {
    return chosenUsbLibrary;
}

RunResult runOnDevice(const DeviceSelection& selection, const FlashJob& job, RunObserver& observer,
                      const std::atomic<bool>& stop) {
    const auto start = std::chrono::steady_clock::now();
    RunResult result;
    TerminalEngine engine(observer, stop);
    engine.readDataTimeLimit = job.answerTimeout;
    std::vector<int> entries;
    if (loadLibrary(engine, result) && scanModules(engine, result) &&
        chooseEntries(engine, selection, entries, result))
        workOnChannel(engine, entries, job, observer, stop, result);
    release(engine);
    result.phases = engine.phases;
    // A device closed to the user is told in one line, the rule to install; the engine's lines
    // about the failed open would add nothing to it.
    if (result.status != FT_DEVICE_NOT_OPENED_FOR_WRITE)
        result.engineLog = engine.log;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

namespace {

bool scanAll(TerminalEngine& engine, std::vector<AttachedDevice>& attached, RunResult& result) {
    int status = engine.scanDevices();
    if (status == 0)
        status = engine.listAttachedDevices(attached);
    if (status == 0)
        return true;
    conclude(result, EXIT_DEVICE, status,
             "the list of USB devices could not be read: " + statusText(status));
    return false;
}

int entryAt(const TerminalEngine& engine, std::uint32_t position) {
    for (std::uint32_t i = 0; i < engine.deviceCount; ++i)
        if (engine.deviceList[i].deviceIndex == position)
            return static_cast<int>(i);
    return -1;
}

} // namespace

ListResult listDevices(bool all, RunObserver& observer) {
    ListResult list;
    const std::atomic<bool> neverStop{false};
    TerminalEngine engine(observer, neverStop);
    RunResult outcome;
    std::vector<AttachedDevice> attached;
    if (loadLibrary(engine, outcome) && scanAll(engine, attached, outcome)) {
        for (const AttachedDevice& device : attached)
            if (device.moduleChannel != 0 || all)
                list.devices.push_back(
                    {device.moduleChannel != 0 ? entryAt(engine, device.position) : -1,
                     device.moduleChannel, device.position, device.serialNumber.utf8_string(),
                     device.description.utf8_string()});
        if (engine.deviceCount == 0)
            conclude(outcome, EXIT_NO_MODULE, 0, "no module found");
    }
    list.exitStatus = outcome.exitStatus;
    list.message = outcome.message;
    list.engineLog = engine.log;
    return list;
}

namespace {

ChannelProbe probeChannel(const std::string& module, const DeviceRecord& channel,
                          RunObserver& observer) {
    DeviceSelection selection;
    selection.serial = module;
    selection.channel = channel.channel;
    FlashJob identification;
    identification.command = Command::Info;
    identification.dialogProtocol = true;
    const std::atomic<bool> neverStop{false};
    RunResult result = runOnDevice(selection, identification, observer, neverStop);
    ChannelProbe probe{channel, result.identity, {}};
    if (result.exitStatus != EXIT_DONE && (!probe.identity || probe.identity->answering))
        probe.problem = result.message;
    return probe;
}

} // namespace

ModuleList listModules(RunObserver& observer) {
    ModuleList list;
    const ListResult channels = listDevices(false, observer);
    list.exitStatus = channels.exitStatus;
    list.message = channels.message;
    if (channels.exitStatus != EXIT_DONE)
        return list;
    for (const std::string& serial : moduleSerials(channels.devices)) {
        ModuleRecord module{serial, {}, 0};
        for (const DeviceRecord& channel : channels.devices) {
            if (moduleSerial(channel) != serial)
                continue;
            module.channels.push_back(probeChannel(serial, channel, observer));
            const ChannelProbe& probe = module.channels.back();
            if (module.flashChannel == 0 && probe.identity && probe.identity->answering)
                module.flashChannel = channel.channel;
        }
        list.modules.push_back(module);
    }
    return list;
}
