// Program runs from each starting state, reads, erases, identification and clock settings.
#include "batched_module.h"

#include <cstring>
#include <numeric>

using Addresses = std::vector<std::uint32_t>;
using Texts = std::vector<std::string>;

namespace {

constexpr std::uint32_t SECTOR = 0x10000;
constexpr std::uint32_t PAGE = 0x100;

// `from` must lie on a page border, but `to` need not: a page that merely begins before it counts.
// pageRange(0, 40 * 256 + 17) gives 41 addresses, the last one 0x2800.
Addresses pageRange(std::uint32_t from, std::uint32_t to, Addresses skipped = {}) {
    Addresses pages;
    for (std::uint32_t address = from; address < to; address += PAGE) {
        if (std::find(skipped.begin(), skipped.end(), address) == skipped.end())
            pages.push_back(address);
    }
    return pages;
}

// The parts stay in the order given, neither sorted nor freed of duplicates, so a caller that
// compares the result with sorted() has to pass them in ascending order.
Addresses joined(std::initializer_list<Addresses> parts) {
    Addresses all;
    for (const Addresses& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Used where a test fixes which pages are written but not in which order they go out.
Addresses sorted(Addresses addresses) {
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

// Four sectors, the last one partial and ending in a partial page. The flash holds sector 0 as
// the image has it, sector 1 with a few bits still 1 that the image has at 0, sector 2 another
// image's bytes, sector 3 erased; one page of sector 2 and one of sector 3 are all 0xFF in the
// image. The rest of the last sector is not the image's: it is read and kept.
class StartingStates : public BatchedModule {
  protected:
    // 0x35031 bytes: the last sector has 0x50 full pages and 0x31 bytes of one more, which leaves
    // 4 * 0x10000 - 0x35031 = 45007 bytes of it to be kept.
    static constexpr std::uint32_t LENGTH = 3 * SECTOR + 0x5031;
    static constexpr std::uint32_t BLANK_IN_ERASED = 2 * SECTOR + 0x100;
    static constexpr std::uint32_t BLANK_IN_PROGRAMMED = 3 * SECTOR + 0x200;
    const Addresses raisedPages{SECTOR, SECTOR + 0x500};
    std::vector<std::uint8_t> image = bytePattern(LENGTH, 3);
    flash::RunReport report;

    void SetUp() override {
        BatchedModule::SetUp();
        // A page of 0xFF needs no programming on erased flash, so expectedPages leaves both of
        // these out.
        std::memset(&image[BLANK_IN_ERASED], 0xFF, PAGE);
        std::memset(&image[BLANK_IN_PROGRAMMED], 0xFF, PAGE);
        std::vector<std::uint8_t> held(image.begin(), image.begin() + 3 * SECTOR);
        // x | ~x has every bit set, so byte 7 of each of these pages becomes 0xFF. Programming
        // only turns 1 into 0, which is why the image's value can still be reached from here
        // without an erase.
        for (std::uint32_t page : raisedPages)
            held[page + 7] = static_cast<std::uint8_t>(held[page + 7] | 0x81 | ~held[page + 7]);
        const std::vector<std::uint8_t> other = bytePattern(SECTOR, 77);
        // Unrelated bytes have 0 where the image needs 1, and only an erase raises a bit again.
        // That makes sector 2 the one sector that has to be erased.
        std::copy(other.begin(), other.end(), held.begin() + 2 * SECTOR);
        // The poke sets the contents without going through the protocol, as the tests count
        // commands exactly. It stops before sector 3, which therefore stays erased.
        ftsim_flash_poke(0, held.data(), held.size());
    }

    // The report is a member filled anew by each run, so a test that runs twice checks the second
    // run's numbers.
    int program(bool full = false) {
        flash::ProgramOptions options;
        options.full = full;
        return protocol.program(image.data(), LENGTH, options, report);
    }

    // Already ascending: 2 pages in sector 1, 255 in sector 2 and 80 in sector 3, 337 in all.
    // Sector 0 matches the image and adds none.
    Addresses expectedPages() const {
        return joined({raisedPages, pageRange(2 * SECTOR, 3 * SECTOR, {BLANK_IN_ERASED}),
                       pageRange(3 * SECTOR, LENGTH, {BLANK_IN_PROGRAMMED})});
    }
};

TEST_F(StartingStates, OnlyTheSectorsAndPagesThatDifferAreWrittenAndAllOfThemReadBack) {
    ASSERT_EQ(program(), 0);
    EXPECT_TRUE(flashHolds(image));
    EXPECT_EQ(addressesOf(0xD8), Addresses{2 * SECTOR});
    EXPECT_EQ(sorted(addressesOf(0x02)), expectedPages());
    EXPECT_TRUE(addressesOf(0x02, false).empty()) << "typical timings: no page goes twice";
    const std::vector<ftsim_flash_command> pages = flashCommands(0x02);
    // Page 0x35000 holds only 49 bytes of the image; the other 207 are the flash's own, sent along
    // to fill the page.
    EXPECT_EQ(pages.back().length, PAGE) << "the last page with the bytes kept after the image";

    const std::vector<ftsim_flash_command> reads = flashCommands(0x03);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].address, 0u);
    // The compare reads whole sectors, beyond the image's end, because the bytes after it must be
    // known to be kept.
    EXPECT_EQ(reads[0].length, 4 * SECTOR);
    EXPECT_EQ(reads[1].address, SECTOR) << "the unchanged sector counts as verified by the compare";
    EXPECT_EQ(reads[1].length, 3 * SECTOR);

    EXPECT_EQ(report.sectorsErased, 1u);
    EXPECT_EQ(report.sectorsUnchanged, 1u);
    // Sectors 1 and 3: both get from their present contents to the image's by clearing bits alone.
    EXPECT_EQ(report.sectorsWithoutErase, 2u);
    EXPECT_EQ(report.pagesProgrammed, expectedPages().size());
    // Four sectors for the compare and three for the verify.
    EXPECT_EQ(report.bytesRead, 7u * SECTOR);
    EXPECT_EQ(report.bytesPreserved, 4u * SECTOR - LENGTH);
    EXPECT_EQ(report.bytesVerified, LENGTH);
    EXPECT_FALSE(report.differs);
    // 337 * 256 = 86272: the phase's total counts whole pages and leaves the blank ones out, so
    // its progress can reach the total.
    const std::uint64_t programmedBytes = expectedPages().size() * PAGE;
    EXPECT_EQ(phaseOutline(),
              (Texts{"compare " + std::to_string(4 * SECTOR), "ended 0", "erase 65536", "ended 0",
                     "program " + std::to_string(programmedBytes), "ended 0",
                     "verify " + std::to_string(3 * SECTOR), "ended 0"}));
    EXPECT_TRUE(engine.log.empty());
    EXPECT_TRUE(chipSelectReleased(engine));
}

TEST_F(StartingStates, TheSameImageAgainIsOnlyReadOnce) {
    ASSERT_EQ(program(), 0);
    // The command list goes on growing from run to run, so the second run's commands are those
    // from this index on.
    const std::size_t commandsBefore = ftsim_flash_command_count();
    ASSERT_EQ(program(), 0);
    Texts after;
    for (std::size_t i = commandsBefore; i < ftsim_flash_command_count(); ++i) {
        ftsim_flash_command command{};
        ftsim_flash_command_at(i, &command);
        after.push_back(std::to_string(command.opcode) + " " + std::to_string(command.length));
    }
    // A single entry, "3 262144": besides the one read there is no write enable, no status poll
    // and no second read to verify.
    EXPECT_EQ(after, Texts{"3 " + std::to_string(4 * SECTOR)});
    EXPECT_EQ(report.sectorsUnchanged, 4u);
    EXPECT_EQ(report.pagesProgrammed, 0u);
    EXPECT_EQ(report.bytesVerified, LENGTH);
}

TEST_F(StartingStates, AFullRunErasesEverySectorWithoutComparing) {
    ASSERT_EQ(program(true), 0);
    EXPECT_TRUE(flashHolds(image));
    // The sector holding bytes to keep goes first, rewritten before anything else is erased.
    EXPECT_EQ(addressesOf(0xD8), (Addresses{3 * SECTOR, 0, SECTOR, 2 * SECTOR}));
    // 847 of the image's 849 pages: even a full run skips the two blank ones. Sorting is needed
    // here, since the pages of sector 3 are written before those of sector 0.
    EXPECT_EQ(sorted(addressesOf(0x02)),
              pageRange(0, LENGTH, {BLANK_IN_ERASED, BLANK_IN_PROGRAMMED}));
    // Only the bytes after the image are read first, to be kept; then all is read back.
    ASSERT_EQ(flashCommands(0x03).size(), 2u);
    EXPECT_EQ(flashCommands(0x03)[0].address, LENGTH);
    EXPECT_EQ(flashCommands(0x03)[0].length, 4 * SECTOR - LENGTH);
    EXPECT_EQ(flashCommands(0x03)[1].length, 4 * SECTOR);
    EXPECT_EQ(report.sectorsErased, 4u);
    // 45007 bytes: the compare phase still opens the run, but its total covers just the bytes to
    // be kept.
    EXPECT_EQ(engine.phases.front(), "compare " + std::to_string(4 * SECTOR - LENGTH));
}

// Pages that take the data sheet's longest time make the pipeline's attempts meet a busy flash.
TEST_F(BatchedModule, PagesMetBusyGoAgainAndEachCountsOnceWhenTaken) {
    // 40 full pages and 17 bytes make 41 pages, the count the report must show however often a
    // page is sent.
    const std::vector<std::uint8_t> image = bytePattern(40 * PAGE + 17, 4);
    ftsim_use_maximum_timings(1);
    flash::RunReport report;
    ASSERT_EQ(protocol.program(image.data(), image.size(), {}, report), 0);
    EXPECT_TRUE(flashHolds(image));
    EXPECT_EQ(sorted(addressesOf(0x02)), pageRange(0, image.size()));
    // At least one attempt has to be ignored, or the test would not have exercised the repeat at
    // all.
    EXPECT_FALSE(addressesOf(0x02, false).empty());
    EXPECT_EQ(report.pagesProgrammed, 41u);
    EXPECT_TRUE(addressesOf(0xD8).empty());
}

TEST_F(BatchedModule, BitsTheFlashFailsToProgramAreFoundAtEitherTiming) {
    for (int maximum : {0, 1}) {
        SCOPED_TRACE(maximum);
        // The second pass needs an erased flash again; otherwise it would find the first pass's
        // image, with its failed byte, already there.
        restartOnFreshModule();
        const std::vector<std::uint8_t> image = bytePattern(3 * PAGE, 5);
        const std::uint32_t weak = PAGE + 9;
        ftsim_use_maximum_timings(maximum);
        // The mask has a 1 for each bit the image has at 0, which are exactly the bits programming
        // would have to clear at address 0x109.
        ftsim_fail_program_bits(weak, static_cast<std::uint8_t>(~image[weak]));
        flash::RunReport report;
        EXPECT_EQ(protocol.program(image.data(), image.size(), {}, report),
                  morvatConfig::IMAGE_DIFFERS);
        EXPECT_TRUE(report.differs);
        EXPECT_EQ(report.firstDifference, weak);
        EXPECT_EQ(report.differingBytes, 1u);
        EXPECT_EQ(engine.log, Texts{"The flash differs from the image in 1 bytes, the first at "
                                    "address 0x000109."});
        EXPECT_EQ(engine.phases.back(), "ended 1001");
        engine.phases.clear();
    }
}

TEST_F(BatchedModule, VerifyComparesEveryByteAndCountsTheDifferences) {
    std::vector<std::uint8_t> image = bytePattern(SECTOR + 100, 6);
    ftsim_flash_poke(0, image.data(), image.size());
    flash::RunReport report;
    EXPECT_EQ(protocol.verify(image.data(), image.size(), report), 0);
    EXPECT_EQ(report.bytesVerified, image.size());
    // The later address is changed first and the earlier one second, and the two lie in different
    // sectors: firstDifference must be the lowest address, and counting must go on past it.
    image[SECTOR + 99] ^= 1;
    image[70] ^= 0x10;
    EXPECT_EQ(protocol.verify(image.data(), image.size(), report), morvatConfig::IMAGE_DIFFERS);
    EXPECT_EQ(report.firstDifference, 70u);
    EXPECT_EQ(report.differingBytes, 2u);
    EXPECT_EQ(report.bytesVerified, image.size() - 2);
}

// At the maximum timings pages are met busy and go again: a stop still leaves no page before the
// last one taken unprogrammed.
class StopAtEitherTiming : public BatchedModule, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Timings, StopAtEitherTiming, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The text becomes the end of the test's name, in which GoogleTest
                             // accepts only letters, digits and underscores.
                             return info.param ? "maximum" : "typical";
                         });

