#include "sim_fixture.h"

#include <cmath>

namespace {

// Channel B carries no flash: what the engine answers there is its own.
constexpr int kNoFlash = 1;
constexpr std::uint8_t kBadOpcode = 0xAB;

struct CommandCase {
    Bytes command;
    std::size_t answered; // bytes the command itself queues
};

// Every command of the set with its full length. Each is followed by an opcode that is no
// command: its two-byte answer comes out right after the command's own bytes only if the
// command took exactly its length.
const CommandCase kCommands[] = {
    {{0x10, 0x01, 0x00, 0xA5, 0x5A}, 0},
    {{0x11, 0x01, 0x00, 0xA5, 0x5A}, 0},
    {{0x18, 0x00, 0x00, 0xA5}, 0},
    {{0x19, 0x00, 0x00, 0xA5}, 0},
    {{0x12, 0x07, 0xA5}, 0},
    {{0x13, 0x03, 0xA5}, 0},
    {{0x1A, 0x00, 0xA5}, 0},
    {{0x1B, 0x07, 0xA5}, 0},
    {{0x20, 0x02, 0x00}, 3},
    {{0x24, 0x00, 0x00}, 1},
    {{0x28, 0x01, 0x00}, 2},
    {{0x2C, 0x00, 0x00}, 1},
    {{0x22, 0x07}, 1},
    {{0x26, 0x00}, 1},
    {{0x2A, 0x03}, 1},
    {{0x2E, 0x07}, 1},
    {{0x31, 0x01, 0x00, 0xA5, 0x5A}, 2},
    {{0x34, 0x00, 0x00, 0xA5}, 1},
    {{0x39, 0x00, 0x00, 0xA5}, 1},
    {{0x3C, 0x01, 0x00, 0xA5, 0x5A}, 2},
    {{0x33, 0x07, 0xA5}, 1},
    {{0x36, 0x00, 0xA5}, 1},
    {{0x3B, 0x03, 0xA5}, 1},
    {{0x3E, 0x07, 0xA5}, 1},
    {{0x4A, 0x06, 0x7F}, 0},
    {{0x4B, 0x00, 0x01}, 0},
    {{0x6A, 0x06, 0x7F}, 1},
    {{0x6B, 0x02, 0x05}, 1},
    {{0x6E, 0x00, 0x01}, 1},
    {{0x6F, 0x06, 0x7F}, 1},
    {{0x80, 0xF2, 0x8B}, 0},
    {{0x81}, 1},
    {{0x82, 0x00, 0xFF}, 0},
    {{0x83}, 1},
    {{0x84}, 0},
    {{0x85}, 0},
    {{0x86, 0x05, 0x00}, 0},
    {{0x87}, 0},
    {{0x88}, 0}, // GPIOL1 idles high: the wait is over at once
    {{0x8A}, 0},
    {{0x8B}, 0},
    {{0x8C}, 0},
    {{0x8D}, 0},
    {{0x8E, 0x07}, 0},
    {{0x8F, 0x01, 0x00}, 0},
    {{0x94}, 0},
    {{0x96}, 0},
    {{0x97}, 0},
    {{0x9C, 0x00, 0x00}, 0},
    {{0x9D, 0x00, 0x00}, 0},
    {{0x80, 0x00, 0x20, 0x89}, 0}, // with GPIOL1 driven low the waits for low end at once
    {{0x80, 0x00, 0x20, 0x95}, 0},
};

class Mpsse : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse(kNoFlash);
    }

    void restart() {
        ftsim_reset();
        handle_ = nullptr;
        openMpsse(kNoFlash);
    }

    Bytes answer(const Bytes& commands, std::size_t expected) {
        write(commands + Bytes{0x87});
        return read(expected);
    }
};

TEST_F(Mpsse, TakesEveryCommandWithItsFullLength) {
    for (const CommandCase& command : kCommands) {
        SCOPED_TRACE(testing::PrintToString(command.command));
        restart();
        const Bytes got = answer(command.command + Bytes{kBadOpcode}, command.answered + 2);
        ASSERT_EQ(got.size(), command.answered + 2);
        EXPECT_EQ(got[command.answered], 0xFA);
        EXPECT_EQ(got[command.answered + 1], kBadOpcode);
        EXPECT_EQ(queued(), 0u);
    }
}

TEST_F(Mpsse, AnswersAnOpcodeOutsideTheSetWithFaAndTheOpcode) {
    // 0x90 to 0x93 belong to the host-bus emulation mode, 0x9E to the FT232H only.
    for (std::uint8_t opcode : {0x00, 0x14, 0x30, 0x90, 0x93, 0x9E, 0xFF}) {
        EXPECT_EQ(answer({opcode}, 2), (Bytes{0xFA, opcode}));
    }
}

