// One run of a command on one module channel, from loading the D2XX library to closing the
// channel. A run owns its engine and touches no state but what it is given, so that several runs
// can go at once, each on a thread of its own.
#pragma once

#include "flash_identity.h"
#include "flash_protocol.h"
#include "image_formats.h"
#include "multiboot.h"
#include "run_observer.h"
#include "run_status.h"
#include "spi_clock.h"
#include "terminal_engine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Command {
    List,
    Info,
    Program,
    Verify,
    Read,
    Erase,
    Inspect,
    Protect,
    Station,
    Records,
    Recover
};

const char* commandName(Command command);

// The channel to work on: an entry of the module list, or a serial number and a channel letter.
// A serial without a channel names a channel ("FT1234A") or a whole module ("FT1234"): of a
// module's two channels the one whose flash answers its identification is used.
struct DeviceSelection {
    int entry = 0;
    std::string serial; // when set, chooses instead of entry
    char channel = 0;   // 'A' or 'B'; 0 when the serial names the channel or the module itself
};

// What protect sets: nothing (show only), a size at the bottom or the top, or clear.
struct ProtectionChange {
    std::optional<std::uint32_t> size;
    bool top = false;
    bool clear = false;
    bool changes() const { return size.has_value() || clear; }
};

struct FlashJob {
    Command command = Command::Info;
    const image::Image* image = nullptr; // program, verify: at its own address
    std::uint32_t offset = 0;            // read, erase
    std::optional<std::uint32_t> length; // read: the rest of the flash when empty
    bool chip = false;                   // erase the whole chip
    bool dialogProtocol = false;
    double spiClockMegahertz = batched::SET_UP_MEGAHERTZ; // the batched protocol's
    // How long a read waits for the module's answer; the channel's own write time-out by default.
    std::chrono::milliseconds answerTimeout{cd2xx::WRITE_TIMEOUT_MS};
    flash::ProgramOptions programOptions;
    ProtectionChange protection; // protect
    bool unprotect = false;      // program, erase: lift the protection for the run, then restore
    bool force = false;          // program: write an image that breaks the MultiBoot layout
    bool readLayout = false;     // info: read the MultiBoot layout too
};

// A device of the library's list; entry and channel for the module's channels only.
struct DeviceRecord {
    int entry = -1;
    char channel = 0;
    std::uint32_t position = 0;
    std::string serial;
    std::string description;
};

struct RunResult {
    RunStatus runStatus = RunStatus::Done;
    EngineStatus status; // of the step that decided the run
    std::string message; // one line on the outcome
    std::optional<DeviceRecord> device;
    std::optional<flash::Identity> identity;
    std::optional<flash::StatusRegister> statusRegister;
    std::optional<image::FlashLayout> layout; // info
    std::vector<std::string> warnings;        // layout conflicts a forced run went past
    // What the run went by: what an earlier run's recovery journal held, a part's SFDP.
    std::vector<std::string> notices;
    // The module's recovery journal, when the run left it holding what the flash lacks.
    std::optional<std::string> recoveryJournal;
    std::string partProblem; // why a part not in the table has no facts to program with
    std::vector<PhaseRecord> phases;
    flash::RunReport report;
    std::vector<std::string> engineLog;
    std::vector<std::uint8_t> data; // what a read brought
    double seconds = 0;
};

// The USB library every run of this process loads: chosen once, before the first run starts.
void useUsbLibrary(UsbLibrary library);
UsbLibrary usbLibraryInUse();

// The image as the protocols take it.
flash::Placement placementOf(const image::Image& image);

RunResult runOnDevice(const DeviceSelection& selection, const FlashJob& job, RunObserver& observer,
                      const std::atomic<bool>& stop);

struct ListResult {
    RunStatus runStatus = RunStatus::Done;
    std::string message;
    std::vector<DeviceRecord> devices;
    std::vector<std::string> engineLog;
};

// The module channels a scan finds, and with all the other FTDI devices as well.
ListResult listDevices(bool all, RunObserver& observer);

// A module's channel with what its flash answered.
struct ChannelProbe {
    DeviceRecord channel;
    std::optional<flash::Identity> identity; // empty when the identification could not be read
    std::string problem;                     // why not
};

struct ModuleRecord {
    std::string serial;
    std::vector<ChannelProbe> channels;
    char flashChannel = 0; // the first channel whose flash answers; 0 for none
};

struct ModuleList {
    RunStatus runStatus = RunStatus::Done;
    std::string message;
    std::vector<ModuleRecord> modules;
};

// The modules attached, each channel's flash identification read; a stop ends the list early,
// with exit status 130.
ModuleList listModules(RunObserver& observer, const std::atomic<bool>& stop);

// A module is one FT2232H: its channels' serials are the module's with the channel letter added.
std::string moduleSerial(const DeviceRecord& channel);
// The modules of these channels, in the order their first channel comes. A channel without a
// serial of its own names none: a run asked for by no serial goes to the list's first channel.
std::vector<std::string> moduleSerials(const std::vector<DeviceRecord>& channels);

// "Micron N25Q128 (0x20 0xBA 0x18)", or the bytes alone for a part not known by name.
std::string flashText(const flash::Identity& identity);

// "7.5 MHz"; as many digits as a frequency typed needs, so that one refused shows as typed.
std::string clockText(double megahertz);

// "FT_IO_ERROR", "timed out" and the like, for a status a run ended with.
std::string statusText(int status);