TEST_P(StopAtEitherTiming, AStopEndsProgrammingAfterThePagesInFlightWithTheFlashIdle) {
    ftsim_use_maximum_timings(GetParam());
    const std::vector<std::uint8_t> image = bytePattern(64 * PAGE, 7);
    // Asks for the stop once three pages are reported done. Pages already sent may still be taken,
    // so the checks below give a range, 3 to 63 pages, and no exact count.
    engine.stopWhen = [&] { return progressOf("program") >= 3 * PAGE; };
    flash::RunReport report;
    EXPECT_EQ(protocol.program(image.data(), image.size(), {}, report), morvatConfig::STOPPED);
    const Addresses programmed = addressesOf(0x02);
    EXPECT_EQ(report.pagesProgrammed, programmed.size());
    EXPECT_GE(programmed.size(), 3u);
    EXPECT_LT(programmed.size(), 64u);
    // Comparing the first programmed.size() pages as one block also proves that there is no gap: a
    // page skipped while a later one was taken would show up as 0xFF here.
    EXPECT_EQ(flashContents(0, programmed.size() * PAGE),
              std::vector<std::uint8_t>(image.begin(), image.begin() + programmed.size() * PAGE));
    EXPECT_EQ(engine.phases.back(), "ended 1003");
    EXPECT_TRUE(chipSelectReleased(engine));
    // Starts with the busy bit set, so that a status that was never filled in cannot pass for an
    // idle flash.
    std::uint8_t status = 0xFF;
    ASSERT_EQ(protocol.readStatusRegister(status), 0);
    EXPECT_EQ(status & 0x01, 0) << "the last page program had finished";
}

