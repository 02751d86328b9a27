// Run in processes of their own, with the simulation's environment variables set before the
// library loads (see CMakeLists.txt); no reset here, which would drop what the environment chose.
#include "sim_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::string> listed() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    std::vector<std::string> descriptions;
    for (FT_DWORD i = 0; i < count; ++i) {
        descriptions.emplace_back(nodes[i].Description);
    }
    return descriptions;
}

// The tests below mean something only in the processes that set the environment.
bool devicesConfigured() {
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
    ASSERT_EQ(FT_Open(2, &handle), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, kSpiDirections, FT_BITMODE_MPSSE), FT_OK);
    const auto transfer = [&](const Bytes& out, std::size_t in) {
        const Bytes bytes = spiFrame(out, in);
        FT_DWORD count = 0;
        EXPECT_EQ(FT_Write(handle, const_cast<std::uint8_t*>(bytes.data()),
                           static_cast<FT_DWORD>(bytes.size()), &count),
                  FT_OK);
        Bytes answer(in);
        EXPECT_EQ(FT_SetTimeouts(handle, 100, 0), FT_OK);
        EXPECT_EQ(FT_Read(handle, answer.data(), static_cast<FT_DWORD>(in), &count), FT_OK);
        answer.resize(count);
        return answer;
    };
    EXPECT_EQ(transfer({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));

    const auto wallStart = std::chrono::steady_clock::now();
    const std::uint64_t start = ftsim_now_ns();
    transfer({0x06}, 0);
    transfer(Bytes{0x02, 0x00, 0x01, 0x00, 0x42}, 0);
    int polls = 0;
    while (transfer({0x05}, 1) == Bytes{0x03} && polls < 1000) {
        ++polls;
    }
    const std::uint64_t modeled = ftsim_now_ns() - start;
    EXPECT_GE(modeled, 5'000'000u); // the maximum page program time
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