TEST_F(Mpsse, ReassemblesCommandsSplitOverWrites) {
    Bytes all;
    std::size_t answered = 0;
    for (const CommandCase& command : kCommands) {
        if (command.command[0] != 0x96) { // adaptive clocking would stop the later commands
            all = all + command.command;
            answered += command.answered;
        }
    }
    all = all + Bytes{kBadOpcode, 0x87};
    for (std::uint8_t byte : all) {
        write({byte});
    }
    const Bytes got = read(answered + 2);
    ASSERT_EQ(got.size(), answered + 2);
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{0xFA, kBadOpcode}));
}

// What tells a test that bytes meant as data reached the engine as commands.
TEST_F(Mpsse, CountsBadCommandsAndRecordsEveryPinCommand) {
    ftsim_stats before{};
    ftsim_get_stats(&before);
    write(setLow(0x08) + bytesOut({0x80, 0x82, 0xAB, 0x80}) + Bytes{0x82});
    write({0x12});
    write({0x34, kBadOpcode});
    EXPECT_EQ(answer({}, 2), (Bytes{0xFA, kBadOpcode}));
    ftsim_stats after{};
    ftsim_get_stats(&after);
    EXPECT_EQ(after.bad_commands - before.bad_commands, 1u);

    ASSERT_EQ(ftsim_pin_command_count(kNoFlash), 2u);
    ftsim_pin_command low{}, high{};
    ASSERT_EQ(ftsim_pin_command_at(kNoFlash, 0, &low), 0);
    ASSERT_EQ(ftsim_pin_command_at(kNoFlash, 1, &high), 0);
    EXPECT_EQ((Bytes{low.opcode, low.value, low.direction}), (Bytes{0x80, 0x08, kSpiDirections}));
    EXPECT_EQ((Bytes{high.opcode, high.value, high.direction}), (Bytes{0x82, 0x12, 0x34}));
    EXPECT_LT(low.at_ns, high.at_ns); // the high byte took effect when its last byte came
    EXPECT_EQ(ftsim_pin_command_at(kNoFlash, 2, &high), -1);
    EXPECT_EQ(ftsim_pin_command_count(0), 0u);
    EXPECT_EQ(ftsim_pin_command_count(2), 0u);

    restart();
    EXPECT_EQ(ftsim_pin_command_count(kNoFlash), 0u);
}

TEST_F(Mpsse, ReadsTheIdleLevelWhereNothingDrivesDataIn) {
    // Clock, data out and chip select are outputs driven low; every input reads high.
    EXPECT_EQ(answer(bytesIn(4) + Bytes{0x22, 0x03, 0x81}, 6),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xF4}));
}

TEST_F(Mpsse, ReportsPinLevelsOfOutputsAndPulledUpInputs) {
    // Low byte: outputs 0, 1, 3, 7 driven to 1, 0, 0, 0; inputs read high.
    EXPECT_EQ(answer(setLow(0x01, 0x8B) + Bytes{0x81}, 1), (Bytes{0x75}));
    EXPECT_EQ(answer(Bytes{0x82, 0x05, 0x0F, 0x83}, 1), (Bytes{0xF5}));
}

