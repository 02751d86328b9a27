/*
 * Works out what a part's register bytes protect, puts it in words, and finds the register writes
 * that change it. protecting and unprotecting return the full set of wanted values, or a refusal,
 * and writesBetween compares that set with the current one to get the writes. holdsWanted then
 * judges a fresh read, and restoring merges protection that was lifted back into newer values. No
 * state is kept between calls, so callers should pass in the registers that registersToRead lists.
 */
#include "protection.h"

#include "flash_text.h"

#include <algorithm>
#include <bitset>

namespace flash {

namespace {

constexpr std::uint32_t SMALL_UNIT = 4096;
constexpr std::uint32_t LARGEST_SMALL_RANGE = 32768; // SEC set: 4 KiB sectors up to 32 KiB
// Bits 2 to 6 of the status register hold the BP bits (and top/bottom) on every known part.
constexpr std::uint8_t POSSIBLE_PROTECTION_BITS = 0x7C;
constexpr std::uint8_t WRITE_STATUS_OPCODE = 0x01;

unsigned levelCount(const Part& part) {
    return static_cast<unsigned>(std::bitset<8>(part.protection.levelBits).count());
}

// With n level bits the top value is 2^n - 1: levelBits 0x1C has three bits set, which gives 7.
// levelLength takes this value as the whole array.
unsigned highestLevel(const Part& part) {
    return (1u << levelCount(part)) - 1;
}

// The BP value spread over the scheme's bits, BP0 in the lowest.
std::uint8_t levelValue(unsigned level, const Part& part) {
    // Deals out the bits of level, lowest first, to the bits set in levelBits. Level 5 with
    // levelBits 0x1C sets bits 2 and 4 and leaves bit 3 clear, giving 0x14; protectionLevel does
    // the reverse.
    std::uint8_t value = 0;
    unsigned next = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((part.protection.levelBits >> bit & 1) == 0)
            continue;
        if ((level >> next++ & 1) != 0)
            value |= static_cast<std::uint8_t>(1u << bit);
    }
    return value;
}

// A bit the part lacks, or whose register was not read, counts as clear here; registers.bit tells
// these cases apart.
bool isSet(const RegisterValues& registers, const RegisterBit& bit) {
    return registers.bit(bit).value_or(false);
}

std::uint32_t levelLength(unsigned level, bool smallUnits, const Part& part) {
    // The order of the tests matters: 0 is nothing and the highest level is the whole array even
    // with SEC set, so both are settled before a unit is chosen.
    if (level == 0)
        return 0;
    if (level == highestLevel(part))
        return part.size;
    if (smallUnits)
        return std::min<std::uint64_t>(std::uint64_t{SMALL_UNIT} << (level - 1),
                                       LARGEST_SMALL_RANGE);
    // The cap means several levels can share one size on a small part. With a 64 KiB first level,
    // level 5 is 64 KiB << 4, or 1 MiB, but on a 512 KiB part it is cut to 512 KiB, the same as
    // level 4.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{part.protection.firstLevel} << (level - 1), part.size));
}

// The quad-enable bit can sit among the possible protection bits, and counting it would show a
// part as protected just because quad mode is on. A status mask of 0x40 leaves 0x3C of 0x7C.
std::uint8_t unknownSchemeBits(const Part& part) {
    const RegisterBit& quad = part.quadEnable;
    const std::uint8_t quadInStatus = quad.readOpcode == READ_STATUS_OPCODE ? quad.mask : 0;
    return POSSIBLE_PROTECTION_BITS & ~quadInStatus;
}

// The bits protect and unprotect may change: BP, and top/bottom unless it is one-time.
bool settableBottom(const Part& part) {
    return part.protection.bottom.exists() && !part.protection.bottomOneTime;
}

std::string bitsText(const RegisterValues& registers, const Part& part) {
    const ProtectionScheme& scheme = part.protection;
    std::string text = "BP " + std::to_string(protectionLevel(registers.status(), part));
    const auto named = [&](const char* name, const RegisterBit& bit) {
        if (const std::optional<bool> on = registers.bit(bit))
            text += formatted(", %s %d", name, *on ? 1 : 0);
    };
    named(scheme.bottomOneTime ? "TB (one-time)" : "TB", scheme.bottom);
    named("SEC", scheme.smallUnits);
    named("CMP", scheme.complement);
    named("WPS", scheme.blockLocks);
    return text;
}

ProtectionChange refused(std::string reason) {
    return {std::nullopt, std::move(reason)};
}

// Replaces only the level bits, since a status write sends the whole byte. With levelBits 0x1C,
// status 0x42 and level 5 give 0x42 | 0x14 = 0x56.
RegisterValues withLevel(const RegisterValues& current, unsigned level, const Part& part) {
    RegisterValues wanted = current;
    const std::uint8_t status = static_cast<std::uint8_t>(
        (current.status() & ~part.protection.levelBits) | levelValue(level, part));
    wanted.byOpcode[READ_STATUS_OPCODE] = status;
    return wanted;
}

// The BP value that protects size bytes in whole-array units; 0 when none does.
unsigned levelFor(std::uint32_t size, const Part& part) {
    for (unsigned level = 1; level <= highestLevel(part); ++level)
        if (levelLength(level, false, part) == size)
            return level;
    return 0;
}

void appendWrite(std::vector<RegisterWrite>& writes, std::uint8_t opcode,
                 std::vector<std::uint8_t> bytes) {
    writes.push_back({opcode, std::move(bytes)});
}

} // namespace

