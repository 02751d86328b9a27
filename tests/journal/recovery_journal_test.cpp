// A journal saved by a run that lifted a protection living in more than the status register, and
// read back by the next: what recover writes from it.
#include "recovery_journal.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

constexpr std::uint8_t STATUS = 0x05, STATUS_2 = 0x35;

flash::RegisterValues registers(std::uint8_t status, std::uint8_t second) {
    return {{{STATUS, status}, {STATUS_2, second}}};
}

class JournalFile : public testing::Test {
  protected:
    std::string path() const { return scratch.file("recovery-FTS00001.json"); }
    void write(const std::string& text) const { std::ofstream(path()) << text; }

    const ScratchFolder scratch{"tavikflash-journal"};
};

// Winbond's CMP in the second status register beside the BP bits: both go back, the quad-enable
// bit beside CMP stays as it is now.
TEST_F(JournalFile, ALiftInTwoRegistersGoesBackInBothAndLeavesTheirOtherBits) {
    journal::Entry saved;
    saved.module = "FTS00001";
    saved.command = "program";
    saved.protection = journal::LiftedProtection{registers(0x1C, 0x42), registers(0x00, 0x02)};
    ASSERT_EQ(journal::save(path(), saved), 0);

    journal::Entry loaded;
    ASSERT_EQ(journal::load(path(), loaded), 0);
    ASSERT_TRUE(loaded.protection);
    const flash::RegisterValues now = registers(0x00, 0x00);
    EXPECT_EQ(flash::restoring(loaded.protection->before, loaded.protection->lifted, now).byOpcode,
              registers(0x1C, 0x40).byOpcode);
}

// The first journals held the status register alone: it goes back whole.
TEST_F(JournalFile, AJournalOfTheStatusRegisterAloneWritesItBackWhole) {
    write(R"({"format":1,"module":"FTS00001","command":"program","written":"2026-12-17T10:00:00Z",)"
          R"("kept":[],"protection":36})");
    journal::Entry loaded;
    ASSERT_EQ(journal::load(path(), loaded), 0);
    ASSERT_TRUE(loaded.protection);
    flash::RegisterValues now;
    now.byOpcode[STATUS] = 0x02;
    EXPECT_EQ(flash::restoring(loaded.protection->before, loaded.protection->lifted, now).status(),
              0x24);
}

TEST_F(JournalFile, RegistersThatAreNotOneByteByOpcodeMakeNoJournal) {
    for (const char* registersField : {R"({"5x":1})", R"({"0535":1})", R"({"05":300})"}) {
        SCOPED_TRACE(registersField);
        write(std::string(R"({"format":1,"module":"M","command":"program","written":"",)") +
              R"("kept":[],"protection":0,"lifted":{},"registers":)" + registersField + "}");
        journal::Entry loaded;
        EXPECT_EQ(journal::load(path(), loaded), journal::NOT_A_JOURNAL);
    }
}

} // namespace
