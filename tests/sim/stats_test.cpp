// The counters written as JSON, on request and at process end (FTSIM_STATS).
#include "sim_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

Json readJson(const std::string& path) {
    std::ifstream file(path);
    // With exceptions off, a missing or malformed file gives a discarded value, which the
    // is_object check in expectConsistent rejects.
    return Json::parse(file, nullptr, false);
}

// What any run's figures must satisfy, however it went.
void expectConsistent(const Json& stats) {
    ASSERT_TRUE(stats.is_object());
    std::uint64_t calls = 0;
    for (const auto& [name, count] : stats["calls_by_entry_point"].items()) {
        calls += count.get<std::uint64_t>();
    }
    EXPECT_EQ(stats["calls"], calls);
    // An entry point that was not called may have no key, so value() supplies 0 for it.
    EXPECT_EQ(stats["usb_writes"], stats["calls_by_entry_point"].value("FT_Write", 0));
    EXPECT_EQ(stats["usb_reads"], stats["calls_by_entry_point"].value("FT_Read", 0));
    std::uint64_t commands = 0;
    for (const auto& [opcode, count] : stats["flash_commands_by_opcode"].items()) {
        commands += count.get<std::uint64_t>();
    }
    EXPECT_EQ(stats["flash_commands"], commands);
}

class Stats : public SimTest {};

TEST_F(Stats, WritesTheWholeAndEachDeviceAsJson) {
    // Empties the list first, so that the positions and the module count checked below depend only
    // on the three additions that follow.
    ftsim_set_devices(nullptr, 0);
    ftsim_add_module("TK1001", 0);
    ftsim_add_device("FT232R USB UART");
    ftsim_add_module("TK1002", 1);
    FT_HANDLE handle = nullptr;
    // Flag 1 opens by serial number. The channel's serial ends in B, while the figures name the
    // module TK1002 without the suffix.
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("TK1002B"), 1, &handle), FT_OK);
    startMpsse(handle);
    SpiDriver spi(handle);
    EXPECT_EQ(spi.frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
    spi.writeEnable();
    spi.pageProgram(0, {0x12, 0x34});
    // Each poll is one 0x05 frame, so this number must reappear as the count for that opcode.
    const int polls = spi.waitWhileBusy();
    spi.write({0xAB}); // no command

    char name[] = "/tmp/ftsim-stats-XXXXXX";
    // Only the unique name is needed; the descriptor is closed because ftsim_write_stats takes a
    // path.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(ftsim_write_stats(name), 0);
    const Json stats = readJson(name);
    std::remove(name);
    expectConsistent(stats);

    // No FT_ call comes between writing the file and this snapshot, so both must hold the same
    // figures.
    ftsim_stats whole{};
    ftsim_get_stats(&whole);
    EXPECT_EQ(stats["modeled_ns"], whole.modeled_ns);
    EXPECT_EQ(stats["bytes_written"], whole.bytes_written);
    EXPECT_EQ(stats["flash_busy_ns"], whole.flash_busy_ns);
    EXPECT_EQ(stats["serial_clock_ns"], whole.serial_clock_ns);
    EXPECT_EQ(stats["bad_commands"], 1);
    EXPECT_EQ(stats["flash_commands_by_opcode"],
              (Json{{"0x02", 1}, {"0x05", polls}, {"0x06", 1}, {"0x9F", 1}}));

    const Json& modules = stats["modules"];
    // The plain device counts as a module too, and the unused TK1001 is still listed, with zero
    // calls. All traffic went to the third entry, so its figures equal the totals.
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0]["serial"], "TK1001");
    EXPECT_EQ(modules[0]["calls"], 0);
    EXPECT_EQ(modules[1]["serial"], "FTS00002");
    EXPECT_EQ(modules[2]["serial"], "TK1002");
    EXPECT_EQ(modules[2]["usb_writes"], whole.usb_writes);
    EXPECT_EQ(modules[2]["flash_commands_by_opcode"], stats["flash_commands_by_opcode"]);
    EXPECT_EQ(modules[2]["modeled_ns"], whole.modeled_ns);

    EXPECT_NE(ftsim_write_stats("/nonexistent/folder/stats.json"), 0);
}

// Run with FTSIM_STATS set: leaves its figures for the test below, in a process of its own.
TEST(StatsAtExit, RunsACommand) {
    if (std::getenv("FTSIM_STATS") == nullptr) {
        GTEST_SKIP() << "FTSIM_STATS not set";
    }
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    startMpsse(handle);
    EXPECT_EQ(SpiDriver(handle).frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
    EXPECT_EQ(FT_Close(handle), FT_OK);
    // Changes directory before the process ends, so a relative FTSIM_STATS path still names the
    // same file only if it was resolved earlier.
    EXPECT_EQ(chdir("/"), 0);
}

TEST(StatsAtExit, LeftTheFiguresOfTheRun) {
    // Uses a variable other than FTSIM_STATS, so the earlier run's file can be read without asking
    // this process to write its own.
    const char* path = std::getenv("FTSIM_STATS_LEFT");
    if (path == nullptr) {
        GTEST_SKIP() << "FTSIM_STATS_LEFT not set";
    }
    const Json stats = readJson(path);
    expectConsistent(stats);
    // Exact counts hold only if the earlier process ran RunsACommand and no other test that opens
    // a device or sends flash commands.
    EXPECT_EQ(stats["flash_commands_by_opcode"], (Json{{"0x9F", 1}}));
    EXPECT_EQ(stats["calls_by_entry_point"].value("FT_Open", 0), 1);
    EXPECT_GT(stats["modeled_ns"].get<std::uint64_t>(), 5'000'000u); // the open alone
    // That run configured no devices, so the one entry is the simulator's default module.
    ASSERT_EQ(stats["modules"].size(), 1u);
    EXPECT_EQ(stats["modules"][0]["serial"], "FTS00001");
}

} // namespace
