#include "flash_registers.h"

#include <algorithm>

namespace ftsim {

namespace {

// Status register 1 of every family: BP, top/bottom, SEC or QE and the write lock in bits 2-7,
// all non-volatile; the model adds write in progress and write enable.
constexpr RegisterLayout kStatus{Register::Status, 0xFC, 0, 0, 0x00};

constexpr RegisterBit bit(Register in, std::uint16_t mask) {
    return {in, mask};
}
constexpr RegisterBit status(std::uint16_t mask) {
    return {Register::Status, mask};
}

// Writes that need WRITE ENABLE and take the part's status-write cycle, and volatile ones that
// need neither.
RegisterWrite nonVolatile(std::uint8_t opcode, std::vector<Register> registers) {
    return {opcode, std::move(registers), true, false, std::nullopt};
}
RegisterWrite volatileOnly(std::uint8_t opcode, Register which) {
    return {opcode, {which}, false, true, std::nullopt};
}

// Over 16 MiB: the extended address register (C8h, C5h after WRITE ENABLE, volatile, 0 at
// power-up) gives three-byte commands in three-byte mode their upper address bits, one per 16 MiB
// segment beyond the first.
void addExtendedAddress(RegisterSet& set, const FlashPart& part) {
    if (!part.largerThanThreeBytes()) {
        return;
    }
    const auto segments = static_cast<std::uint16_t>(part.size >> 24);
    const auto bits = static_cast<std::uint16_t>(segments - 1);
    set.layouts.push_back({Register::Extended, bits, 0, bits, 0x00});
    set.reads.push_back({0xC8, Register::Extended});
    set.writes.push_back({0xC5, {Register::Extended}, true, true, std::nullopt});
    set.bankAddress = bit(Register::Extended, bits);
}

// BP levels alone, with no complement, small units or block locks.
ProtectionScheme levels(std::uint16_t levelBits, std::uint32_t firstLevel, RegisterBit bottom,
                        bool bottomOneTime) {
    return {levelBits, firstLevel, bottom, bottomOneTime, {}, {}, {}};
}

// N25Q and MT25Q: BP0-2 bits 2-4, TB bit 5, BP3 bit 6; flag status with its errors (50h clears
// them) and, on the parts over 16 MiB, the address mode in bit 0; the nonvolatile configuration
// register's bit 0 clear starts them in four-byte mode. WRITE ENABLE goes before B7h and E9h.
RegisterSet micron(const FlashPart& part) {
    RegisterSet set;
    set.layouts = {kStatus,
                   {Register::NvConfig, 0xFFFF, 0, 0, 0xFFFF, 2},
                   {Register::FlagStatus, 0, 0, 0xFF, 0x00}};
    set.reads = {
        {0x05, Register::Status}, {0x70, Register::FlagStatus}, {0xB5, Register::NvConfig}};
    set.writes = {nonVolatile(0x01, {Register::Status}),
                  {0xB1, {Register::NvConfig}, true, false, CycleTime{200'000'000, 3'000'000'000}}};
    set.protection = levels(0x5C, 64 * kKiB, status(0x20), false);
    set.errors = {bit(Register::FlagStatus, 0x10), bit(Register::FlagStatus, 0x20),
                  bit(Register::FlagStatus, 0x02), 0x50, false};
    if (part.fourByteMode) {
        set.fourByte = {
            0xB7, 0xE9, true, bit(Register::FlagStatus, 0x01), bit(Register::NvConfig, 0x0001),
            true};
    }
    addExtendedAddress(set, part);
    return set;
}

// S25FL-S: BP0-2 and SRWD in the status register, whose bits 5 and 6 report erase and program
// errors (the part stays busy until CLEAR STATUS, 30h); CR1 (35h, written after the status by
// 01h): FREEZE, QUAD, and the one-time TBPARM, BPNV and TBPROT; the bank register (16h, 17h with
// no WRITE ENABLE, volatile): EXTADD bit 7 for four-byte addresses, BA24 bit 0.
RegisterSet spansionS(const FlashPart&) {
    RegisterSet set;
    set.layouts = {{Register::Status, 0x9C, 0, 0x60, 0x00},
                   {Register::Config, 0xEF, 0x2C, 0x01, 0x00},
                   {Register::Bank, 0x81, 0, 0x81, 0x00}};
    set.reads = {{0x05, Register::Status}, {0x35, Register::Config}, {0x16, Register::Bank}};
    set.writes = {nonVolatile(0x01, {Register::Status, Register::Config}),
                  volatileOnly(0x17, Register::Bank)};
    set.protection = levels(0x1C, 0, bit(Register::Config, 0x20), true);
    set.errors = {status(0x40), status(0x20), {}, 0x30, true};
    set.quadEnable = bit(Register::Config, 0x02);
    set.fourByte = {0, 0, false, bit(Register::Bank, 0x80), {}, false};
    set.bankAddress = bit(Register::Bank, 0x01);
    set.parameterSectorsAtTop = bit(Register::Config, 0x04);
    return set;
}

// Winbond's layout on the 128 Mbit parts: BP0-2 bits 2-4 from 1/64 of the array, TB bit 5, SEC
// bit 6; on the 256 Mbit ones BP0-3 bits 2-5 from 64 KiB and TB bit 6. CMP, QE and the one-time
// security-register locks in the second register, WPS in the third.
ProtectionScheme winbondProtection(const FlashPart& part, Register second, Register third) {
    if (part.largerThanThreeBytes()) {
        return {0x3C, 64 * kKiB, status(0x40), false, bit(second, 0x40), {}, bit(third, 0x04)};
    }
    return {0x1C, 0, status(0x20), false, bit(second, 0x40), status(0x40), bit(third, 0x04)};
}

// S25FL-L: 01h writes SR1, CR1, CR2 and CR3 in turn; SR2 (07h) holds the errors, cleared by
// 30h; CR1 has QUAD, the locks LB1-3 (one-time) and CMP; CR2 the power-up address length (ADP)
// and WPS. B7h and B8h enter and leave four-byte mode, no WRITE ENABLE.
RegisterSet spansionL(const FlashPart& part) {
    RegisterSet set;
    set.layouts = {kStatus,
                   {Register::Status2, 0, 0, 0xFF, 0x00},
                   {Register::Config, 0x7B, 0x38, 0x80, 0x00},
                   {Register::Config2, 0xEE, 0, 0, 0x60},
                   {Register::Config3, 0xFF, 0, 0, 0x08}};
    set.reads = {{0x05, Register::Status},
                 {0x07, Register::Status2},
                 {0x35, Register::Config},
                 {0x15, Register::Config2},
                 {0x33, Register::Config3}};
    set.writes = {nonVolatile(
        0x01, {Register::Status, Register::Config, Register::Config2, Register::Config3})};
    set.protection = winbondProtection(part, Register::Config, Register::Config2);
    set.errors = {bit(Register::Status2, 0x20), bit(Register::Status2, 0x40), {}, 0x30, false};
    set.quadEnable = bit(Register::Config, 0x02);
    set.fourByte = {0xB7, 0xB8, false, {}, bit(Register::Config2, 0x02), false};
    return set;
}

// MX25L: BP0-3 bits 2-5 from 64 KiB, QE bit 6; the configuration register (15h, written after
// the status by 01h): output drive and dummy cycles (volatile), TB bit 3 (one-time), and on the
// 256 Mbit part the address mode in bit 5. B7h and E9h with no WRITE ENABLE.
RegisterSet macronix(const FlashPart& part) {
    RegisterSet set;
    set.layouts = {kStatus, {Register::Config, 0xCF, 0x08, 0xE7, 0x07}};
    set.reads = {{0x05, Register::Status}, {0x15, Register::Config}};
    set.writes = {nonVolatile(0x01, {Register::Status, Register::Config})};
    set.protection = levels(0x3C, 64 * kKiB, bit(Register::Config, 0x08), true);
    set.quadEnable = status(0x40);
    set.fourByte = {0xB7, 0xE9, false, bit(Register::Config, 0x20), {}, false};
    addExtendedAddress(set, part);
    return set;
}

// W25Q: SR2 (35h, 31h; 01h may carry it after SR1) with QE, LB1-3 (one-time) and CMP; SR3 (15h,
// 11h) with WPS, output drive, and on the 256 Mbit part ADS (the mode, bit 0) and ADP (four-byte
// mode at power-up, bit 1). B7h and E9h with no WRITE ENABLE.
RegisterSet winbond(const FlashPart& part) {
    RegisterSet set;
    set.layouts = {kStatus,
                   {Register::Config, 0x7B, 0x38, 0x80, 0x00},
                   {Register::Config2, 0xE6, 0, 0x01, 0x60}};
    set.reads = {{0x05, Register::Status}, {0x35, Register::Config}, {0x15, Register::Config2}};
    set.writes = {nonVolatile(0x01, {Register::Status, Register::Config}),
                  nonVolatile(0x31, {Register::Config}), nonVolatile(0x11, {Register::Config2})};
    set.protection = winbondProtection(part, Register::Config, Register::Config2);
    set.quadEnable = bit(Register::Config, 0x02);
    set.fourByte = {0xB7, 0xE9, false, bit(Register::Config2, 0x01), bit(Register::Config2, 0x02),
                    false};
    addExtendedAddress(set, part);
    return set;
}

// IS25LP: BP0-3 bits 2-5 from 64 KiB, QE bit 6; the function register (48h, 42h) with TBS bit 1
// and the information-row locks, all one-time; the bank register (16h or C8h, 17h or C5h, no
// WRITE ENABLE, volatile) with EXTADD bit 7, which B7h sets and 29h clears.
RegisterSet issi(const FlashPart&) {
    RegisterSet set;
    set.layouts = {kStatus,
                   {Register::Function, 0xF2, 0xF2, 0x0C, 0x00},
                   {Register::Bank, 0x81, 0, 0x81, 0x00}};
    set.reads = {{0x05, Register::Status},
                 {0x48, Register::Function},
                 {0x16, Register::Bank},
                 {0xC8, Register::Bank}};
    set.writes = {nonVolatile(0x01, {Register::Status}), nonVolatile(0x42, {Register::Function}),
                  volatileOnly(0x17, Register::Bank), volatileOnly(0xC5, Register::Bank)};
    set.protection = levels(0x3C, 64 * kKiB, bit(Register::Function, 0x02), true);
    set.quadEnable = status(0x40);
    set.fourByte = {0xB7, 0x29, false, bit(Register::Bank, 0x80), {}, false};
    set.bankAddress = bit(Register::Bank, 0x01);
    return set;
}

// A part no table knows: BP0-2 and TB as the oldest parts have them; B7h enters four-byte mode
// and only power-up leaves it, as its SFDP says.
RegisterSet unknown(const FlashPart&) {
    RegisterSet set;
    set.layouts = {kStatus};
    set.reads = {{0x05, Register::Status}};
    set.writes = {nonVolatile(0x01, {Register::Status})};
    set.protection = levels(0x1C, 64 * kKiB, status(0x20), false);
    set.fourByte = {0xB7, 0, false, {}, {}, false};
    return set;
}

RegisterSet build(const FlashPart& part) {
    switch (part.family) {
    case Family::Micron:
        return micron(part);
    case Family::SpansionS:
        return spansionS(part);
    case Family::SpansionL:
        return spansionL(part);
    case Family::Macronix:
        return macronix(part);
    case Family::Winbond:
        return winbond(part);
    case Family::Issi:
        return issi(part);
    case Family::Unknown:
        break;
    }
    return unknown(part);
}

bool isSet(const RegisterValues& values, RegisterBit which) {
    return which && (values[static_cast<std::size_t>(which.in)] & which.mask) != 0;
}

// The range BP protects before the complement: none, or [start, start + size).
struct Range {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

Range levelRange(const ProtectionState& state) {
    const ProtectionScheme& scheme = state.set.protection;
    const std::uint32_t all = state.part.size;
    const unsigned level = packedBits(state.values[0], scheme.levelBits);
    const unsigned highest = packedBits(scheme.levelBits, scheme.levelBits);
    if (level == 0) {
        return {};
    }
    std::uint64_t size = all;
    if (level != highest) {
        const bool small = isSet(state.values, scheme.smallUnits);
        const std::uint64_t first = small               ? 4 * kKiB
                                    : scheme.firstLevel ? scheme.firstLevel
                                                        : all / 64;
        size = std::min<std::uint64_t>(first << (level - 1), small ? 32 * kKiB : all);
    }
    const auto length = static_cast<std::uint32_t>(size);
    return {isSet(state.values, scheme.bottom) ? 0 : all - length, length};
}

bool overlaps(std::uint64_t start, std::uint64_t end, std::uint32_t address, std::uint32_t length) {
    return address < end && start < std::uint64_t{address} + length;
}

bool anyBlockLocked(const ProtectionState& state, std::uint32_t address, std::uint32_t length) {
    constexpr std::uint32_t kBlock = 64 * kKiB;
    for (std::uint64_t block = address / kBlock; block * kBlock < std::uint64_t{address} + length;
         ++block) {
        if (block < state.lockedBlocks.size() && state.lockedBlocks[block]) {
            return true;
        }
    }
    return false;
}

} // namespace

unsigned packedBits(std::uint16_t value, std::uint16_t mask) {
    unsigned packed = 0;
    unsigned place = 0;
    for (unsigned bit = 0; bit < 16; ++bit) {
        if (mask & 1u << bit) {
            packed |= (value >> bit & 1u) << place++;
        }
    }
    return packed;
}

RegisterSet registersOf(const FlashPart& part) {
    RegisterSet set = build(part);
    // The S25FL-S reach four-byte addresses through the bank register at every size; the others
    // have the mode only where their size needs it.
    if (!part.fourByteMode && part.family != Family::SpansionS) {
        set.fourByte = {};
    }
    return set;
}

bool rangeProtected(const ProtectionState& state, std::uint32_t address, std::uint32_t length) {
    const ProtectionScheme& scheme = state.set.protection;
    if (isSet(state.values, scheme.blockLocks)) {
        return anyBlockLocked(state, address, length);
    }
    const Range range = levelRange(state);
    if (!isSet(state.values, scheme.complement)) {
        return overlaps(range.start, std::uint64_t{range.start} + range.size, address, length);
    }
    return overlaps(0, range.start, address, length) ||
           overlaps(std::uint64_t{range.start} + range.size, state.part.size, address, length);
}

} // namespace ftsim