// What a program run told about its kept bytes.
struct KeptBytesHeard : flash::KeptBytes {
    // The buffer is indexed by flash address, so a span's bytes begin at flash + span.address. The
    // parameter has the namespace's name, yet flash::Extent still works, because a name before ::
    // is looked up among namespaces and types only.
    void beforeErase(const std::vector<flash::Extent>& spans, const std::uint8_t* flash) override {
        for (const flash::Extent& span : spans)
            kept.insert(kept.end(), {span.address, span.length});
        // What it was given is what the flash holds there before the erase.
        keptMatch = std::all_of(spans.begin(), spans.end(), [&](const flash::Extent& span) {
            std::vector<std::uint8_t> now(span.length);
            ftsim_flash_peek(span.address, now.data(), now.size());
            return std::equal(now.begin(), now.end(), flash + span.address);
        });
    }
    void stopWaits(const flash::Extent& erased) override { waits.push_back(erased.address); }
    void restored() override { ++restorations; }

    Addresses kept; // address, length, ...
    // False until beforeErase has been called, so a run that never reports its kept bytes fails
    // the test. A further call replaces the result.
    bool keptMatch = false;
    Addresses waits;
    int restorations = 0;
};

// An image from 0x8800 to 0x18800 keeps bytes before it in sector 0 and after it in sector 1. A
// stop asked for as soon as the first erase is under way is taken only once the erased sector or
// subsector holds its kept bytes again, and the run says it waits; every other erase comes after.
TEST_F(BatchedModule, AStopWaitsUntilAnErasedSectorHoldsItsKeptBytesAgain) {
    const std::vector<std::uint8_t> held = bytePattern(3 * SECTOR, 11);
    ftsim_flash_poke(0, held.data(), held.size());
    const std::vector<std::uint8_t> image = bytePattern(SECTOR, 12);
    // Both ends of the image fall inside a sector, so each of the two sectors it touches has bytes
    // to keep, 0x8800 before it and 0x7800 after it.
    const flash::Placement placement{image.data(), 0x8800, SECTOR, {{0x8800, SECTOR}}};
    KeptBytesHeard heard;
    flash::ProgramOptions options;
    options.kept = &heard;
    // Counts both erase opcodes, as the run may clear a kept part with either, and the stop has to
    // come after the first erase of whichever kind.
    const auto erases = [] { return addressesOf(0xD8).size() + addressesOf(0x20).size(); };
    engine.stopWhen = [&] { return erases() >= 1; };
    flash::RunReport report;
    EXPECT_EQ(protocol.program(placement, options, report), morvatConfig::STOPPED);
    engine.stopWhen = nullptr;

    // Spans for both sectors are announced, although the stop lets only one erase happen.
    EXPECT_EQ(heard.kept, (Addresses{0, 0x8800, 0x18800, SECTOR - 0x8800}));
    EXPECT_TRUE(heard.keptMatch);
    ASSERT_EQ(heard.waits.size(), 1u);
    EXPECT_EQ(erases(), 1u) << "the stop came before the next erase";
    EXPECT_EQ(heard.restorations, 1);
    EXPECT_TRUE(report.keptNotRestored.empty());
    // 0x8800 + 0x7800 = 65536. The kept bytes of the sector that was never erased count as
    // preserved too.
    EXPECT_EQ(report.bytesPreserved, 2 * SECTOR - SECTOR);
    const std::vector<std::uint8_t> now = flashContents(0, 3 * SECTOR);
    // The u suffixes are needed: both pairs must have the same type for the braced list to be
    // deduced, and 2 * SECTOR is unsigned.
    for (const auto& [from, to] : {std::pair{0u, 0x8800u}, std::pair{0x18800u, 2 * SECTOR}})
        EXPECT_TRUE(std::equal(now.begin() + from, now.begin() + to, held.begin() + from))
            << "kept bytes from " << from << " lost";
    EXPECT_TRUE(std::equal(now.begin() + 2 * SECTOR, now.end(), held.begin() + 2 * SECTOR));
    EXPECT_TRUE(chipSelectReleased(engine));
}

