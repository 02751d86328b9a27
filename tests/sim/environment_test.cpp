// Run in processes of their own, with the simulation's environment variables set before the
// library loads (see CMakeLists.txt); no reset here, which would drop what the environment chose.
#include "sim_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Keeps the order of the device list, so the comparisons below check positions and count as well
// as names.
std::vector<std::string> listed() {
    std::vector<std::string> descriptions;
    for (const FT_DEVICE_LIST_INFO_NODE& node : deviceList()) {
        descriptions.emplace_back(node.Description);
    }
    return descriptions;
}

// The tests below mean something only in the processes that set the environment.
bool devicesConfigured() {
    // Presence is what counts: getenv gives a non-null pointer for a variable set to an empty
    // string too, so a process configured with no devices is still told apart from one left at the
    // defaults.
    return std::getenv("FTSIM_DEVICES") != nullptr;
}

// The library as a process first loads it, with no variable set and no reset called.
TEST(EnvironmentUnset, ListsTheModuleAlone) {
    if (devicesConfigured()) {
        GTEST_SKIP() << "FTSIM_DEVICES set";
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"Tavik Kintex 7 FPGA Module A",
                                                  "Tavik Kintex 7 FPGA Module B"}));
}

// Runs under the same condition as AppliesTheSettingsAtLoad but expects the opposite list, so the
// two need separate processes with different values of FTSIM_DEVICES.
TEST(EnvironmentWithoutDevices, ListsNone) {
    if (!devicesConfigured()) {
        GTEST_SKIP() << "FTSIM_DEVICES not set";
    }
    EXPECT_TRUE(listed().empty());
}

// FTSIM_DEVICES="FT232R USB UART|Tavik Kintex 7 FPGA Module A|Tavik Kintex 7 FPGA Module B",
// FTSIM_FLASH_POSITION=2, FTSIM_TIMING=max, FTSIM_PACE=2 and FTSIM_FLASH_FILE set.
TEST(Environment, AppliesTheSettingsAtLoad) {
    if (!devicesConfigured()) {
        GTEST_SKIP() << "FTSIM_DEVICES not set";
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"FT232R USB UART", "Tavik Kintex 7 FPGA Module A",
                                                  "Tavik Kintex 7 FPGA Module B"}));
    FT_HANDLE handle = nullptr;
    // FT_Open counts from zero, so 2 is the third entry, Module B, which is also where
    // FTSIM_FLASH_POSITION=2 puts the flash.
    ASSERT_EQ(FT_Open(2, &handle), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, kSpiDirections, FT_BITMODE_MPSSE), FT_OK);
    // Sends one SPI frame and collects its answer. The 100 ms read timeout bounds the wait when
    // fewer than the requested bytes arrive, and count is used first for the write and then for
    // the read. With in at 0 the result is empty.
    const auto transfer = [&](const Bytes& out, std::size_t in) {
        const Bytes bytes = spiFrame(out, in);
        FT_DWORD count = 0;
        EXPECT_EQ(FT_Write(handle, const_cast<std::uint8_t*>(bytes.data()),
                           static_cast<FT_DWORD>(bytes.size()), &count),
                  FT_OK);
        Bytes answer(in);
        EXPECT_EQ(FT_SetTimeouts(handle, 100, 0), FT_OK);
        EXPECT_EQ(FT_Read(handle, answer.data(), static_cast<FT_DWORD>(in), &count), FT_OK);
        // Cut to what really came, so a short answer compares unequal instead of being padded with
        // zeros.
        answer.resize(count);
        return answer;
    };
    EXPECT_EQ(transfer({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));

    // The wall clock is read before the modelled clock here and after it at the end. The wall
    // interval therefore encloses the modelled one, which the lower bound on it below depends on.
    const auto wallStart = std::chrono::steady_clock::now();
    const std::uint64_t start = ftsim_now_ns();
    transfer({0x06}, 0);
    // Page program of 0x42 at address 0x000100, accepted because the frame before it set the write
    // enable latch.
    transfer(Bytes{0x02, 0x00, 0x01, 0x00, 0x42}, 0);
    int polls = 0;
    // 0x03 is the busy bit 0x01 plus the write enable latch 0x02, the status while the program
    // cycle runs. The cap of 1000 polls ends the loop even if the cycle never does.
    while (transfer({0x05}, 1) == Bytes{0x03} && polls < 1000) {
        ++polls;
    }
    const std::uint64_t modeled = ftsim_now_ns() - start;
    EXPECT_GE(modeled, 5'000'000u); // the maximum page program time
    // For example, 6 ms modelled must take at least 3 - 1 = 2 ms of real time. The comparison
    // below is made in signed numbers, so a modelled time under 2 ms gives a negative bound and
    // not a huge one.
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    // Paced to half speed, within the millisecond the pacing may still owe.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
              static_cast<std::int64_t>(modeled / 2) - 1'000'000);

    ASSERT_EQ(FT_Close(handle), FT_OK);
    std::ifstream file(std::getenv("FTSIM_FLASH_FILE"), std::ios::binary);
    const Bytes contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_EQ(contents.size(), ftsim_flash_size());
    EXPECT_EQ(contents[0x100], 0x42);
}

} // namespace

