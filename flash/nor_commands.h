// The SPI NOR commands a run sends to the identified part: which opcode each operation takes and
// with how many address bytes, and how the part says that it is no longer busy. The protocols
// build their frames from these and write no opcode of their own.
#pragma once

#include "part_table.h"

#include <cstdint>

namespace flash {

struct AddressedCommand {
    std::uint8_t opcode = 0;
    std::uint32_t addressBytes = 3;
};

struct NorCommands {
    AddressedCommand read;
    AddressedCommand program;
    AddressedCommand sectorErase;
    AddressedCommand subsectorErase;
    // The register whose answer ends a busy wait, and the bits that must read as ready.
    std::uint8_t readyRegister = 0x05;
    std::uint8_t readyMask = 0x01;
    std::uint8_t readyValue = 0x00;
    // Sent before and after the run (write enable first where the part needs it); none when the
    // addresses need no mode.
    bool entersFourByteMode = false;

    bool ready(std::uint8_t answer) const { return (answer & readyMask) == readyValue; }
};

// The commands for the part; foundInFourByteMode: an earlier user left it taking four address
// bytes with its ordinary opcodes, and it is left so.
NorCommands norCommands(const Part& part, bool foundInFourByteMode);

} // namespace flash
