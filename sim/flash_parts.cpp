/*
 * Builds the fixed list of simulated SPI NOR parts once, on first use, and answers lookups by name
 * from it. Per-family builder functions fill in a FlashPart from a few arguments, and part() then
 * has SfdpWriter turn those finished facts into the SFDP bytes the part answers with. An SFDP
 * image is therefore derived data: a changed size, erase list, cycle time or family changes it
 * too, except for the N25Q128 pair, whose bytes are written out by hand. The lookups hand out
 * pointers and references into the one static list, which is not altered after it is built.
 */
#include "flash_parts.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ftsim {

namespace {

constexpr std::uint32_t kMiB = 1024 * kKiB;

// Takes a double so that fractions of a millisecond can be written directly: ms(0.5) is 500,000
// ns.
constexpr Nanos ms(double value) {
    return static_cast<Nanos>(value * 1e6);
}
constexpr Nanos s(double value) {
    return static_cast<Nanos>(value * 1e9);
}

// The N25Q128's own SFDP space, as its data sheet gives it: JESD216 1.0, the basic table of nine
// words at 30h.
std::vector<std::uint8_t> n25q128Sfdp() {
    std::vector<std::uint8_t> bytes = {
        'S',  'F',  'D',  'P',  0x00, 0x01, 0x00, 0xFF, // revision 1.0, one parameter header
        0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00, 0xFF, // the basic table, 1.0, nine words at 30h
    };
    // The parameter header above points to 30h, so its 16 bytes must be padded to exactly that
    // offset before the table is appended. Bytes in the gap read as FFh, as erased flash does.
    bytes.resize(0x30, 0xFF);
    const std::uint8_t table[] = {
        0xE5, 0x20, 0xF9, 0xFF, // 4 KiB erase 20h, three-byte addresses, dual and quad reads
        0xFF, 0xFF, 0xFF, 0x07, // 2^27 bits
        0x29, 0xEB, 0x27, 0x6B, // 1-4-4 read EBh, 1-1-4 read 6Bh
        0x27, 0x3B, 0x27, 0xBB, // 1-1-2 read 3Bh, 1-2-2 read BBh
        0xFF, 0xFF, 0xFF, 0xFF, // 2-2-2 and 4-4-4
        0xFF, 0xFF, 0x27, 0xBB, // 2-2-2 read BBh
        0xFF, 0xFF, 0x29, 0xEB, // 4-4-4 read EBh
        0x0C, 0x20, 0x10, 0xD8, // erase types: 4 KiB 20h, 64 KiB D8h
        0x00, 0x00, 0x00, 0x00, // no third or fourth
    };
    bytes.insert(bytes.end(), std::begin(table), std::end(table));
    return bytes;
}

// The later parts' SFDP in the JESD216B layout their data sheets follow: the basic table of 16
// words at 30h, and for a part with four-byte opcodes the four-byte address instruction table
// (FF84h) after it. Built from the part's own facts; bits the tool has no use for are given as a
// part without the feature gives them.
class SfdpWriter {
  public:
    // Keeps only a reference, so the part must outlive the writer and have all its facts set
    // before bytes() is called.
    explicit SfdpWriter(const FlashPart& part) : part_(part) {}

    std::vector<std::uint8_t> bytes() const {
        const bool fourByteTable = part_.fourByteOpcodes;
        // The seventh byte counts the parameter headers less one, so it is 0 for the basic table
        // alone and 1 when the four-byte table follows. It has to agree with the header() calls
        // below.
        std::vector<std::uint8_t> out = {
            'S', 'F', 'D', 'P', 0x06, 0x01, static_cast<std::uint8_t>(fourByteTable ? 1 : 0), 0xFF};
        header(out, 0x00, 0x06, kBasicWords, kBasicAt);
        if (fourByteTable) {
            // The second table starts where the basic one ends: 30h + 4 * 16 = 70h. The two put()
            // calls at the end of this method must match the length of two words given here.
            header(out, 0x84, 0x00, 2, kBasicAt + 4 * kBasicWords);
        }
        // The headers take 16 or 24 bytes, and the padding brings both cases to 30h, the address
        // that the first header names.
        out.resize(kBasicAt, 0xFF);
        for (const std::uint32_t word : basicTable()) {
            put(out, word);
        }
        if (fourByteTable) {
            put(out, fourByteInstructions());
            put(out, fourByteEraseOpcodes());
        }
        return out;
    }

