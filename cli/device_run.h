// One run of a command on one module channel, from loading the D2XX library to closing the
// channel. A run owns its engine and touches no state but what it is given, so that several runs
// can go at once, each on a thread of its own.
#pragma once

#include "flash_identity.h"
#include "flash_protocol.h"
#include "run_observer.h"
#include "terminal_engine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Command { List, Info, Program, Verify, Read, Erase };

const char* commandName(Command command);

// The channel to work on: an entry of the module list, or a serial number and a channel letter.
struct DeviceSelection {
    int entry = 0;
    std::string serial; // when set, chooses instead of entry
    char channel = 0;   // 'A' or 'B'; 0 when the serial names the channel itself
};

struct FlashJob {
    Command command = Command::Info;
    const std::vector<std::uint8_t>* image = nullptr; // program, verify
    std::uint32_t offset = 0;                         // read, erase
    std::optional<std::uint32_t> length;              // read: the rest of the flash when empty
    bool chip = false;                                // erase the whole chip
    bool dialogProtocol = false;
    double spiClockMegahertz = 6; // the batched protocol's; the dialog's runs at 6 MHz
    // How long a read waits for the module's answer; the channel's own write time-out by default.
    std::chrono::milliseconds answerTimeout{cd2xx::WRITE_TIMEOUT_MS};
    flash::ProgramOptions programOptions;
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
    int exitStatus = 0;
    int status = 0;      // the engine's status of the step that decided the run
    std::string message; // one line on the outcome
    std::optional<DeviceRecord> device;
    std::optional<flash::Identity> identity;
    std::optional<flash::StatusRegister> statusRegister;
    std::vector<PhaseRecord> phases;
    flash::RunReport report;
    std::vector<std::string> engineLog;
    std::vector<std::uint8_t> data; // what a read brought
    double seconds = 0;
};

RunResult runOnDevice(const DeviceSelection& selection, const FlashJob& job, RunObserver& observer,
                      const std::atomic<bool>& stop);

struct ListResult {
    int exitStatus = 0;
    std::string message;
    std::vector<DeviceRecord> devices;
    std::vector<std::string> engineLog;
};

// The module channels a scan finds, and with all the other FTDI devices as well.
ListResult listDevices(bool all, RunObserver& observer);

// "7.5 MHz".
std::string clockText(double megahertz);

// "FT_IO_ERROR", "timed out" and the like, for a status a run ended with.
std::string statusText(int status);