std::optional<std::uint8_t> RegisterValues::valueOf(std::uint8_t opcode) const {
    const auto found = byOpcode.find(opcode);
    if (found == byOpcode.end())
        return std::nullopt;
    return found->second;
}

std::optional<bool> RegisterValues::bit(const RegisterBit& bit) const {
    if (!bit.exists())
        return std::nullopt;
    const std::optional<std::uint8_t> value = valueOf(bit.readOpcode);
    if (!value)
        return std::nullopt;
    return (*value & bit.mask) != 0;
}

// A register absent from the map starts as 0, so it has to be read beforehand or its other bits
// would be taken as clear. Whether the part has the bit is for the caller to check.
void RegisterValues::set(const RegisterBit& bit, bool on) {
    std::uint8_t& value = byOpcode[bit.readOpcode];
    value = static_cast<std::uint8_t>(on ? value | bit.mask : value & ~bit.mask);
}

std::vector<std::uint8_t> registersToRead(const Part& part) {
    std::vector<std::uint8_t> opcodes{READ_STATUS_OPCODE};
    const ProtectionScheme& scheme = part.protection;
    for (const RegisterBit* bit : {&scheme.bottom, &scheme.complement, &scheme.smallUnits,
                                   &scheme.blockLocks, &part.quadEnable, &part.fourByteMode})
        if (bit->exists() &&
            std::find(opcodes.begin(), opcodes.end(), bit->readOpcode) == opcodes.end())
            opcodes.push_back(bit->readOpcode);
    // The configuration register is listed even when none of the bits above are in it, because
    // writesBetween needs its value on a part that takes both bytes in one status write.
    if (part.registers.configRead != 0 &&
        std::find(opcodes.begin(), opcodes.end(), part.registers.configRead) == opcodes.end())
        opcodes.push_back(part.registers.configRead);
    return opcodes;
}

bool knowsScheme(const Part& part) {
    return part.protection.levelBits != 0;
}

unsigned protectionLevel(std::uint8_t status, const Part& part) {
    unsigned level = 0;
    unsigned next = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((part.protection.levelBits >> bit & 1) == 0)
            continue;
        if ((status >> bit & 1) != 0)
            level |= 1u << next;
        ++next;
    }
    return level;
}