TEST_F(BatchedModule, ReadsStreamTheRangeAndStopBetweenBlocks) {
    const std::vector<std::uint8_t> held = bytePattern(5 * SECTOR, 8);
    ftsim_flash_poke(0x100000, held.data(), held.size());
    std::vector<std::uint8_t> out(held.size() - 3);
    const std::uint64_t writesBefore = stats().usb_writes;
    ASSERT_EQ(protocol.read(0x100003, out.data(), out.size()), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), held.begin() + 3));
    // 327677 bytes in at most four writes: one request for every 32768 bytes would already take
    // ten.
    EXPECT_LE(stats().usb_writes - writesBefore, 4u);
    EXPECT_EQ(phaseOutline(), (Texts{"read " + std::to_string(out.size()), "ended 0"}));
    EXPECT_EQ(lastProgress(), out.size());

    engine.phases.clear();
    // progressOf gives 0 unless a read is the phase under way, so the progress left by an earlier
    // phase cannot trigger the stop.
    engine.stopWhen = [&] { return progressOf("read") >= 32768; };
    EXPECT_EQ(protocol.read(0x100000, out.data(), out.size()), morvatConfig::STOPPED);
    EXPECT_LT(lastProgress(), out.size());
    EXPECT_TRUE(chipSelectReleased(engine));
    engine.stopWhen = nullptr;
    // What was asked for before the stop was all taken in: nothing stale is left for the next.
    std::uint8_t id[3] = {};
    ASSERT_EQ(protocol.readIdentification(id), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(id, id + 3), (std::vector<std::uint8_t>{0x20, 0xBA, 0x18}));

    // The last of the five bytes would lie one past the end of the flash, so the whole read is
    // refused rather than shortened.
    EXPECT_EQ(protocol.read(morvatConfig::FLASH_SIZE - 4, out.data(), 5), FT_INVALID_PARAMETER);
}