  private:
    static constexpr std::uint32_t kBasicAt = 0x30;
    static constexpr std::uint32_t kBasicWords = 16;

    // Appends one eight-byte parameter header. The table's address goes in as three bytes, lowest
    // first, and the closing FFh is the upper half of the table's id, which is how 84h becomes
    // FF84h.
    static void header(std::vector<std::uint8_t>& out, std::uint8_t id, std::uint8_t minor,
                       std::uint8_t words, std::uint32_t at) {
        const std::uint8_t bytes[] = {id,
                                      minor,
                                      0x01,
                                      words,
                                      static_cast<std::uint8_t>(at),
                                      static_cast<std::uint8_t>(at >> 8),
                                      static_cast<std::uint8_t>(at >> 16),
                                      0xFF};
        out.insert(out.end(), std::begin(bytes), std::end(bytes));
    }
    // SFDP words are stored lowest byte first: 0xFFF120E5 goes out as E5 20 F1 FF.
    static void put(std::vector<std::uint8_t>& out, std::uint32_t word) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }

    // (count - 1) in five bits and the smallest of the units that holds it.
    static std::uint32_t timeField(Nanos time, const Nanos (&units)[4]) {
        for (std::uint32_t unit = 0; unit < 4; ++unit) {
            const Nanos count = (time + units[unit] - 1) / units[unit];
            if (count <= 32 || unit == 3) {
                return static_cast<std::uint32_t>(std::clamp<Nanos>(count, 1, 32) - 1) | unit << 5;
            }
        }
        return 0;
    }
    // Maximum = 2 * (n + 1) * typical.
    static std::uint32_t multiplier(const CycleTime& time) {
        const double ratio = static_cast<double>(time.maximum) / static_cast<double>(time.typical);
        return static_cast<std::uint32_t>(std::clamp(std::ceil(ratio / 2) - 1, 0.0, 15.0));
    }

    // Gives null for a part without a 4 KiB erase, such as the S25FL-S with uniform 256 KiB
    // sectors. The first word then has to say that this erase is unavailable.
    const EraseType* fourKib() const {
        for (const EraseType& erase : part_.erases) {
            if (erase.size == 4 * kKiB) {
                return &erase;
            }
        }
        return nullptr;
    }

    std::vector<std::uint32_t> basicTable() const {
        // Indexes count from zero, so words[0] is the standard's first word. Words 11 and 12 are
        // not assigned below and stay all ones.
        std::vector<std::uint32_t> words(kBasicWords, 0xFFFFFFFF);
        const EraseType* small = fourKib();
        const std::uint32_t addressBytes = part_.largerThanThreeBytes() ? 1 : 0;
        // The low two bits are 1 with a 4 KiB erase and 3 without, and the opcode byte beside them
        // is FFh when there is none. Bit 17 says that four-byte addresses are accepted as well as
        // three-byte ones. A 16 MiB part with erase 20h gets 0xFFF120E5, a larger one 0xFFF320E5.
        words[0] = (small != nullptr ? 0x1 : 0x3) | 0x4 | 0xE0 |
                   static_cast<std::uint32_t>(small != nullptr ? small->opcode : 0xFF) << 8 |
                   1u << 16 | addressBytes << 17 | 0x7u << 20 | 0xFF800000u;
        // The density is given as the last bit's number, not as a count: 16 MiB is 2^27 bits and
        // gives 0x07FFFFFF.
        words[1] = static_cast<std::uint32_t>(std::uint64_t{part_.size} * 8 - 1);
        words[2] = 0x6B08EB44;
        words[3] = 0xBB423B08;
        words[4] = 0xFFFFFFEE; // no 2-2-2, no 4-4-4
        words[5] = 0x0000FFFF;
        words[6] = 0x0000FFFF;
        // Words 7 and 8 must start from zero rather than all ones, because the loop ORs the erase
        // types into them and an untouched half has to read as no erase type.
        words[7] = 0;
        words[8] = 0;
        static constexpr Nanos eraseUnits[] = {ms(1), ms(16), ms(128), s(1)};
        std::uint32_t eraseTimes = 0;
        for (std::size_t i = 0; i < part_.erases.size() && i < 4; ++i) {
            const EraseType& erase = part_.erases[i];
            // Each type is 16 bits, the size as a power of two below the opcode, with two types to
            // a word. Erases of 4 KiB by 20h and 32 KiB by 52h give 0x200C and 0x520F, so words[7]
            // is 0x520F200C. The size must be a power of two, since the cast drops any fraction of
            // the logarithm.
            const std::uint32_t type = static_cast<std::uint32_t>(std::log2(erase.size)) |
                                       std::uint32_t{erase.opcode} << 8;
            words[7 + i / 2] |= type << (16 * (i % 2));
            // The typical times are seven-bit fields that start at bits 4, 11, 18 and 25, in the
            // same order as the types above. The four bits below them hold the multiplier.
            eraseTimes |= timeField(erase.time.typical, eraseUnits) << (4 + 7 * i);
        }
        words[9] = eraseTimes | (part_.erases.empty() ? 0 : multiplier(part_.erases[0].time));
        // The page program field has one bit for its unit, not two, so only the first two units
        // exist. The last is repeated to fill the array that timeField() takes. Past 32 * 64 us
        // timeField() would return 0x7F, and the cap below brings that to 0x3F, the longest time
        // this field can hold. A page program of 0.5 ms is 8 units of 64 us, coded 0x27.
        static constexpr Nanos programUnits[] = {8 * kMicrosecond, 64 * kMicrosecond,
                                                 64 * kMicrosecond, 64 * kMicrosecond};
        static constexpr Nanos chipUnits[] = {ms(16), ms(256), s(4), s(64)};
        const std::uint32_t program =
            std::min<std::uint32_t>(timeField(part_.pageProgram.typical, programUnits), 0x3F);
        words[10] = multiplier(part_.pageProgram) |
                    static_cast<std::uint32_t>(std::log2(part_.pageSize)) << 4 | program << 8 |
                    timeField(part_.chipErase.typical, chipUnits) << 24 | 0x80000000u;
        // Tells the host how to poll for the end of a cycle: bit 3 stands for the flag status
        // register, bit 2 for write in progress in the status register.
        words[13] = 0x80000000u | (part_.flagStatusRequired ? 0x2u : 0x1u) << 2;
        words[14] = quadEnableRequirement() << 20;
        words[15] = 1u << 12 | (part_.largerThanThreeBytes() ? fourByteEntryAndExit() : 0);
        return words;
    }

