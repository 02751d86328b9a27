/*
 * Drives the simulated SPI flash with frames sent through the MPSSE and checks its answers, its
 * contents and its modelled cycle times. Program, erase and status write each follow the same
 * path: write enable, the command, which acts as chip select rises, then status polls until the
 * busy bit clears. flashRead goes over the bus and is refused while the part is busy, whereas peek
 * and ftsim_flash_poke reach the array without a command. lastCommand().acted tells whether the
 * part carried out the latest frame or ignored it.
 */
#include "sim_fixture.h"

#include <numeric>

namespace {

constexpr std::uint32_t kSector = 64 * 1024;
// 0xFFFFFF, the highest address three bytes can hold.
constexpr std::uint32_t kLastAddress = 16 * 1024 * 1024 - 1;
const Bytes kIdentification{0x20, 0xBA, 0x18};

class Flash : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
    }

    // Sets the latch on each call because the end of a cycle clears it. Tests of refused or
    // unfinished programs issue the steps themselves.
    void program(std::uint32_t at, const Bytes& data) {
        writeEnable();
        pageProgram(at, data);
        waitWhileBusy();
    }

    void eraseWith(const Bytes& command) {
        writeEnable();
        frame(command);
        waitWhileBusy();
    }

    // Writes the array directly, so it needs neither the latch nor a wait.
    void fill(std::uint32_t at, std::size_t count, std::uint8_t value) {
        const Bytes bytes(count, value);
        ftsim_flash_poke(at, bytes.data(), count);
    }
};

TEST_F(Flash, AnswersTheJedecIdentification) {
    EXPECT_EQ(frame({0x9F}, 3), kIdentification);
    EXPECT_EQ(frame({0x9E}, 3), kIdentification);
}

// An earlier master of the bus may leave the part in continuous read: it answers nothing until
// reset enable and, right after it, reset memory.
TEST_F(Flash, LeftInContinuousReadAnswersOnlyAfterItsResetSequence) {
    ftsim_flash_leave_in_continuous_read();
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(frame({0x05}, 1), Bytes{0xFF});
    frame({0x99}); // reset memory without reset enable before it
    EXPECT_FALSE(lastCommand().acted);
    frame({0x66});
    frame({0x05}, 1); // any other frame between them spoils the pair
    frame({0x99});
    EXPECT_FALSE(lastCommand().acted);
    // The status frame between the two halves broke the sequence, so the part is still silent and
    // the line reads high.
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    frame({0x66});
    frame({0x99});
    EXPECT_TRUE(lastCommand().acted);
    EXPECT_EQ(frame({0x9F}, 3), kIdentification);
}

TEST_F(Flash, ProgramsOnlyWithTheWriteEnableLatchAndClearsItWhenDone) {
    pageProgram(0x100, {0x12, 0x34});
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(peek(0x100, 2), (Bytes{0xFF, 0xFF}));

    writeEnable();
    EXPECT_EQ(status(), 0x02);
    pageProgram(0x100, {0x12, 0x34});
    EXPECT_TRUE(lastCommand().acted);
    EXPECT_EQ(status(), 0x03); // busy, latch still set until the cycle ends
    waitWhileBusy();
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(flashRead(0x100, 3), (Bytes{0x12, 0x34, 0xFF}));
}

TEST_F(Flash, IgnoresEraseAndStatusWriteWithoutWriteEnable) {
    // Filled with zeros so that an erase carried out by mistake would show as 0xFF.
    fill(0, 2 * kSector, 0x00);
    for (const Bytes& command : {Bytes{0xD8} + address(0), Bytes{0x20} + address(0), Bytes{0xC7},
                                 Bytes{0x60}, Bytes{0x01, 0x1C}}) {
        SCOPED_TRACE(testing::PrintToString(command));
        // The status is checked after each command as well: a started cycle would set bit 0, and
        // an accepted 0x1C would show in the register.
        frame(command);
        EXPECT_FALSE(lastCommand().acted);
        EXPECT_EQ(status(), 0x00);
    }
    EXPECT_EQ(peek(0, 1), Bytes{0x00});
    // Write disable drops the latch again.
    writeEnable();
    frame({0x04});
    EXPECT_EQ(status(), 0x00);
}

