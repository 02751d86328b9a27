// What a flash's JEDEC identification and status register say: the part, its size and its
// sectors, whether anything answered at all, and which part of the array is write-protected.
#pragma once

#include "flash_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

struct Identity {
    std::uint8_t bytes[JEDEC_ID_LENGTH] = {};
    // False when every byte read as 0x00 or every byte as 0xFF: a data line nothing drives.
    bool answering = false;
    // A part the tool knows by name ("Micron N25Q128"); empty for others.
    std::string part;
    std::string manufacturer;
    // Bytes of the array, from the table or from the capacity byte's power of two; 0 unknown.
    std::uint32_t size = 0;
    std::uint32_t sectorSize = 0;
};

Identity decodeIdentification(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH]);

struct StatusRegister {
    std::uint8_t value = 0;
    bool busy = false;
    bool writeEnabled = false;
    // BP3..BP0 as a number: 0 protects nothing.
    unsigned blockProtection = 0;
    bool protectsBottom = false;      // the top/bottom bit: the protected range starts at 0
    bool statusWriteDisabled = false; // with the write-protect pin low the register is locked
};

StatusRegister decodeStatusRegister(std::uint8_t value);

// "0x20 0xBA 0x18".
std::string identificationText(const Identity& identity);

// The stretch of the array the block-protection bits protect; length 0 for none. A part whose
// scheme the tool does not know (not Micron's) counts as protected whole while any bit is set.
struct ProtectedRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint64_t end() const { return std::uint64_t{address} + length; }
    bool overlaps(std::uint64_t from, std::uint64_t to) const {
        return length != 0 && from < end() && address < to;
    }
};
ProtectedRange protectedRange(const StatusRegister& status, const Identity& identity);

// Whether the tool knows how this part's block-protection bits map to the array.
bool knowsProtectionScheme(const Identity& identity);

// The sizes the BP bits can protect at either end: 2^(n-1) sectors for n from 1 to 8, and the
// whole array.
std::vector<std::uint32_t> protectableSizes(const Identity& identity);

// The status register value that protects size bytes at the top or the bottom of the array,
// bits outside BP and TB kept from current; empty for a size the bits cannot express.
std::optional<std::uint8_t> statusProtecting(std::uint32_t size, bool top, std::uint8_t current,
                                             const Identity& identity);
// The value with every BP bit cleared, the other bits kept.
std::uint8_t statusUnprotected(std::uint8_t current);

// One line on what the block-protection bits mean for the array, for the given part size:
// "none", or "sectors 240 to 255 (top 1 MiB)" and the like; the sector count follows the Micron
// scheme, where a BP value n protects 2^(n-1) sectors, up to the whole array.
std::string protectionText(const StatusRegister& status, const Identity& identity);

} // namespace flash