    // Must agree with the quadEnable bit and the register writes that flash_registers.cpp gives
    // the same family. Micron and unknown parts have no such bit there and fall to 0.
    std::uint32_t quadEnableRequirement() const {
        switch (part_.family) {
        case Family::Macronix:
        case Family::Issi:
            return 2; // status bit 6
        case Family::SpansionS:
        case Family::SpansionL:
            return 5; // second register bit 1, read 35h, written with the status by 01h
        case Family::Winbond:
            return 6; // second register bit 1, read 35h, written by 31h
        default:
            return 0;
        }
    }

    // Each bit names one way into or out of four-byte addressing that the part accepts, so the
    // choices have to follow the family's register model. Only Micron needs WRITE ENABLE before
    // B7h and E9h, and the S25FL-S has no B7h at all, only its bank register. The default serves
    // S25FL-L and unknown parts. The former leaves the mode by B8h, which has no bit among these,
    // so a power cycle is named instead.
    std::uint32_t fourByteEntryAndExit() const {
        constexpr std::uint32_t kB7 = 1u << 24, kWrenB7 = 1u << 25, kExtended = 1u << 26,
                                kBank = 1u << 27, kDedicated = 1u << 29;
        constexpr std::uint32_t kE9 = 1u << 14, kWrenE9 = 1u << 15, kExtendedExit = 1u << 16,
                                kBankExit = 1u << 17, kPowerCycle = 1u << 21;
        switch (part_.family) {
        case Family::Micron:
            return kWrenB7 | kExtended | kDedicated | kWrenE9 | kExtendedExit;
        case Family::Winbond:
            return kB7 | kExtended | kDedicated | kE9 | kExtendedExit;
        case Family::Macronix:
            return kB7 | kDedicated | kE9;
        case Family::SpansionS:
            return kBank | kDedicated | kBankExit;
        case Family::Issi:
            return kB7 | kBank | kDedicated | kBankExit;
        default:
            return kB7 | kDedicated | kPowerCycle;
        }
    }

