// Ctrl-C and SIGTERM during a run, on each path: the tool stops at the next safe point, leaves
// chip select released and ADBUS7 low, closes the channel, says how far it got and exits 130.
#include "tool_fixture.h"

#include <csignal>
#include <regex>
#include <thread>

namespace {

constexpr std::uint8_t CHIP_SELECT = 0x08;
constexpr std::uint8_t ADBUS7 = 0x80;

struct InterruptCase {
    const char* name;
    std::vector<std::string> arguments; // after the command's own
    const char* phaseStarted;           // the line after which the signal comes
    const char* pace;
    int signal;
    const char* says;
};

class InterruptTest : public EachUsbPath {
  protected:
    // The number in "interrupted after N of".
    static std::size_t doneCount(const std::string& text) {
        std::smatch match;
        return std::regex_search(text, match, std::regex("interrupted after (\\d+) of"))
                   ? std::stoul(match[1])
                   : 0;
    }

    // The pages of image (from address 0) the flash holds.
    std::size_t pagesHeld(const Bytes& image) const {
        const Bytes now = flash(0, image.size());
        std::size_t held = 0;
        for (std::size_t at = 0; at < image.size(); at += 256) {
            const std::size_t end = std::min(at + 256, image.size());
            held += std::equal(image.begin() + at, image.begin() + end, now.begin() + at);
        }
        return held;
    }

    void expectReleased() const {
        const Record found = record();
        ASSERT_FALSE(found.pins.at(0).empty());
        const PinCommand last = found.pins.at(0).back();
        EXPECT_EQ(last.opcode, 0x80u);
        EXPECT_NE(last.value & CHIP_SELECT, 0u) << "chip select still asserted";
        EXPECT_EQ(last.value & ADBUS7, 0u) << "ADBUS7 still high";
        EXPECT_EQ(last.direction & (CHIP_SELECT | ADBUS7), CHIP_SELECT | ADBUS7);
        EXPECT_FALSE(found.open.at(0)) << "channel still open";
    }
};

TEST_P(InterruptTest, AStopComesAtTheNextSafePointAndLeavesTheChannelReleased) {
    const Bytes image = bytePattern(300000, 1);
    writeFile("image.bin", image);
    const InterruptCase cases[] = {
        {"batched erase", {}, "erase: started", "4", SIGINT, "sectors were erased"},
        {"batched program", {}, "program: started", "1", SIGINT, "pages; the flash holds"},
        {"dialog erase", {"--dialog-protocol"}, "erase: started", "4", SIGINT, "sectors were"},
        {"dialog program", {"--dialog-protocol"}, "program: started", "1", SIGTERM, "pages"},
    };
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        setFlash(bytePattern(6 * 65536, 2));
        std::vector<std::string> arguments{"program", path("image.bin")};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ToolProcess process = start(arguments, recorded({{"FTSIM_PACE", c.pace}}));
        ASSERT_TRUE(process.waitForError(c.phaseStarted, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        process.sendSignal(c.signal);
        const ToolRun run = process.finish(std::chrono::seconds(30));
        EXPECT_EQ(run.exitStatus, 130) << run.err;
        EXPECT_TRUE(run.err.find(c.says) != std::string::npos) << run.err;
        expectReleased();
        // Every page reported programmed is on the flash: the batched protocol programs the
        // sector holding kept bytes first, its kept bytes' pages among them.
        if (std::string(c.phaseStarted) == "program: started") {
            const std::size_t pages = doneCount(run.err);
            EXPECT_GT(pages, 0u);
            Bytes wanted = bytePattern(5 * 65536, 2);
            std::copy(image.begin(), image.end(), wanted.begin());
            EXPECT_GE(pagesHeld(wanted), pages);
        }
    }
}

TEST_P(InterruptTest, AnInterruptedReadWritesNoFile) {
    setFlash(bytePattern(65536, 3));
    ToolProcess process = start({"read", path("copy.bin")}, recorded({{"FTSIM_PACE", "1"}}));
    ASSERT_TRUE(process.waitForError("read: started", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(std::chrono::seconds(30));
    EXPECT_EQ(run.exitStatus, 130) << run.err;
    EXPECT_GT(doneCount(run.err), 0u) << run.err;
    EXPECT_TRUE(run.err.find("no file was written") != std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("copy.bin")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              2); // the flash and the record, nothing half-written beside them
    expectReleased();
}

TEST_P(InterruptTest, AChipEraseIsLeftToTheFlashAtTheFirstSignal) {
    const struct {
        const char* protocol;
        int signal;
    } cases[] = {{"--spi-clock=6", SIGINT}, {"--dialog-protocol", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        setFlash(bytePattern(65536, 4));
        // At a real module's pace the erase keeps the flash busy for 170 s.
        ToolProcess process =
            start({"erase", "--chip", c.protocol}, recorded({{"FTSIM_PACE", "1"}}));
        ASSERT_TRUE(process.waitForError("erase: started", std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        process.sendSignal(c.signal);
        const ToolRun run = process.finish(std::chrono::seconds(30));
        EXPECT_EQ(run.exitStatus, 130) << run.err;
        EXPECT_TRUE(run.err.find("the flash finishes by itself") != std::string::npos) << run.err;
        expectReleased();
        EXPECT_EQ(flash(0, 65536), Bytes(65536, 0xFF));
    }
}

TEST_P(InterruptTest, ListingTheModulesStopsAtASignal) {
    // Sixteen modules at a real module's pace take many seconds to look through; the signal
    // comes once the tool has said which library it uses, before the list, which is all it
    // prints before the end (usbsim takes a while to plug so many modules in).
    ToolProcess process =
        start({"list", "--modules", "--json"}, {{"FTSIM_PACE", "1"}, {"FTSIM_MODULES", "16"}});
    ASSERT_TRUE(process.waitForError("usb: ", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 130) << run.err;
    const nlohmann::json result = parsedJson(run);
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(result["status"], 130);
    EXPECT_LT(result["modules"].size(), 16u);
    EXPECT_TRUE(run.err.find("interrupted after") != std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, InterruptTest, testing::ValuesIn(builtUsbPaths()), usbPathName);

} // namespace
