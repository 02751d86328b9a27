// SPI transfers and the serial-flash commands, against the recording fake.
#include "byte_pattern.h"
#include "faked_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using Texts = std::vector<std::string>;

namespace {

// MPSSE command 0x80 sets the low pins from a value byte and a direction byte. The two values
// differ in bit 3 alone (0xF2 against 0xFA), which is chip select, active low; the other bits are
// those assumeSetUp puts in lowPinValue and lowPinDirection.
const std::string ASSERT_CS = "80 f2 8b";
const std::string RELEASE_CS = "80 fa 8b";
// The header of a one-byte transfer: opcode 0x11, then the length minus one in two bytes, low byte
// first. The byte itself follows as an FT_Write of its own.
const std::string ONE_BYTE_OUT = "11 00 00";

// GoogleTest builds a fresh fixture for each test, so "the nth call" given to the fake counts from
// that test's own start. Forgetting the calls clears their record but not those counts; a loop
// that needs them back at 1 builds its own FakedEngine.
class FlashCommands : public ::testing::Test, protected FakedEngine {
  protected:
    // The set-up state is assumed after the open, so that chip-select commands carry the 0xF2 and
    // 0x8B the expected texts rely on and no set-up traffic reaches the record. The 20 ms limit
    // keeps the tests in which no answer comes short.
    void SetUp() override {
        openChannel();
        engine.assumeSetUp();
        engine.readDataTimeLimit = std::chrono::milliseconds(20);
    }
};

} // namespace

