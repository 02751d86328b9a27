// The frames the batched protocol sends to the part it is told: four address bytes beyond 16 MiB
// with the part's own opcodes, the 4-byte mode entered and left around a run where the part has
// no such opcodes (and left alone where an earlier user left it on), and the flag status polled
// where the part needs it.
#include "batched_protocol.h"
#include "fake_link.h"

#include "identified_part.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = FakeLink::Answer;

// The SPI bytes of one write: what the MPSSE clocks out while chip select is asserted, each
// frame on its own.
std::vector<Bytes> framesOf(const std::vector<Bytes>& writes) {
    std::vector<Bytes> frames;
    bool selected = false;
    for (const Bytes& write : writes) {
        for (std::size_t i = 0; i < write.size();) {
            const std::uint8_t command = write[i];
            if (command == 0x80) {
                const bool nowSelected = (write[i + 1] & flash::CHIP_SELECT) == 0;
                if (nowSelected && !selected)
                    frames.emplace_back();
                selected = nowSelected;
                i += 3;
            } else if (command == 0x11) {
                const std::size_t length = (write[i + 1] | write[i + 2] << 8) + 1u;
                frames.back().insert(frames.back().end(), write.begin() + i + 3,
                                     write.begin() + i + 3 + length);
                i += 3 + length;
            } else if (command == 0x20 || command == 0x8F) {
                i += 3;
            } else {
                i += 1; // send immediate and the like
            }
        }
    }
    return frames;
}

TEST(PartFrames, BeyondSixteenMiBThePartsFourByteOpcodesCarryTheAddress) {
    FakeLink link;
    link.answers = {Answer{{0x03}}, Answer{{0x00}}, Answer{Bytes(16, 0x11)}};
    batched::BatchedProtocol protocol(link);
    protocol.usePart(identifiedPart({0x20, 0xBA, 0x19}), false);
    ASSERT_EQ(protocol.erase(0x1010000, 0x10000), 0) << link.lines.front();
    std::uint8_t out[16];
    ASSERT_EQ(protocol.read(0x1FFFFF0, out, sizeof out), 0);
    const std::vector<Bytes> frames = framesOf(link.sent);
    EXPECT_NE(std::find(frames.begin(), frames.end(), Bytes{0xDC, 0x01, 0x01, 0x00, 0x00}),
              frames.end());
    EXPECT_EQ(frames.back(), (Bytes{0x13, 0x01, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(protocol.read(0x1FFFFF1, out, sizeof out), flash::status::INVALID_PARAMETER);
}

struct ModeCase {
    const char* what;
    bool foundInFourByteMode;
    std::vector<Bytes> frames;
};

TEST(PartFrames, WithoutFourByteOpcodesTheModeIsEnteredAndLeftAroundTheRun) {
    flash::Part enterLeave = identifiedPart({0x20, 0xBA, 0x19});
    enterLeave.fourByte = flash::FourByteAccess::EnterLeave;
    const ModeCase cases[] = {
        {"entered for the run",
         false,
         {{0x06}, {0xB7}, {0x03, 0x01, 0x00, 0x00, 0x00}, {0x06}, {0xE9}}},
        {"found in 4-byte mode and left so", true, {{0x03, 0x01, 0x00, 0x00, 0x00}}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLink link;
        link.answers = {Answer{Bytes(4, 0x22)}};
        batched::BatchedProtocol protocol(link);
        protocol.usePart(enterLeave, c.foundInFourByteMode);
        std::uint8_t out[4];
        ASSERT_EQ(protocol.read(0x1000000, out, sizeof out), 0);
        EXPECT_EQ(framesOf(link.sent), c.frames);
    }
}

TEST(PartFrames, APartThatNeedsItPollsItsFlagStatusUntilReady) {
    FakeLink link;
    // The erase under way, then a flag status not ready and one ready.
    link.answers = {Answer{{0x03}}, Answer{{0x00}}, Answer{{0x80}}};
    batched::BatchedProtocol protocol(link);
    protocol.usePart(identifiedPart({0x20, 0xBA, 0x20}), false);
    ASSERT_EQ(protocol.erase(0, 0x10000), 0);
    EXPECT_EQ(link.receives, 3);
    const std::vector<Bytes> frames = framesOf(link.sent);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), Bytes{0x70}), 2);
    EXPECT_NE(std::find(frames.begin(), frames.end(), Bytes{0xDC, 0x00, 0x00, 0x00, 0x00}),
              frames.end());
}

// Each page attempt reads the flag status before its write enable, so the part never owes it
// when the page program comes; the status byte after it says whether the page was taken.
TEST(PartFrames, APartThatNeedsItReadsItsFlagStatusBeforeEachPage) {
    FakeLink link;
    // An erased sector to compare with, in its two reads; then status and flag status ready and
    // write enabled, and the image as programmed when it is read back.
    const Answer erasedHalf{Bytes(0x8000, 0xFF)};
    link.answers = {erasedHalf, erasedHalf};
    link.lasting = Answer{Bytes(0x10000, 0x82)};
    batched::BatchedProtocol protocol(link);
    protocol.usePart(identifiedPart({0x20, 0xBA, 0x20}), false);
    const Bytes image(0x10000, 0x82); // a whole sector, programmed without an erase
    flash::RunReport report;
    ASSERT_EQ(protocol.program(image.data(), static_cast<std::uint32_t>(image.size()), {}, report),
              0);
    EXPECT_EQ(report.pagesProgrammed, 256u);
    const std::vector<Bytes> frames = framesOf(link.sent);
    std::size_t pages = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].empty() || frames[i][0] != 0x12 || pages++ == 0)
            continue; // the first page times the part
        // Flag status, write enable, status, then the page program.
        ASSERT_GE(i, 3u);
        EXPECT_EQ(frames[i - 3], Bytes{0x70});
        EXPECT_EQ(frames[i - 2], Bytes{0x06});
    }
    EXPECT_EQ(pages, 256u);
}

} // namespace
