// Erase, programming and verification of whole images on the simulated module.
#include "simulated_module.h"

#include <algorithm>
#include <cstring>

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;

namespace {

const std::string COMPLETED = "Programming completed...";

// Runs the phases on one engine and keeps each one's status and gauge trace, so a test can judge a
// phase after later ones have run. `image` is the test's own copy of the expected bytes, separate
// from the engine's buffer.
class SimulatedPhases : public SimulatedModule {
  protected:
    std::vector<std::uint8_t> image;
    // -1 stands for a phase that has not run, so a skipped phase cannot pass for success, which is
    // 0.
    int eraseResult = -1;
    int programResult = -1;
    int verifyResult = -1;
    Texts eraseProgress, programProgress, verifyProgress;

    // Copies without a bounds check, so the caller must keep the size within engine.imageBuffer;
    // the largest image loaded here is FLASH_SIZE bytes.
    void loadImage(std::vector<std::uint8_t> bytes) {
        image = std::move(bytes);
        std::memcpy(engine.imageBuffer, image.data(), image.size());
        engine.imageLength = static_cast<std::uint32_t>(image.size());
    }

    // The three phases in Program Flash's order, each with the gauge's part kept apart.
    void runPhases() {
        // No phase stops the next: all three run whatever the earlier ones returned, which lets
        // the refusal and busy tests see every status. The length comes from engine.imageLength,
        // so a test can change that field alone without loading bytes.
        eraseResult = engine.eraseFlash(engine.imageLength);
        eraseProgress = takeProgress();
        engine.pulseChipSelect();
        programResult = engine.programImage();
        programProgress = takeProgress();
        engine.pulseChipSelect();
        verifyResult = engine.verifyImage();
        verifyProgress = takeProgress();
    }

    // Swapping leaves engine.progress empty, so the next phase's trace starts from nothing.
    Texts takeProgress() {
        Texts taken;
        taken.swap(engine.progress);
        return taken;
    }

    bool logSays(const std::string& line) const {
        return std::find(engine.log.begin(), engine.log.end(), line) != engine.log.end();
    }
};

// The gauge's positions, without the event dispatches between them.
Texts positions(const Texts& progress) {
    Texts kept;
    std::copy_if(progress.begin(), progress.end(), std::back_inserter(kept),
                 [](const std::string& entry) { return entry != "events"; });
    return kept;
}

// rfind at position 0 is a prefix test, so range entries are not judged. A position at the very
// end of the trace counts as a failure, and checking for the end first keeps progress[i + 1]
// inside the vector.
bool eachPositionIsFollowedByEvents(const Texts& progress) {
    for (std::size_t i = 0; i < progress.size(); ++i) {
        if (progress[i].rfind("progress ", 0) == 0 &&
            (i + 1 == progress.size() || progress[i + 1] != "events"))
            return false;
    }
    return true;
}

// progressOf("257", {256, 257}) gives "range 257", "progress 256", "progress 257".
Texts progressOf(const std::string& range, std::vector<std::uint32_t> values) {
    Texts texts{"range " + range};
    for (std::uint32_t value : values)
        texts.push_back("progress " + std::to_string(value));
    return texts;
}

} // namespace

