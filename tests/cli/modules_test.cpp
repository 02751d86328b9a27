// Several modules programmed at once, on each path: three modules behind a foreign device (which
// the open-source path never sees: it is no FT2232H), the flash on channel A of two and on
// channel B of the third, each flash kept in a file of its own.
#include "contains.h"
#include "tool_fixture.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>
#include <tuple>

namespace {

const std::vector<std::string> SERIALS{"M1", "M2", "M3"};
const char* const MODULES = "M1:A,M2:B,M3:A";
// Positions in the list: the foreign device at 0, then each module's channels A and B.
const std::vector<int> FLASH_POSITIONS{1, 4, 5};
const std::vector<int> CHANNEL_POSITIONS{1, 2, 3, 4, 5, 6};

class ModulesFixture : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        image = bytePattern(300000, 7);
        writeFile("image.bin", image);
    }

    Environment modules(const Environment& extra = {}) const {
        Environment environment{{"FTSIM_DEVICES", "FT232R USB UART"},
                                {"FTSIM_MODULES", MODULES},
                                {"FTSIM_FLASH_DIR", folder}};
        for (const auto& [name, value] : extra)
            environment[name] = value;
        return environment;
    }

    void removeFlashes() const {
        for (const std::string& serial : SERIALS)
            std::filesystem::remove(path(serial + ".bin"));
    }

    // The module's calls in an undisturbed run from erased flashes: its library calls on FTDI's
    // interface, its USB requests on the open-source path.
    std::uint64_t callsOf(const std::string& serial, const std::vector<std::string>& arguments) {
        removeFlashes();
        const ToolRun run = tool(arguments, modules({{"FTSIM_STATS", path("stats.json")}}));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::ifstream file(path("stats.json"));
        const nlohmann::json stats = nlohmann::json::parse(file, nullptr, false);
        for (const nlohmann::json& module : stats.is_object() ? stats["modules"] : nlohmann::json())
            if (module["serial"] == serial)
                return module["calls"].get<std::uint64_t>();
        return 0;
    }

    Bytes moduleFlash(const std::string& serial) const {
        Bytes contents = readFile(path(serial + ".bin"));
        contents.resize(std::max(contents.size(), image.size()), 0xFF);
        return Bytes(contents.begin(), contents.begin() + image.size());
    }

    // The module's entry in a --json result.
    static nlohmann::json moduleResult(const nlohmann::json& result, const std::string& serial) {
        for (const nlohmann::json& module : result["modules"])
            if (module["module"] == serial)
                return module;
        return nullptr;
    }

    Bytes image;
};

using ModulesTest = OnEachUsbPath<ModulesFixture>;
INSTANTIATE_TEST_SUITE_P(Paths, ModulesTest, testing::ValuesIn(builtUsbPaths()), usbPathName);

// Tests of the whole image in either protocol, one protocol at a time: the dialog's takes the
// open-source path far longer.
using PathAndProtocol = std::tuple<UsbPath, const char*>;
class ModulesInAProtocol : public ModulesFixture,
                           public testing::WithParamInterface<PathAndProtocol> {
  protected:
    void SetUp() override {
        ModulesFixture::SetUp();
        usbPath = std::get<0>(GetParam());
    }

    // Whether a case run with these options is in this test's protocol.
    bool inProtocol(const std::vector<std::string>& options) const {
        const bool dialog =
            std::find(options.begin(), options.end(), "--dialog-protocol") != options.end();
        return dialog == (std::string(std::get<1>(GetParam())) == "dialog");
    }
};

std::string pathAndProtocolName(const testing::TestParamInfo<PathAndProtocol>& info) {
    return std::string(std::get<1>(info.param)) +
           (std::get<0>(info.param) == UsbPath::D2xx ? "_d2xx" : "_libftdi");
}

INSTANTIATE_TEST_SUITE_P(Paths, ModulesInAProtocol,
                         testing::Combine(testing::ValuesIn(builtUsbPaths()),
                                          testing::Values("batched")),
                         pathAndProtocolName);
INSTANTIATE_TEST_SUITE_P(Dialog, ModulesInAProtocol,
                         testing::Values(PathAndProtocol{UsbPath::D2xx, "dialog"}),
                         pathAndProtocolName);
#ifdef USBSIM
// Disabled (run them with --gtest_also_run_disabled_tests): through the emulated bus the dialog's
// protocol makes some 58000 USB requests for this image on one module, its modelled time over
// three times that on FTDI's interface, and an undisturbed run of the three takes minutes.
INSTANTIATE_TEST_SUITE_P(DISABLED_Dialog, ModulesInAProtocol,
                         testing::Values(PathAndProtocol{UsbPath::Libftdi, "dialog"}),
                         pathAndProtocolName);
