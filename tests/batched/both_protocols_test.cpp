// What every flash protocol must do, written once and run over the dialog's command sequence and
// the batched protocol alike: identification, erase ranges, and a stop at a safe point.
#include "batched_module.h"
#include "dialog_protocol.h"
#include "flash_identity.h"

#include <memory>

using Addresses = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

namespace {

// The parameter names the protocol that under() returns, so each test body runs once for either,
// with the same expectations.
class BothProtocols : public BatchedModule, public testing::WithParamInterface<const char*> {
  protected:
    // Works on the same engine as the batched protocol, so the phases, log and pin state the tests
    // read are in one place whichever is running.
    DialogProtocol dialog{engine};

    flash::Protocol& under() {
        // Compared as a std::string, since == on two char pointers would compare addresses. Any
        // value but "dialog" selects the batched protocol.
        if (std::string(GetParam()) == "dialog")
            return dialog;
        return protocol;
    }

    void restart() {
        restartOnFreshModule();
        // phaseOutline and lastProgress look at the whole list, so entries of the case before must
        // be gone.
        engine.phases.clear();
    }
};

TEST_P(BothProtocols, TheFlashIdentifiesItselfAndAChannelWithoutOneDoesNot) {
    std::uint8_t id[3] = {};
    ASSERT_EQ(under().readIdentification(id), 0);
    EXPECT_EQ(Bytes(id, id + 3), (Bytes{0x20, 0xBA, 0x18}));
    std::uint8_t status = 0xFF;
    ASSERT_EQ(under().readStatusRegister(status), 0);
    EXPECT_EQ(status, 0x00);

    engine.CloseDevice();
    ftsim_set_flash_position(-1);
    openEntry(0);
    // A missing flash is no error: the transfer itself succeeds. Only the bytes tell, and as `id`
    // held the real identification until now, the 0xFF must come from this read.
    ASSERT_EQ(under().readIdentification(id), 0);
    EXPECT_EQ(Bytes(id, id + 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(flash::decodeIdentification(id).answering);
}

TEST_P(BothProtocols, AnEraseTakesEverySectorItsRangeTouchesAndNoOther) {
    struct Case {
        std::uint32_t address, length;
        Addresses sectors;
    };
    // The first range ends at 0x20004 and so touches two sectors; the second is two bytes on
    // either side of a border; the third fills one sector exactly and must not spill into the
    // next.
    const Case cases[] = {
        {0x10005, 0x10000, {0x10000, 0x20000}},
        {0xFFFF, 2, {0, 0x10000}},
        {0x20000, 0x10000, {0x20000}},
    };
    const Bytes old = bytePattern(4 * 65536, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        restart();
        ftsim_flash_poke(0, old.data(), old.size());
        EXPECT_EQ(under().erase(c.address, c.length), 0);
        EXPECT_EQ(addressesOf(0xD8), c.sectors);
        for (std::uint32_t sector = 0; sector < old.size(); sector += 65536) {
            const bool erased =
                std::find(c.sectors.begin(), c.sectors.end(), sector) != c.sectors.end();
            EXPECT_EQ(flashContents(sector, 65536),
                      erased ? Bytes(65536, 0xFF)
                             : Bytes(old.begin() + sector, old.begin() + sector + 65536))
                << sector;
        }
        // The total is in whole sectors, not in bytes asked for: the two-byte case announces
        // 131072.
        EXPECT_EQ(phaseOutline(),
                  (Texts{"erase " + std::to_string(c.sectors.size() * 65536), "ended 0"}));
        EXPECT_TRUE(chipSelectReleased(engine));
    }
    for (const std::uint32_t length : {65537u, 2u}) {
        SCOPED_TRACE(length);
        const std::size_t erases = addressesOf(0xD8).size();
        // Address and length add up to FLASH_SIZE + 1, one byte too far. With 65537 the range
        // starts on the top sector's border, with 2 at the flash's last byte; neither may erase
        // the part that does exist.
        EXPECT_EQ(under().erase(morvatConfig::FLASH_SIZE - length + 1, length),
                  FT_INVALID_PARAMETER);
        EXPECT_EQ(addressesOf(0xD8).size(), erases);
    }
}

// A stop asked for at a safe point of each operation ends it there: the operation says STOPPED,
// the phase ends with it, chip select is released, the flash is idle and keeps every page the run
// reported, and nothing stale is left for the next command.
TEST_P(BothProtocols, AStopIsTakenAtTheNextSafePointWithTheFlashIdle) {
    const Bytes image = bytePattern(5 * 65536, 8);
    Bytes out(image.size());
    struct Case {
        const char* phase;
        // Less than the operation's full size in each case, so that the stop comes with work still
        // left.
        std::uint64_t stopAfter; // bytes of the phase done
        std::function<int()> run;
    };
    const Case cases[] = {
        {"erase", 65536, [&] { return under().erase(0, 4 * 65536); }},
        {"program", 3 * 256,
         [&] {
             flash::RunReport report;
             return under().program(image.data(), static_cast<std::uint32_t>(image.size()), {},
                                    report);
         }},
        {"read", 32768,
         [&] { return under().read(0, out.data(), static_cast<std::uint32_t>(out.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        restart();
        engine.stopWhen = [&] { return progressOf(c.phase) >= c.stopAfter; };
        EXPECT_EQ(c.run(), morvatConfig::STOPPED);
        engine.stopWhen = nullptr;
        // The stop may be noticed a little later than asked for, so the checks below go by the
        // progress really reported, not by stopAfter.
        const std::uint64_t reached = lastProgress();
        EXPECT_GE(reached, c.stopAfter);
        EXPECT_EQ(engine.phases.back(), "ended " + std::to_string(morvatConfig::STOPPED));
        EXPECT_TRUE(chipSelectReleased(engine));
        if (std::string(c.phase) == "erase") {
            // Every erase the flash acted on must have been reported, and none reported that was
            // not done: 131072 bytes mean two erases.
            EXPECT_EQ(addressesOf(0xD8).size(), reached / 65536);
        } else if (std::string(c.phase) == "program") {
            // Covers the reported bytes only; pages taken beyond them are not looked at.
            EXPECT_EQ(flashContents(0, reached), Bytes(image.begin(), image.begin() + reached));
        }
        std::uint8_t status = 0xFF;
        ASSERT_EQ(under().readStatusRegister(status), 0);
        EXPECT_EQ(status & 0x01, 0) << "the flash is still busy";
        std::uint8_t id[3] = {};
        ASSERT_EQ(under().readIdentification(id), 0);
        EXPECT_EQ(Bytes(id, id + 3), (Bytes{0x20, 0xBA, 0x18}));
    }
}

// Without a name generator the tests are numbered: /0 is the dialog's sequence and /1 the batched
// protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, BothProtocols, testing::Values("dialog", "batched"));

} // namespace
