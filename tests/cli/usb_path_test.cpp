// What only the open-source path has to get right, through the real libftdi1 and libusb against
// the module's USB-level model: a device node the user may not open, and a module unplugged
// while a run goes on.
#include "contains.h"
#include "tool_fixture.h"

#ifdef USBSIM

#include <fstream>

namespace {

class OpenSourcePath : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        usbPath = UsbPath::Libftdi;
    }

    // The USB requests a clean run makes, as the model counted them.
    std::uint64_t requestsOf(const std::vector<std::string>& arguments) {
        const ToolRun run = tool(arguments, {{"FTSIM_STATS", path("stats.json")}});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::ifstream file(path("stats.json"));
        const nlohmann::json stats = nlohmann::json::parse(file, nullptr, false);
        return stats.is_object() ? stats.value("calls", std::uint64_t{0}) : 0;
    }
};

TEST_F(OpenSourcePath, AModuleTheUserMayNotOpenIsListedAndOpeningItNamesTheUdevRule) {
    usbsimOptions = {"--deny", "FTS00001"};
    const ToolRun list = tool({"list"});
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "channel A  position 0   serial FTS00001A   Tavik Kintex 7 "
                                   "FPGA Module A"))
        << list.out;

    const ToolRun info = tool({"info"});
    EXPECT_EQ(info.exitStatus, 4);
    EXPECT_EQ(info.err, "tavikflash: entry 0 (channel A, serial FTS00001A): this user may not "
                        "open the module's USB device: install the udev rule "
                        "60-tavikflash.rules (see \"Using a real module on Linux\" in the "
                        "README), then unplug and plug in the module\n");
}

// Unplugged early and in the middle of a run: the run ends with the device error, neither hanging
// nor claiming success, in both protocols.
TEST_F(OpenSourcePath, AModuleUnpluggedDuringARunEndsItWithADeviceError) {
    // A few pages: each request through the emulated bus costs wall time, and the dialog's
    // sequence makes dozens per page.
    const Bytes image = bytePattern(4096, 21);
    writeFile("image.bin", image);
    for (const char* protocol : {"--spi-clock=6", "--dialog-protocol"}) {
        setFlash(bytePattern(2 * 65536, 22));
        const std::vector<std::string> arguments{"program", path("image.bin"), protocol};
        const std::uint64_t requests = requestsOf(arguments);
        ASSERT_GT(requests, 20u);
        for (const std::uint64_t at : {requests / 10, requests / 2}) {
            SCOPED_TRACE(std::string(protocol) + " unplugged at request " + std::to_string(at));
            setFlash(bytePattern(2 * 65536, 22));
            const ToolRun run =
                tool(arguments, {{"FTSIM_FAULTS", "FTS00001:vanish=" + std::to_string(at)}});
            EXPECT_FALSE(run.timedOut);
            EXPECT_EQ(run.exitStatus, 4) << run.err;
        }
    }
}

} // namespace

#endif
