// Each family's registers as the simulated parts keep them: what a register write changes, the
// bits programmed once for good, protection refusing program and erase inside its range and
// allowing them outside, quad enable kept over power-up, four-byte address mode and the state a
// part starts in.
#include "sim_fixture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr std::uint32_t k16MiB = 16u << 20;

class Registers : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
    }
    void usePart(const std::string& name) { ASSERT_EQ(ftsim_set_flash_part(name.c_str()), 0); }
    // WRITE ENABLE, the write, and the wait for its cycle.
    void writeRegisters(const Bytes& write) {
        writeEnable();
        frame(write);
        waitWhileBusy();
    }
    int readRegister(std::uint8_t opcode) { return frame({opcode}, 1)[0]; }
    // Plugged out and in again: the part powers up.
    void powerCycle() {
        ASSERT_EQ(ftsim_module_plug(0, 0), 0);
        ASSERT_EQ(ftsim_module_plug(0, 1), 0);
        FT_Close(handle_);
        reopen();
    }
    // After the module's handles went away.
    void reopen() {
        handle_ = nullptr;
        openMpsse();
    }
    // One byte programmed at the address, with four address bytes (12h) above 16 MiB unless told
    // otherwise; whether it landed. A part that stays busy after a refusal has it cleared.
    bool programs(std::uint32_t at, int addressBytes = 0) {
        addressBytes = addressBytes != 0 ? addressBytes : at >= k16MiB ? 4 : 3;
        writeEnable();
        const Bytes where = addressBytes == 4
                                ? Bytes{static_cast<std::uint8_t>(at >> 24)} + address(at)
                                : address(at);
        frame(Bytes{static_cast<std::uint8_t>(addressBytes == 4 ? 0x12 : 0x02)} + where +
              Bytes{0x00});
        if (!lastCommand().acted && (status() & 0x01)) {
            frame({0x30});
        }
        waitWhileBusy();
        return peek(at, 1) == Bytes{0x00};
    }
};

// A write and what the registers then read.
struct WriteCase {
    const char* part;
    Bytes write;
    std::uint8_t read;
    int value; // as read after the write
};

const WriteCase kWrites[] = {
    {"N25Q128", {0x01, 0x7C}, 0x05, 0x7C},               // BP0-3, TB
    {"S25FL128S-64K", {0x01, 0x1C, 0x02}, 0x35, 0x02},   // status and CR1 together: QUAD
    {"S25FL128S-64K", {0x01, 0xFC, 0x02}, 0x05, 0x9C},   // bits 5-6 are errors, not written
    {"S25FL128L", {0x01, 0x00, 0x42, 0x64}, 0x15, 0x64}, // SR1, CR1, CR2 in turn
    {"S25FL128L", {0x01, 0x00, 0x42}, 0x35, 0x42},       // CMP and QUAD
    {"MX25L12835F", {0x01, 0x40, 0x00}, 0x05, 0x40},     // bit 6 is QE
    {"MX25L12835F", {0x01, 0x40, 0x01}, 0x15, 0x01},     // CR after the status
    {"W25Q128JV", {0x31, 0x42}, 0x35, 0x42},             // SR2's own write
    {"W25Q128JV", {0x01, 0x1C, 0x02}, 0x35, 0x02},       // or after SR1
    {"W25Q128JV", {0x11, 0x64}, 0x15, 0x64},             // SR3: WPS, drive
    {"IS25LP128", {0x42, 0x02}, 0x48, 0x02},             // function register: TBS
    {"IS25LP128", {0x01, 0x7C}, 0x05, 0x7C},             // BP0-3, QE
};

TEST_F(Registers, WritesChangeTheirFamilysRegisters) {
    for (const WriteCase& each : kWrites) {
        SCOPED_TRACE(std::string(each.part) + " read " + std::to_string(each.read));
        usePart(each.part);
        frame(each.write); // no write enable: nothing
        EXPECT_FALSE(lastCommand().acted);
        writeEnable();
        frame(each.write);
        EXPECT_TRUE(lastCommand().acted);
        EXPECT_EQ(status() & 0x03, 0x03); // busy with its cycle, write enable still set
        waitWhileBusy();
        EXPECT_EQ(status() & 0x03, 0x00);
        EXPECT_EQ(readRegister(each.read), each.value);
    }
}

