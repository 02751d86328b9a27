/*
 * Turns raw identification and register bytes into the facts a run goes by. decodeIdentification
 * fills an Identity from the part table or, failing that, from the capacity byte alone, and
 * useSfdpFacts can add facts afterwards. factsOf reduces both cases to one Part, which register
 * decoding and the protection functions then use.
 */
#include "flash_identity.h"

#include "flash_text.h"

#include <algorithm>
#include <cstdio>

namespace flash {

namespace {

// Most parts give their size as a power of two in the third byte: 0x18 is 16 MiB.
constexpr std::uint8_t SMALLEST_CAPACITY_CODE = 0x10;
// This limit also keeps the shift in decodeIdentification inside 32 bits: 1u << 0x1F is 2 GiB,
// while a shift by 0x20 would be undefined.
constexpr std::uint8_t LARGEST_CAPACITY_CODE = 0x1F;

bool allBytesAre(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH], std::uint8_t value) {
    return std::all_of(std::begin(bytes), std::end(bytes),
                       [&](std::uint8_t byte) { return byte == value; });
}

// Sets size, sectorSize and facts together so they cannot disagree; the part name and manufacturer
// stay as they were.
void takeFacts(Identity& identity, const Part& facts) {
    identity.size = facts.size;
    identity.sectorSize = facts.sector().size;
    identity.facts = facts;
}

} // namespace

Identity decodeIdentification(const Identification& read) {
    Identity identity;
    identity.read = read;
    std::copy(read.bytes, read.bytes + JEDEC_ID_LENGTH, std::begin(identity.bytes));
    identity.answering = !allBytesAre(identity.bytes, 0x00) && !allBytesAre(identity.bytes, 0xFF);
    if (!identity.answering)
        return identity;
    identity.manufacturer = manufacturerOf(read.bytes[0]);
    const std::uint8_t capacity = read.bytes[2];
    if (const std::optional<Part> part = findPart(read)) {
        identity.part = part->name;
        takeFacts(identity, *part);
    } else if (capacity >= SMALLEST_CAPACITY_CODE && capacity <= LARGEST_CAPACITY_CODE) {
        // A code of 0x15 gives 1 << 21, or 2 MiB. The byte tells nothing about sectors, so
        // sectorSize stays 0 and facts stays empty.
        identity.size = 1u << capacity;
    }
    return identity;
}

Identity decodeIdentification(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH]) {
    Identification read;
    std::copy(std::begin(bytes), std::end(bytes), read.bytes);
    return decodeIdentification(read);
}

void useSfdpFacts(Identity& identity, const Part& facts) {
    takeFacts(identity, facts);
}

Part factsOf(const Identity& identity) {
    if (identity.facts)
        return *identity.facts;
    Part unknown;
    unknown.size = identity.size;
    // Gives a part without facts the model part's sector erase, since identity.sectorSize may
    // still be 0.
    unknown.erases = {{modelPart().sector()}};
    return unknown;
}

StatusRegister decodeRegisters(const RegisterValues& registers, const Identity& identity) {
    const Part facts = factsOf(identity);
    const std::uint8_t value = registers.status();
    // The model layout supplies busy and writeEnabled for every part; the protection fields it
    // sets remain only when the part's own scheme is unknown.
    StatusRegister status = decodeStatusRegister(value);
    // Replaces the set holding just the status byte, so bits in other registers can be looked up
    // below.
    status.registers = registers;
    if (!knowsScheme(facts))
        return status;
    status.blockProtection = protectionLevel(value, facts);
    status.protectsBottom = registers.bit(facts.protection.bottom).value_or(false);
    status.statusWriteDisabled = registers.bit(facts.protection.statusLock).value_or(false);
    return status;
}

StatusRegister decodeStatusRegister(std::uint8_t value) {
    const Part& model = modelPart();
    StatusRegister status;
    status.value = value;
    // Must come before the bit lookups below, which read the value back through registers.
    status.registers.byOpcode[READ_STATUS_OPCODE] = value;
    status.busy = (value & STATUS_BUSY) != 0;
    status.writeEnabled = (value & STATUS_WRITE_ENABLED) != 0;
    status.blockProtection = protectionLevel(value, model);
    status.protectsBottom = status.registers.bit(model.protection.bottom).value_or(false);
    status.statusWriteDisabled = status.registers.bit(model.protection.statusLock).value_or(false);
    return status;
}

std::string identificationText(const Identity& identity) {
    const std::uint32_t shown = JEDEC_BYTES + (identity.facts ? identity.facts->extraLength : 0);
    std::string text;
    for (std::uint32_t i = 0; i < shown; ++i)
        text += formatted(i == 0 ? "0x%02X" : " 0x%02X", identity.read.bytes[i]);
    return text;
}

ProtectedRange protectedRange(const StatusRegister& status, const Identity& identity) {
    // Works from the raw registers, so changing the decoded fields of status has no effect on the
    // range.
    return protectedRange(status.registers, factsOf(identity));
}

std::string protectionText(const StatusRegister& status, const Identity& identity) {
    return protectionText(status.registers, factsOf(identity));
}

} // namespace flash
