// Discovery, set-up and the flash commands against the simulated module.
#include "simulated_module.h"

#include <algorithm>

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;

// The position in the device list is appended to each description, and that number is what
// setupDevice takes.
TEST_F(SimulatedModule, TheModulesChannelsAreFoundAndSetUpAndTheFlashIdentifiesItself) {
    ASSERT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.items,
              (Texts{"Tavik Kintex 7 FPGA Module A 0", "Tavik Kintex 7 FPGA Module B 1"}));
    EXPECT_EQ(engine.setupDevice(0), 0);
    EXPECT_TRUE(engine.log.empty());
    std::uint8_t id[3] = {};
    EXPECT_EQ(engine.flashReadId(id, 3), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(id, id + 3), (std::vector<std::uint8_t>{0x20, 0xBA, 0x18}));
    // Starts with the busy bit set, so a read that left the byte untouched would not pass for a
    // ready flash.
    std::uint8_t status = 0xFF;
    EXPECT_EQ(engine.flashReadStatus(&status), 0);
    EXPECT_EQ(status & 0x01, 0);
}

// The old bytes start 256 before the sector at 0x010000 and end 256 after it, so an erase that
// reached too far would show. The neighbours are checked at 0x00FFFF, which is old[0xFF], and at
// 0x020000, which is old[0x10100].
TEST_F(SimulatedModule, ASectorIsErasedAndPagesAreProgrammedAndReadBack) {
    openEntry(0);
    const std::vector<std::uint8_t> old = bytePattern(65536 + 512, 7);
    ftsim_flash_poke(0x00FF00, old.data(), old.size());

    EXPECT_EQ(engine.flashWriteEnable(), 0);
    EXPECT_EQ(engine.flashSectorErase(0x010000), 0);
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(10), false), 0);
    const std::vector<std::uint8_t> erased = flashContents(0x010000, 65536);
    EXPECT_TRUE(
        std::all_of(erased.begin(), erased.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(flashContents(0x00FFFF, 1)[0], old[0xFF]);
    EXPECT_EQ(flashContents(0x020000, 1)[0], old[0x10100]);

    std::vector<std::uint8_t> pages = bytePattern(512, 3);
    // Write enable is repeated for each page because the flash clears it once a program or erase
    // is done. Each offset starts a 256-byte page, so neither write crosses a page boundary, where
    // the address would wrap.
    for (std::uint32_t offset : {0u, 256u}) {
        EXPECT_EQ(engine.flashWriteEnable(), 0);
        EXPECT_EQ(engine.writeToFlash(0x010000 + offset, pages.data() + offset, 256), 0);
        EXPECT_EQ(engine.flashBusyPoll(milliseconds(500), false), 0);
    }
    // The simulator's memory is compared before the engine reads it back, so a programming fault
    // can be told from a read fault.
    EXPECT_EQ(flashContents(0x010000, 512), pages);
    std::vector<std::uint8_t> back(512);
    EXPECT_EQ(engine.readFromFlash(back.data(), 0x010000, 512), 0);
    EXPECT_EQ(back, pages);
    EXPECT_TRUE(engine.log.empty());
}

// Time is taken from the simulator's counters, not the real clock. The modelled time must cover
// the whole busy time, which shows that the poll did not return while the erase was still running.
TEST_F(SimulatedModule, TheBusyPollLastsAsLongAsTheFlashIsBusy) {
    ftsim_use_maximum_timings(1);
    openEntry(0);
    const ftsim_stats beforeErase = stats();
    ASSERT_EQ(engine.flashWriteEnable(), 0);
    ASSERT_EQ(engine.flashSectorErase(0), 0);
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(10), true), 0);
    const ftsim_stats afterPoll = stats();
    const std::uint64_t busy = afterPoll.flash_busy_ns - beforeErase.flash_busy_ns;
    EXPECT_GE(busy, 1'000'000'000u); // a 64 KB sector at the data sheet's maximum
    EXPECT_GE(afterPoll.modeled_ns - beforeErase.modeled_ns, busy);
    EXPECT_GT(std::count(engine.progress.begin(), engine.progress.end(), "events"), 100);
}

