/*
 * Turns a flash chip's SFDP space into a Part, the facts to erase and program with. discoverSfdp
 * reads the header, then the parameter headers, then the two tables it knows, and hands their
 * words to partFromTables, which does no reading and so also works on words from elsewhere. There
 * the sizes and erase types come first, since choosing four-byte opcodes works on the erase list
 * already built. A failed read ends in a status; readable tables that don't suffice end in a
 * problem text.
 */
#include "sfdp.h"

#include "flash_text.h"

#include <algorithm>

namespace flash {

namespace {

constexpr std::uint32_t HEADER_LENGTH = 8;
constexpr std::uint32_t PARAMETER_HEADER_LENGTH = 8;
constexpr std::uint8_t SIGNATURE[] = {'S', 'F', 'D', 'P'};
constexpr std::uint16_t BASIC_TABLE_ID = 0xFF00;
constexpr std::uint16_t FOUR_BYTE_TABLE_ID = 0xFF84;
// JESD216's first table has nine words; from JESD216A on it has sixteen.
constexpr std::size_t SHORTEST_BASIC_TABLE = 9;
constexpr std::size_t LONGEST_TABLE_READ = 64; // words

struct ParameterHeader {
    std::uint16_t id = 0;
    std::uint32_t words = 0;
    std::uint32_t pointer = 0;
};

// count must stay below 32, as a shift by the full width is undefined. bits(0x520F200C, 8, 8)
// shifts to 0x520F20 and masks to 0x20.
std::uint32_t bits(std::uint32_t word, unsigned low, unsigned count) {
    return word >> low & ((1u << count) - 1);
}

ParameterHeader parameterHeader(const std::uint8_t* bytes) {
    // The id is split: its high byte is the last of the eight, its low byte the first, so FF at 7
    // and 84 at 0 make FOUR_BYTE_TABLE_ID. The table's address is 24 bits, low byte first.
    return {static_cast<std::uint16_t>(bytes[7] << 8 | bytes[0]), bytes[3],
            static_cast<std::uint32_t>(bytes[4] | bytes[5] << 8 | bytes[6] << 16)};
}

std::optional<std::uint64_t> densityBytes(std::uint32_t word) {
    // With the top bit clear the word is the bit count less one: 0x0FFFFFFF gives 2^28 bits, 32
    // MiB. With it set the rest is an exponent: 0x80000020 gives 2^32 bits, 512 MiB. Exponents
    // from 40 up become 0, which the range check below refuses.
    const std::uint64_t bitCount = (word & 0x80000000u) != 0
                                       ? (bits(word, 0, 31) < 40 ? 1ull << bits(word, 0, 31) : 0)
                                       : std::uint64_t{word} + 1;
    // Accepts 1 KiB up to just under 4 GiB, so the byte count fits 32 bits. The largest exponent
    // that passes is 34, 2 GiB.
    if (bitCount < 8 * 1024 || bitCount > (8ull << 32) - 8)
        return std::nullopt;
    return bitCount / 8;
}

// Word 10: each erase type's typical time, a 5-bit count and a 2-bit unit.
std::uint32_t eraseTypicalMs(const std::vector<std::uint32_t>& words, unsigned type) {
    constexpr std::uint32_t UNITS_MS[] = {1, 16, 128, 1000};
    // Type 0 sits at bits 4 to 10, type 3 at bits 25 to 31. A field of 0x22 holds count 2 and unit
    // 1: (2 + 1) * 16 = 48 ms.
    const std::uint32_t field = bits(words[9], 4 + 7 * type, 7);
    return (bits(field, 0, 5) + 1) * UNITS_MS[bits(field, 5, 2)];
}

std::uint32_t maximumFactor(std::uint32_t word) {
    // Typical times are multiplied by this to get maximum ones. The 4-bit count gives even factors
    // from 2 to 32; 3 gives 8.
    return 2 * (bits(word, 0, 4) + 1);
}

std::vector<EraseType> eraseTypes(const std::vector<std::uint32_t>& words) {
    const Part& model = modelPart();
    std::vector<EraseType> erases;
    for (unsigned type = 0; type < 4; ++type) {
        // Two types share a word, each an exponent byte with its opcode above it. 0x520F200C gives
        // 4 KiB with 20h and 32 KiB with 52h. The caller must have checked that there are nine
        // words.
        const std::uint32_t word = words[7 + type / 2];
        const std::uint32_t exponent = bits(word, 16 * (type % 2), 8);
        const auto opcode = static_cast<std::uint8_t>(bits(word, 16 * (type % 2) + 8, 8));
        // A zero exponent marks an unused type. Sizes above 16 MiB are dropped too, so the list
        // can be shorter than four or empty.
        if (exponent == 0 || exponent > 24)
            continue;
        EraseType erase{1u << exponent, opcode, 0, 0, 0};
        if (words.size() > 9) {
            erase.typicalMs = eraseTypicalMs(words, type);
            erase.maximumMs = erase.typicalMs * maximumFactor(words[9]);
        } else {
            // Without times the model part's stand in, scaled to the size: they only weigh the
            // erases against each other, and the run's time limits are far beyond them.
            const EraseType& like = model.sector();
            // The product is taken in 64 bits because a time multiplied by a size can pass 32.
            // Small sizes could round down to 0 ms, hence the floor of 1.
            erase.typicalMs = static_cast<std::uint32_t>(
                std::max<std::uint64_t>(1, std::uint64_t{like.typicalMs} * erase.size / like.size));
            erase.maximumMs = erase.typicalMs * 4;
        }
        erases.push_back(erase);
    }
    // After sorting, and with unused types dropped, an entry's index no longer tells its type
    // number in the table.
    std::sort(erases.begin(), erases.end(),
              [](const EraseType& a, const EraseType& b) { return a.size < b.size; });
    return erases;
}

void readTimes(const std::vector<std::uint32_t>& words, Part& part) {
    const Part& model = modelPart();
    // The model's times go in first, so a table too short for word 11 still leaves every time
    // filled.
    part.pageTypicalUs = model.pageTypicalUs;
    part.pageMaximumUs = model.pageMaximumUs;
    part.chipEraseTypicalS = model.chipEraseTypicalS;
    part.chipEraseMaximumS = model.chipEraseMaximumS;
    if (words.size() <= 10)
        return;
    const std::uint32_t word = words[10];
    // The part programs whole pages of its own size; a longer one takes 256-byte pieces too.
    part.pageSize = std::min<std::uint32_t>(1u << bits(word, 4, 4), part.pageSize);
    // A count of 10 with the unit bit set gives 11 * 64 = 704 us.
    part.pageTypicalUs = (bits(word, 8, 5) + 1) * (bits(word, 13, 1) != 0 ? 64 : 8);
    part.pageMaximumUs = part.pageTypicalUs * maximumFactor(word);
    constexpr std::uint32_t CHIP_UNITS_MS[] = {16, 256, 4000, 64000};
    // A count of 19 with unit 2 gives 20 * 4000 = 80000 ms, kept as 80 s. Anything under a second
    // becomes 1 s, not 0.
    const std::uint32_t chipMs = (bits(word, 24, 5) + 1) * CHIP_UNITS_MS[bits(word, 29, 2)];
    part.chipEraseTypicalS = std::max<std::uint32_t>(1, chipMs / 1000);
    // The chip erase takes word 10's factor, as the erase types do; the factor in word 11 is for
    // page programming.
    part.chipEraseMaximumS = part.chipEraseTypicalS * maximumFactor(words[9]);
}

// Word 15's quad-enable requirement.
RegisterBit quadEnableBit(const std::vector<std::uint32_t>& words) {
    if (words.size() <= 14)
        return {};
    // Each answer is the opcode that reads the register and the mask of the bit in it. Codes 1, 4,
    // 5 and 6 share one place. Other codes, and tables without word 15, give an empty RegisterBit.
    switch (bits(words[14], 20, 3)) {
    case 1:
    case 4:
    case 5:
    case 6:
        return {0x35, 0x02};
    case 2:
        return {READ_STATUS_OPCODE, 0x40};
    case 3:
        return {0x3F, 0x80};
    default:
        return {};
    }
}

// Dedicated 4-byte opcodes where the 4-byte table has read, program and every erase; else the
// mode entered with B7h where word 16 offers it.
bool reachFourByteAddresses(const std::vector<std::uint32_t>& basic,
                            const std::vector<std::uint32_t>& fourByte, Part& part) {
    if (fourByte.size() >= 2) {
        const std::uint32_t supported = fourByte[0];
        bool everyErase = bits(supported, 0, 1) != 0 && bits(supported, 6, 1) != 0;
        for (EraseType& erase : part.erases) {
            // Types are matched by opcode because the erase list was sorted and thinned. If D8h is
            // type 2, its support flag is bit 11 and its 4-byte opcode is bits 16 to 23 of the
            // second word.
            for (unsigned type = 0; type < 4; ++type)
                if (bits(basic[7 + type / 2], 16 * (type % 2) + 8, 8) == erase.opcode &&
                    bits(supported, 9 + type, 1) != 0)
                    erase.opcode4 = static_cast<std::uint8_t>(bits(fourByte[1], 8 * type, 8));
            everyErase = everyErase && erase.opcode4 != 0;
        }
        // One erase without a 4-byte opcode rules out dedicated opcodes for the whole part, and
        // the mode is tried instead.
        if (everyErase) {
            part.fourByte = FourByteAccess::Dedicated;
            return true;
        }
    }
    if (basic.size() <= 15)
        return false;
    const std::uint32_t enter = bits(basic[15], 24, 8);
    if ((enter & 0x03) == 0)
        return false;
    part.fourByte = FourByteAccess::EnterLeave;
    // Bit 0 offers B7h alone and bit 1 B7h after a write enable. The plain way wins when both are
    // there: 0x03 needs no write enable, 0x02 does.
    part.modeChangeNeedsWriteEnable = (enter & 0x01) == 0;
    return true;
}

std::string hexBytes(const std::uint8_t* bytes, std::uint32_t length) {
    std::string text;
    for (std::uint32_t i = 0; i < length; ++i)
        text += formatted(i == 0 ? "%02X" : " %02X", bytes[i]);
    return text;
}

int readWords(const SfdpReader& read, const ParameterHeader& header,
              std::vector<std::uint32_t>& words) {
    // At most 64 words, 256 bytes, are read; further words of a longer table are ignored.
    const std::uint32_t count =
        std::min<std::uint32_t>(header.words, static_cast<std::uint32_t>(LONGEST_TABLE_READ));
    std::vector<std::uint8_t> bytes(4 * count);
    const int status = read(header.pointer, bytes.data(), 4 * count);
    words.clear();
    // A failed read leaves words empty. The top byte is widened before its shift, since shifting
    // it as an int could reach the sign bit.
    for (std::uint32_t i = 0; status == 0 && i < count; ++i)
        words.push_back(static_cast<std::uint32_t>(bytes[4 * i] | bytes[4 * i + 1] << 8 |
                                                   bytes[4 * i + 2] << 16 |
                                                   std::uint32_t{bytes[4 * i + 3]} << 24));
    return status;
}

} // namespace

std::optional<Part> partFromTables(const std::vector<std::uint32_t>& basicTable,
                                   const std::vector<std::uint32_t>& fourByteTable,
                                   std::string& problem) {
    if (basicTable.size() < SHORTEST_BASIC_TABLE) {
        problem = formatted("its basic parameter table has %zu words, fewer than %zu",
                            basicTable.size(), SHORTEST_BASIC_TABLE);
        return std::nullopt;
    }
    const std::optional<std::uint64_t> density = densityBytes(basicTable[1]);
    Part part;
    part.erases = eraseTypes(basicTable);
    if (!density || part.erases.empty()) {
        problem = !density ? formatted("its density word 0x%08X gives no size", basicTable[1])
                           : "it lists no erase type";
        return std::nullopt;
    }
    part.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*density, 1ull << 31));
    part.fromSfdp = true;
    readTimes(basicTable, part);
    part.quadEnable = quadEnableBit(basicTable);
    const std::uint32_t addressBytes = bits(basicTable[0], 17, 2);
    // A field of 0 means three address bytes only, so such a part is refused before its 4-byte
    // table is looked at.
    if (part.beyond24Bits() &&
        (addressBytes == 0 || !reachFourByteAddresses(basicTable, fourByteTable, part))) {
        problem = "it gives no way to reach the addresses beyond 16 MiB";
        return std::nullopt;
    }
    if (!part.beyond24Bits() && addressBytes == 2) {
        problem = "it takes four address bytes only";
        return std::nullopt;
    }
    return part;
}

