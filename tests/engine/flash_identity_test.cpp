// What the identification bytes and the status register say.
#include "flash_identity.h"

#include <gtest/gtest.h>

namespace {

// An empty part and a sector size of 0 mean "not known"; the size can still be given, as it is
// taken from the third byte without the table.
struct IdentityCase {
    std::uint8_t bytes[3];
    bool answering;
    const char* part;
    const char* manufacturer;
    std::uint32_t size;
    std::uint32_t sectorSize;
};

TEST(FlashIdentity, TheBytesNameThePartItsSizeOrThatNothingAnswers) {
    // The size is two to the power of the capacity byte: 0x18 is 24, giving 16 MiB, and 0x17 gives
    // 8 MiB. 0x05 would be 32 bytes and is reported as 0. Three equal bytes of 0x00 or 0xFF mean
    // that nothing answers, but a single differing byte is enough to count as an answer.
    const IdentityCase cases[] = {
        {{0x20, 0xBA, 0x18}, true, "Micron N25Q128", "Micron", 16u << 20, 65536},
        {{0x20, 0xBB, 0x18}, true, "Micron N25Q128 (1.8 V)", "Micron", 16u << 20, 65536},
        {{0xC2, 0x20, 0x19}, true, "Macronix MX25L25645G", "Macronix", 32u << 20, 65536},
        // Its sector architecture is in the fifth byte, not read here.
        {{0x01, 0x20, 0x18}, true, "", "Spansion", 16u << 20, 0},
        // A part not in the table: its size from the capacity byte, its sectors unknown.
        {{0x20, 0xBA, 0x17}, true, "", "Micron", 8u << 20, 0},
        {{0xC2, 0x99, 0x19}, true, "", "Macronix", 32u << 20, 0},
        {{0x12, 0x34, 0x05}, true, "", "", 0, 0},
        // Data in held low or floating high: no flash.
        {{0x00, 0x00, 0x00}, false, "", "", 0, 0},
        {{0xFF, 0xFF, 0xFF}, false, "", "", 0, 0},
        {{0xFF, 0xFF, 0x00}, true, "", "", 0, 0},
    };
    for (const IdentityCase& c : cases) {
        const flash::Identity identity = flash::decodeIdentification(c.bytes);
        SCOPED_TRACE(flash::identificationText(identity));
        EXPECT_EQ(identity.answering, c.answering);
        EXPECT_EQ(identity.part, c.part);
        EXPECT_EQ(identity.manufacturer, c.manufacturer);
        EXPECT_EQ(identity.size, c.size);
        EXPECT_EQ(identity.sectorSize, c.sectorSize);
    }
    const std::uint8_t micron[3] = {0x20, 0xBA, 0x18};
    EXPECT_EQ(flash::identificationText(flash::decodeIdentification(micron)), "0x20 0xBA 0x18");
}

// Bit 0 is busy, bit 1 write enabled, bit 5 protection from the bottom, bit 7 the lock. The
// protection number takes its low three bits from bits 2 to 4 and its fourth from bit 6, so 0x44
// gives 8 + 1 = 9.
struct StatusCase {
    std::uint8_t value;
    bool busy, writeEnabled, bottom, locked;
    unsigned protection;
    const char* protectedText;
};

TEST(FlashIdentity, TheStatusRegisterSaysWhatIsWriteProtected) {
    // A number n protects 2^(n-1) sectors of 64 KiB: 7 gives 64, sectors 192 to 255, and 8 gives
    // 128. From 9 on that reaches the 256 sectors of this part, so the text names the whole array.
    const StatusCase cases[] = {
        {0x00, false, false, false, false, 0, "none"},
        {0x03, true, true, false, false, 0, "none"},
        {0x04, false, false, false, false, 1, "sectors 255 to 255 (top 64 KiB)"},
        {0x24, false, false, true, false, 1, "sectors 0 to 0 (bottom 64 KiB)"},
        {0x1C, false, false, false, false, 7, "sectors 192 to 255 (top 4 MiB)"},
        {0x40, false, false, false, false, 8, "sectors 128 to 255 (top 8 MiB)"},
        {0x44, false, false, false, false, 9, "the whole array"},
        {0xDC, false, false, false, true, 15, "the whole array"},
    };
    // The text needs the part as well as the register, since sector numbers follow from its size
    // and sector size: 16 MiB in sectors of 65536 bytes makes 256.
    const std::uint8_t micron[3] = {0x20, 0xBA, 0x18};
    const flash::Identity identity = flash::decodeIdentification(micron);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        const flash::StatusRegister status = flash::decodeStatusRegister(c.value);
        EXPECT_EQ(status.busy, c.busy);
        EXPECT_EQ(status.writeEnabled, c.writeEnabled);
        EXPECT_EQ(status.protectsBottom, c.bottom);
        EXPECT_EQ(status.statusWriteDisabled, c.locked);
        EXPECT_EQ(status.blockProtection, c.protection);
        EXPECT_EQ(flash::protectionText(status, identity), c.protectedText);
    }
    // The scheme of a part the table does not know is not guessed at.
    const std::uint8_t unknown[3] = {0x12, 0x34, 0x18};
    EXPECT_EQ(flash::protectionText(flash::decodeStatusRegister(0x1C),
                                    flash::decodeIdentification(unknown)),
              "status register 0x1C: the part's protection bits are not known, counted as the "
              "whole array");
}

} // namespace