// The field holds the length minus one: 256 is sent as 255, "ff 00", and 32768 as 0x7FFF, "ff 7f".
// 65536 gives "ff ff", the largest value two bytes can hold. A read command ends in 0x87, which
// has the chip send its answer to the host at once.
TEST_F(FlashCommands, TransfersCarryTheLengthFieldLowByteFirst) {
    struct Case {
        std::uint32_t length;
        const char* writeHeader;
        const char* readHeader;
    };
    const Case cases[] = {
        {1, "11 00 00", "20 00 00 87"},
        {256, "11 ff 00", "20 ff 00 87"},
        {32768, "11 ff 7f", "20 ff 7f 87"},
        {65536, "11 ff ff", "20 ff ff 87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        fake.forget();
        std::vector<std::uint8_t> data = bytePattern(c.length);
        EXPECT_EQ(engine.WriteBytes(data.data(), c.length), 0);
        // Exactly two calls: the header and the data go out as separate writes, which is what lets
        // the engine hold the data back when the header fails.
        ASSERT_EQ(fake.calls.size(), 2u);
        EXPECT_EQ(hexBytes(fake.calls[0].bytes), c.writeHeader);
        EXPECT_EQ(fake.calls[1].bytes, data);

        fake.forget();
        fake.answerFrom(data);
        std::vector<std::uint8_t> buffer(c.length);
        EXPECT_EQ(engine.ReadBytes(buffer.data(), c.length), 0);
        EXPECT_EQ(hexBytes(fake.calls[0].bytes), c.readHeader);
        // The whole length is fetched by one FT_Read, also at 65536 bytes.
        EXPECT_EQ(fake.texts().back(), "FT_Read(" + std::to_string(c.length) + ")");
        EXPECT_EQ(buffer, data);
    }
    EXPECT_TRUE(engine.log.empty());
}

// The field would wrap for these: 0 minus one reads as 65536 bytes, and 65537 minus one is
// 0x10000, which no longer fits 16 bits. The refusal has to come before the first write, as a
// header once sent commits the MPSSE to its count.
TEST_F(FlashCommands, TransfersTheLengthFieldCannotSayAreRefusedUnsent) {
    std::vector<std::uint8_t> data(65537);
    for (std::uint32_t length : {0u, 65537u, 0xFFFFFFFFu}) {
        EXPECT_EQ(engine.WriteBytes(data.data(), length), FT_INVALID_PARAMETER);
        EXPECT_EQ(engine.ReadBytes(data.data(), length), FT_INVALID_PARAMETER);
    }
    EXPECT_TRUE(fake.calls.empty());
}

// Where the fault falls decides the result. A header that fails or is cut short leaves the MPSSE
// at an unknown place in its command, so the channel counts as out of step; a fault in the data
// gives a plain D2XX status. A short header is logged as status 4, FT_IO_ERROR, while short data
// is not logged.
TEST_F(FlashCommands, WriteBytesResults) {
    struct Case {
        const char* what;
        FakeD2xx::WriteFault fault;
        int result;
        Texts log;
        // How many entries of `sent` are expected to have been handed to FT_Write, counting the
        // faulty one: 1 stops at the header, 2 includes the data.
        std::size_t writes;
    };
    // The data of a header that did not go out whole would be taken for commands: it stays unsent.
    const Case cases[] = {
        {"header fails",
         {1, true, 0},
         cd2xx::STREAM_OUT_OF_STEP,
         {"WriteBytes 1 failed with :  4"},
         1},
        {"short header",
         {1, false, 1},
         cd2xx::STREAM_OUT_OF_STEP,
         {"WriteBytes 1 failed with :  4"},
         1},
        {"data fails", {2, true, 0}, FT_IO_ERROR, {"WriteBytes 2 failed with :  4"}, 2},
        {"short data", {2, false, 1}, FT_OTHER_ERROR, {}, 2},
    };
    const Texts sent = {"11 03 00", "01 02 03 04"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig per case, as the fault is tied to a write number and an engine that is out of
        // step would refuse the next case's transfer.
        FakedEngine rig;
        rig.openChannel();
        rig.fake.inject(c.fault);
        std::uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(rig.engine.WriteBytes(data, 4), c.result);
        EXPECT_EQ(rig.fake.writes(), Texts(sent.begin(), sent.begin() + c.writes));
        EXPECT_EQ(rig.engine.log, c.log);
    }
}

// A fault in the command ends the read before anything is fetched, and is logged. Faults after it
// add no log line: a failed FT_Read passes its status on, 3 bytes out of 4 become FT_OTHER_ERROR,
// and an empty queue ends in TIMED_OUT.
TEST_F(FlashCommands, ReadBytesResults) {
    struct Case {
        const char* what;
        std::function<void(FakeD2xx&)> fault;
        int result;
        std::size_t lines;
    };
    const Case cases[] = {
        // Bytes queued from before are no answer to a command that did not go out.
        {"header fails",
         [](FakeD2xx& f) {
             f.inject({1, true, 0});
         },
         FT_IO_ERROR, 1},
        {"header takes 3 bytes",
         [](FakeD2xx& f) {
             f.inject({1, false, 3});
         },
         FT_IO_ERROR, 1},
        {"read fails", [](FakeD2xx& f) { f.failCall("FT_Read", 1, FT_IO_ERROR); }, FT_IO_ERROR, 0},
        {"read delivers 3", [](FakeD2xx& f) { f.deliverOnly(1, 3); }, FT_OTHER_ERROR, 0},
        {"no answer",
         [](FakeD2xx& f) {
             f.answer = nullptr;
             f.input.clear();
         },
         cd2xx::TIMED_OUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakedEngine rig;
        rig.openChannel();
        rig.engine.readDataTimeLimit = std::chrono::milliseconds(20);
        rig.fake.answerFrom({5, 6, 7, 8});
        // As many stale bytes as the read wants: if the engine went on after a failed command, the
        // queue would look complete and these would pass for the answer. The fault is applied
        // afterwards because "no answer" has to empty the queue again.
        rig.fake.input = {1, 2, 3, 4};
        c.fault(rig.fake);
        std::uint8_t buffer[4];
        EXPECT_EQ(rig.engine.ReadBytes(buffer, 4), c.result);
        EXPECT_EQ(rig.engine.log.size(), c.lines);
        // A log line is expected just for the two command faults, and there the last call must
        // still be an FT_Write: no queue query or FT_Read came after it.
        if (c.lines != 0) {
            EXPECT_EQ(rig.fake.texts().back().rfind("FT_Write", 0), 0u);
        }
    }
}

TEST_F(FlashCommands, EachCommandIsFramedByChipSelectWithEveryFieldItsOwnTransfer) {
    std::uint8_t answer[3] = {};
    std::uint8_t data[2] = {0xAA, 0xBB};
    struct Case {
        const char* what;
        std::function<int()> command;
        Texts writes;
    };
    // The page address 0x12010203 goes out as 01 02 03, so its top byte is dropped. Chip erase is
    // three framed commands: write enable, the erase itself and a status poll.
    const Case cases[] = {
        {"write enable",
         [&] { return engine.flashWriteEnable(); },
         {ASSERT_CS, ONE_BYTE_OUT, "06", RELEASE_CS}},
        {"read status",
         [&] { return engine.flashReadStatus(answer); },
         {ASSERT_CS, ONE_BYTE_OUT, "05", "20 00 00 87", RELEASE_CS}},
        {"write status",
         [&] { return engine.flashWriteStatus(0x5A); },
         {ASSERT_CS, ONE_BYTE_OUT, "01", ONE_BYTE_OUT, "5a", RELEASE_CS}},
        {"read id",
         [&] { return engine.flashReadId(answer, 3); },
         {ASSERT_CS, ONE_BYTE_OUT, "9f", "20 02 00 87", RELEASE_CS}},
        {"page program",
         [&] { return engine.writeToFlash(0x12010203, data, 2); },
         {ASSERT_CS, ONE_BYTE_OUT, "02", ONE_BYTE_OUT, "01", ONE_BYTE_OUT, "02", ONE_BYTE_OUT, "03",
          "11 01 00", "aa bb", RELEASE_CS}},
        {"sector erase",
         [&] { return engine.flashSectorErase(0x00FF0000); },
         {ASSERT_CS, ONE_BYTE_OUT, "d8", ONE_BYTE_OUT, "ff", ONE_BYTE_OUT, "00", ONE_BYTE_OUT, "00",
          RELEASE_CS}},
        {"chip erase",
         [&] { return engine.flashChipErase(); },
         {ASSERT_CS, ONE_BYTE_OUT, "06", RELEASE_CS, ASSERT_CS, ONE_BYTE_OUT, "c7", RELEASE_CS,
          ASSERT_CS, ONE_BYTE_OUT, "05", "20 00 00 87", RELEASE_CS}},
        {"read",
         [&] { return engine.readFromFlash(answer, 0x010203, 3); },
         {ASSERT_CS, ONE_BYTE_OUT, "03", ONE_BYTE_OUT, "01", ONE_BYTE_OUT, "02", ONE_BYTE_OUT, "03",
          "20 02 00 87", RELEASE_CS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.forget();
        // The first answer, 0x20, has the busy bit (bit 0) clear, so the poll inside chip erase
        // ends after one status read and the expected writes hold a single 05.
        fake.answerFrom({0x20, 0xBA, 0x18});
        EXPECT_EQ(c.command(), 0);
        EXPECT_EQ(fake.writes(), c.writes);
    }
    EXPECT_EQ(answer[0], 0x20);
    EXPECT_EQ(answer[2], 0x18);
    EXPECT_TRUE(engine.log.empty());
}

// The third write is the opcode, after chip select and the header. The header has announced one
// byte that did not arrive, so a release sent now would lose its first byte to the flash as the
// missing opcode; bit 3 of lowPinValue therefore stays 0.
TEST_F(FlashCommands, AFailedOpcodeEndsACommandWithChipSelectStillAsserted) {
    std::uint8_t byte = 0;
    fake.failCall("FT_Write", 3, FT_IO_ERROR); // the opcode itself
    EXPECT_EQ(engine.flashReadStatus(&byte), FT_IO_ERROR);
    EXPECT_EQ(fake.writes(), (Texts{ASSERT_CS, ONE_BYTE_OUT, "05"}));
    EXPECT_EQ(engine.lowPinValue & 0x08, 0);
}

// Whatever a failed read left in the caller's buffer is not taken for the flash's answer.
TEST_F(FlashCommands, AFailedStatusOrIdReadFailsTheCommandAndReleasesChipSelect) {
    std::uint8_t bytes[3] = {};
    const std::function<int()> commands[] = {
        [&] { return engine.flashReadStatus(bytes); },
        [&] { return engine.flashReadId(bytes, 3); },
    };
    const std::function<void(int)> faults[] = {
        [&](int nthRead) { fake.failCall("FT_Read", nthRead, FT_IO_ERROR); },
        [&](int nthRead) { fake.deliverOnly(nthRead, 0); },
    };
    // Read numbers run on through the whole test, since forget() does not reset them: the two
    // commands with two faults use reads 1 to 4, and the busy poll below fails at read 5.
    int reads = 0;
    for (const auto& command : commands)
        for (const auto& fault : faults) {
            fake.forget();
            // Zeros are the worst answer to mistake: a status of 0x00 says "ready", so a command
            // that ignored the failed read would report success.
            fake.answerFrom({0x00, 0x00, 0x00});
            fault(++reads);
            EXPECT_NE(command(), 0);
            EXPECT_EQ(fake.writes().back(), RELEASE_CS);
            EXPECT_EQ(engine.lowPinValue & 0x08, 0x08);
        }

    // The busy poll ends with the failure rather than taking the byte for "ready".
    fake.answerFrom({0x00});
    fake.failCall("FT_Read", ++reads, FT_IO_ERROR);
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(5), false), FT_IO_ERROR);
}

TEST_F(FlashCommands, APageProgramWhoseOpcodeFailsSendsNoAddressOrDataBytes) {
    // Were they sent, the MPSSE would still be waiting for the opcode and take them for commands.
    std::uint8_t data[2] = {0x80, 0x00};
    fake.failCall("FT_Write", 3, FT_IO_ERROR);
    // Both statuses show in the result: FT_IO_ERROR from the opcode's write, and
    // STREAM_OUT_OF_STEP from the transfers refused after it. The refusals add nothing to the log,
    // which holds the first failure alone.
    EXPECT_EQ(engine.writeToFlash(0x010203, data, 2), FT_IO_ERROR | cd2xx::STREAM_OUT_OF_STEP);
    EXPECT_EQ(fake.writes(), (Texts{ASSERT_CS, ONE_BYTE_OUT, "02"}));
    EXPECT_EQ(engine.log, Texts{"WriteBytes 2 failed with :  4"});
}

// One byte more than a chunk of 32768, so the read takes two: "ff 7f" for the full chunk and "00
// 00" for the last byte. Chip select is released after the second, so the flash keeps counting up
// its address and needs no new command in between.
TEST_F(FlashCommands, ReadFromFlashReadsInChunksUnderOneCommandWithProgress) {
    engine.imageLength = 32769;
    std::vector<std::uint8_t> flash = bytePattern(32769);
    fake.answerFrom(flash);
    fake.input = {0xDE, 0xAD}; // stale bytes from before
    std::vector<std::uint8_t> buffer(32769);
    EXPECT_EQ(engine.readFromFlash(buffer.data(), 0, 32769), 0);
    EXPECT_EQ(buffer, flash);
    const Texts writes = fake.writes();
    EXPECT_EQ(Texts(writes.end() - 3, writes.end()),
              (Texts{"20 ff 7f 87", "20 00 00 87", RELEASE_CS}));
    EXPECT_EQ(engine.progress,
              (Texts{"range 32769", "progress 32768", "events", "progress 32769", "events"}));
}

// With a length of 0 the buffer is not touched and may be null. The progress range is still set,
// from imageLength, but no progress step follows.
TEST_F(FlashCommands, ReadFromFlashOfNothingSendsTheCommandAndReleases) {
    engine.imageLength = 10;
    EXPECT_EQ(engine.readFromFlash(nullptr, 0x000100, 0), 0);
    EXPECT_EQ(fake.writes(), (Texts{ASSERT_CS, ONE_BYTE_OUT, "03", ONE_BYTE_OUT, "00", ONE_BYTE_OUT,
                                    "01", ONE_BYTE_OUT, "00", RELEASE_CS}));
    EXPECT_EQ(engine.progress, Texts{"range 10"});
}

// 70000 bytes would take three chunks. The second read delivers 5 bytes, so the third is not asked
// for and progress stays at the 32768 bytes that arrived whole.
TEST_F(FlashCommands, AFailedChunkEndsTheReadAtOnceAndReleasesChipSelect) {
    engine.imageLength = 70000;
    fake.answerFrom({});
    fake.deliverOnly(2, 5);
    std::vector<std::uint8_t> buffer(70000);
    EXPECT_EQ(engine.readFromFlash(buffer.data(), 0, 70000), FT_OTHER_ERROR);
    const Texts writes = fake.writes();
    EXPECT_EQ(Texts(writes.end() - 2, writes.end()), (Texts{"20 ff 7f 87", RELEASE_CS}));
    EXPECT_EQ(engine.progress, (Texts{"range 70000", "progress 32768", "events"}));
}

TEST_F(FlashCommands, AStopBetweenChunksReleasesChipSelectAndEndsTheRead) {
    int chunksBeforeStop = 1;
    // The counter goes from 1 to 0 at the first question, which lets the read go on, and to -1 at
    // the second, which stops it. Two of the four chunks that 100000 bytes need have been read by
    // then.
    engine.stopWhen = [&] { return --chunksBeforeStop < 0; };
    engine.imageLength = 100000;
    fake.answerFrom(bytePattern(100000));
    std::vector<std::uint8_t> buffer(100000);
    EXPECT_EQ(engine.readFromFlash(buffer.data(), 0, 100000), morvatConfig::STOPPED);
    const Texts writes = fake.writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "20 ff 7f 87"), 2);
    EXPECT_EQ(writes.back(), RELEASE_CS);
    EXPECT_EQ(std::count(engine.progress.begin(), engine.progress.end(), "events"), 2);
}

