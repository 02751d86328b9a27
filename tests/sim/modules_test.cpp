// Several modules on one bus, each with its own flash, clock and faults, driven from several
// threads at once as FTDI's library allows (one handle per thread).
#include "sim_fixture.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace {

const Bytes kIdentification{0x20, 0xBA, 0x18};
constexpr std::size_t kPages = 16;

struct Listed {
    std::string description;
    std::string serial;
};

std::vector<Listed> listed() {
    std::vector<Listed> devices;
    for (const FT_DEVICE_LIST_INFO_NODE& node : deviceList()) {
        devices.push_back({node.Description, node.SerialNumber});
    }
    return devices;
}

FT_HANDLE openBySerial(const std::string& serial) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), 1, &handle), FT_OK) << serial;
    if (handle != nullptr) {
        startMpsse(handle);
    }
    return handle;
}

Bytes pattern(std::uint8_t seed, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    }
    return bytes;
}

// Erases the first sector of the flash on the channel with that serial (0.7 s, which makes the
// host's hiccups small beside it), programs pages of the seed's pattern and reads them back: what
// came back.
Bytes programFirstPages(const std::string& serial, std::uint8_t seed) {
    const FT_HANDLE handle = openBySerial(serial);
    SpiDriver spi(handle);
    spi.writeEnable();
    spi.frame(Bytes{0xD8} + address(0));
    spi.waitWhileBusy();
    const Bytes image = pattern(seed, kPages * 256);
    for (std::size_t page = 0; page < kPages; ++page) {
        spi.writeEnable();
        spi.pageProgram(static_cast<std::uint32_t>(page * 256),
                        Bytes(image.begin() + page * 256, image.begin() + (page + 1) * 256));
        spi.waitWhileBusy();
    }
    const Bytes back = spi.flashRead(0, image.size());
    EXPECT_EQ(FT_Close(handle), FT_OK);
    return back;
}

// Keeps the bus busy without clocking the flash: commands that take no engine time.
void fillTheBus(const std::string& serial) {
    const FT_HANDLE handle = openBySerial(serial);
    const Bytes loopbackOff(60000, 0x85);
    for (int transfer = 0; transfer < 4; ++transfer) {
        SpiDriver(handle).write(loopbackOff);
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

void runTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    for (const auto& job : jobs) {
        threads.emplace_back(job);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

class Modules : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ftsim_set_devices(nullptr, 0);
    }

    // Modules TK1001 to TK100n with their flash on channel A, a foreign device after the first.
    void listModules(int count) {
        ftsim_reset();
        ftsim_set_devices(nullptr, 0);
        for (int i = 1; i <= count; ++i) {
            ftsim_add_module(("TK100" + std::to_string(i)).c_str(), 0);
            if (i == 1) {
                ftsim_add_device("FT232R USB UART");
            }
        }
    }

    Bytes modulePeek(int module, std::uint32_t at, std::size_t count) {
        Bytes bytes(count);
        ftsim_module_flash_peek(module, at, bytes.data(), count);
        return bytes;
    }
};

TEST_F(Modules, ListsEachModuleAsTwoChannelsBesideOtherDevices) {
    EXPECT_EQ(ftsim_add_module("TK1001", 0), 0);
    EXPECT_EQ(ftsim_add_device("FT232R USB UART"), 1);
    EXPECT_EQ(ftsim_add_module("TK1002", 1), 2);
    EXPECT_EQ(ftsim_add_module(nullptr, -1), 3);
    const std::string a = "Tavik Kintex 7 FPGA Module A", b = "Tavik Kintex 7 FPGA Module B";
    const auto devices = listed();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {a, "TK1001A"},  {b, "TK1001B"}, {"FT232R USB UART", "FTS00002"},
        {a, "TK1002A"},  {b, "TK1002B"}, {a, "FTS00004A"},
        {b, "FTS00004B"}};
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(devices[i].description, expected[i].first);
        EXPECT_EQ(devices[i].serial, expected[i].second);
    }
    EXPECT_EQ(ftsim_module_count(), 4);
    EXPECT_EQ(ftsim_module_index("TK1002"), 2);
    EXPECT_EQ(ftsim_module_index("TK1002A"), -1);
    EXPECT_STREQ(ftsim_module_serial(3), "FTS00004");
    EXPECT_EQ(ftsim_module_serial(4), nullptr);

    // Each flash answers on the channel chosen for it, and nowhere else.
    for (const std::string serial :
         {"TK1001A", "TK1001B", "FTS00002", "TK1002A", "TK1002B", "FTS00004A", "FTS00004B"}) {
        const FT_HANDLE handle = openBySerial(serial);
        const bool carries = serial == "TK1001A" || serial == "TK1002B";
        EXPECT_EQ(SpiDriver(handle).frame({0x9F}, 3) == kIdentification, carries) << serial;
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
    EXPECT_EQ(ftsim_module_set_flash_file(1, "/tmp/none"), ENODEV);
}

