// The SPI NOR flash's vocabulary, written once for every protocol that drives it: its opcodes and
// status bits, its sizes, the chip-select line it hangs on, and the statuses a run ends with.
#pragma once

#include <cstdint>

namespace flash {

// Serial-flash opcodes (Micron N25Q128 and the parts that answer alike).
constexpr std::uint8_t WRITE_STATUS = 0x01;
constexpr std::uint8_t PAGE_PROGRAM = 0x02;
constexpr std::uint8_t READ_DATA = 0x03;
constexpr std::uint8_t READ_STATUS = 0x05;
constexpr std::uint8_t WRITE_ENABLE = 0x06;
constexpr std::uint8_t READ_ID = 0x9F;
constexpr std::uint8_t CHIP_ERASE = 0xC7;
constexpr std::uint8_t SECTOR_ERASE = 0xD8;
constexpr std::uint8_t SUBSECTOR_ERASE = 0x20;
// The pair that brings back a flash left in another mode by an earlier master: the second acts
// only straight after the first.
constexpr std::uint8_t RESET_ENABLE = 0x66;
constexpr std::uint8_t RESET_MEMORY = 0x99;

// Status register bits.
constexpr std::uint8_t STATUS_BUSY = 0x01;
constexpr std::uint8_t STATUS_WRITE_ENABLED = 0x02;
constexpr std::uint8_t STATUS_TOP_BOTTOM = 0x20;
constexpr std::uint8_t STATUS_WRITE_DISABLE = 0x80;

// The model part's geometry, which the dialog knows and no other: the part table builds that
// entry from these, and every other run takes its part's facts from the table.
constexpr std::uint32_t SECTOR_SIZE = 65536;
constexpr std::uint32_t SUBSECTOR_SIZE = 4096;
constexpr std::uint32_t PAGE_SIZE = 256;
constexpr std::uint32_t JEDEC_ID_LENGTH = 3;
// The 24-bit address space; beyond it three address bytes wrap onto the array's start.
constexpr std::uint32_t FLASH_SIZE = 0x1000000; // 16 MiB

// The flash's chip select is ADBUS3, active low.
constexpr std::uint8_t CHIP_SELECT_PIN = 3;
constexpr std::uint8_t CHIP_SELECT = 1u << CHIP_SELECT_PIN;

// How many units of the given size the bytes take, the last one perhaps in part.
constexpr std::uint64_t unitsCovering(std::uint64_t bytes, std::uint32_t unit) {
    return (bytes + unit - 1) / unit;
}

// What a run ends with beside 0. The link's failures keep the values of the D2XX statuses that
// the engine passes up unchanged, so that a run's status means the same whichever protocol ran.
namespace status {
constexpr int IO_ERROR = 4;               // a transfer that moved fewer bytes than asked
constexpr int INSUFFICIENT_RESOURCES = 5; // no memory for a copy of the flash
constexpr int INVALID_PARAMETER = 6;      // a range beyond the flash, a clock not offered
constexpr int NOT_SUPPORTED = 17;         // a command the protocol does not send
constexpr int OTHER_ERROR = 18;           // the flash did not do what it was told
constexpr int TIMED_OUT = 1460;           // a bounded wait ran out
constexpr int NO_IMAGE_LOADED = 1000;
constexpr int IMAGE_DIFFERS = 1001;
constexpr int IMAGE_TOO_LARGE = 1002;
// A run that stopped at a safe point because the link's stop check said so.
constexpr int STOPPED = 1003;
} // namespace status

} // namespace flash