    std::uint32_t fourByteInstructions() const {
        // Bits 9 to 12 stand for erase types one to four, so i must count the erases in the same
        // order as basicTable() does. The W25Q256JV has no four-byte opcode for 32 KiB, so bit 10
        // stays clear and the word is 0xFFF00A43.
        std::uint32_t bits = 0x1 | 0x2 | 0x40; // 13h, 0Ch, 12h
        for (std::size_t i = 0; i < part_.erases.size() && i < 4; ++i) {
            if (part_.erases[i].opcode4 != 0) {
                bits |= 1u << (9 + i);
            }
        }
        return bits | 0xFFF00000u;
    }
    // One byte per erase type, the first type lowest, with FFh where there is no four-byte opcode.
    // The W25Q256JV gives 0xFFDCFF21.
    std::uint32_t fourByteEraseOpcodes() const {
        std::uint32_t opcodes = 0xFFFFFFFF;
        for (std::size_t i = 0; i < part_.erases.size() && i < 4; ++i) {
            if (part_.erases[i].opcode4 != 0) {
                opcodes &= ~(0xFFu << (8 * i));
                opcodes |= std::uint32_t{part_.erases[i].opcode4} << (8 * i);
            }
        }
        return opcodes;
    }

    const FlashPart& part_;
};

// A part of the table: its facts, then the SFDP written from them where the part has its own.
FlashPart part(FlashPart facts, bool hasSfdp = true) {
    // Bytes that are already there are kept, so a part can bring its own image. The facts must be
    // complete by now, since later changes would not reach the SFDP.
    if (hasSfdp && facts.sfdp.empty()) {
        facts.sfdp = SfdpWriter(facts).bytes();
    }
    return facts;
}

// Micron's N25Q and MT25Q lines: the same registers, the MT25Q faster and with a 32 KiB erase.
FlashPart n25q(std::string name, std::uint8_t memoryType, std::uint8_t capacity, std::uint32_t size,
               CycleTime chip) {
    FlashPart facts;
    facts.name = std::move(name);
    facts.family = Family::Micron;
    // READ ID: manufacturer, type, capacity, the length of the extended data and that data.
    facts.identification = {0x20, memoryType, capacity, 0x10};
    facts.size = size;
    // Three address bytes reach exactly 16 MiB, so a part of that size is not large. It gets 0 for
    // its four-byte opcodes and neither four-byte opcodes nor the mode.
    const bool large = size > 16 * kMiB;
    facts.erases = {
        {0x20, static_cast<std::uint8_t>(large ? 0x21 : 0), 4 * kKiB, {ms(250), ms(800)}},
        {0xD8, static_cast<std::uint8_t>(large ? 0xDC : 0), 64 * kKiB, {ms(700), s(3)}}};
    facts.pageProgram = {ms(0.5), ms(5)};
    facts.chipErase = chip;
    facts.statusWrite = {ms(1.3), ms(8)};
    facts.fourByteOpcodes = large;
    facts.fourByteMode = large;
    return facts;
}

FlashPart mt25q(std::string name, std::uint8_t capacity, std::uint32_t size, CycleTime chip) {
    // Starts from the N25Q facts and replaces what differs. The identification layout, the status
    // write time and the four-byte flags carry over, so a change to n25q() reaches these parts
    // too.
    FlashPart facts = n25q(std::move(name), 0xBA, capacity, size, chip);
    const bool large = size > 16 * kMiB;
    facts.erases = {
        {0x20, static_cast<std::uint8_t>(large ? 0x21 : 0), 4 * kKiB, {ms(50), ms(400)}},
        {0x52, static_cast<std::uint8_t>(large ? 0x5C : 0), 32 * kKiB, {ms(100), s(1)}},
        {0xD8, static_cast<std::uint8_t>(large ? 0xDC : 0), 64 * kKiB, {ms(150), s(1)}}};
    facts.pageProgram = {ms(0.12), ms(1.8)};
    // Of the parts in the table, only the 64 MiB MT25QL512 passes this test.
    facts.flagStatusRequired = size > 32 * kMiB;
    return facts;
}