#endif

TEST_P(ModulesTest, ListModulesSaysWhichChannelHoldsTheFlash) {
    const ToolRun list = tool({"list", "--modules"}, modules());
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "module M1  flash on A  A M1A: Micron N25Q128 (0x20 0xBA 0x18)"
                                   "  B M1B: no flash (0xFF 0xFF 0xFF)"))
        << list.out;
    EXPECT_TRUE(contains(list.out, "module M2  flash on B")) << list.out;

    const nlohmann::json result = parsedJson(tool({"list", "--modules", "--json"}, modules()));
    ASSERT_EQ(result["modules"].size(), 3u) << result.dump();
    EXPECT_EQ(result["modules"][1]["serial"], "M2");
    EXPECT_EQ(result["modules"][1]["flash_channel"], "B");
    EXPECT_EQ(result["modules"][1]["channels"][0]["flash"]["answering"], false);
    EXPECT_EQ(result["modules"][1]["channels"][1]["flash"]["part"], "Micron N25Q128");
}

TEST_P(ModulesInAProtocol, AllModulesAreProgrammedAtOnce) {
    // The batched protocol reads back whole sectors, the bytes it kept after the image included.
    const std::pair<const char*, const char*> protocols[] = {
        {"--full", "M3: verify: done, 327680 of 327680 bytes"},
        {"--dialog-protocol", "M3: verify: done, 300000 of 300000 bytes"}};
    for (const auto& [protocol, verified] : protocols) {
        if (!inProtocol({protocol}))
            continue;
        SCOPED_TRACE(protocol);
        for (const std::string& serial : SERIALS)
            writeFile(serial + ".bin",
                      bytePattern(6 * 65536, 2)); // only an erase lets the image in
        const ToolRun run =
            tool({"program", path("image.bin"), "--all", "--json", protocol}, modules());
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        for (const std::string& serial : SERIALS)
            EXPECT_EQ(moduleFlash(serial), image) << serial;

        const nlohmann::json result = parsedJson(run);
        ASSERT_EQ(result["modules"].size(), 3u) << run.out;
        EXPECT_EQ(result["status"], 0);
        const char* channels[] = {"A", "B", "A"};
        for (std::size_t i = 0; i < SERIALS.size(); ++i) {
            const nlohmann::json module = moduleResult(result, SERIALS[i]);
            EXPECT_EQ(module["status"], 0);
            EXPECT_EQ(module["device"]["channel"], channels[i]);
            EXPECT_EQ(module["phases"].back()["name"], "verify");
        }
        // Not a terminal: plain lines, each with its module's serial.
        EXPECT_TRUE(contains(run.err, "M2: flash on channel B, Micron N25Q128")) << run.err;
        EXPECT_TRUE(contains(run.err, verified)) << run.err;
        EXPECT_TRUE(contains(run.err, "all 3 modules hold the image")) << run.err;
    }
}

TEST_P(ModulesTest, SerialsChooseTheModulesAndTheOthersAreLeftAlone) {
    const ToolRun run = tool({"program", path("image.bin"), "--serial", "M3,M1"}, modules());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(moduleFlash("M1"), image);
    EXPECT_EQ(moduleFlash("M3"), image);
    EXPECT_FALSE(std::filesystem::exists(path("M2.bin")) && moduleFlash("M2") == image);

    const ToolRun unknown = tool({"verify", path("image.bin"), "--serial", "M1,M9"}, modules());
    EXPECT_EQ(unknown.exitStatus, 3) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "M9  ")) << unknown.err;
}