TEST_F(SimulatedPhases, ImagesOfEachShapeGoWholeIntoTheFlash) {
    struct Case {
        std::uint32_t length;
        std::vector<std::uint32_t> sectors;
        std::size_t pages;
        std::uint32_t lastPageAddress;
        std::uint32_t lastPageLength;
        std::vector<std::uint32_t> programPositionsAtEnd; // the last ones, or all
        std::vector<std::uint32_t> readPositions;
    };
    // 65537 bytes need a second sector and a 257th page for the one byte at 65536; 100000 bytes
    // make 390 full pages, up to 99840, and a last page of 160. Read positions come every 32768
    // bytes and once more at the end if the length is not a multiple.
    const Case cases[] = {
        {1, {0}, 1, 0, 1, {1}, {1}},
        {257, {0}, 2, 256, 1, {256, 257}, {257}},
        {65536, {0}, 256, 65280, 256, {65280, 65536}, {32768, 65536}},
        {65537, {0, 65536}, 257, 65536, 1, {65536, 65537}, {32768, 65536, 65537}},
        {100000, {0, 65536}, 391, 99840, 160, {99840, 100000}, {32768, 65536, 98304, 100000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        restartOnFreshModule();
        // Old contents where the image goes: only an erase lets the pages take the new bytes.
        const std::vector<std::uint8_t> old = bytePattern(c.sectors.size() * 65536, 99);
        ftsim_flash_poke(0, old.data(), old.size());
        loadImage(bytePattern(c.length, c.length));

        runPhases();
        EXPECT_EQ(eraseResult, 0);
        EXPECT_EQ(programResult, 0);
        EXPECT_EQ(verifyResult, 0);
        EXPECT_EQ(engine.log, (Texts{"Erasing flash sectors...", "Programming flash...",
                                     "Verifying image...", COMPLETED}));
        EXPECT_EQ(flashContents(0, c.length), image);

        std::vector<std::uint32_t> erased;
        for (const ftsim_flash_command& command : flashCommands(0xD8))
            erased.push_back(command.address);
        // The same numbers serve twice: the erase gauge reports each sector's start address rather
        // than the bytes done, so 65537 bytes give positions 0 and 65536.
        EXPECT_EQ(erased, c.sectors);
        EXPECT_EQ(positions(eraseProgress), progressOf(std::to_string(c.length), c.sectors));

        const std::vector<ftsim_flash_command> pages = flashCommands(0x02);
        // Has to stop the test on a mismatch: back() and end() - 1 below need at least one page.
        ASSERT_EQ(pages.size(), c.pages);
        EXPECT_EQ(pages.back().address, c.lastPageAddress);
        EXPECT_EQ(pages.back().length, c.lastPageLength);
        // The last page is left out because it may be short; with a single page the range is empty
        // and the check holds.
        EXPECT_TRUE(std::all_of(pages.begin(), pages.end() - 1, [](const ftsim_flash_command& p) {
            return p.length == 256 && p.address % 256 == 0;
        }));
        const Texts programPositions = positions(programProgress);
        ASSERT_EQ(programPositions.size(), c.pages + 1);
        // Only the tail is compared: the first entry of expectedEnd is the range line progressOf
        // puts in front, and begin() + 1 skips it. For 100000 bytes the last two of 392 entries
        // must be 99840 and 100000.
        const Texts expectedEnd = progressOf("", c.programPositionsAtEnd);
        EXPECT_TRUE(std::equal(expectedEnd.begin() + 1, expectedEnd.end(),
                               programPositions.end() - c.programPositionsAtEnd.size()));
        EXPECT_TRUE(eachPositionIsFollowedByEvents(programProgress));

        const std::vector<ftsim_flash_command> reads = flashCommands(0x03);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].address, 0u);
        EXPECT_EQ(reads[0].length, c.length);
        EXPECT_EQ(positions(verifyProgress), progressOf(std::to_string(c.length), c.readPositions));
        EXPECT_TRUE(eachPositionIsFollowedByEvents(verifyProgress));
        engine.CloseDevice();
    }
}

TEST_F(SimulatedPhases, WithNoImageNothingIsErasedOrWrittenAndVerificationSaysSo) {
    openEntry(0);
    runPhases();
    EXPECT_EQ(eraseResult, 0);
    EXPECT_EQ(programResult, 0);
    // Erase and programming succeed with nothing to do, logging their start and setting a zero
    // range; verification instead returns an error and must leave the gauge untouched.
    EXPECT_EQ(verifyResult, morvatConfig::NO_IMAGE_LOADED);
    EXPECT_EQ(engine.log,
              (Texts{"Erasing flash sectors...", "Programming flash...", "Bit file not loaded ?"}));
    EXPECT_EQ(eraseProgress, Texts{"range 0"});
    EXPECT_EQ(programProgress, Texts{"range 0"});
    EXPECT_TRUE(verifyProgress.empty());
    EXPECT_EQ(ftsim_flash_command_count(), 0u);
}