// S25FL-S: the fifth byte of READ ID tells the sector architecture, 00h uniform 256 KiB sectors
// (and a 512-byte page buffer), 01h 64 KiB sectors with 4 KiB parameter sectors.
FlashPart s25flS(std::string name, std::uint8_t capacityType, std::uint8_t capacity,
                 std::uint32_t size, bool uniform256, CycleTime chip) {
    FlashPart facts;
    facts.name = std::move(name);
    facts.family = Family::SpansionS;
    facts.identification = {
        0x01, capacityType, capacity, 0x4D, static_cast<std::uint8_t>(uniform256 ? 0x00 : 0x01),
        0x80};
    facts.size = size;
    const bool large = size > 16 * kMiB;
    if (uniform256) {
        facts.pageSize = 512;
        facts.erases = {
            {0xD8, static_cast<std::uint8_t>(large ? 0xDC : 0), 256 * kKiB, {ms(520), ms(2600)}}};
        facts.pageProgram = {ms(0.34), ms(0.75)};
    } else {
        facts.erases = {
            {0x20, static_cast<std::uint8_t>(large ? 0x21 : 0), 4 * kKiB, {ms(130), ms(650)}},
            {0xD8, static_cast<std::uint8_t>(large ? 0xDC : 0), 64 * kKiB, {ms(130), ms(650)}}};
        // 32 sectors of 4 KiB cover 128 KiB, the space of two 64 KiB sectors.
        facts.parameterSectors = 32;
        facts.pageProgram = {ms(0.25), ms(0.75)};
    }
    facts.chipErase = chip;
    facts.statusWrite = {ms(200), ms(700)};
    // fourByteMode stays false even for the large parts, because this family switches through its
    // bank register. registersOf() makes an exception for it and keeps that register's settings.
    facts.fourByteOpcodes = large;
    return facts;
}

// Parts with 4, 32 and 64 KiB erases (S25FL-L, Macronix, Winbond, ISSI).
FlashPart uniform(std::string name, Family family, std::vector<std::uint8_t> identification,
                  std::uint32_t size, const CycleTime (&erases)[3], std::uint8_t opcode4For32,
                  CycleTime page, CycleTime chip, CycleTime statusWrite) {
    FlashPart facts;
    facts.name = std::move(name);
    facts.family = family;
    facts.identification = std::move(identification);
    facts.size = size;
    const bool large = size > 16 * kMiB;
    // The times in erases[] must come in the order 4, 32, 64 KiB. The four-byte opcode for 32 KiB
    // is a parameter because it differs: 53h on the S25FL-L, 5Ch on others, 0 where there is none.
    // It is ignored at 16 MiB, so the S25FL128L passes 53h and still gets 0.
    facts.erases = {
        {0x20, static_cast<std::uint8_t>(large ? 0x21 : 0), 4 * kKiB, erases[0]},
        {0x52, static_cast<std::uint8_t>(large ? opcode4For32 : 0), 32 * kKiB, erases[1]},
        {0xD8, static_cast<std::uint8_t>(large ? 0xDC : 0), 64 * kKiB, erases[2]}};
    facts.pageProgram = page;
    facts.chipErase = chip;
    facts.statusWrite = statusWrite;
    facts.fourByteOpcodes = large;
    facts.fourByteMode = large && family != Family::SpansionS;
    return facts;
}

constexpr CycleTime kSpansionLErases[] = {
    {ms(45), ms(300)}, {ms(150), ms(1000)}, {ms(270), ms(1100)}};
constexpr CycleTime kMacronixErases[] = {{ms(40), ms(200)}, {ms(200), s(1)}, {ms(400), s(2)}};
constexpr CycleTime kWinbondErases[] = {{ms(45), ms(400)}, {ms(120), ms(1600)}, {ms(150), s(2)}};
constexpr CycleTime kIssiErases[] = {{ms(70), ms(300)}, {ms(100), ms(500)}, {ms(150), s(1)}};

// A part of no maker the tool knows (a JEDEC code of even parity, which no maker has), with SFDP
// or without.
FlashPart unknown(std::string name, std::uint8_t capacity, std::uint32_t size, bool hasSfdp) {
    constexpr CycleTime erases[] = {{ms(50), ms(400)}, {ms(150), s(1)}, {ms(300), s(2)}};
    return part(uniform(std::move(name), Family::Unknown, {0xA5, 0x40, capacity}, size, erases,
                        0x5C, {ms(0.5), ms(3)}, {s(60), s(240)}, {ms(10), ms(15)}),
                hasSfdp);
}

