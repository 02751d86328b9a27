// The erase plan with each part's geometry: which sectors cover a range, and whether a sector is
// erased whole or in its subsectors.
#include "sector_plan.h"

#include "byte_pattern.h"
#include "identified_part.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t K = 1024;

TEST(SectorPlan, TheSectorsCoveringARangeAreThePartsOwn) {
    const flash::EraseGeometry micron = flash::eraseGeometry(identifiedPart({0x20, 0xBA, 0x18}));
    const flash::EraseGeometry large =
        flash::eraseGeometry(identifiedPart({0x01, 0x20, 0x18, 0x4D, 0x00}));
    EXPECT_EQ(large.sectorSize, 256 * K);
    EXPECT_EQ(large.subsectorSize, 256 * K); // its 4 KiB erase reaches the parameter sectors only
    const auto covering = [](std::uint64_t from, std::uint64_t to,
                             const flash::EraseGeometry& geometry) {
        std::vector<std::uint32_t> addresses;
        for (const flash::Span& sector : flash::sectorsCovering(from, to, geometry))
            addresses.push_back(sector.address);
        return addresses;
    };
    EXPECT_EQ(covering(70 * K, 130 * K, micron), (std::vector<std::uint32_t>{64 * K, 128 * K}));
    EXPECT_EQ(covering(70 * K, 130 * K, large), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(covering(256 * K, 512 * K + 1, large),
              (std::vector<std::uint32_t>{256 * K, 512 * K}));
    EXPECT_TRUE(covering(8 * K, 8 * K, micron).empty());
}

// A sector where one 4 KiB stretch needs an erase: erased in that subsector where the part has
// subsectors and they cost less, erased whole otherwise.
TEST(SectorPlan, OneStretchToEraseCostsASubsectorOrTheWholeSector) {
    struct Case {
        const char* what;
        flash::Part part;
        flash::SectorAction action;
        std::size_t subsectors;
    };
    const Case cases[] = {
        {"Micron", identifiedPart({0x20, 0xBA, 0x18}), flash::SectorAction::EraseSubsectors, 1},
        {"Winbond", identifiedPart({0xEF, 0x40, 0x18}), flash::SectorAction::EraseSubsectors, 1},
        {"S25FL128S, 256 KiB", identifiedPart({0x01, 0x20, 0x18, 0x4D, 0x00}),
         flash::SectorAction::EraseAndProgram, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const flash::EraseGeometry geometry = flash::eraseGeometry(c.part);
        const std::uint32_t sector = geometry.sectorSize;
        std::vector<std::uint8_t> held = bytePattern(sector, 3);
        held[5000] = 0x00;
        std::vector<std::uint8_t> want = held;
        want[5000] = 0x5A; // bits from 0 to 1: an erase
        const std::vector<flash::SectorPlan> plan =
            flash::planSectors(want.data(), held.data(), {0, sector}, geometry);
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].action, c.action);
        EXPECT_EQ(flash::subsectorsOf(plan[0], geometry).size(), c.subsectors);
        // Only the page that differs is programmed after a subsector erase; all after a whole one.
        const std::size_t pages =
            flash::pagesToProgram(want.data(), held.data(), plan, geometry).size();
        EXPECT_EQ(pages, c.subsectors == 1 ? geometry.subsectorSize / geometry.pageSize
                                           : sector / geometry.pageSize);
    }
}

} // namespace