ProtectedRange protectedRange(const RegisterValues& registers, const Part& part) {
    if (!knowsScheme(part))
        return (registers.status() & unknownSchemeBits(part)) != 0 ? ProtectedRange{0, part.size}
                                                                   : ProtectedRange{};
    const ProtectionScheme& scheme = part.protection;
    if (isSet(registers, scheme.blockLocks))
        return {0, part.size};
    // On a 16 MiB part with a 64 KiB first level, BP 5 covers 1 MiB: from 0xF00000 with TB 0, from
    // 0 with TB 1. With CMP 1 and TB 0 it covers the 15 MiB from 0 instead, and BP 0 then means
    // the whole array.
    const std::uint32_t length = levelLength(protectionLevel(registers.status(), part),
                                             isSet(registers, scheme.smallUnits), part);
    const bool bottom = isSet(registers, scheme.bottom);
    if (!isSet(registers, scheme.complement))
        return length == 0 ? ProtectedRange{}
                           : ProtectedRange{bottom ? 0 : part.size - length, length};
    // The complement protects the rest of the array, from the other end.
    return length == part.size ? ProtectedRange{}
                               : ProtectedRange{bottom ? length : 0, part.size - length};
}

std::string protectionText(const RegisterValues& registers, const Part& part) {
    const ProtectedRange range = protectedRange(registers, part);
    if (!knowsScheme(part))
        return range.length == 0 ? "none"
                                 : formatted("status register 0x%02X: the part's protection "
                                             "bits are not known, counted as the whole array",
                                             registers.status());
    if (isSet(registers, part.protection.blockLocks))
        return "per-block locks (WPS 1): each block's own lock applies, counted as the whole "
               "array";
    if (range.length == 0)
        return "none";
    if (range.length == part.size)
        return "the whole array";
    const std::uint32_t sector = part.sector().size;
    const bool startsAtZero = range.address == 0;
    const std::string at = startsAtZero ? "bottom " : "top ";
    if (range.address % sector != 0 || range.length % sector != 0)
        return at + sizeText(range.length);
    const std::uint32_t first = range.address / sector;
    return "sectors " + std::to_string(first) + " to " +
           std::to_string(first + range.length / sector - 1) + " (" + at + sizeText(range.length) +
           ")";
}

std::string protectionBitsText(const RegisterValues& registers, const Part& part) {
    return knowsScheme(part) ? bitsText(registers, part) : std::string();
}

// An empty list means nothing has to change. No value means the change cannot be made in full, and
// then not even a status write that was possible is handed out.
std::optional<std::vector<RegisterWrite>>
writesBetween(const RegisterValues& current, const RegisterValues& wanted, const Part& part) {
    const Registers& ways = part.registers;
    const bool statusChanges = current.status() != wanted.status();
    const std::optional<std::uint8_t> config =
        ways.configRead != 0 ? wanted.valueOf(ways.configRead) : std::nullopt;
    const bool configChanges = config && current.valueOf(ways.configRead) != config;
    std::vector<RegisterWrite> writes;
    // One write carries both bytes on these parts, so the configuration goes along even when only
    // the status changes, and the other way round.
    if (ways.statusWritesConfig && (statusChanges || configChanges)) {
        if (!config)
            return std::nullopt; // the configuration byte goes with the status: it must be known
        appendWrite(writes, WRITE_STATUS_OPCODE, {wanted.status(), *config});
        return writes;
    }
    if (statusChanges)
        appendWrite(writes, WRITE_STATUS_OPCODE, {wanted.status()});
    if (configChanges && ways.configWrite == 0)
        return std::nullopt;
    if (configChanges)
        appendWrite(writes, ways.configWrite, {*config});
    return writes;
}

std::vector<std::uint32_t> protectableSizes(const RegisterValues& current, const Part& part,
                                            bool top) {
    std::vector<std::uint32_t> sizes;
    // When TB cannot be changed, its present value fixes the end: TB 1 with the top asked for, or
    // TB 0 with the bottom, leaves no sizes.
    if (!knowsScheme(part) ||
        (!settableBottom(part) && isSet(current, part.protection.bottom) == top))
        return sizes;
    for (unsigned level = 1; level <= highestLevel(part); ++level) {
        // Lengths never shrink as the level rises, so comparing with the last one drops the
        // repeats the cap makes. Whole-array units are right because protecting clears SEC.
        const std::uint32_t length = levelLength(level, false, part);
        if (sizes.empty() || sizes.back() != length)
            sizes.push_back(length);
    }
    return sizes;
}