TEST_F(Flash, ActsWhenChipSelectRises) {
    writeEnable();
    // Clocks in the complete command but leaves the chip selected, so nothing may change until the
    // release below.
    write(setLow(kPinsSelected) + bytesOut(Bytes{0x02} + address(0x40) + Bytes{0x5A}));
    EXPECT_EQ(peek(0x40, 1), Bytes{0xFF});
    write(setLow(kPinsReleased));
    // Read without waiting: the model changes the array as the cycle starts, and the busy time
    // follows.
    EXPECT_EQ(peek(0x40, 1), Bytes{0x5A});
}

TEST_F(Flash, IgnoresCommandsCutOffInsideAByte) {
    // Write enable with a ninth bit, and a page program whose last byte lacks a bit.
    write(setLow(kPinsSelected) + bytesOut({0x06}) + Bytes{0x13, 0x00, 0x00} +
          setLow(kPinsReleased));
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(status(), 0x00);
    writeEnable();
    // Four whole bytes, then length 0x06 for seven bits: 39 clocks, one short of the data byte.
    write(setLow(kPinsSelected) + bytesOut(Bytes{0x02} + address(0)) + Bytes{0x13, 0x06, 0x00} +
          setLow(kPinsReleased));
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(peek(0, 1), Bytes{0xFF});
}

