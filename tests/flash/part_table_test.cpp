// The part table: what each identification names, and the facts every entry must hold together.
#include "part_table.h"

#include <gtest/gtest.h>

namespace {

flash::Identification identification(std::initializer_list<std::uint8_t> bytes) {
    flash::Identification read;
    std::copy(bytes.begin(), bytes.end(), read.bytes);
    read.length = static_cast<std::uint32_t>(bytes.size());
    return read;
}

struct NameCase {
    flash::Identification read;
    const char* name; // empty: no entry
    std::uint32_t size;
    std::uint32_t sector;
};

TEST(PartTable, TheIdentificationNamesThePartAndItsGeometry) {
    constexpr std::uint32_t K = 1024, M = 1024 * 1024;
    const NameCase cases[] = {
        {identification({0x20, 0xBA, 0x18}), "Micron N25Q128", 16 * M, 64 * K},
        {identification({0x20, 0xBA, 0x20}), "Micron MT25QL512", 64 * M, 64 * K},
        {identification({0x01, 0x20, 0x18, 0x4D, 0x00, 0x80}),
         "Spansion S25FL128S (256 KiB sectors)", 16 * M, 256 * K},
        {identification({0x01, 0x20, 0x18, 0x4D, 0x01, 0x80}),
         "Spansion S25FL128S (64 KiB sectors)", 16 * M, 64 * K},
        // Without its fifth byte the S25FL128S's sectors are not known: no entry.
        {identification({0x01, 0x20, 0x18}), "", 0, 0},
        {identification({0x01, 0x02, 0x19, 0x4D, 0x00}), "Spansion S25FL256S (256 KiB sectors)",
         32 * M, 256 * K},
        {identification({0xC2, 0x20, 0x19}), "Macronix MX25L25645G", 32 * M, 64 * K},
        {identification({0xEF, 0x70, 0x18}), "Winbond W25Q128JV-M", 16 * M, 64 * K},
        {identification({0x9D, 0x60, 0x19}), "ISSI IS25LP256", 32 * M, 64 * K},
        {identification({0x12, 0x34, 0x18}), "", 0, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<flash::Part> part = flash::findPart(c.read);
        ASSERT_EQ(part.has_value(), *c.name != 0);
        if (!part)
            continue;
        EXPECT_EQ(part->name, c.name);
        EXPECT_EQ(part->size, c.size);
        EXPECT_EQ(part->sector().size, c.sector);
    }
    const std::uint8_t spansion[] = {0x01, 0x20, 0x18};
    const std::uint8_t micron[] = {0x20, 0xBA, 0x18};
    EXPECT_TRUE(flash::needsExtraBytes(spansion));
    EXPECT_FALSE(flash::needsExtraBytes(micron));
}

// What the protocols and checks rely on of every entry, so that a new entry cannot break it.
TEST(PartTable, EveryEntryHoldsTogether) {
    for (const flash::Part& part : flash::partTable()) {
        SCOPED_TRACE(part.name);
        EXPECT_FALSE(part.manufacturer.empty());
        EXPECT_EQ(part.size & (part.size - 1), 0u);
        ASSERT_FALSE(part.erases.empty());
        for (std::size_t i = 0; i < part.erases.size(); ++i) {
            const flash::EraseType& erase = part.erases[i];
            EXPECT_EQ(part.sector().size % erase.size, 0u);
            EXPECT_LE(erase.typicalMs, erase.maximumMs);
            EXPECT_GT(erase.typicalMs, 0u);
            if (i > 0) {
                EXPECT_LT(part.erases[i - 1].size, erase.size);
            }
        }
        // Beyond 16 MiB the erases a run uses carry their four address bytes.
        if (part.beyond24Bits()) {
            EXPECT_NE(part.sector().opcode4, 0);
            EXPECT_NE(part.smallestErase().opcode4, 0);
        }
        EXPECT_EQ(part.beyond24Bits(), part.fourByte != flash::FourByteAccess::None);
        EXPECT_LE(part.pageTypicalUs, part.pageMaximumUs);
        EXPECT_LE(part.chipEraseTypicalS, part.chipEraseMaximumS);
        EXPECT_NE(part.protection.levelBits, 0);
        EXPECT_EQ(part.protection.levelBits & 0x03, 0); // busy and write-enable latch stay apart
        // Quad enable is never one of the bits protect sets.
        if (part.quadEnable.readOpcode == flash::READ_STATUS_OPCODE) {
            EXPECT_EQ(part.quadEnable.mask & part.protection.levelBits, 0);
        }
    }
}

} // namespace
