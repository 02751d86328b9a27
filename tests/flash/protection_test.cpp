// Protection per family: what the registers protect, and the writes protect and --unprotect make,
// which keep quad enable and never touch a one-time-programmable bit.
#include "protection.h"

#include "identified_part.h"

#include <gtest/gtest.h>

namespace {

// Maps a register's read opcode to its value: 05h is the status register, and which others are
// present depends on the family.
flash::RegisterValues
registers(std::initializer_list<std::pair<const std::uint8_t, std::uint8_t>> values) {
    return flash::RegisterValues{values};
}

const flash::Part MICRON = identifiedPart({0x20, 0xBA, 0x18});
const flash::Part MACRONIX = identifiedPart({0xC2, 0x20, 0x18});
const flash::Part WINBOND = identifiedPart({0xEF, 0x40, 0x18});
const flash::Part WINBOND_256 = identifiedPart({0xEF, 0x40, 0x19});
// The fifth byte, 01h, picks the variant with 64 KiB sectors.
const flash::Part SPANSION_S = identifiedPart({0x01, 0x20, 0x18, 0x4D, 0x01});
const flash::Part ISSI = identifiedPart({0x9D, 0x60, 0x18});

struct RangeCase {
    const char* what;
    const flash::Part& part;
    flash::RegisterValues registers;
    std::uint32_t address, length;
    const char* text;
};

TEST(Protection, TheRegistersSayWhatIsProtectedInEachScheme) {
    constexpr std::uint32_t K = 1024, M = 1024 * 1024;
    // BP starts at bit 2 of the status byte. Micron's 0x60 sets bit 6, worth 8, and the bottom bit
    // 5: 64 KiB doubled seven times is 8 MiB from address 0. Winbond's CMP turns the top 256 KiB
    // into everything below them, and 15.75 MiB is shown as 15.8. With SEC set the unit is 4 KiB,
    // so BP 2 gives 8 KiB, less than a sector, and the text names no sectors. In the ISSI row the
    // first 0x48 is a status value and the second a read opcode.
    const RangeCase cases[] = {
        {"Micron BP 1", MICRON, registers({{0x05, 0x04}}), 16 * M - 64 * K, 64 * K,
         "sectors 255 to 255 (top 64 KiB)"},
        {"Micron BP 8 bottom", MICRON, registers({{0x05, 0x60}}), 0, 8 * M,
         "sectors 0 to 127 (bottom 8 MiB)"},
        {"Micron BP 15", MICRON, registers({{0x05, 0x5C}}), 0, 16 * M, "the whole array"},
        // Bit 6 is quad enable on Macronix, not BP3.
        {"Macronix QE only", MACRONIX, registers({{0x05, 0x40}, {0x15, 0x00}}), 0, 0, "none"},
        {"Macronix BP 1, TB in CR", MACRONIX, registers({{0x05, 0x44}, {0x15, 0x08}}), 0, 64 * K,
         "sectors 0 to 0 (bottom 64 KiB)"},
        // Three BP bits count 1/64 of the array and up.
        {"Spansion S BP 1", SPANSION_S, registers({{0x05, 0x04}, {0x35, 0x02}}), 16 * M - 256 * K,
         256 * K, "sectors 252 to 255 (top 256 KiB)"},
        {"Winbond CMP", WINBOND, registers({{0x05, 0x04}, {0x35, 0x40}, {0x15, 0x00}}), 0,
         16 * M - 256 * K, "sectors 0 to 251 (bottom 15.8 MiB)"},
        {"Winbond SEC", WINBOND, registers({{0x05, 0x48}, {0x35, 0x00}, {0x15, 0x00}}),
         16 * M - 8 * K, 8 * K, "top 8 KiB"},
        {"Winbond block locks", WINBOND, registers({{0x05, 0x00}, {0x35, 0x00}, {0x15, 0x04}}), 0,
         16 * M,
         "per-block locks (WPS 1): each block's own lock applies, counted as the whole "
         "array"},
        {"Winbond 256 TB bit 6", WINBOND_256, registers({{0x05, 0x44}, {0x35, 0x00}, {0x15, 0x00}}),
         0, 64 * K, "sectors 0 to 0 (bottom 64 KiB)"},
        {"ISSI TBS in the function register", ISSI, registers({{0x05, 0x48}, {0x48, 0x02}}), 0,
         128 * K, "sectors 0 to 1 (bottom 128 KiB)"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const flash::ProtectedRange range = flash::protectedRange(c.registers, c.part);
        EXPECT_EQ(range.address, c.address);
        EXPECT_EQ(range.length, c.length);
        EXPECT_EQ(flash::protectionText(c.registers, c.part), c.text);
    }
}

struct ChangeCase {
    const char* what;
    const flash::Part& part;
    flash::RegisterValues current;
    std::uint32_t size; // 0: unprotect
    // Read only when size is not 0; unprotecting takes no side.
    bool top;
    // The writes, or the refusal's start.
    std::vector<flash::RegisterWrite> writes;
    // Compared as a prefix, so a case need not spell out all that a refusal says.
    const char* refusal;
};

TEST(Protection, ChangesSetOnlyWhatTheSchemeAllows) {
    constexpr std::uint32_t K = 1024, M = 1024 * 1024;
    using W = std::vector<flash::RegisterWrite>;
    // Macronix top 1 MiB: 64 KiB doubled four times is BP 5, or 0x14, and with quad enable 0x40
    // that makes 0x54. Spansion counts from 256 KiB, so 512 KiB is BP 2, or 0x08. Winbond's 0x24
    // is BP 1 with the bottom bit 0x20. A register that already holds the wanted value gets no
    // write of its own, as with TBS on ISSI. 96 KiB is refused because the sizes go up by
    // doubling.
    const ChangeCase cases[] = {
        {"Micron bottom 8 MiB", MICRON, registers({{0x05, 0x00}}), 8 * M, false, W{{0x01, {0x60}}},
         ""},
        // Quad enable stays set; the configuration byte goes with the status byte as it was.
        {"Macronix top 1 MiB", MACRONIX, registers({{0x05, 0x40}, {0x15, 0x07}}), 1 * M, true,
         W{{0x01, {0x54, 0x07}}}, ""},
        {"Macronix bottom needs the one-time TB", MACRONIX, registers({{0x05, 0x40}, {0x15, 0x00}}),
         1 * M, false, W{},
         "the bottom needs its top/bottom bit set, which is one-time programmable"},
        {"Macronix top once TB is set", MACRONIX, registers({{0x05, 0x40}, {0x15, 0x08}}), 1 * M,
         true, W{}, "its top/bottom bit is set for good"},
        {"ISSI bottom with TBS already set", ISSI, registers({{0x05, 0x40}, {0x48, 0x02}}), 64 * K,
         false, W{{0x01, {0x44}}}, ""},
        {"Spansion S top 512 KiB", SPANSION_S, registers({{0x05, 0x00}, {0x35, 0x02}}), 512 * K,
         true, W{{0x01, {0x08, 0x02}}}, ""},
        {"Winbond clears CMP with its own write", WINBOND,
         registers({{0x05, 0x00}, {0x35, 0x42}, {0x15, 0x00}}), 0, false, W{{0x31, {0x02}}}, ""},
        {"Winbond bottom 256 KiB", WINBOND, registers({{0x05, 0x00}, {0x35, 0x02}, {0x15, 0x00}}),
         256 * K, false, W{{0x01, {0x24}}}, ""},
        {"Micron size the bits cannot make", MICRON, registers({{0x05, 0x00}}), 96 * K, true, W{},
         "is not a size the protection bits can protect; possible: 64 KiB, 128 KiB"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const flash::ProtectionChange change =
            c.size == 0 ? flash::unprotecting(c.current, c.part)
                        : flash::protecting(c.size, c.top, c.current, c.part);
        if (*c.refusal != 0) {
            EXPECT_FALSE(change.wanted);
            EXPECT_EQ(change.refusal.rfind(c.refusal, 0), 0u) << change.refusal;
            continue;
        }
        // Stops here on a refusal, as the next line dereferences wanted.
        ASSERT_TRUE(change.wanted) << change.refusal;
        // Turns the difference between the two register sets into write commands; their order
        // counts, since the loop below compares index by index.
        const auto writes = flash::writesBetween(c.current, *change.wanted, c.part);
        ASSERT_TRUE(writes);
        ASSERT_EQ(writes->size(), c.writes.size());
        for (std::size_t i = 0; i < writes->size(); ++i) {
            EXPECT_EQ((*writes)[i].opcode, c.writes[i].opcode);
            EXPECT_EQ((*writes)[i].bytes, c.writes[i].bytes);
        }
        // Holds for unprotecting as well: the quad enable bit must come out as it went in.
        EXPECT_EQ(change.wanted->bit(c.part.quadEnable), c.current.bit(c.part.quadEnable));
    }
}

// --unprotect lifts BP and CMP; what it puts back is exactly those bits, whatever else changed.
TEST(Protection, RestoringPutsBackOnlyTheBitsTheLiftChanged) {
    const flash::RegisterValues before = registers({{0x05, 0x0C}, {0x35, 0x42}, {0x15, 0x00}});
    const flash::ProtectionChange lift = flash::unprotecting(before, WINBOND);
    ASSERT_TRUE(lift.wanted);
    EXPECT_EQ(flash::protectedRange(*lift.wanted, WINBOND).length, 0u);
    // Meanwhile the run found the SR2 bit 0 (SRL) and SR3 changed: they stay as they are now.
    const flash::RegisterValues now = registers({{0x05, 0x00}, {0x35, 0x03}, {0x15, 0x20}});
    // The lift changed 0x0C in 05h and 0x40 in 35h. Only those bits come from before, the rest
    // from now: 0x03 with 0x40 put back is 0x43, and 15h keeps 0x20.
    const flash::RegisterValues back = flash::restoring(before, *lift.wanted, now);
    EXPECT_EQ(back.valueOf(0x05), 0x0C);
    EXPECT_EQ(back.valueOf(0x35), 0x43);
    EXPECT_EQ(back.valueOf(0x15), 0x20);
}

TEST(Protection, APartWithoutAKnownSchemeIsShownNeverWritten) {
    flash::Part sfdp;
    sfdp.size = 1u << 24;
    sfdp.fromSfdp = true;
    sfdp.erases = {{65536, 0xD8, 0, 1, 1}};
    sfdp.quadEnable = {0x05, 0x40};
    // 0x40 is just quad enable, so nothing counts as protected. Bit 2 has no known meaning without
    // a scheme, so the next line expects the whole array to count as protected.
    EXPECT_EQ(flash::protectedRange(registers({{0x05, 0x40}}), sfdp).length, 0u);
    EXPECT_EQ(flash::protectedRange(registers({{0x05, 0x04}}), sfdp).length, sfdp.size);
    // Neither direction yields wanted values, so there is nothing a caller could turn into a
    // write.
    EXPECT_FALSE(flash::unprotecting(registers({{0x05, 0x04}}), sfdp).wanted);
    EXPECT_FALSE(flash::protecting(65536, true, registers({{0x05, 0x00}}), sfdp).wanted);
}

} // namespace