// A status byte alone leaves the register after it as it was; Micron's 16-bit nonvolatile
// configuration register is written and read low byte first.
TEST_F(Registers, AShortWriteLeavesTheRest) {
    usePart("MX25L12835F");
    EXPECT_EQ(readRegister(0x15), 0x07); // output drive as delivered
    writeRegisters({0x01, 0x04});
    EXPECT_EQ(readRegister(0x05), 0x04);
    EXPECT_EQ(readRegister(0x15), 0x07);
    usePart("MT25QL256");
    EXPECT_EQ(frame({0xB5}, 2), (Bytes{0xFF, 0xFF}));
    writeRegisters({0xB1, 0xFE, 0xFF});
    EXPECT_EQ(frame({0xB5}, 2), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(ftsim_flash_register(0xB5), 0xFFFE);
    EXPECT_EQ(ftsim_flash_register(0x35), -1); // no such register on a Micron part
}

// Top/bottom and the security locks: programmed once, set for good; the write that tries to
// clear them changes the rest.
struct OneTimeCase {
    const char* part;
    Bytes set;
    Bytes clear;
    std::uint8_t read;
    int after; // as read after the clearing write
};

const OneTimeCase kOneTime[] = {
    {"S25FL128S-64K", {0x01, 0x00, 0x22}, {0x01, 0x00, 0x00}, 0x35, 0x20}, // TBPROT stays
    {"S25FL128S-64K", {0x01, 0x00, 0x04}, {0x01, 0x00, 0x00}, 0x35, 0x04}, // TBPARM stays
    {"MX25L12835F", {0x01, 0x00, 0x0F}, {0x01, 0x00, 0x07}, 0x15, 0x0F},   // TB stays
    {"IS25LP256", {0x42, 0x02}, {0x42, 0x00}, 0x48, 0x02},                 // TBS stays
    {"W25Q256JV", {0x31, 0x0A}, {0x31, 0x00}, 0x35, 0x08},                 // LB1 stays, QE goes
};

TEST_F(Registers, OneTimeBitsStaySet) {
    for (const OneTimeCase& each : kOneTime) {
        SCOPED_TRACE(each.part);
        usePart(each.part);
        writeRegisters(each.set);
        writeRegisters(each.clear);
        EXPECT_EQ(readRegister(each.read), each.after);
        powerCycle();
        EXPECT_EQ(readRegister(each.read), each.after);
    }
}

// Protection as each scheme lays it out: the register writes, then an address inside the range
// that a page program may not change and one outside that it may.
struct ProtectionCase {
    const char* what;
    const char* part;
    std::vector<Bytes> writes;
    std::uint32_t inside;  // from the start of the part
    std::uint32_t outside; // likewise
};

constexpr std::uint32_t kTop = 0xFFFFFFFF;  // counted back from the end: kTop - n is size - 1 - n
constexpr std::uint32_t kNone = 0x7FFFFFFF; // no such address: all protected, or nothing

const ProtectionCase kProtection[] = {
    {"Micron BP0: the top 64 KiB", "N25Q128", {{0x01, 0x04}}, kTop, kTop - 0x10000},
    {"Micron BP3: 128 sectors", "N25Q128", {{0x01, 0x40}}, kTop - 0x7FFFFF, kTop - 0x800000},
    {"Micron TB: from the bottom", "N25Q256", {{0x01, 0x24}}, 0xFFFF, 0x10000},
    {"S25FL-S BP0: 1/64 at the top",
     "S25FL128S-64K",
     {{0x01, 0x04}},
     kTop - 0x3FFFF,
     kTop - 0x40000},
    {"S25FL-S TBPROT: from the bottom", "S25FL256S-256K", {{0x01, 0x04, 0x20}}, 0x7FFFF, 0x80000},
    {"Macronix: QE protects nothing", "MX25L12835F", {{0x01, 0x40}}, kNone, kTop},
    {"Macronix BP0", "MX25L12835F", {{0x01, 0x44}}, kTop - 0xFFFF, kTop - 0x10000},
    {"Macronix TB", "MX25L25645G", {{0x01, 0x04, 0x0F}}, 0xFFFF, 0x10000},
    {"Winbond 128 BP0: 1/64", "W25Q128JV", {{0x01, 0x04}}, kTop - 0x3FFFF, kTop - 0x40000},
    {"Winbond SEC: the top 4 KiB", "W25Q128JV", {{0x01, 0x44}}, kTop - 0xFFF, kTop - 0x1000},
    {"Winbond SEC at most 32 KiB", "W25Q128JV", {{0x01, 0x58}}, kTop - 0x7FFF, kTop - 0x8000},
    {"Winbond CMP: all but the top", "W25Q128JV", {{0x01, 0x04, 0x40}}, 0, kTop},
    {"Winbond CMP with no BP: all", "W25Q128JV", {{0x31, 0x40}}, kTop, kNone},
    {"Winbond 256 TB at bit 6", "W25Q256JV", {{0x01, 0x44}}, 0xFFFF, 0x10000},
    {"Winbond WPS: every block locked", "W25Q128JV", {{0x11, 0x04}}, 0x123456, kNone},
    {"S25FL-L 128 SEC and TB", "S25FL128L", {{0x01, 0x64}}, 0xFFF, 0x1000},
    {"S25FL-L 256 BP3", "S25FL256L", {{0x01, 0x20}}, kTop - 0x7FFFFF, kTop - 0x800000},
    {"S25FL-L CMP", "S25FL256L", {{0x01, 0x04, 0x40}}, 0, kTop},
    {"ISSI BP0", "IS25LP128", {{0x01, 0x04}}, kTop - 0xFFFF, kTop - 0x10000},
    {"ISSI TBS", "IS25LP256", {{0x42, 0x02}, {0x01, 0x04}}, 0xFFFF, 0x10000},
};

TEST_F(Registers, ProtectionRefusesInsideItsRangeOnly) {
    for (const ProtectionCase& each : kProtection) {
        SCOPED_TRACE(each.what);
        usePart(each.part);
        for (const Bytes& write : each.writes) {
            writeRegisters(write);
        }
        const std::uint32_t size = static_cast<std::uint32_t>(ftsim_flash_size());
        const auto at = [&](std::uint32_t offset) {
            return offset > size ? size + offset : offset; // kTop - n wraps to size - 1 - n
        };
        if (each.inside != kNone) {
            EXPECT_FALSE(programs(at(each.inside)));
        }
        if (each.outside != kNone) {
            EXPECT_TRUE(programs(at(each.outside)));
        }
    }
}

// A sector erase and a chip erase in a protected range are refused as a program is.
TEST_F(Registers, ProtectionRefusesErases) {
    usePart("W25Q128JV");
    ftsim_flash_poke(0, Bytes(2, 0x00).data(), 2);
    writeRegisters({0x01, 0x24}); // TB, BP0: the bottom 256 KiB
    writeEnable();
    frame({0xD8, 0x00, 0x00, 0x00});
    EXPECT_FALSE(lastCommand().acted);
    writeEnable();
    frame({0xC7});
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(peek(0, 2), Bytes(2, 0x00));
}

// Winbond's per-block locks: all set at power-up while WPS is set, unlocked and locked again one
// block or all at once.
TEST_F(Registers, BlockLocksTakeOverWithWps) {
    usePart("W25Q128JV");
    writeRegisters({0x11, 0x04});
    EXPECT_EQ(frame(Bytes{0x3D} + address(0x20000), 1), Bytes{0x01});
    writeEnable();
    frame(Bytes{0x39} + address(0x20000)); // that block unlocked
    EXPECT_TRUE(programs(0x20010));
    EXPECT_FALSE(programs(0x30010));
    writeEnable();
    frame({0x98}); // all unlocked
    EXPECT_TRUE(programs(0x30010));
    writeEnable();
    frame(Bytes{0x36} + address(0x40000));
    EXPECT_FALSE(programs(0x40010));
    powerCycle();
    EXPECT_FALSE(programs(0x30020));
}

// Where the family reports a refused program: Micron in the flag status (50h clears it), the
// S25FL-S in the status register, busy until CLEAR STATUS (30h).
TEST_F(Registers, RefusalsAreReportedAsTheFamilyDoes) {
    usePart("N25Q256");
    writeRegisters({0x01, 0x04});
    EXPECT_FALSE(programs(static_cast<std::uint32_t>(ftsim_flash_size()) - 1, 4));
    EXPECT_EQ(readRegister(0x70), 0x80 | 0x10 | 0x02); // ready, program error, protection
    frame({0x50});
    EXPECT_EQ(readRegister(0x70), 0x80);

    usePart("S25FL128S-64K");
    writeRegisters({0x01, 0x04});
    writeEnable();
    frame(Bytes{0x02} + address(k16MiB - 1) + Bytes{0x00});
    EXPECT_EQ(status(), 0x40 | 0x04 | 0x03); // P_ERR, BP0, still write enabled and busy
    writeEnable();
    frame(Bytes{0x02} + address(0) + Bytes{0x00}); // busy: taken for nothing
    EXPECT_FALSE(lastCommand().acted);
    frame({0x30});
    EXPECT_EQ(status() & 0x61, 0x00);
    EXPECT_TRUE(programs(0));
}

// The MT25QL512 takes no write enable, so starts no program, before its flag status was read
// ready after the last one, whatever the status register says.
TEST_F(Registers, Mt25ql512WaitsForItsFlagStatus) {
    usePart("MT25QL512");
    EXPECT_TRUE(programs(0x100, 4));
    EXPECT_EQ(status() & 0x01, 0x00);
    writeEnable();
    EXPECT_EQ(status() & 0x02, 0x00);
    EXPECT_FALSE(programs(0x200, 4));
    EXPECT_EQ(readRegister(0x70) & 0x80, 0x80);
    EXPECT_TRUE(programs(0x200, 4));
    usePart("MT25QL256");
    EXPECT_TRUE(programs(0x100, 4));
    EXPECT_TRUE(programs(0x200, 4));
}

// Quad enable is non-volatile: it survives power-up and the process, kept beside the contents
// file; the volatile bits beside it go back to their power-up value.
struct QuadCase {
    const char* part;
    Bytes write;       // sets QE and a volatile bit, or 0 for none
    std::uint8_t read; // the register with the volatile bit
    int afterPowerUp;
};

const QuadCase kQuad[] = {
    {"MX25L12835F", {0x01, 0x40, 0x01}, 0x15, 0x07}, // output drive back to its default
    {"IS25LP128", {0x01, 0x40}, 0x05, 0x40},           {"W25Q128JV", {0x31, 0x02}, 0x35, 0x02},
    {"S25FL128S-64K", {0x01, 0x00, 0x03}, 0x35, 0x02}, // FREEZE is volatile
    {"S25FL256L", {0x01, 0x00, 0x02}, 0x35, 0x02},
};

TEST_F(Registers, QuadEnableSurvivesPowerUpAndTheFile) {
    const std::string path = "registers-test-" + std::to_string(::getpid()) + ".bin";
    for (const QuadCase& each : kQuad) {
        SCOPED_TRACE(each.part);
        usePart(each.part);
        ASSERT_EQ(ftsim_set_flash_file(path.c_str()), 0);
        EXPECT_EQ(ftsim_flash_quad_enable(), 0);
        writeRegisters(each.write);
        EXPECT_EQ(ftsim_flash_quad_enable(), 1);
        powerCycle();
        EXPECT_EQ(ftsim_flash_quad_enable(), 1);
        EXPECT_EQ(readRegister(each.read), each.afterPowerUp);
        ftsim_reset(); // a new part: no QE, until the file is taken on again
        usePart(each.part);
        EXPECT_EQ(ftsim_flash_quad_enable(), 0);
        ASSERT_EQ(ftsim_set_flash_file(path.c_str()), 0);
        EXPECT_EQ(ftsim_flash_quad_enable(), 1);
        ftsim_reset();
        reopen();
        std::remove(path.c_str());
        std::remove((path + ".status").c_str());
    }
    EXPECT_EQ(ftsim_flash_quad_enable(), -1); // the N25Q128 has none
}

// Entering and leaving four-byte mode as each family does it, and where the mode shows.
struct ModeCase {
    const char* part;
    std::vector<Bytes> enter; // frames, write enable included where needed
    std::vector<Bytes> leave;
    std::uint8_t shownIn; // register read, 0 for none
    int mask;
};

const ModeCase kModes[] = {
    {"N25Q256", {{0x06}, {0xB7}}, {{0x06}, {0xE9}}, 0x70, 0x01},
    {"MT25QL512", {{0x06}, {0xB7}}, {{0x06}, {0xE9}}, 0x70, 0x01},
    {"S25FL256S-64K", {{0x17, 0x80}}, {{0x17, 0x00}}, 0x16, 0x80},
    {"S25FL256L", {{0xB7}}, {{0xB8}}, 0, 0},
    {"MX25L25645G", {{0xB7}}, {{0xE9}}, 0x15, 0x20},
    {"W25Q256JV", {{0xB7}}, {{0xE9}}, 0x15, 0x01},
    {"IS25LP256", {{0xB7}}, {{0x29}}, 0x16, 0x80},
    {"UNKNOWN-SFDP", {{0xB7}}, {}, 0, 0}, // only power-up leaves it
};

// In four-byte mode 03h and 02h take four address bytes; 13h always does; READ SFDP keeps three.
TEST_F(Registers, FourByteModeAddressing) {
    for (const ModeCase& each : kModes) {
        SCOPED_TRACE(each.part);
        usePart(each.part);
        const std::uint32_t high = static_cast<std::uint32_t>(ftsim_flash_size()) - 0x100;
        ftsim_flash_poke(high, Bytes{0xA1}.data(), 1);
        ftsim_flash_poke(high % k16MiB, Bytes{0xB2}.data(), 1);
        const Bytes four = Bytes{static_cast<std::uint8_t>(high >> 24)} + address(high);
        EXPECT_EQ(flashRead(high, 1), Bytes{0xB2}); // three bytes: the low 16 MiB
        for (const Bytes& step : each.enter) {
            frame(step);
        }
        EXPECT_EQ(ftsim_flash_four_byte_mode(), 1);
        if (each.shownIn != 0) {
            EXPECT_EQ(readRegister(each.shownIn) & each.mask, each.mask);
        }
        EXPECT_EQ(frame(Bytes{0x03} + four, 1), Bytes{0xA1});
        EXPECT_EQ(frame({0x5A, 0x00, 0x00, 0x00, 0x00}, 1), Bytes{'S'});
        EXPECT_EQ(frame(Bytes{0x13} + four, 1), Bytes{0xA1});
        if (each.leave.empty()) {
            continue;
        }
        for (const Bytes& step : each.leave) {
            frame(step);
        }
        EXPECT_EQ(ftsim_flash_four_byte_mode(), 0);
        EXPECT_EQ(flashRead(high, 1), Bytes{0xB2});
    }
}

// Micron's mode commands need write enable first; Winbond's and Macronix's do not, and a part
// without the mode ignores B7h.
TEST_F(Registers, FourByteModeNeedsWriteEnableWhereThePartSays) {
    usePart("N25Q256");
    frame({0xB7});
    EXPECT_EQ(ftsim_flash_four_byte_mode(), 0);
    usePart("N25Q128");
    writeEnable();
    frame({0xB7});
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(ftsim_flash_four_byte_mode(), 0);
    EXPECT_EQ(ftsim_flash_leave_in_four_byte_mode(), -1);
}

// In three-byte mode the bank or extended address register gives three-byte commands the upper
// address bits.
struct BankCase {
    const char* part;
    std::vector<Bytes> select; // the frames that choose the second 16 MiB
};

const BankCase kBanks[] = {
    {"S25FL256S-64K", {{0x17, 0x01}}},   // BA24, no write enable
    {"IS25LP256", {{0xC5, 0x01}}},       // the bank register at C5h too
    {"N25Q256", {{0x06}, {0xC5, 0x01}}}, // the extended address register, after write enable
    {"MT25QL512", {{0x06}, {0xC5, 0x01}}}, {"MX25L25645G", {{0x06}, {0xC5, 0x01}}},
    {"W25Q256JV", {{0x06}, {0xC5, 0x01}}},
};

TEST_F(Registers, BankBitsSelectTheUpperSegments) {
    for (const BankCase& each : kBanks) {
        SCOPED_TRACE(each.part);
        usePart(each.part);
        ftsim_flash_poke(k16MiB + 5, Bytes{0xC3}.data(), 1);
        frame({0xC5, 0x01}); // without write enable where the part needs it: nothing
        for (const Bytes& step : each.select) {
            frame(step);
        }
        EXPECT_EQ(flashRead(5, 1), Bytes{0xC3});
        EXPECT_TRUE(programs(k16MiB + 0x800, 3)); // three address bytes, the bank's
        powerCycle();
        EXPECT_EQ(flashRead(5, 1), Bytes{0xFF}); // the first 16 MiB again
    }
}

// The mode at power-up: three-byte unless the part's non-volatile bit chooses four (Micron's
// nonvolatile configuration bit 0 clear, Winbond's and S25FL-L's ADP); a part an earlier user
// left in four-byte mode goes back to that at power-up and at reset memory.
struct PowerUpCase {
    const char* part;
    Bytes write; // the non-volatile choice
};

const PowerUpCase kPowerUp[] = {
    {"N25Q256", {0xB1, 0xFE, 0xFF}},
    {"W25Q256JV", {0x11, 0x62}},
    {"S25FL256L", {0x01, 0x00, 0x00, 0x62}},
};

TEST_F(Registers, FourByteModeAtPowerUp) {
    for (const PowerUpCase& each : kPowerUp) {
        SCOPED_TRACE(each.part);
        usePart(each.part);
        ASSERT_EQ(ftsim_flash_leave_in_four_byte_mode(), 0);
        powerCycle();
        EXPECT_EQ(ftsim_flash_four_byte_mode(), 0);
        writeRegisters(each.write);
        EXPECT_EQ(ftsim_flash_four_byte_mode(), 0); // until power-up
        powerCycle();
        EXPECT_EQ(ftsim_flash_four_byte_mode(), 1);
    }
    usePart("MX25L25645G");
    ASSERT_EQ(ftsim_flash_leave_in_four_byte_mode(), 0);
    frame({0x66});
    frame({0x99});
    EXPECT_EQ(ftsim_flash_four_byte_mode(), 0);
}

// A register set from outside, as an earlier user left it, reads back and holds over power-up.
TEST_F(Registers, SetFromOutside) {
    usePart("MX25L12835F");
    EXPECT_EQ(ftsim_flash_set_register(0x15, 0x0F), 0);
    EXPECT_EQ(ftsim_flash_set_register(0x05, 0x43), 0);
    powerCycle();
    EXPECT_EQ(readRegister(0x15), 0x0F);
    EXPECT_EQ(readRegister(0x05), 0x40); // write in progress and enable are the part's own
    EXPECT_EQ(ftsim_flash_set_register(0x48, 0x02), -1);
    usePart("IS25LP256");
    EXPECT_EQ(ftsim_flash_set_register(0x16, 0x80), 0);
    EXPECT_EQ(ftsim_flash_four_byte_mode(), 1);
}

} // namespace
