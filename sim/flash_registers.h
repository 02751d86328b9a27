// The registers of each family of flash parts as their data sheets lay them out: which opcode reads
// each and which writes it, the bits a write can change, the ones programmed once for good and the
// ones lost at power-up; where block protection, top/bottom, complement, 4 KiB granularity,
// per-block locks, quad enable and the four-byte address mode live; and how a part enters and
// leaves that mode. Pure facts and the rules decoded from them; the flash model applies them.
#pragma once

#include "flash_parts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ftsim {

// Every register some family has. A family uses a few; the others read as absent.
enum class Register : std::uint8_t {
    Status,     // status register 1: write in progress and write enable are the model's own bits
    Status2,    // S25FL-L's status register 2: program and erase errors
    Config,     // Spansion CR1, Macronix CR, Winbond SR2
    Config2,    // S25FL-L CR2, Winbond SR3
    Config3,    // S25FL-L CR3
    Function,   // ISSI's function register
    Bank,       // Spansion S and ISSI bank address register
    Extended,   // Micron's, Winbond's and Macronix's extended address register
    NvConfig,   // Micron's nonvolatile configuration register (16 bits)
    FlagStatus, // Micron's flag status register
};
constexpr std::size_t kRegisterCount = 10;

struct RegisterBit {
    Register in = Register::Status;
    std::uint16_t mask = 0; // 0: the part has no such bit

    explicit operator bool() const { return mask != 0; }
};

struct RegisterLayout {
    Register which;
    std::uint16_t writable; // what a write can change
    std::uint16_t oneTime;  // of those, once 1, 1 for good
    std::uint16_t volatileBits;
    std::uint16_t delivered; // the value of a new part, and the volatile bits' at power-up
    int bytes = 1;
};

struct RegisterRead {
    std::uint8_t opcode;
    Register which;
};

// The data bytes after the opcode go to these registers in order (a 16-bit one takes two, low
// byte first); a frame may stop after any whole register.
struct RegisterWrite {
    std::uint8_t opcode;
    std::vector<Register> registers;
    bool needsWriteEnable = true;
    // A non-volatile write takes the part's status-write cycle, or this one where given.
    bool volatileOnly = false;
    std::optional<CycleTime> cycle;
};

// A status register's BP bits protect a range of the array from one end: the first level
// firstLevel bytes, each level twice the one before, up to the whole part; the highest level
// always the whole.
struct ProtectionScheme {
    std::uint16_t levelBits = 0;  // in the status register, lowest BP first
    std::uint32_t firstLevel = 0; // 0: 1/64 of the array
    RegisterBit bottom;           // set: the range starts at address 0
    bool bottomOneTime = false;
    RegisterBit complement; // set: everything but the range is protected
    RegisterBit smallUnits; // set: 4 KiB units at the end, at most 32 KiB
    RegisterBit blockLocks; // set: per-block locks instead of BP
};

// Program and erase refused in a protected range: where the part says so, and whether it then
// stays busy until its errors are cleared.
struct ErrorReport {
    RegisterBit program;
    RegisterBit erase;
    RegisterBit protection;
    std::uint8_t clearOpcode = 0;
    bool busyUntilCleared = false;
};

struct FourByteEntry {
    std::uint8_t enter = 0;
    std::uint8_t exit = 0; // 0: only power-up or a reset leaves it
    bool needsWriteEnable = false;
    RegisterBit shownIn;   // a register bit that holds the mode (written there too where writable)
    RegisterBit powerUpIn; // a non-volatile bit that chooses the mode at power-up
    bool powerUpWhenClear = false;
};

struct RegisterSet {
    std::vector<RegisterLayout> layouts;
    std::vector<RegisterRead> reads;
    std::vector<RegisterWrite> writes;
    ProtectionScheme protection;
    ErrorReport errors;
    RegisterBit quadEnable;
    FourByteEntry fourByte;  // used only by parts with four-byte address mode
    RegisterBit bankAddress; // the bits that extend a three-byte address past 16 MiB
    RegisterBit parameterSectorsAtTop;
};

// The register set of a part, by its family and size.
RegisterSet registersOf(const FlashPart& part);

using RegisterValues = std::array<std::uint16_t, kRegisterCount>;

// The protected part of [address, address + length) is not empty, by the status and other
// registers as they are now and, where the part has them in force, its per-block locks.
struct ProtectionState {
    const FlashPart& part;
    const RegisterSet& set;
    const RegisterValues& values;
    const std::vector<bool>& lockedBlocks; // per 64 KiB block
};
bool rangeProtected(const ProtectionState& state, std::uint32_t address, std::uint32_t length);

// The bits of value selected by mask, packed from bit 0 up.
unsigned packedBits(std::uint16_t value, std::uint16_t mask);

} // namespace ftsim
