#include "sim_fixture.h"

namespace {

class Flash : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
    }
};

TEST_F(Flash, AnswersTheJedecIdentification) {
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
}

TEST_F(Flash, ProgramsAPageAfterWriteEnableAndClearsTheLatch) {
    writeEnable();
    EXPECT_EQ(status() & 0x02, 0x02);
    pageProgram(0x000100, {0x12, 0x34});
    EXPECT_EQ(status() & 0x03, 0x03);
    waitWhileBusy();
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(peek(0x100, 3), (Bytes{0x12, 0x34, 0xFF}));
    EXPECT_EQ(flashRead(0x100, 3), (Bytes{0x12, 0x34, 0xFF}));
}

} // namespace
