// One module's recovery journal: what a run that changes the flash must be able to put back if it
// ends where no process can finish it. Written and synced before the flash loses anything, removed
// once the flash holds it again; a file of its own per module, named by the module's serial.
#pragma once

#include "flash_protocol.h"
#include "protection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace journal {

struct KeptSpan {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const { return std::uint64_t{address} + bytes.size(); }
};

// The registers a run lifted the write protection in, by the opcode that reads each: as they were
// and as the lift left them. The bits that differ between the two go back, whichever register
// holds them (a complement bit, a top/bottom bit in a configuration register); the others are
// left as they are then, so that a quad-enable bit is never written from an old copy.
struct LiftedProtection {
    flash::RegisterValues before;
    flash::RegisterValues lifted;
};

struct Entry {
    std::string module;  // the module's serial
    std::string command; // the run that wrote it
    std::string written; // when, UTC, ISO 8601
    // The run lifted the protection these registers held.
    std::optional<LiftedProtection> protection;
    std::vector<KeptSpan> kept; // in address order

    bool empty() const { return !protection && kept.empty(); }
    std::uint64_t keptBytes() const;
};

// The spans a program run keeps, with their bytes from flash (indexed by flash address).
std::vector<KeptSpan> keptSpans(const std::vector<flash::Extent>& kept, const std::uint8_t* flash);

// $XDG_STATE_HOME/tavikflash, else ~/.local/state/tavikflash; empty when neither can be named.
std::string folder();
// The journal's file for a module in folder.
std::string pathFor(const std::string& folder, const std::string& module);

// What load returns for a file that holds no journal this tool can read; no system's error code.
constexpr int NOT_A_JOURNAL = -1;

// Replaces the file with entry whole, synced with its folder before it returns, the folders
// made as needed: 0 or the system's error code. A file is never seen half-written.
int save(const std::string& path, const Entry& entry);
// 0 with entry filled; NOT_A_JOURNAL, or the system's error code (one platform::isMissingFile
// knows when there is none).
int load(const std::string& path, Entry& entry);
// 0 once the file is gone (also when there was none), or the system's error code.
int remove(const std::string& path);

} // namespace journal