TEST_F(BatchedModule, AChipEraseLeavesEveryByteErased) {
    const std::vector<std::uint8_t> held = bytePattern(SECTOR, 10);
    // Gives the far end of the flash something to lose, so that an erase that did not reach it
    // would be noticed.
    ftsim_flash_poke(morvatConfig::FLASH_SIZE - SECTOR, held.data(), held.size());
    engine.chipEraseTimeLimit = std::chrono::milliseconds(60000);
    EXPECT_EQ(protocol.eraseChip(), 0);
    EXPECT_EQ(addressesOf(0xC7).size(), 1u);
    EXPECT_EQ(flashContents(morvatConfig::FLASH_SIZE - SECTOR, SECTOR),
              std::vector<std::uint8_t>(SECTOR, 0xFF));
    // While the flash is busy each poll tells the front end that the run is alive, nothing done.
    ASSERT_GE(engine.phases.size(), 4u);
    EXPECT_EQ(engine.phases.front(), "erase 16777216");
    const Texts waiting(engine.phases.begin() + 1, engine.phases.end() - 2);
    EXPECT_EQ(waiting, Texts(waiting.size(), "progress 0"));
    EXPECT_EQ(Texts(engine.phases.end() - 2, engine.phases.end()),
              (Texts{"progress 16777216", "ended 0"}));
}

