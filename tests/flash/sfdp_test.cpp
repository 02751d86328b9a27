// A part known only by its SFDP: the facts its tables give, and what is missing when they give
// too little to program with.
#include "sfdp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr std::uint32_t MIB = 1024 * 1024;

// A 256 Mbit part: 4, 32 and 64 KiB erases, three or four address bytes, B7h without write
// enable, quad enable in status bit 6.
std::vector<std::uint32_t> basicTable() {
    std::vector<std::uint32_t> words(16, 0);
    words[0] = 0x00022001;
    // The top bit marks the size as a power of two in bits: 0x1C is 28, and 2^28 bits are 32 MiB.
    words[1] = 0x8000001C;
    // Each erase type is a pair of bytes, the size exponent and then the opcode: 0C 20 is 4 KiB by
    // 20h, 0F 52 is 32 KiB by 52h, and 10 D8 in the next word is 64 KiB by D8h.
    words[7] = 0x520F200C;
    words[8] = 0x0000D810;
    words[9] = 1 | 0x22u << 4 | 0x40u << 11 | 0x41u << 18; // 48, 128 and 256 ms, maxima x4
    // The lowest four bits give the maximum as 2 x (1 + 1) = 4 times the typical time. Each field
    // above holds a count less one and a unit: 0x22 is 3 x 16 ms = 48 ms, 0x41 is 2 x 128 ms = 256
    // ms.
    words[10] = 2 | 8u << 4 | 0x2500 | 0x53u << 24;        // 384 us pages, x6; 80 s chip erase
    // Built the same way: 2 x (2 + 1) = 6 for the maximum, 2^8 = 256 bytes a page, 6 x 64 us = 384
    // us, and 20 x 4 s = 80 s.
    words[14] = 2u << 20;
    words[15] = 0x01000000;
    return words;
}

// The second word lists the erase opcodes that take four address bytes, in the order of the erase
// types, lowest byte first: 21h, 5Ch, DCh.
const std::vector<std::uint32_t> FOUR_BYTE_TABLE = {0x1 | 0x40 | 0xE00, 0x00DC5C21};

void putWords(std::vector<std::uint8_t>& space, std::uint32_t at,
              const std::vector<std::uint32_t>& words) {
    // Little-endian: 0x00DC5C21 at 0x80 is stored as 21 5C DC 00. There is no bounds check, so the
    // tables have to fit the space.
    for (std::size_t i = 0; i < words.size(); ++i)
        for (unsigned byte = 0; byte < 4; ++byte)
            space[at + 4 * i + byte] = static_cast<std::uint8_t>(words[i] >> (8 * byte));
}

// The SFDP space: header, a parameter header per table, the tables.
std::vector<std::uint8_t> sfdpSpace(const std::vector<std::uint32_t>& basic,
                                    const std::vector<std::uint32_t>& fourByte) {
    std::vector<std::uint8_t> space(256, 0xFF);
    // The revision is stored minor first, so 06 01 reads as 1.6; byte 6 is the number of parameter
    // headers less one.
    const std::uint8_t header[] = {
        'S', 'F', 'D', 'P', 0x06, 0x01, static_cast<std::uint8_t>(fourByte.empty() ? 0 : 1), 0xFF};
    std::memcpy(space.data(), header, sizeof header);
    const std::uint8_t basicHeader[] = {0x00, 0x06, 0x01, static_cast<std::uint8_t>(basic.size()),
                                        0x30, 0x00, 0x00, 0xFF};
    const std::uint8_t fourHeader[] = {0x84, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0xFF};
    std::memcpy(&space[8], basicHeader, 8);
    // Written even when the four-byte table is empty; the count in the header then leaves it out.
    std::memcpy(&space[16], fourHeader, 8);
    putWords(space, 0x30, basic);
    putWords(space, 0x80, fourByte);
    return space;
}

flash::SfdpDiscovery discover(const std::vector<std::uint8_t>& space, int* reads = nullptr) {
    flash::Identification id;
    id.bytes[0] = 0x12;
    id.bytes[1] = 0x34;
    id.bytes[2] = 0x19;
    return flash::discoverSfdp(
        [&](std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
            if (reads != nullptr)
                ++*reads;
            // A read past the end is refused with a non-zero status instead of running off the
            // vector.
            if (address + length > space.size())
                return 6;
            std::memcpy(out, &space[address], length);
            return 0;
        },
        id);
}