SfdpDiscovery discoverSfdp(const SfdpReader& read, const Identification& identification) {
    SfdpDiscovery found;
    std::uint8_t header[HEADER_LENGTH] = {};
    found.status = read(0, header, HEADER_LENGTH);
    if (found.status != 0)
        return found;
    // A chip that leaves the line high reads as FF FF FF FF and stops here, with those bytes in
    // the message.
    if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), header)) {
        found.problem = "no SFDP signature (read " + hexBytes(header, 4) + ")";
        return found;
    }
    // The header holds the count less one: 0 means one parameter header, 255 means 256.
    const std::uint32_t headers = header[6] + 1u;
    std::vector<std::uint8_t> bytes(PARAMETER_HEADER_LENGTH * headers);
    found.status = read(HEADER_LENGTH, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (found.status != 0)
        return found;
    std::vector<std::uint32_t> basic;
    std::vector<std::uint32_t> fourByte;
    for (std::uint32_t i = 0; i < headers && found.status == 0; ++i) {
        const ParameterHeader parameter = parameterHeader(&bytes[PARAMETER_HEADER_LENGTH * i]);
        // The first table of each id that yields words is kept and later ones are skipped. A
        // failed read ends the loop.
        if (parameter.id == BASIC_TABLE_ID && basic.empty())
            found.status = readWords(read, parameter, basic);
        else if (parameter.id == FOUR_BYTE_TABLE_ID && fourByte.empty())
            found.status = readWords(read, parameter, fourByte);
    }
    if (found.status != 0)
        return found;
    std::string problem;
    found.part = partFromTables(basic, fourByte, problem);
    if (!found.part) {
        found.problem =
            "SFDP " + std::to_string(header[5]) + "." + std::to_string(header[4]) + ": " + problem;
        return found;
    }
    Part& part = *found.part;
    // The tables don't carry the chip's identity, so it comes from the identification read by the
    // caller.
    std::copy(identification.bytes, identification.bytes + JEDEC_BYTES, part.id);
    part.manufacturer = manufacturerOf(identification.bytes[0]);
    return found;
}

std::string sfdpSummary(const Part& part) {
    std::string erases;
    for (std::size_t i = 0; i < part.erases.size(); ++i)
        erases += (i == 0                        ? ""
                   : i + 1 == part.erases.size() ? " and "
                                                 : ", ") +
                  sizeText(part.erases[i].size) + formatted(" (%02Xh)", part.erases[i].opcode);
    const char* addressing =
        part.fourByte == FourByteAccess::Dedicated    ? "4-byte addresses through dedicated opcodes"
        : part.fourByte == FourByteAccess::EnterLeave ? "4-byte address mode entered for the run"
                                                      : "3-byte addresses";
    return sizeText(part.size) + ", " + std::to_string(part.pageSize) + "-byte pages, erases " +
           erases + ", " + addressing;
}

} // namespace flash