namespace {

std::vector<std::string> listedSerials() {
    std::vector<std::string> serials;
    for (const FT_DEVICE_LIST_INFO_NODE& node : deviceList()) {
        serials.emplace_back(node.SerialNumber);
    }
    return serials;
}

// The flag 1 makes FT_OpenEx take its argument as a serial number. A failed open is recorded but
// does not stop the test, so the caller goes on with whatever handle is left.
FT_HANDLE openBySerial(const std::string& serial) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), 1, &handle), FT_OK) << serial;
    return handle;
}

// Finds out by asking for the JEDEC identification, so a wrong or missing answer counts as no
// flash. The channel is closed again, which lets a test probe one serial after another.
bool carriesFlash(const std::string& serial) {
    const FT_HANDLE handle = openBySerial(serial);
    startMpsse(handle);
    const bool answers = SpiDriver(handle).frame({0x9F}, 3) == Bytes{0x20, 0xBA, 0x18};
    EXPECT_EQ(FT_Close(handle), FT_OK);
    return answers;
}

// Programs one byte on the channel's flash and closes it, which writes the contents file.
void programByte(const std::string& serial, std::uint32_t at, std::uint8_t value) {
    const FT_HANDLE handle = openBySerial(serial);
    startMpsse(handle);
    SpiDriver spi(handle);
    // The order matters: without the latch the program would be ignored, and the wait lets the
    // cycle finish before the channel is closed.
    spi.writeEnable();
    spi.pageProgram(at, {value});
    spi.waitWhileBusy();
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

Bytes fileStart(const std::string& path, std::size_t offset, std::size_t count) {
    std::ifstream file(path, std::ios::binary);
    const Bytes all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A missing file reads as empty, so it ends here like one that is too short. Callers compare
    // with at least one expected byte, so the empty result fails their check.
    return all.size() < offset + count ? Bytes{}
                                       : Bytes(all.begin() + offset, all.begin() + offset + count);
}

// FTSIM_DEVICES="FT232R USB UART", FTSIM_MODULES="TK1001,TK1002:B,TK1003:-",
// FTSIM_FLASH_DIR and FTSIM_FAULTS="TK1002:weak=0x100/0x01;TK1003:vanish=3".
TEST(EnvironmentModules, ListsEachModuleWithItsFlashFileAndFaults) {
    const char* folder = std::getenv("FTSIM_FLASH_DIR");
    if (folder == nullptr) {
        GTEST_SKIP() << "FTSIM_FLASH_DIR not set";
    }
    EXPECT_EQ(listedSerials(),
              (std::vector<std::string>{"FTS00001", "TK1001A", "TK1001B", "TK1002A", "TK1002B",
                                        "TK1003A", "TK1003B"}));
    const FT_HANDLE vanishing = openBySerial("TK1003A");
    EXPECT_EQ(FT_SetLatencyTimer(vanishing, 1), FT_OK);
    // With vanish=3 the open and the latency timer are the module's first two calls and succeed,
    // and this third one fails.
    EXPECT_EQ(FT_SetBitMode(vanishing, kSpiDirections, FT_BITMODE_MPSSE), FT_IO_ERROR);
    // Both channels of TK1003 go together: 7 - 2 = 5.
    EXPECT_EQ(listedSerials().size(), 5u);

    for (const std::string serial : {"FTS00001", "TK1001A", "TK1001B", "TK1002A", "TK1002B"}) {
        // TK1001, configured without a channel, has its flash on A, while TK1002:B has it on B.
        EXPECT_EQ(carriesFlash(serial), serial == "TK1001A" || serial == "TK1002B") << serial;
    }
    programByte("TK1002B", 0x100, 0x00);
    programByte("TK1001A", 0x100, 0x00);
    const std::string dir = folder;
    // The weak bit 0x01 at 0x100 stays set although 0x00 was programmed. TK1001 gets the same
    // write and reads 0x00, so the fault stays with the module it names.
    EXPECT_EQ(fileStart(dir + "/TK1002.bin", 0x100, 2), (Bytes{0x01, 0xFF}));
    EXPECT_EQ(fileStart(dir + "/TK1001.bin", 0x100, 2), (Bytes{0x00, 0xFF}));
    EXPECT_FALSE(std::ifstream(dir + "/TK1003.bin").good());
}

// FTSIM_MODULES=2 and FTSIM_FLASH_FILE with a %s for each module's serial.
TEST(EnvironmentModuleCount, NumbersTheModulesAndKeepsEachFlashInItsFile) {
    const char* pattern = std::getenv("FTSIM_FLASH_FILE");
    // Other processes set this variable to a plain path, so the placeholder is what picks out this
    // test's process.
    if (pattern == nullptr || std::strstr(pattern, "%s") == nullptr) {
        GTEST_SKIP() << "FTSIM_FLASH_FILE has no %s";
    }
    EXPECT_EQ(listedSerials(),
              (std::vector<std::string>{"FTS00001A", "FTS00001B", "FTS00002A", "FTS00002B"}));
    EXPECT_TRUE(carriesFlash("FTS00002A"));
    programByte("FTS00002A", 0, 0x42);
    std::string path = pattern;
    const std::size_t mark = path.find("%s");
    // Replaces the two characters of %s with the module's serial, without the channel letter:
    // x/%s.bin becomes x/FTS00002.bin.
    EXPECT_EQ(fileStart(path.substr(0, mark) + "FTS00002" + path.substr(mark + 2), 0, 1),
              Bytes{0x42});
    // The other module has a file too, still erased at the same address. A missing file would give
    // an empty result and fail here.
    EXPECT_EQ(fileStart(path.substr(0, mark) + "FTS00001" + path.substr(mark + 2), 0, 1),
              Bytes{0xFF});
}

// FTSIM_MODULES="TK2001@W25Q256JV,TK2002@W25Q256JV,TK2003@MX25L25645G", FTSIM_FAULTS="TK2001:4byte"
// and FTSIM_FLASH_DIR holding TK2002's registers with ADP set, as a process before left them.
TEST(EnvironmentFourByteMode, ThePartStartsAsLeftOrAsItsRegistersChoose) {
    const char* faults = std::getenv("FTSIM_FAULTS");
    if (faults == nullptr || std::strstr(faults, "4byte") == nullptr) {
        GTEST_SKIP() << "FTSIM_FAULTS has no 4byte";
    }
    // Three ways to start: TK2001 is put in four-byte mode by its fault, TK2002 by its stored
    // registers, and TK2003 has neither and stays in three-byte mode.
    EXPECT_EQ(ftsim_module_flash_four_byte_mode(ftsim_module_index("TK2001")), 1);
    EXPECT_EQ(ftsim_module_flash_four_byte_mode(ftsim_module_index("TK2002")), 1);
    // Bit 1 is the stored power-up choice, ADP, and bit 0 the mode now in force, so both being set
    // shows that the choice was applied at start.
    EXPECT_EQ(ftsim_module_flash_register(ftsim_module_index("TK2002"), 0x15) & 0x03, 0x03);
    EXPECT_EQ(ftsim_module_flash_four_byte_mode(ftsim_module_index("TK2003")), 0);
}

} // namespace