ProtectionChange protecting(std::uint32_t size, bool top, const RegisterValues& current,
                            const Part& part) {
    const ProtectionScheme& scheme = part.protection;
    if (!knowsScheme(part))
        return refused(part.fromSfdp ? "its protection bits are not in its SFDP, so the tool "
                                       "only shows them"
                                     : "the tool does not know its protection bits");
    if (isSet(current, scheme.blockLocks))
        return refused("it uses per-block locks (WPS 1), which the BP bits do not set");
    const bool bottomNow = isSet(current, scheme.bottom);
    // bottomNow == top means the bits now select the end that was not asked for, which is
    // acceptable only if TB may be changed.
    if (bottomNow == top && !settableBottom(part))
        return refused(!scheme.bottom.exists() ? "the part protects only the top of its array"
                       : top ? "its top/bottom bit is set for good (one-time programmable): it "
                               "protects only the bottom of its array"
                             : "the bottom needs its top/bottom bit set, which is one-time "
                               "programmable: the tool never writes it");
    const unsigned level = levelFor(size, part);
    if (level == 0) {
        std::string sizes;
        for (const std::uint32_t possible : protectableSizes(current, part, top))
            sizes += (sizes.empty() ? "" : ", ") + sizeText(possible);
        ProtectionChange change =
            refused("is not a size the protection bits can protect; possible: " + sizes);
        change.sizeRefused = true;
        return change;
    }
    // levelFor matched the size with SEC and CMP taken as 0, so both are cleared below; left set,
    // the same level would protect a different range.
    RegisterValues wanted = withLevel(current, level, part);
    if (settableBottom(part))
        wanted.set(scheme.bottom, !top);
    if (scheme.smallUnits.exists())
        wanted.set(scheme.smallUnits, false);
    if (scheme.complement.exists())
        wanted.set(scheme.complement, false);
    return {wanted, {}};
}

ProtectionChange unprotecting(const RegisterValues& current, const Part& part) {
    if (!knowsScheme(part))
        return refused(part.fromSfdp ? "its protection bits are not in its SFDP, so the tool "
                                       "only shows them"
                                     : "the tool does not know its protection bits");
    if (isSet(current, part.protection.blockLocks))
        return refused("it uses per-block locks (WPS 1), which the BP bits do not clear");
    // TB and SEC can stay as they are, because level 0 has length 0 in either unit and at either
    // end.
    RegisterValues wanted = withLevel(current, 0, part);
    if (part.protection.complement.exists())
        wanted.set(part.protection.complement, false);
    return {wanted, {}};
}

std::string registersText(const RegisterValues& registers) {
    std::string text;
    for (const auto& [opcode, value] : registers.byOpcode)
        text += formatted("%s%02Xh 0x%02X", text.empty() ? "" : ", ", opcode, value);
    return text;
}

RegisterValues restoring(const RegisterValues& before, const RegisterValues& lifted,
                         const RegisterValues& now) {
    RegisterValues wanted = now;
    for (const auto& [opcode, value] : before.byOpcode) {
        // Where lifted lacks the register, value is compared with itself and nothing counts as
        // changed. Before 0x1C, lifted 0x00 and now 0x02 give changed 0x1C and target 0x1E, so bit
        // 1, set in the meantime, survives.
        const std::uint8_t changed =
            static_cast<std::uint8_t>(value ^ lifted.valueOf(opcode).value_or(value));
        std::uint8_t& target = wanted.byOpcode[opcode];
        target = static_cast<std::uint8_t>((target & ~changed) | (value & changed));
    }
    return wanted;
}

bool holdsWanted(const RegisterValues& read, const RegisterValues& wanted, const Part& part) {
    const ProtectionScheme& scheme = part.protection;
    // Whole bytes are not compared, because other bits in them, such as the status register's busy
    // and write-enable bits, change on their own.
    if ((read.status() & scheme.levelBits) != (wanted.status() & scheme.levelBits))
        return false;
    // A bit that wanted does not hold is skipped, but one that wanted holds and read lacks
    // compares as different, so an unread register gives false.
    for (const RegisterBit* bit :
         {&scheme.bottom, &scheme.complement, &scheme.smallUnits, &part.quadEnable})
        if (wanted.bit(*bit) && read.bit(*bit) != wanted.bit(*bit))
            return false;
    return true;
}

} // namespace flash