// The modelled clock follows a caller that sleeps: the flash's time passes in far fewer calls.
TEST_F(SimulatedModule, ABusyPollThatSleepsBetweenQueriesMakesFewCallsPerModelledSecond) {
#ifdef CODE_UNDER_ADDRESS_SANITIZER
    // An instrumented caller spins so slowly that the two ways of polling no longer differ by
    // the factor asked for here: the property belongs to the normal build.
    GTEST_SKIP() << "calls per modelled second are measured in the normal build";
#endif
    openEntry(0);
    // Polled as a library that gives no receive event is: the event would end every wait instead.
    engine.heldChannels.at(0).signalsReceive = false;
    double callsPerSecond[2] = {};
    for (int sleeping : {0, 1}) {
        // The first round polls without a pause and the second with 50 microseconds between
        // queries. Both erase the same sector, and dividing the calls by modelled seconds makes
        // the rounds comparable even if they last differently.
        engine.readDataPollPause = std::chrono::microseconds(sleeping == 1 ? 50 : 0);
        const ftsim_stats before = stats();
        ASSERT_EQ(engine.flashWriteEnable(), 0);
        ASSERT_EQ(engine.flashSectorErase(0), 0);
        ASSERT_EQ(engine.flashBusyPoll(std::chrono::seconds(10), false), 0);
        const ftsim_stats after = stats();
        callsPerSecond[sleeping] = static_cast<double>(after.calls - before.calls) * 1e9 /
                                   static_cast<double>(after.modeled_ns - before.modeled_ns);
    }
    EXPECT_LT(callsPerSecond[1] * 3, callsPerSecond[0])
        << callsPerSecond[1] << " against " << callsPerSecond[0];
}

// The stuck cases keep the busy bit set and run into the operation's own limit. The last sends no
// read command, so its 4 bytes cannot arrive and readDataTimeLimit has to end the wait.
TEST_F(SimulatedModule, EveryBoundEndsAWaitThatWouldNeverEnd) {
    openEntry(0);
    engine.readDataTimeLimit = milliseconds(20);
    engine.pageProgramTimeLimit = milliseconds(20);
    engine.sectorEraseTimeLimit = milliseconds(20);
    engine.chipEraseTimeLimit = milliseconds(20);
    std::uint8_t page[256] = {};
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::function<int()> operation;
    };
    const Case cases[] = {
        {"flash stuck busy in a page program", [] { ftsim_flash_stuck_busy(1); },
         [&] { return engine.pageProgram(page, 0, 256); }},
        {"flash stuck busy in a chip erase", [] { ftsim_flash_stuck_busy(1); },
         [&] { return engine.flashChipErase(); }},
        {"data in stuck high in a sector erase", [] { ftsim_data_in_stuck(1); },
         [&] { return engine.eraseFlash(1); }},
        {"bytes never asked for", [] {},
         [&] {
             std::uint32_t got = 0;
             return engine.ReadData(page, 4, &got);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.operation(), cd2xx::TIMED_OUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // Both faults are lifted after each case, whichever was set, so that the next one meets
        // its own fault alone.
        ftsim_flash_stuck_busy(0);
        ftsim_data_in_stuck(-1);
    }
}

// The poll's writes are chip select, header, opcode and read command, so the fourth is lost. From
// then on commands are refused with STREAM_OUT_OF_STEP before they reach the channel, which the
// unchanged write count shows, until setupDevice brings the stream back in step.
TEST_F(SimulatedModule, AWriteLostInAPollEndsItAndNothingMoreIsSentUntilTheChannelIsSetUp) {
    openEntry(0);
    ASSERT_EQ(engine.flashWriteEnable(), 0);
    ASSERT_EQ(engine.flashSectorErase(0), 0);
    // The fourth write of the first poll asks for the status byte: no answer is waited for.
    ftsim_fail_call("FT_Write", stats().usb_writes + 4, 0, FT_IO_ERROR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(10), false), FT_IO_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(engine.log, Texts{"WriteBytes 1 failed with :  4"});

    const std::uint64_t writes = stats().usb_writes;
    std::uint8_t page[256];
    EXPECT_EQ(engine.readFromFlash(page, 0, 256), cd2xx::STREAM_OUT_OF_STEP);
    EXPECT_EQ(engine.flashWriteEnable(), cd2xx::STREAM_OUT_OF_STEP);
    EXPECT_EQ(stats().usb_writes, writes);

    ASSERT_EQ(engine.setupDevice(0), 0);
    EXPECT_EQ(engine.flashBusyPoll(std::chrono::seconds(10), false), 0);
    // Still the one line from the lost write: neither the refused commands nor the new set-up and
    // poll added to the log.
    EXPECT_EQ(engine.log.size(), 1u);
}