TEST_P(ModulesInAProtocol, AFailingModuleEndsOnlyItsOwnRunAndDecidesTheExitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool unplugged; // half-way through M2's calls; else its flash keeps bits at 1
        int exitStatus;
        const char* reason;
    };
    // The image's byte at 0x1000 has bits that the faulty flash keeps at 1.
    image[0x1000] = 0x00;
    writeFile("image.bin", image);
    const Case cases[] = {
        {"unplugged, batched", {}, true, 4, "program failed during"},
        {"unplugged, dialog's", {"--dialog-protocol"}, true, 4, "program failed during"},
        {"read-back differs",
         {},
         false,
         1,
         "the flash differs from the image: first difference at 0x001000"},
    };
    for (const Case& c : cases) {
        if (!inProtocol(c.options))
            continue;
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"program", path("image.bin"), "--all", "--json"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const std::string fault = c.unplugged
                                      ? "M2:vanish=" + std::to_string(callsOf("M2", arguments) / 2)
                                      : "M2:weak=0x1000/0x10";
        removeFlashes();
        const ToolRun run = tool(arguments, modules({{"FTSIM_FAULTS", fault}}));
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
        EXPECT_EQ(moduleFlash("M1"), image);
        EXPECT_EQ(moduleFlash("M3"), image);
        EXPECT_NE(moduleFlash("M2"), image);

        const nlohmann::json result = parsedJson(run);
        EXPECT_EQ(result["status"], c.exitStatus);
        EXPECT_EQ(moduleResult(result, "M1")["status"], 0);
        EXPECT_EQ(moduleResult(result, "M2")["status"], c.exitStatus);
        EXPECT_EQ(moduleResult(result, "M3")["status"], 0);
        // The summary's row for the module that failed says why.
        EXPECT_TRUE(contains(run.err, "failed (" + std::to_string(c.exitStatus) + ")")) << run.err;
        EXPECT_TRUE(contains(run.err, c.reason)) << run.err;
        EXPECT_TRUE(contains(run.err, "1 of 3 modules failed")) << run.err;
    }
}

TEST_P(ModulesTest, CtrlCStopsEveryModuleAtASafePointAndReleasesEveryChannel) {
    // Long enough to program that no module finishes before the last one has started, however
    // slowly (a sanitizer build on a busy machine) the workers get going: at the data sheet's
    // longest page times each module programs for some 15 s of wall time.
    writeFile("long.bin", bytePattern(12 * 65536, 5));
    ToolProcess process =
        start({"program", path("long.bin"), "--all", "--json"},
              recorded(modules({{"FTSIM_PACE", "1"}, {"FTSIM_TIMING", "max"}})));
    for (const std::string& serial : SERIALS)
        ASSERT_TRUE(process.waitForError(serial + ": program: started", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(std::chrono::seconds(30));
    EXPECT_EQ(run.exitStatus, 130) << run.err;
    const nlohmann::json result = parsedJson(run);
    EXPECT_TRUE(contains(result["message"], "interrupted: 0 of 3 modules hold the image"))
        << result["message"];
    // The summary's result column holds its widest entry.
    EXPECT_TRUE(contains(run.err, "M1      A        interrupted  ")) << run.err;
    for (const std::string& serial : SERIALS) {
        const nlohmann::json module = moduleResult(result, serial);
        EXPECT_EQ(module["status"], 130) << serial;
        EXPECT_TRUE(contains(module["message"], "pages; the flash holds a partial image"))
            << module["message"];
    }
    const Record found = record();
    for (const int position : CHANNEL_POSITIONS)
        EXPECT_FALSE(found.open.at(position)) << "channel still open at " << position;
    for (const int position : FLASH_POSITIONS) {
        ASSERT_FALSE(found.pins.at(position).empty());
        const PinCommand last = found.pins.at(position).back();
        EXPECT_NE(last.value & 0x08u, 0u) << "chip select still asserted at " << position;
        EXPECT_EQ(last.value & 0x80u, 0u) << "ADBUS7 still high at " << position;
    }
}

TEST_P(ModulesTest, OnATerminalEachModuleHasALineRedrawnInPlace) {
    ToolProcess process = start({"program", path("image.bin"), "--all"}, modules(), true);
    const ToolRun run = process.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The block of three lines is drawn over itself: the cursor goes up three lines each time.
    EXPECT_TRUE(contains(run.err, "\033[3A")) << run.err;
    for (const std::string& serial : SERIALS)
        EXPECT_TRUE(contains(run.err, "\r\033[K" + serial + "  verify  100%")) << run.err;
}

// Refused before any device is opened: the same on either path.
TEST_F(ModulesFixture, SeveralSerialsGoWithProgramAndVerifyOnly) {
    const std::vector<std::vector<std::string>> wrong{
        {"read", path("copy.bin"), "--serial", "M1,M2"},
        {"program", path("image.bin"), "--serial", "M1,M2", "--channel", "A"},
        {"program", path("image.bin"), "--serial", "M1,"},
        {"program", path("image.bin"), "--all", "--entry", "1"},
    };
    for (const std::vector<std::string>& arguments : wrong) {
        const ToolRun run = tool(arguments, modules());
        EXPECT_EQ(run.exitStatus, 2) << arguments[3] << ": " << run.err;
        EXPECT_EQ(moduleFlash("M1"), Bytes(image.size(), 0xFF));
    }
}

} // namespace