TEST_F(BatchedModule, AnEraseTheFlashDoesNotStartIsAnError) {
    // Block protection of the top sector: the flash ignores its erase.
    engine.flashWriteEnable();
    // The register takes a write only after a write enable, hence the order of these two calls.
    engine.flashWriteStatus(0x04);
    std::uint8_t status = 0;
    // Waits for the status write to finish. The flash ignores an erase while it is busy, and the
    // test would then see a refusal for the wrong reason.
    ASSERT_EQ(engine.flashBusyPoll(std::chrono::milliseconds(100), false), 0);
    engine.log.clear();
    EXPECT_EQ(protocol.erase(morvatConfig::FLASH_SIZE - SECTOR, 1), FT_OTHER_ERROR);
    EXPECT_EQ(engine.log,
              Texts{"The flash did not start the erase at address 0xff0000 (status 0x06)."});
    EXPECT_EQ(protocol.readStatusRegister(status), 0);
    // 0x04 is the protection set above, and 0x02 the write enable latch, still set because no
    // erase ran to clear it.
    EXPECT_EQ(status, 0x06);
}

TEST_F(BatchedModule, EachOfferedClockRunsTheSerialClockAtThatRate) {
    // Each rate is 30 divided by a whole number: 7.5 is 30 / 4 and 1.2 is 30 / 25.
    EXPECT_EQ(batched::BatchedProtocol::possibleClocks(),
              (std::vector<double>{30, 15, 10, 7.5, 6, 3, 2, 1.5, 1.2, 1}));
    const std::vector<std::uint8_t> held = bytePattern(4096, 9);
    ftsim_flash_poke(0x2000, held.data(), held.size());
    for (double megahertz : batched::BatchedProtocol::possibleClocks()) {
        SCOPED_TRACE(megahertz);
        ASSERT_EQ(protocol.setClock(megahertz), 0);
        std::vector<std::uint8_t> out(held.size());
        const std::uint64_t clockBefore = stats().serial_clock_ns;
        ASSERT_EQ(protocol.read(0x2000, out.data(), out.size()), 0);
        EXPECT_EQ(out, held);
        // Four bytes of command and address and 4096 of data are 32800 clocks, in nanoseconds:
        // 32,800,000 at 1 MHz and about 1,093,333 at 30 MHz.
        const double expected = (4 + 4096) * 8 * 1000 / megahertz;
        // The tolerance is about 3.3 clocks at any rate, so a single extra byte, 8 clocks, fails.
        EXPECT_NEAR(double(stats().serial_clock_ns - clockBefore), expected, expected * 1e-4);
    }
    const std::uint64_t writesBefore = stats().usb_writes;
    // Zero, a negative rate, two above the highest and 7, which lies between two offered rates:
    // none is rounded to a neighbour, and nothing is sent.
    for (double refused : {0.0, 7.0, 31.0, 60.0, -6.0})
        EXPECT_EQ(protocol.setClock(refused), FT_INVALID_PARAMETER);
    EXPECT_EQ(stats().usb_writes, writesBefore);
}

} // namespace