TEST_F(SimulatedPhases, AnImageOfTheWholeFlashFitsAndOneByteMoreIsRefusedUntouched) {
    openEntry(0);
    loadImage(bytePattern(morvatConfig::FLASH_SIZE, 5));
    EXPECT_TRUE(engine.imageFitsFlash());
    runPhases();
    EXPECT_EQ(engine.log.back(), COMPLETED);
    // 256 sectors of 64 KiB and 65536 pages of 256 bytes both make 16 MiB.
    EXPECT_EQ(flashCommands(0xD8).size(), 256u);
    EXPECT_EQ(flashCommands(0x02).size(), 65536u);
    EXPECT_TRUE(flashContents(0, image.size()) == image);

    restartOnFreshModule();
    const std::size_t commandsBefore = ftsim_flash_command_count();
    // Only the length goes one past the limit; no new bytes are loaded, as the phases must refuse
    // on the length alone.
    engine.imageLength = morvatConfig::FLASH_SIZE + 1;
    EXPECT_FALSE(engine.imageFitsFlash());
    runPhases();
    EXPECT_EQ(eraseResult, morvatConfig::IMAGE_TOO_LARGE);
    EXPECT_EQ(programResult, morvatConfig::IMAGE_TOO_LARGE);
    EXPECT_EQ(verifyResult, morvatConfig::IMAGE_TOO_LARGE);
    // The refusal comes before a phase logs its start or sets its range.
    EXPECT_TRUE(engine.log.empty());
    EXPECT_TRUE(eraseProgress.empty() && programProgress.empty() && verifyProgress.empty());
    EXPECT_EQ(ftsim_flash_command_count(), commandsBefore);
    const std::vector<std::uint8_t> start = flashContents(0, 65536);
    EXPECT_TRUE(std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(SimulatedPhases, APageProgramLongerThanAPageWritesOnlyThePage) {
    openEntry(0);
    std::vector<std::uint8_t> data = bytePattern(300, 8);
    // The length is cut to 256 and the call still returns 0, so the log line is the caller's only
    // sign of the 44 bytes left out.
    EXPECT_EQ(engine.pageProgram(data.data(), 0, 300), 0);
    EXPECT_EQ(engine.log, Texts{"Incorrect length requested for page program..."});
    EXPECT_EQ(flashContents(0, 256), std::vector<std::uint8_t>(data.begin(), data.begin() + 256));
    EXPECT_EQ(flashContents(256, 44), std::vector<std::uint8_t>(44, 0xFF));
    ASSERT_EQ(flashCommands(0x02).size(), 1u);
    EXPECT_EQ(flashCommands(0x02)[0].length, 256u);
}

TEST_F(SimulatedPhases, AFailingWriteEnableSendsNoPageProgram) {
    openEntry(0);
    std::vector<std::uint8_t> data = bytePattern(256, 9);
    // The write enable's fourth write releases chip select; its status is the command's.
    ftsim_fail_call("FT_Write", stats().usb_writes + 4, 0, FT_IO_ERROR);
    EXPECT_EQ(engine.pageProgram(data.data(), 0, 256), FT_IO_ERROR);
    EXPECT_EQ(engine.log, Texts{"flashWriteEnable failed..."});
    EXPECT_TRUE(flashCommands(0x02).empty());
}

TEST_F(SimulatedPhases, AFailingPageEndsProgrammingThereAndVerificationFails) {
    openEntry(0);
    loadImage(bytePattern(1024, 10));
    ASSERT_EQ(engine.eraseFlash(engine.imageLength), 0);
    // Once two pages are in, the third page's data write fails: the fifteenth write of its page,
    // after four for the write enable, then chip select, opcode, address and the data's header.
    engine.onProgress = [this](int value) {
        if (value == 512)
            ftsim_fail_call("FT_Write", stats().usb_writes + 15, 0, FT_IO_ERROR);
    };
    engine.log.clear();
    EXPECT_EQ(engine.programImage(), FT_IO_ERROR);
    EXPECT_EQ(engine.log, (Texts{"Programming flash...", "WriteBytes 2 failed with :  4",
                                 "writeToFlash failed...", "pageProgram failed..."}));
    EXPECT_EQ(flashContents(0, 512), std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
    EXPECT_EQ(flashContents(512, 512), std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_EQ(flashCommands(0x02).size(), 2u);

    // The MPSSE still waits for the data its header announced: nothing more is sent to it, so
    // the read-back fails, until the channel is set up again and the read-back shows the gap.
    engine.pulseChipSelect();
    EXPECT_EQ(engine.verifyImage(), cd2xx::STREAM_OUT_OF_STEP);
    EXPECT_EQ(engine.log.back(), "Unable to read from flash device...");
    // Sets the channel up again without resetting the module, so the flash keeps its two
    // programmed pages and bytes 512 to 1023 still read FF.
    ASSERT_EQ(engine.setupDevice(0), 0);
    EXPECT_EQ(engine.verifyImage(), morvatConfig::IMAGE_DIFFERS);
}

TEST_F(SimulatedPhases, AReadBackDifferingInOneByteFailsVerification) {
    openEntry(0);
    loadImage(bytePattern(5000, 11));
    const std::uint32_t weak = 4321;
    // The bits that are 0 in the image byte, which programming has to clear: 0x5A gives 0xA5. A
    // byte of 0xFF would give 0 and leave nothing to fail, hence the assertion.
    const auto stuckBits = static_cast<std::uint8_t>(~image[weak]);
    ASSERT_NE(stuckBits, 0);
    ftsim_fail_program_bits(weak, stuckBits);
    runPhases();
    // Programming does not notice the weak byte; the read-back comparison does.
    EXPECT_EQ(programResult, 0);
    EXPECT_EQ(verifyResult, morvatConfig::IMAGE_DIFFERS);
    EXPECT_EQ(engine.log.back(), "Programming failed...");
    std::vector<std::uint8_t> flash = flashContents(0, image.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < image.size(); ++i)
        differing += flash[i] != image[i];
    EXPECT_EQ(differing, 1u);
}

TEST_F(SimulatedPhases, AFlashThatNeverLeavesBusyEndsEachPhaseAndNeverCompletes) {
    openEntry(0);
    loadImage(bytePattern(70000, 12));
    // Short limits keep the test quick: waits on the busy flash give up after 20 ms, and the whole
    // run must stay under five seconds.
    engine.pageProgramTimeLimit = milliseconds(20);
    engine.sectorEraseTimeLimit = milliseconds(20);
    engine.readDataTimeLimit = milliseconds(20);
    ftsim_flash_stuck_busy(1);
    const auto start = std::chrono::steady_clock::now();
    runPhases();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(eraseResult, cd2xx::TIMED_OUT);
    EXPECT_EQ(programResult, cd2xx::TIMED_OUT);
    // Only failure is required here, whichever status verification ends with.
    EXPECT_NE(verifyResult, 0);
    EXPECT_TRUE(logSays("Flash busy poll timed out..."));
    EXPECT_TRUE(logSays("pageProgram failed..."));
    EXPECT_FALSE(logSays(COMPLETED));
}