TEST_F(Modules, KeepsEachFlashAndEachFaultToItsModule) {
    listModules(3); // TK1001, the foreign device, TK1002, TK1003
    ftsim_module_fail_program_bits(2, 0x10, 0x01);
    EXPECT_EQ(programFirstPages("TK1001A", 1), pattern(1, kPages * 256));
    const Bytes faulty = programFirstPages("TK1002A", 2);
    Bytes expected = pattern(2, kPages * 256);
    expected[0x10] |= 0x01;
    EXPECT_EQ(faulty, expected);
    EXPECT_EQ(modulePeek(0, 0, kPages * 256), pattern(1, kPages * 256));
    EXPECT_EQ(modulePeek(3, 0, 16), Bytes(16, 0xFF));
    ftsim_flash_peek(0, expected.data(), 16); // the first flash is the first module's
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 16), pattern(1, 16));

    // TK1003 is unplugged at its fifth call; the others go on.
    ftsim_module_vanish_at_call(3, 5);
    const FT_HANDLE gone = openBySerial("TK1003A"); // open and four set-up calls
    FT_DWORD queued = 0;
    EXPECT_EQ(FT_GetQueueStatus(gone, &queued), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(gone), FT_IO_ERROR);
    EXPECT_EQ(programFirstPages("TK1001A", 1), pattern(1, kPages * 256));
    const auto devices = listed();
    EXPECT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices.back().serial, "TK1002B");
}

// A module pulled out and plugged back, as an operator does at a station: it leaves the list and
// comes back in its place, the handles of before stay dead, the flash keeps what was programmed
// and powers up idle, and a vanish fault that pulled it is spent.
TEST_F(Modules, UnpluggedAndPluggedBackKeepsTheFlashAndKillsTheOldHandles) {
    listModules(2); // TK1001, the foreign device, TK1002
    EXPECT_EQ(programFirstPages("TK1002A", 5), pattern(5, kPages * 256));
    const FT_HANDLE before = openBySerial("TK1002A");
    SpiDriver(before).writeEnable();
    EXPECT_EQ(ftsim_module_plug(2, 0), 0);
    EXPECT_EQ(ftsim_module_plugged(2), 0);
    FT_DWORD queued = 0;
    EXPECT_EQ(FT_GetQueueStatus(before, &queued), FT_IO_ERROR);
    EXPECT_EQ(listed().size(), 3u);
    FT_HANDLE absent = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("TK1002A"), 1, &absent), FT_DEVICE_NOT_FOUND);

    EXPECT_EQ(ftsim_module_plug(2, 1), 0);
    const auto devices = listed();
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[3].serial, "TK1002A");
    EXPECT_EQ(FT_GetQueueStatus(before, &queued), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(before), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(before), FT_INVALID_HANDLE); // let go by the close before
    const FT_HANDLE after = openBySerial("TK1002A");
    SpiDriver spi(after);
    EXPECT_EQ(spi.status() & 0x03, 0) << "powered up idle, write enable cleared";
    EXPECT_EQ(spi.flashRead(0, kPages * 256), pattern(5, kPages * 256));
    EXPECT_EQ(FT_Close(after), FT_OK);

    const FT_HANDLE pulled = openBySerial("TK1001A");
    ftsim_module_vanish_at_call(0, 1);
    EXPECT_EQ(FT_GetQueueStatus(pulled, &queued), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(pulled), FT_IO_ERROR);
    EXPECT_EQ(ftsim_module_plug(0, 1), 0);
    EXPECT_EQ(programFirstPages("TK1001A", 6), pattern(6, kPages * 256));
    EXPECT_EQ(ftsim_module_plug(9, 1), -1);
}

