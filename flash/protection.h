// What a part's registers say about its write protection, and the register writes that change it
// as the part's scheme allows: never a one-time-programmable bit, never the quad-enable bit, and
// nothing at all for a part whose scheme the table does not give.
#pragma once

#include "part_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// The registers read, by the opcode that reads each.
struct RegisterValues {
    std::map<std::uint8_t, std::uint8_t> byOpcode;

    std::uint8_t status() const { return valueOf(READ_STATUS_OPCODE).value_or(0); }
    std::optional<std::uint8_t> valueOf(std::uint8_t opcode) const;
    // Empty for a bit the part lacks or whose register was not read.
    std::optional<bool> bit(const RegisterBit& bit) const;
    void set(const RegisterBit& bit, bool on);
};

// The registers the part's protection, quad enable and address mode live in, the status register
// first.
std::vector<std::uint8_t> registersToRead(const Part& part);

// The stretch of the array the protection covers; length 0 for none.
struct ProtectedRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint64_t end() const { return std::uint64_t{address} + length; }
    bool overlaps(std::uint64_t from, std::uint64_t to) const {
        return length != 0 && from < end() && address < to;
    }
};

// Whether the table gives the part's protection scheme (not one found through SFDP).
bool knowsScheme(const Part& part);

// The BP bits as a number.
unsigned protectionLevel(std::uint8_t status, const Part& part);

// A part whose scheme is not known counts as protected whole while a bit that may be a BP bit is
// set, and one under per-block locks as protected whole: the BP bits do not say which blocks.
ProtectedRange protectedRange(const RegisterValues& registers, const Part& part);

// "none", "the whole array", "sectors 240 to 255 (top 1 MiB)", or the end and size alone for a
// range that is no whole number of sectors.
std::string protectionText(const RegisterValues& registers, const Part& part);

// The bits behind it, as the part's data sheet names them: "BP 5, TB 0, CMP 0"; empty for a
// part whose scheme is not known.
std::string protectionBitsText(const RegisterValues& registers, const Part& part);

// "05h 0x1C, 35h 0x02": the registers by the opcode that reads each.
std::string registersText(const RegisterValues& registers);

// One register write: the opcode and its data bytes, after a write enable.
struct RegisterWrite {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> bytes;
};

// The writes that turn current into wanted, or none when a register that would change has no
// way to be written.
std::optional<std::vector<RegisterWrite>>
writesBetween(const RegisterValues& current, const RegisterValues& wanted, const Part& part);

// What a change of protection comes to: the registers wanted, or why the part's scheme does not
// allow it.
struct ProtectionChange {
    std::optional<RegisterValues> wanted;
    std::string refusal;
    bool sizeRefused = false; // the refusal is of the size: "is not a size ...; possible: ..."
};

// The sizes protect can set at the given end without a one-time-programmable bit changing.
std::vector<std::uint32_t> protectableSizes(const RegisterValues& current, const Part& part,
                                            bool top);
ProtectionChange protecting(std::uint32_t size, bool top, const RegisterValues& current,
                            const Part& part);
// No protection: BP bits cleared (and the complement bit, which would make that the whole array).
ProtectionChange unprotecting(const RegisterValues& current, const Part& part);
// now with the bits that differ between before and lifted put back as they were before.
RegisterValues restoring(const RegisterValues& before, const RegisterValues& lifted,
                         const RegisterValues& now);

// Whether the bits the part's scheme changes, and its quad-enable bit, read as wanted.
bool holdsWanted(const RegisterValues& read, const RegisterValues& wanted, const Part& part);

} // namespace flash