// The first entry is the default part, so the order matters there. Names should stay unique even
// without regard to case, as a lookup stops at the first match.
std::vector<FlashPart> buildTable() {
    FlashPart n25q128 = n25q("N25Q128", 0xBA, 0x18, 16 * kMiB, {s(170), s(250)});
    n25q128.sfdp = n25q128Sfdp();
    FlashPart n25q128LowVoltage = n25q("N25Q128-1.8V", 0xBB, 0x18, 16 * kMiB, {s(170), s(250)});
    // The low-voltage part answers with the same SFDP and differs in its READ ID type byte, BBh
    // for BAh. Neither goes through part(), as their bytes are already set.
    n25q128LowVoltage.sfdp = n25q128.sfdp;
    return {
        n25q128,
        n25q128LowVoltage,
        part(mt25q("MT25QL128", 0x18, 16 * kMiB, {s(38), s(114)})),
        part(n25q("N25Q256", 0xBA, 0x19, 32 * kMiB, {s(240), s(480)})),
        part(mt25q("MT25QL256", 0x19, 32 * kMiB, {s(76), s(229)})),
        part(mt25q("MT25QL512", 0x20, 64 * kMiB, {s(153), s(458)})),
        part(s25flS("S25FL128S-64K", 0x20, 0x18, 16 * kMiB, false, {s(33), s(165)})),
        part(s25flS("S25FL128S-256K", 0x20, 0x18, 16 * kMiB, true, {s(33), s(165)})),
        part(s25flS("S25FL256S-64K", 0x02, 0x19, 32 * kMiB, false, {s(66), s(330)})),
        part(s25flS("S25FL256S-256K", 0x02, 0x19, 32 * kMiB, true, {s(66), s(330)})),
        part(uniform("S25FL128L", Family::SpansionL, {0x01, 0x60, 0x18}, 16 * kMiB,
                     kSpansionLErases, 0x53, {ms(0.45), ms(1.35)}, {s(55), s(150)},
                     {ms(2), ms(15)})),
        part(uniform("S25FL256L", Family::SpansionL, {0x01, 0x60, 0x19}, 32 * kMiB,
                     kSpansionLErases, 0x53, {ms(0.45), ms(1.35)}, {s(110), s(300)},
                     {ms(2), ms(15)})),
        part(uniform("MX25L12835F", Family::Macronix, {0xC2, 0x20, 0x18}, 16 * kMiB,
                     kMacronixErases, 0, {ms(0.33), ms(1.2)}, {s(50), s(150)}, {ms(5), ms(40)})),
        part(uniform("MX25L25645G", Family::Macronix, {0xC2, 0x20, 0x19}, 32 * kMiB,
                     kMacronixErases, 0x5C, {ms(0.33), ms(1.2)}, {s(100), s(300)},
                     {ms(5), ms(40)})),
        part(uniform("W25Q128JV", Family::Winbond, {0xEF, 0x40, 0x18}, 16 * kMiB, kWinbondErases, 0,
                     {ms(0.4), ms(3)}, {s(40), s(200)}, {ms(10), ms(15)})),
        part(uniform("W25Q256JV", Family::Winbond, {0xEF, 0x40, 0x19}, 32 * kMiB, kWinbondErases, 0,
                     {ms(0.4), ms(3)}, {s(80), s(400)}, {ms(10), ms(15)})),
        part(uniform("IS25LP128", Family::Issi, {0x9D, 0x60, 0x18}, 16 * kMiB, kIssiErases, 0,
                     {ms(0.2), ms(0.8)}, {s(45), s(180)}, {ms(2), ms(15)})),
        part(uniform("IS25LP256", Family::Issi, {0x9D, 0x60, 0x19}, 32 * kMiB, kIssiErases, 0x5C,
                     {ms(0.2), ms(0.8)}, {s(90), s(360)}, {ms(2), ms(15)})),
        unknown("UNKNOWN-SFDP", 0x19, 32 * kMiB, true),
        unknown("UNKNOWN", 0x18, 16 * kMiB, false),
    };
}

// A function-local static is built on the first call, which makes it usable during the start-up of
// other static objects. The list is const, so pointers to its entries stay valid until the program
// ends.
const std::vector<FlashPart>& table() {
    static const std::vector<FlashPart> parts = buildTable();
    return parts;
}

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// are needed since toupper() is undefined for negative char values.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

// Case does not matter, so "n25q128" finds the N25Q128, but the whole name must match. The caller
// does not own the result.
const FlashPart* flashPartNamed(const std::string& name) {
    for (const FlashPart& each : table()) {
        if (sameName(each.name, name)) {
            return &each;
        }
    }
    return nullptr;
}

const FlashPart& defaultFlashPart() {
    return table().front();
}

std::string flashPartNames() {
    std::string names;
    for (const FlashPart& each : table()) {
        names += (names.empty() ? "" : ", ") + each.name;
    }
    return names;
}

} // namespace ftsim
