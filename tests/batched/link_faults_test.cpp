// The batched protocol on a scripted link: an answer that comes short, fails or never comes, a
// write the link takes only in part, and a flash that stays busy past its limit. Each ends the
// operation at once with its status and one line, chip select left to be released.
#include "batched_protocol.h"
#include "fake_link.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using Texts = std::vector<std::string>;
using Answer = FakeLink::Answer;

struct LinkFault {
    const char* name;
    std::function<void(FakeLink&)> arrange;
    int status;
    const char* line;
};

TEST(LinkFaults, AnIdentificationThatDoesNotComeWholeIsAFailureWithOneLine) {
    const LinkFault cases[] = {
        {"short answer",
         [](FakeLink& link) {
             link.answers = {Answer{{0x20, 0xBA}}};
         },
         flash::status::IO_ERROR, "USB read from the module returned only 2 of 3 bytes."},
        {"no answer", [](FakeLink&) {}, flash::status::TIMED_OUT,
         "No answer from the module within 250 ms."},
        {"failed read",
         [](FakeLink& link) {
             link.answers = {Answer{{}, flash::status::IO_ERROR}};
         },
         flash::status::IO_ERROR, "USB read from the module failed with status 4."},
        {"write taken in part", [](FakeLink& link) { link.takes = 5; }, flash::status::IO_ERROR,
         "USB write to the module took only 5 of 14 bytes."},
    };
    for (const LinkFault& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        c.arrange(link);
        batched::BatchedProtocol protocol(link);
        std::uint8_t id[flash::JEDEC_ID_LENGTH] = {};
        EXPECT_EQ(protocol.readIdentification(id), c.status);
        EXPECT_EQ(link.lines, Texts{c.line});
        EXPECT_TRUE(link.chipSelectReleased());
    }
}

// Nothing is asked of the flash after a write the link took only in part: the channel is out of
// step, and an answer read now would be no answer to anything sent.
TEST(LinkFaults, AWriteTakenInPartIsNotFollowedByARead) {
    FakeLink link;
    link.takes = 7;
    link.lasting = Answer{{0x00}};
    batched::BatchedProtocol protocol(link);
    EXPECT_EQ(protocol.erase(0, flash::SECTOR_SIZE), flash::status::IO_ERROR);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.receives, 0);
    EXPECT_EQ(link.lines.size(), 1u);
    EXPECT_TRUE(link.chipSelectReleased());
    EXPECT_EQ(link.phases, (Texts{"erase 65536", "ended 4"}));
}

// A flash that stays busy, and one that never takes a page: each wait ends at its own limit with
// one line, and no success is claimed for what the flash did not do.
TEST(LinkFaults, AFlashThatStaysBusyEndsEachWaitAtItsLimit) {
    // One page: the rest of its sector is read first to be kept, in 32 KiB blocks, and is erased.
    const std::vector<std::uint8_t> image(flash::PAGE_SIZE, 0x5A);
    const auto erasedBytes = [](std::size_t length) {
        return Answer{std::vector<std::uint8_t>(length, 0xFF)};
    };
    const Answer half = erasedBytes(flash::SECTOR_SIZE / 2);
    const Answer restOfTheSector = erasedBytes(flash::SECTOR_SIZE / 2 - flash::PAGE_SIZE);
    const Answer ready{{0x00}};
    struct Case {
        const char* name;
        std::deque<Answer> answers;
        Answer lasting;
        const char* line;
    };
    const Case cases[] = {
        // The erase starts (busy at once) and never ends.
        {"erase",
         {half, restOfTheSector},
         Answer{{flash::STATUS_BUSY | flash::STATUS_WRITE_ENABLED}},
         "The flash stayed busy for more than 40 ms."},
        // An erased flash needs no erase; every attempt at the page then finds the flash busy,
        // the first one and the status reads that would time it among them.
        {"pages",
         {half, half, ready},
         Answer{std::vector<std::uint8_t>(256, flash::STATUS_BUSY)},
         "The flash took no page program for 20 ms (status 0x01 at address 0x000000)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.answers = c.answers;
        link.lasting = c.lasting;
        batched::BatchedProtocol protocol(link);
        flash::RunReport report;
        flash::ProgramOptions options;
        options.full = c.answers.size() == 2;
        EXPECT_EQ(protocol.program(image.data(), static_cast<std::uint32_t>(image.size()), options,
                                   report),
                  flash::status::TIMED_OUT);
        EXPECT_EQ(link.lines, Texts{c.line});
        EXPECT_GT(link.receives, 2);
        EXPECT_EQ(report.sectorsErased, 0u);
        EXPECT_EQ(report.pagesProgrammed, 0u);
        EXPECT_TRUE(link.chipSelectReleased());
    }
}

} // namespace