TEST_F(Flash, WrapsPageProgramWithinItsPage) {
    Bytes data(32);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    // Sixteen bytes fill 0x1F0 to 0x1FF. The other sixteen go back to 0x100, the start of the same
    // page, and not on to 0x200.
    program(0x1F0, data);
    EXPECT_EQ(peek(0x1F0, 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(peek(0x100, 16), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(peek(0x200, 1), Bytes{0xFF});
    // Of more than a page, the last 256 bytes stay.
    Bytes long_(300);
    std::iota(long_.begin(), long_.end(), std::uint8_t{0});
    program(0x300, long_);
    EXPECT_EQ(peek(0x300, 1), Bytes{static_cast<std::uint8_t>(256)});
    EXPECT_EQ(peek(0x32B, 1), Bytes{static_cast<std::uint8_t>(299)});
    EXPECT_EQ(peek(0x32C, 1), Bytes{0x2C});
}

TEST_F(Flash, ProgrammingOnlyClearsBits) {
    program(0x10, {0xF0, 0x0F});
    // Each result is the old byte ANDed with the new one: 0xF0 & 0x3C = 0x30 and 0x0F & 0xFF =
    // 0x0F.
    program(0x10, {0x3C, 0xFF});
    EXPECT_EQ(peek(0x10, 2), (Bytes{0x30, 0x0F}));
}

TEST_F(Flash, ErasesSectorSubsectorAndChip) {
    fill(0, 3 * kSector, 0x00);
    // An address inside the sector erases the whole of it, here 0x10000 to 0x1FFFF. Each two-byte
    // peek straddles one end, to show that the neighbours keep their zeros.
    eraseWith(Bytes{0xD8} + address(kSector + 0x1234));
    EXPECT_EQ(peek(kSector - 1, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(peek(2 * kSector - 1, 2), (Bytes{0xFF, 0x00}));
    // The last address of a 4 KiB subsector, so 0x1000 to 0x1FFF is erased and the bytes on either
    // side stay.
    eraseWith(Bytes{0x20} + address(0x1FFF));
    EXPECT_EQ(peek(0x0FFF, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(peek(0x1FFF, 2), (Bytes{0xFF, 0x00}));
    // Gives the chip erase something to clear at the far end of the array.
    fill(kLastAddress, 1, 0x00);
    eraseWith({0xC7});
    EXPECT_EQ(peek(0, 1), Bytes{0xFF});
    EXPECT_EQ(peek(kLastAddress, 1), Bytes{0xFF});
}

TEST_F(Flash, StreamsReadsAcrossTheEndOfTheArray) {
    const Bytes data{1, 2, 3, 4};
    // Two bytes at the very end and two at address 0, which one read must return in sequence.
    ftsim_flash_poke(kLastAddress - 1, data.data(), 2);
    ftsim_flash_poke(0, data.data() + 2, 2);
    EXPECT_EQ(flashRead(kLastAddress - 1, 4), data);
    // Fast read: the same after one dummy byte.
    EXPECT_EQ(frame(Bytes{0x0B} + address(kLastAddress - 1) + Bytes{0x00}, 4), data);
}

TEST_F(Flash, RepeatsTheStatusAndShowsTheCycleEnding) {
    ftsim_use_maximum_timings(1);
    writeEnable();
    EXPECT_EQ(frame({0x05}, 4), (Bytes{0x02, 0x02, 0x02, 0x02}));
    pageProgram(0, {0x00});
    // 10000 status bytes at 6 MHz take 13 ms: the 5 ms cycle ends among them.
    const Bytes statuses = frame({0x05}, 10000);
    ASSERT_EQ(statuses.size(), 10000u);
    EXPECT_EQ(statuses.front(), 0x03);
    EXPECT_EQ(statuses.back(), 0x00);
    const auto ended = std::find(statuses.begin(), statuses.end(), 0x00) - statuses.begin();
    // 5 ms at 6 MHz is 30000 clocks, or 3750 status bytes. The allowance of 100 bytes is about 133
    // µs.
    EXPECT_NEAR(static_cast<double>(ended), 5e-3 * 6e6 / 8, 100);
}

TEST_F(Flash, TakesOnlyStatusReadsWhileBusy) {
    // The true content is 0x00, so the 0xFF read below during the erase shows a refused read and
    // not the data.
    fill(0, 1, 0x00);
    writeEnable();
    frame(Bytes{0xD8} + address(kSector));
    EXPECT_EQ(flashRead(0, 1), Bytes{0xFF});
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(lastCommand().acted);
    frame({0x06});
    EXPECT_FALSE(lastCommand().acted);
    EXPECT_EQ(frame({0x70}, 1), Bytes{0x00}); // flag status: controller busy
    waitWhileBusy();
    EXPECT_EQ(frame({0x70}, 1), Bytes{0x80});
    EXPECT_EQ(flashRead(0, 1), Bytes{0x00});
}

TEST_F(Flash, ProtectsTheBlocksTheStatusRegisterNames) {
    // BP0 alone protects the top sector.
    writeEnable();
    // Writes 0x04, bit 2 of the status register, which is BP0.
    frame({0x01, 0x04});
    waitWhileBusy();
    EXPECT_EQ(status(), 0x04);
    writeEnable();
    // 0xFFFF00, the first byte of the last page, inside the protected sector.
    pageProgram(kLastAddress - 255, {0x00});
    EXPECT_FALSE(lastCommand().acted);
    waitWhileBusy();
    // 0xFEFF00, in the last page below the protected sector, so this pair tests the exact
    // boundary.
    program(kLastAddress - kSector - 255, {0x00});
    EXPECT_EQ(peek(kLastAddress - 255, 1), Bytes{0xFF});
    EXPECT_EQ(peek(kLastAddress - kSector - 255, 1), Bytes{0x00});
    writeEnable();
    // One protected block is enough to refuse erasing the whole chip.
    frame({0xC7});
    EXPECT_FALSE(lastCommand().acted);
}

// A command, whether to use the maximum or the typical timings, and the busy time expected for it.
struct CycleCase {
    Bytes command;
    bool maximum;
    double seconds;
};

TEST_F(Flash, StaysBusyForTheCycleTimeAsPollsSeeIt) {
    const CycleCase cases[] = {
        {Bytes{0x02} + address(0) + Bytes(256, 0x00), false, 0.5e-3},
        {Bytes{0x02} + address(0) + Bytes(256, 0x00), true, 5e-3},
        {Bytes{0x01, 0x00}, false, 1.3e-3},
        {Bytes{0x01, 0x00}, true, 8e-3},
        {Bytes{0x20} + address(0), false, 0.25},
        {Bytes{0xD8} + address(0), false, 0.7},
        {Bytes{0xD8} + address(0), true, 3},
        {Bytes{0xC7}, false, 170},
    };
    for (const CycleCase& cycle : cases) {
        SCOPED_TRACE(testing::PrintToString(cycle.command) + (cycle.maximum ? " max" : ""));
        ftsim_use_maximum_timings(cycle.maximum);
        writeEnable();
        frame(cycle.command);
        // Taken once the frame has returned, when the cycle may already be running. That is why
        // the elapsed time may fall short of the full cycle by up to 250 µs.
        const std::uint64_t start = ftsim_now_ns();
        // The high limit makes room for the chip erase, whose 170 modelled seconds take a great
        // many polls.
        const int polls = waitWhileBusy(2'000'000);
        const double elapsed = static_cast<double>(ftsim_now_ns() - start);
        const double nanos = cycle.seconds * 1e9;
        // The cycle started within the frame's last microframes, and the poll before the last
        // one still saw it running.
        EXPECT_GE(elapsed, nanos - 250e3);
        // elapsed / polls is the mean time of a poll. With 510 µs over 51 polls it is 10 µs, and
        // 510 - 20 = 490 µs lies under a 500 µs cycle.
        EXPECT_LT(elapsed - 2 * elapsed / polls, nanos);
    }
}

struct EdgeCase {
    std::uint8_t idleClock; // level of pin 0 between transfers
    std::uint8_t outOpcode;
    std::uint8_t inOpcode;
    bool answers;
};

TEST_F(Flash, SeesDataOnlyOnTheEdgesItsModeAllows) {
    const EdgeCase cases[] = {
        {0, 0x11, 0x20, true},  // mode 0: out on falling, in on rising
        {0, 0x11, 0x24, true},  // in on the falling edge still catches the bit in mode 0
        {1, 0x11, 0x20, true},  // mode 3
        {1, 0x11, 0x24, false}, // ... but there the falling edge already shifts the next bit
        {0, 0x10, 0x20, false}, // out on the edge the flash latches on: too late
    };
    for (const EdgeCase& edge : cases) {
        SCOPED_TRACE(testing::PrintToString(Bytes{edge.idleClock, edge.outOpcode, edge.inOpcode}));
        // The clock takes its idle level while the chip is still released and keeps it through
        // select and release, so neither chip select edge coincides with a clock edge.
        write(setLow(kPinsReleased | edge.idleClock) + setLow(kPinsSelected | edge.idleClock) +
              bytesOut({0x9F}, edge.outOpcode) + bytesIn(3, edge.inOpcode) + Bytes{0x87} +
              setLow(kPinsReleased | edge.idleClock));
        // The three bytes are read whether or not they are right, so none are left over for the
        // next case.
        EXPECT_EQ(read(3) == kIdentification, edge.answers);
    }
}

TEST_F(Flash, LogsEachFrameWithItsAddressAndLength) {
    writeEnable();
    pageProgram(0x123456, Bytes(10, 0x00));
    flashRead(0x000100, 7);
    status();
    // Indexing back from the end passes over frames logged earlier. The check for at least four
    // also keeps count - 4 from wrapping round, as it is unsigned.
    const std::size_t count = ftsim_flash_command_count();
    ASSERT_GE(count, 4u);
    ftsim_flash_command commands[4];
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(ftsim_flash_command_at(count - 4 + i, &commands[i]), 0);
    }
    EXPECT_EQ(commands[0].opcode, 0x06);
    EXPECT_EQ(commands[1].opcode, 0x02);
    EXPECT_EQ(commands[1].address, 0x123456u);
    // The length counts data bytes alone, without opcode or address.
    EXPECT_EQ(commands[1].length, 10u);
    EXPECT_EQ(commands[2].opcode, 0x03);
    EXPECT_EQ(commands[2].address, 0x100u);
    EXPECT_EQ(commands[2].length, 7u);
    EXPECT_EQ(commands[3].opcode, 0x05);
    EXPECT_EQ(commands[3].length, 1u);
    // Valid indexes stop at count - 1.
    EXPECT_EQ(ftsim_flash_command_at(count, &commands[0]), -1);
}

} // namespace