TEST_F(Mpsse, LoopbackReturnsWhatIsClockedOut) {
    const Bytes data{0x12, 0x34, 0xA5};
    EXPECT_EQ(answer(Bytes{0x84} + bytesOut(data, 0x31) + Bytes{0x85} + bytesOut(data, 0x31), 6),
              (Bytes{0x12, 0x34, 0xA5, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Mpsse, IgnoresBytesOutsideMpsseMode) {
    FT_HANDLE other = nullptr;
    ASSERT_EQ(FT_Open(0, &other), FT_OK);
    write({0x81, 0x87, kBadOpcode}, other);
    write({0x81, 0x87}, other); // after a reset of the bit mode too
    ASSERT_EQ(FT_SetBitMode(other, 0, FT_BITMODE_MPSSE), FT_OK);
    ASSERT_EQ(FT_SetBitMode(other, 0, FT_BITMODE_RESET), FT_OK);
    write({0x81, 0x87, kBadOpcode}, other);
    EXPECT_EQ(read(1, other), Bytes{});
}

TEST_F(Mpsse, WaitsOnGpiol1StopTheEngine) {
    // GPIOL1 sits at its pull-up: waiting for it to go low never ends, nor does clocking until.
    for (std::uint8_t wait : {0x89, 0x95}) {
        restart();
        write({wait, 0x81, 0x87});
        EXPECT_EQ(read(1), Bytes{});
        FT_DWORD rx = 0, tx = 0, events = 0;
        ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
        EXPECT_EQ(tx, 2u); // the chip holds what follows the wait
        // A new bit mode restarts the engine.
        ASSERT_EQ(FT_SetBitMode(handle_, 0, FT_BITMODE_MPSSE), FT_OK);
        EXPECT_EQ(answer({0x81}, 1).size(), 1u);
    }
}

struct ClockCase {
    Bytes setup;
    double hertz;
};

TEST_F(Mpsse, ClocksAtBaseOverTwiceOnePlusDivisor) {
    const ClockCase cases[] = {
        {{}, 6e6}, // divide-by-5 on from the start: 12 MHz base
        {{0x8A}, 30e6},
        {{0x8A, 0x86, 0x04, 0x00}, 6e6},
        {{0x86, 0x05, 0x00}, 1e6},
        {{0x8A, 0x8B, 0x86, 0x01, 0x00}, 3e6},
        {{0x8A, 0x86, 0xFF, 0xFF}, 60e6 / (65536.0 * 2)},
        {{0x8A, 0x8C}, 20e6}, // three-phase clocking: 1.5 periods a bit
    };
    for (const ClockCase& clock : cases) {
        SCOPED_TRACE(testing::PrintToString(clock.setup));
        restart();
        write(clock.setup);
        ftsim_stats before{}, after{};
        ftsim_get_stats(&before);
        write(bytesOut(Bytes(100, 0x55)));
        ftsim_get_stats(&after);
        const double expected = 800 / clock.hertz * 1e9;
        EXPECT_NEAR(static_cast<double>(after.serial_clock_ns - before.serial_clock_ns), expected,
                    expected * 1e-6 + 1);
    }
}

TEST_F(Mpsse, DeliversReadBytesOnlyOnceTheyAreClockedAndSent) {
    // 32 KiB at 6 MHz take 43.7 ms to clock in; Send Immediate sends the rest at once, where
    // without it the last packet would wait for the 16 ms latency timer. The bound leaves room
    // for the caller's own time between its calls, which the clock counts too (a slow build's
    // allocations here).
    const std::uint64_t start = ftsim_now_ns();
    write(bytesIn(32768) + Bytes{0x87});
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(read(32768).size(), 32768u);
    const std::uint64_t elapsed = ftsim_now_ns() - start;
    EXPECT_GE(elapsed, 43'690'000u);
    EXPECT_LT(elapsed, 43'690'000u + 12'000'000u);
}

TEST_F(Mpsse, HoldsBytesWithoutSendImmediateUntilTheLatencyTimer) {
    for (std::uint8_t latency : {16, 1}) { // the default, then the tool's setting
        ASSERT_EQ(FT_SetLatencyTimer(handle_, latency), FT_OK);
        write({0x87}); // an empty packet now restarts the timer
        const std::uint64_t start = ftsim_now_ns();
        write({0x81});
        EXPECT_EQ(read(1).size(), 1u);
        const std::uint64_t elapsed = ftsim_now_ns() - start;
        EXPECT_GE(elapsed, latency * 1'000'000u - 250'000u);
        EXPECT_LT(elapsed, latency * 1'000'000u + 500'000u);
    }
}

TEST_F(Mpsse, ReadOfMoreThanComesWaitsForTheTimeoutOrABoundedWhile) {
    write({0x81, 0x87});
    Bytes buffer(4);
    FT_DWORD got = 0;
    ASSERT_EQ(FT_SetTimeouts(handle_, 50, 0), FT_OK);
    std::uint64_t start = ftsim_now_ns();
    ASSERT_EQ(FT_Read(handle_, buffer.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_NEAR(static_cast<double>(ftsim_now_ns() - start), 50e6, 1e5);
    // No time-out waits for ever on hardware; here the wait ends, with nothing read.
    ASSERT_EQ(FT_SetTimeouts(handle_, 0, 0), FT_OK);
    start = ftsim_now_ns();
    ASSERT_EQ(FT_Read(handle_, buffer.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ftsim_now_ns() - start, 100'000'000u);
}

TEST_F(Mpsse, PurgeAndResetEmptyTheQueues) {
    write({0x81, 0x87});
    ASSERT_EQ(awaitQueued(1), 1u);
    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(queued(), 0u);
    // A half-received command goes with the transmit side.
    write({0x80, 0x00});
    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(answer({0x81}, 1).size(), 1u);
    write({0x81, 0x87});
    ASSERT_EQ(awaitQueued(1), 1u);
    ASSERT_EQ(FT_ResetDevice(handle_), FT_OK);
    EXPECT_EQ(queued(), 0u);
}

} // namespace
