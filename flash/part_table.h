// Every SPI NOR part a module may carry, as its data sheet describes it: how it identifies itself,
// its geometry and timings, how addresses beyond 16 MiB reach it, its registers, its protection
// scheme and its quad-enable bit. Every protocol and every check takes the part's facts from here;
// a part the table does not know gets the same facts from its SFDP tables (sfdp.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// The bytes 9Fh answers: manufacturer, type and capacity, then the bytes that some makers add
// (Spansion's S family tells its sector architecture in the fifth).
constexpr std::uint32_t IDENTIFICATION_LENGTH = 6;
constexpr std::uint32_t JEDEC_BYTES = 3;

struct Identification {
    std::uint8_t bytes[IDENTIFICATION_LENGTH] = {};
    std::uint32_t length = JEDEC_BYTES; // how many of the bytes were read
};

struct EraseType {
    std::uint32_t size = 0;
    std::uint8_t opcode = 0;
    std::uint8_t opcode4 = 0; // the same erase with a 4-byte address; 0 for none
    std::uint32_t typicalMs = 0;
    std::uint32_t maximumMs = 0;
};

// How addresses beyond the 24-bit range reach the part.
enum class FourByteAccess {
    None,       // 16 MiB or less: three address bytes reach all of it
    Dedicated,  // read, program and erase opcodes of their own that always take four bytes
    EnterLeave, // the mode is entered before the run and left after it
};

// A bit in one of the part's registers, which the opcode reads; no opcode for a bit the part
// does not have.
struct RegisterBit {
    std::uint8_t readOpcode = 0;
    std::uint8_t mask = 0;
    bool exists() const { return readOpcode != 0 && mask != 0; }
};

constexpr std::uint8_t READ_STATUS_OPCODE = 0x05;

// How the registers beside the status register (05h read, 01h write) are written.
struct Registers {
    std::uint8_t configRead = 0;  // the second register (configuration, SR2, CR1); 0 for none
    std::uint8_t configWrite = 0; // its own write opcode; 0 when 01h carries it or it has none
    // 01h takes the status then the configuration byte: it is written whole or not at all.
    bool statusWritesConfig = false;
};

// Block protection as the BP bits of the status register express it: BP value n from 1 on
// protects min(firstLevel << (n - 1), size) bytes at the top (or, with top/bottom set, the
// bottom) of the array.
struct ProtectionScheme {
    std::uint8_t levelBits = 0; // the BP bits in the status register, BP0 the lowest
    std::uint32_t firstLevel = 0;
    RegisterBit bottom;         // set: the range starts at address 0
    bool bottomOneTime = false; // one-time programmable: once set, set for good
    RegisterBit complement;     // CMP: the range is the rest of the array
    RegisterBit smallUnits;     // SEC: the range counts 4 KiB sectors
    RegisterBit blockLocks;     // WPS: per-block locks replace the BP bits
    RegisterBit statusLock;     // SRWD: with the write-protect pin low the register is locked
};

struct Part {
    std::string name; // "Micron N25Q128"
    std::string manufacturer;
    std::uint8_t id[JEDEC_BYTES] = {};
    // The extra identification bytes this entry needs (S25FL128S's 4D 00 and 4D 01); 0 for none.
    std::uint8_t extra[2] = {};
    std::uint32_t extraLength = 0;
    std::uint32_t size = 0;
    std::uint32_t pageSize = 256;
    std::uint32_t pageTypicalUs = 0;
    std::uint32_t pageMaximumUs = 0;
    std::vector<EraseType> erases; // smallest first
    std::uint32_t chipEraseTypicalS = 0;
    std::uint32_t chipEraseMaximumS = 0;
    FourByteAccess fourByte = FourByteAccess::None;
    std::uint8_t read4 = 0x13;
    std::uint8_t program4 = 0x12;
    std::uint8_t enter4 = 0xB7;
    std::uint8_t leave4 = 0xE9;
    bool modeChangeNeedsWriteEnable = false;
    RegisterBit fourByteMode; // set while the part takes four address bytes
    Registers registers;
    ProtectionScheme protection;
    RegisterBit quadEnable;
    // The flag status register (70h, bit 7 ready) must be polled after every program and erase.
    bool pollsFlagStatus = false;
    bool fromSfdp = false; // facts read from the part's SFDP, not from this table

    // The largest erase, the one the run's sectors are made of, and the smallest.
    const EraseType& sector() const { return erases.back(); }
    const EraseType& smallestErase() const { return erases.front(); }
    bool beyond24Bits() const { return size > (1u << 24); }
};

// The table's entries, in the order they are matched.
const std::vector<Part>& partTable();

// The entry these bytes identify, or none; an entry that needs the extra bytes matches only
// an identification read that far.
std::optional<Part> findPart(const Identification& identification);

// Whether the entry with these three bytes needs more of the identification to be told apart.
bool needsExtraBytes(const std::uint8_t (&id)[JEDEC_BYTES]);

// The maker that the first byte names ("Micron"); empty for one the table does not know.
std::string manufacturerOf(std::uint8_t code);

// The smallest sector of any entry: every entry's sectors are multiples of it.
std::uint32_t smallestSectorOfAnyPart();

// The largest part in the table: no image for a module can be larger.
std::uint32_t largestPartSize();

// The part the dialog was written for: its fixed 64 KiB sectors and 24-bit addresses.
const Part& modelPart();

} // namespace flash