TEST(Sfdp, TheTablesGiveSizeErasesTimesAndTheWayToFourByteAddresses) {
    int reads = 0;
    const flash::SfdpDiscovery found = discover(sfdpSpace(basicTable(), FOUR_BYTE_TABLE), &reads);
    ASSERT_TRUE(found.part) << found.problem;
    const flash::Part& part = *found.part;
    EXPECT_EQ(reads, 4); // header, parameter headers, the two tables
    EXPECT_TRUE(part.fromSfdp);
    EXPECT_EQ(part.size, 32 * MIB);
    EXPECT_EQ(part.manufacturer, "");
    ASSERT_EQ(part.erases.size(), 3u);
    const std::uint32_t sizes[] = {4096, 32768, 65536};
    const std::uint8_t opcodes[] = {0x20, 0x52, 0xD8};
    const std::uint8_t opcodes4[] = {0x21, 0x5C, 0xDC};
    const std::uint32_t typical[] = {48, 128, 256};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(part.erases[i].size, sizes[i]);
        EXPECT_EQ(part.erases[i].opcode, opcodes[i]);
        EXPECT_EQ(part.erases[i].opcode4, opcodes4[i]);
        EXPECT_EQ(part.erases[i].typicalMs, typical[i]);
        EXPECT_EQ(part.erases[i].maximumMs, 4 * typical[i]);
    }
    EXPECT_EQ(part.fourByte, flash::FourByteAccess::Dedicated);
    EXPECT_EQ(part.pageSize, 256u);
    EXPECT_EQ(part.pageTypicalUs, 384u);
    EXPECT_EQ(part.pageMaximumUs, 6 * 384u);
    EXPECT_EQ(part.chipEraseTypicalS, 80u);
    EXPECT_EQ(part.quadEnable.readOpcode, 0x05);
    EXPECT_EQ(part.quadEnable.mask, 0x40);
    EXPECT_EQ(part.protection.levelBits, 0); // SFDP says nothing of protection
    EXPECT_EQ(flash::sfdpSummary(part), "32 MiB, 256-byte pages, erases 4 KiB (20h), 32 KiB "
                                        "(52h) and 64 KiB (D8h), 4-byte addresses through "
                                        "dedicated opcodes");
}

TEST(Sfdp, WithoutTheFourByteTableTheModeIsEnteredForTheRun) {
    const flash::SfdpDiscovery found = discover(sfdpSpace(basicTable(), {}));
    ASSERT_TRUE(found.part) << found.problem;
    // Only the basic table is left to say how to reach the upper 16 MiB: its last word offers the
    // mode command, without a write enable.
    EXPECT_EQ(found.part->fourByte, flash::FourByteAccess::EnterLeave);
    EXPECT_FALSE(found.part->modeChangeNeedsWriteEnable);
}

struct UnusableCase {
    const char* what;
    std::vector<std::uint8_t> space;
    const char* problem;
};

TEST(Sfdp, TooLittleToProgramWithSaysWhatWasRead) {
    std::vector<std::uint32_t> noWayBeyond = basicTable();
    // This word and the four-byte table, passed empty below, are the two ways to the upper half of
    // the 32 MiB; here both are gone.
    noWayBeyond[15] = 0;
    std::vector<std::uint32_t> noErase = basicTable();
    noErase[7] = noErase[8] = 0;
    std::vector<std::uint32_t> short8 = basicTable();
    // The parameter header takes its length from the vector, so it announces 8 words.
    short8.resize(8);
    const UnusableCase cases[] = {
        {"nothing there", std::vector<std::uint8_t>(256, 0xFF),
         "no SFDP signature (read FF FF FF FF)"},
        {"no way beyond 16 MiB", sfdpSpace(noWayBeyond, {}),
         "SFDP 1.6: it gives no way to reach the addresses beyond 16 MiB"},
        {"no erase type", sfdpSpace(noErase, {}), "SFDP 1.6: it lists no erase type"},
        {"a short table", sfdpSpace(short8, {}),
         "SFDP 1.6: its basic parameter table has 8 words, fewer than 9"},
    };
    for (const UnusableCase& c : cases) {
        SCOPED_TRACE(c.what);
        const flash::SfdpDiscovery found = discover(c.space);
        // The reads themselves succeed; the trouble is reported in problem, not as a status.
        EXPECT_EQ(found.status, 0);
        EXPECT_FALSE(found.part);
        EXPECT_EQ(found.problem, c.problem);
    }
}

} // namespace