// A module served plugging after plugging, as at a station for hours: its flash and pin records
// start again at each plugging, so that it keeps one plugging's; its counts keep every one.
TEST_F(Modules, PluggedBackStartsItsRecordsAfreshAndKeepsItsCounts) {
    listModules(1); // TK1001 carries the first flash, which the records reach
    const auto pagePrograms = [] {
        std::size_t found = 0;
        ftsim_flash_command command{};
        for (std::size_t i = 0; ftsim_flash_command_at(i, &command) == 0; ++i) {
            found += command.opcode == 0x02 ? 1 : 0;
        }
        return found;
    };
    constexpr int kPluggings = 3;
    for (int plugging = 0; plugging < kPluggings; ++plugging) {
        if (plugging > 0) {
            EXPECT_EQ(ftsim_module_plug(0, 0), 0);
            EXPECT_EQ(ftsim_module_plug(0, 1), 0);
            EXPECT_EQ(ftsim_flash_command_count(), 0u);
            EXPECT_EQ(ftsim_pin_command_count(0), 0u);
        }
        programFirstPages("TK1001A", 5);
        EXPECT_EQ(pagePrograms(), kPages) << "plugging " << plugging;
        EXPECT_GT(ftsim_pin_command_count(0), 0u);
    }
    ftsim_stats counts{};
    ftsim_get_module_stats(0, &counts);
    EXPECT_GE(counts.flash_commands, kPluggings * (kPages * 2 + 2)) << "every plugging counted";
}

// Each module's time is its own: four programmed at once take the time of one.
TEST_F(Modules, ThreadsProgrammingTheirOwnModulesTakeTheTimeOfOne) {
    listModules(4);
    runTogether({[] { EXPECT_EQ(programFirstPages("TK1001A", 1), pattern(1, kPages * 256)); }});
    const std::uint64_t one = ftsim_now_ns();

    listModules(4);
    std::vector<std::function<void()>> jobs;
    for (int i = 1; i <= 4; ++i) {
        const auto seed = static_cast<std::uint8_t>(i);
        jobs.push_back([=] {
            EXPECT_EQ(programFirstPages("TK100" + std::to_string(i) + "A", seed),
                      pattern(seed, kPages * 256));
        });
    }
    runTogether(jobs);
    const std::uint64_t all = ftsim_now_ns();
    for (int module : {0, 2, 3, 4}) {
        const auto seed = static_cast<std::uint8_t>(module == 0 ? 1 : module);
        EXPECT_EQ(modulePeek(module, 0, kPages * 256), pattern(seed, kPages * 256));
        ftsim_stats stats{};
        ftsim_get_module_stats(module, &stats);
        EXPECT_LE(stats.modeled_ns, all);
        EXPECT_EQ(stats.flash_busy_ns, 700'000'000 + kPages * 500'000); // its own cycles
    }
    EXPECT_GE(one, 700'000'000 + kPages * 500'000);
    EXPECT_LE(all, one + one / 10);
}

TEST_F(Modules, SharedBusLimitsTheTransfersOfAllModulesTogether) {
    listModules(2);
    runTogether({[] { fillTheBus("TK1001A"); }});
    const std::uint64_t one = ftsim_now_ns();
    EXPECT_GE(one, 4 * 60000 * 25u); // 240 kB at 40 MB/s

    listModules(2);
    runTogether({[] { fillTheBus("TK1001A"); }, [] { fillTheBus("TK1002A"); }});
    EXPECT_GE(ftsim_now_ns(), 2 * 4 * 60000 * 25u * 9 / 10); // the other's bytes on top
}

} // namespace
