// What a flash's identification and registers say: the part and its facts (from the part table or
// its SFDP), whether anything answered at all, and which part of the array is write-protected.
#pragma once

#include "flash_protocol.h"
#include "part_table.h"
#include "protection.h"

#include <cstdint>
#include <optional>
#include <string>

namespace flash {

struct Identity {
    std::uint8_t bytes[JEDEC_ID_LENGTH] = {};
    Identification read; // every byte read, the extra ones included
    // False when every byte read as 0x00 or every byte as 0xFF: a data line nothing drives.
    bool answering = false;
    // A part the tool knows by name ("Micron N25Q128"); empty for others.
    std::string part;
    std::string manufacturer;
    // Bytes of the array, from the facts or from the capacity byte's power of two; 0 unknown.
    std::uint32_t size = 0;
    std::uint32_t sectorSize = 0;
    // What the table or the part's SFDP tells; empty when neither does.
    std::optional<Part> facts;
};

Identity decodeIdentification(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH]);
Identity decodeIdentification(const Identification& read);
// The identity of a part that the table does not know, with what its SFDP tells.
void useSfdpFacts(Identity& identity, const Part& facts);

struct StatusRegister {
    std::uint8_t value = 0;
    bool busy = false;
    bool writeEnabled = false;
    // The BP bits as a number: 0 protects nothing.
    unsigned blockProtection = 0;
    bool protectsBottom = false;      // the top/bottom bit: the protected range starts at 0
    bool statusWriteDisabled = false; // with the write-protect pin low the register is locked
    // Every register read beside it, by the opcode that reads it.
    RegisterValues registers;
};

// The status register as the model part lays it out.
StatusRegister decodeStatusRegister(std::uint8_t value);
// The registers read as the identified part lays them out.
StatusRegister decodeRegisters(const RegisterValues& registers, const Identity& identity);

// "0x20 0xBA 0x18", and the extra bytes where they tell the part apart.
std::string identificationText(const Identity& identity);

// The facts the run goes by: the part's own, or for a part known by neither the table nor SFDP
// its size with no protection scheme (protected whole while any possible BP bit is set).
Part factsOf(const Identity& identity);

ProtectedRange protectedRange(const StatusRegister& status, const Identity& identity);

// One line on what the protection means for the array: "none", "sectors 240 to 255 (top 1 MiB)"
// and the like.
std::string protectionText(const StatusRegister& status, const Identity& identity);

} // namespace flash