// Bit 0 alone decides: 0x03 and 0x01 are busy, while 0x02 is ready although another bit is set.
// Events are handed on after the ready answer too, hence three.
TEST_F(FlashCommands, TheBusyPollRepeatsUntilTheFlashIsReady) {
    fake.answerFrom({0x03, 0x01, 0x02});
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(5), true), 0);
    EXPECT_EQ(engine.progress, Texts(3, "events"));
    const Texts writes = fake.writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "05"), 3);

    // Chip erase polls without handing the events on.
    engine.progress.clear();
    fake.answerFrom({0x00, 0x01, 0x01, 0x00});
    EXPECT_EQ(engine.flashChipErase(), 0);
    EXPECT_TRUE(engine.progress.empty());
}

// A line stuck high reads as 0xFF, which has the busy bit set and so looks like a busy flash. The
// poll must use up its limit, not end early, and log the time-out.
TEST_F(FlashCommands, TheBusyPollGivesUpOnAFlashThatStaysBusy) {
    struct Case {
        const char* what;
        std::function<std::uint8_t()> answer;
    };
    const Case cases[] = {
        {"busy bit stuck", [] { return std::uint8_t{0x01}; }},
        {"data in stuck high", [] { return std::uint8_t{0xFF}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.log.clear();
        fake.input.clear();
        fake.answer = c.answer;
        const auto limit = std::chrono::milliseconds(40);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(engine.flashBusyPoll(limit, true), cd2xx::TIMED_OUT);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, limit);
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_EQ(engine.log, Texts{"Flash busy poll timed out..."});
    }
}

TEST_F(FlashCommands, EachFlashOperationHasItsOwnBusyBound) {
    // Only the bound of the operation at hand is short: were another one used, the wait would
    // last seconds.
    fake.answer = [] { return std::uint8_t{0x01}; };
    std::uint8_t page[1] = {0};
    const std::function<int()> operations[] = {
        [&] {
            engine.pageProgramTimeLimit = std::chrono::milliseconds(0);
            return engine.pageProgram(page, 0, 1);
        },
        [&] {
            engine.sectorEraseTimeLimit = std::chrono::milliseconds(0);
            return engine.eraseFlash(1);
        },
        [&] {
            engine.chipEraseTimeLimit = std::chrono::milliseconds(0);
            return engine.flashChipErase();
        },
    };
    for (const auto& operation : operations) {
        engine.log.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(operation(), cd2xx::TIMED_OUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(engine.log.back(), "Flash busy poll timed out...");
    }
}

// The 20 ms read limit ends this, not the poll's 5 seconds. The result is TIMED_OUT either way,
// and the empty log tells them apart: the poll's own message is missing.
TEST_F(FlashCommands, ABusyPollWithNoAnswerEndsAtTheFirstReadsBound) {
    fake.answer = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(5), true), cd2xx::TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(engine.log.empty());
}

// One poll makes five writes: chip select, header, opcode, read command and release. The first
// poll answers busy and so leads to a second, whose release is write 10. Its failure ends the loop
// even though the status byte still says busy.
TEST_F(FlashCommands, ABusyPollWhosePollFailsEndsWithThatStatus) {
    fake.answerFrom({0x01, 0x01});
    fake.failCall("FT_Write", 10, FT_IO_ERROR); // the release after the second poll
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(5), false), FT_IO_ERROR);
}
