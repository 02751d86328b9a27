// Each command of tavikflash against the simulated module, as a user or a script runs it.
#include "tool_fixture.h"

#include <algorithm>
#include <fstream>

namespace {

const std::string FOREIGN_FIRST =
    "FT232R USB UART|Tavik Kintex 7 FPGA Module A|Tavik Kintex 7 FPGA Module B";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

Bytes slice(const Bytes& bytes, std::size_t begin, std::size_t length) {
    return Bytes(bytes.begin() + begin, bytes.begin() + begin + length);
}

using CommandsTest = ToolTest;
// The commands that reach the module, with the same assertions on either path to it.
using CommandsOnEachPath = EachUsbPath;
INSTANTIATE_TEST_SUITE_P(Paths, CommandsOnEachPath, testing::ValuesIn(builtUsbPaths()),
                         usbPathName);

TEST_F(CommandsTest, ListShowsTheModuleChannelsAndWithAllTheOtherDevicesToo) {
    const Environment foreignFirst{{"FTSIM_DEVICES", FOREIGN_FIRST}};
    const ToolRun list = tool({"list"}, foreignFirst);
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_EQ(linesOf(list.out),
              (std::vector<std::string>{"entry 0   channel A  position 1   serial FTS00002A   "
                                        "Tavik Kintex 7 FPGA Module A",
                                        "entry 1   channel B  position 2   serial FTS00002B   "
                                        "Tavik Kintex 7 FPGA Module B"}));

    const ToolRun all = tool({"--json", "list", "--all"}, foreignFirst);
    EXPECT_EQ(all.exitStatus, 0);
    const nlohmann::json result = parsedJson(all);
    ASSERT_EQ(result["devices"].size(), 3u) << all.out;
    EXPECT_EQ(result["status"], 0);
    EXPECT_TRUE(result["devices"][0]["entry"].is_null());
    EXPECT_EQ(result["devices"][0]["module"], false);
    EXPECT_EQ(result["devices"][0]["description"], "FT232R USB UART");
    EXPECT_EQ(result["devices"][2]["entry"], 1);
    EXPECT_EQ(result["devices"][2]["channel"], "B");
    EXPECT_EQ(result["devices"][2]["serial"], "FTS00002B");
}

struct Phase {
    const char* name;
    std::uint64_t totalBytes;
};

TEST_P(CommandsOnEachPath, AProgrammedImageIsInTheFlashAndTheJsonSaysHowItWent) {
    const Bytes image = pattern(300000, 1);
    const Bytes old = pattern(6 * 65536, 2); // only an erase lets the new bytes in
    writeFile("image.bin", image);
    const struct {
        std::vector<std::string> options;
        std::vector<Phase> phases;
    } protocols[] = {
        {{}, {{"compare", 300000}, {"erase", 5 * 65536}, {"program", 300000}, {"verify", 300000}}},
        {{"--dialog-protocol"}, {{"erase", 5 * 65536}, {"program", 300000}, {"verify", 300000}}},
    };
    for (const auto& protocol : protocols) {
        SCOPED_TRACE(protocol.options.empty() ? "batched" : "dialog");
        setFlash(old);
        std::vector<std::string> arguments{"program", path("image.bin"), "--json"};
        arguments.insert(arguments.end(), protocol.options.begin(), protocol.options.end());
        const ToolRun program = tool(arguments);
        EXPECT_EQ(program.exitStatus, 0) << program.err;
        EXPECT_EQ(flash(0, image.size()), image);
        EXPECT_EQ(flash(5 * 65536, 65536), slice(old, 5 * 65536, 65536)); // beyond the image

        const nlohmann::json result = parsedJson(program);
        ASSERT_TRUE(result.is_object()) << program.out;
        EXPECT_EQ(result["status"], 0);
        EXPECT_EQ(result["command"], "program");
        EXPECT_EQ(result["device"]["entry"], 0);
        EXPECT_EQ(result["device"]["channel"], "A");
        EXPECT_EQ(result["flash"]["part"], "Micron N25Q128");
        EXPECT_EQ(result["image"]["bytes"], image.size());
        EXPECT_EQ(result["report"]["sectors_erased"], 5);
        EXPECT_EQ(result["report"]["pages_programmed"], 1172);
        EXPECT_EQ(result["report"]["bytes_verified"], image.size());
        const nlohmann::json& phases = result["phases"];
        ASSERT_EQ(phases.size(), protocol.phases.size());
        for (std::size_t i = 0; i < phases.size(); ++i) {
            EXPECT_EQ(phases[i]["name"], protocol.phases[i].name);
            EXPECT_EQ(phases[i]["total_bytes"], protocol.phases[i].totalBytes);
            EXPECT_EQ(phases[i]["done_bytes"], protocol.phases[i].totalBytes);
            EXPECT_EQ(phases[i]["status"], 0);
            EXPECT_GT(phases[i]["seconds"].get<double>(), 0);
        }
        // Standard error is not a terminal here: plain lines, nothing redrawn.
        EXPECT_TRUE(contains(program.err, "program: started, 300000 bytes\n")) << program.err;
        EXPECT_FALSE(contains(program.err, "\r"));
    }
}

TEST_P(CommandsOnEachPath, AnImageTheFlashHoldsAlreadyIsLeftAloneUnlessFull) {
    const Bytes image = pattern(200000, 16);
    writeFile("image.bin", image);
    setFlash(image);
    const nlohmann::json same = parsedJson(tool({"program", path("image.bin"), "--json"}));
    EXPECT_EQ(same["status"], 0);
    EXPECT_EQ(same["report"]["sectors_unchanged"], 4);
    EXPECT_EQ(same["report"]["pages_programmed"], 0);
    const nlohmann::json full =
        parsedJson(tool({"program", path("image.bin"), "--json", "--full", "--spi-clock", "30"}));
    EXPECT_EQ(full["status"], 0);
    EXPECT_EQ(full["spi_clock_mhz"], 30);
    EXPECT_EQ(full["report"]["sectors_erased"], 4);
    EXPECT_EQ(full["report"]["pages_programmed"], 782);
    EXPECT_EQ(flash(0, image.size()), image);
}

TEST_P(CommandsOnEachPath, VerifySaysWhereTheFlashDiffersAndExitsOne) {
    const Bytes image = pattern(100000, 3);
    writeFile("image.bin", image);
    Bytes flashed = image;
    flashed[70000] ^= 0x01;
    flashed[70002] ^= 0x80;
    flashed[99999] ^= 0xFF;
    setFlash(image);
    EXPECT_EQ(tool({"verify", path("image.bin")}).exitStatus, 0);
    setFlash(flashed);
    const ToolRun differing = tool({"verify", path("image.bin")});
    EXPECT_EQ(differing.exitStatus, 1);
    EXPECT_TRUE(contains(differing.err, "first difference at 0x011170, 3 bytes differ"))
        << differing.err;
    const nlohmann::json result = parsedJson(tool({"verify", path("image.bin"), "--json"}));
    EXPECT_EQ(result["status"], 1);
    EXPECT_EQ(result["report"]["first_difference"], 70000);
    EXPECT_EQ(result["report"]["differing_bytes"], 3);
}

TEST_F(CommandsTest, OptionsMeanTheSameBeforeAndAfterTheCommand) {
    writeFile("image.bin", pattern(5000, 4));
    setFlash(pattern(5000, 4));
    const std::vector<std::vector<std::string>> orders = {
        {"--json", "--entry", "0", "verify", path("image.bin")},
        {"verify", path("image.bin"), "--json", "--entry", "0"},
        {"--json", "verify", "--entry", "0", path("image.bin")},
    };
    for (const std::vector<std::string>& order : orders) {
        const ToolRun run = tool(order);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const nlohmann::json result = parsedJson(run);
        EXPECT_EQ(result["status"], 0) << run.out;
        EXPECT_EQ(result["report"]["bytes_verified"], 5000);
    }
}

TEST_P(CommandsOnEachPath, TheFlashOnChannelBIsFoundByEntryOrBySerialAndChannel) {
    const Environment flashOnB{{"FTSIM_FLASH_POSITION", "1"}};
    const Bytes image = pattern(70000, 5);
    writeFile("image.bin", image);

    const ToolRun onA = tool({"program", path("image.bin")}, flashOnB);
    EXPECT_EQ(onA.exitStatus, 4);
    EXPECT_TRUE(contains(onA.err, "no flash answers on entry 0 (channel A, serial FTS00001A)"))
        << onA.err;
    EXPECT_TRUE(contains(onA.err, "identification 0xFF 0xFF 0xFF"));
    EXPECT_EQ(flash(0, 16), Bytes(16, 0xFF));

    EXPECT_EQ(tool({"program", path("image.bin"), "--entry", "1"}, flashOnB).exitStatus, 0);
    EXPECT_EQ(flash(0, image.size()), image);
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{"--serial", "FTS00001", "--channel", "b"},
          std::vector<std::string>{"--serial", "FTS00001B"}}) {
        std::vector<std::string> arguments{"verify", path("image.bin")};
        arguments.insert(arguments.end(), choice.begin(), choice.end());
        EXPECT_EQ(tool(arguments, flashOnB).exitStatus, 0) << choice[1];
    }
}

TEST_P(CommandsOnEachPath, InfoNamesThePartItsSizeAndWhatIsProtected) {
    const ToolRun info = tool({"info"});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_EQ(linesOf(info.out),
              (std::vector<std::string>{
                  "device:          entry 0, channel A, serial FTS00001A, position 0, Tavik "
                  "Kintex 7 FPGA Module A",
                  "identification:  0x20 0xBA 0x18",
                  "flash:           Micron N25Q128, 16 MiB, 64 KiB sectors",
                  "status register: 0x00 (idle, write disabled)", "protected:       none"}));

    const ToolRun none = tool({"info", "--entry", "1", "--json"});
    EXPECT_EQ(none.exitStatus, 4);
    const nlohmann::json result = parsedJson(none);
    EXPECT_EQ(result["flash"]["answering"], false);
    EXPECT_EQ(result["flash"]["identification"], (std::vector<int>{255, 255, 255}));
    EXPECT_TRUE(contains(none.err, "no flash answers")) << none.err;
}

TEST_P(CommandsOnEachPath, ReadCopiesTheFlashIntoAFileWholeOrARange) {
    const Bytes contents = pattern(400000, 6);
    setFlash(contents);
    const ToolRun range =
        tool({"read", path("part.bin"), "--offset", "0x1000", "--length", "300K"});
    EXPECT_EQ(range.exitStatus, 0) << range.err;
    EXPECT_EQ(readFile(path("part.bin")), slice(contents, 0x1000, 300 * 1024));

    EXPECT_EQ(tool({"read", path("all.bin"), "--quiet"}).exitStatus, 0);
    const Bytes all = readFile(path("all.bin"));
    ASSERT_EQ(all.size(), 16u << 20);
    EXPECT_EQ(slice(all, 0, contents.size()), contents);
    EXPECT_EQ(slice(all, contents.size(), 1000), Bytes(1000, 0xFF));

    const ToolRun beyond = tool({"read", path("beyond.bin"), "--offset", "16M", "--length", "1"});
    EXPECT_EQ(beyond.exitStatus, 2);
    EXPECT_FALSE(std::filesystem::exists(path("beyond.bin")));
    const ToolRun noFolder = tool({"read", path("missing/file.bin"), "--length", "16"});
    EXPECT_EQ(noFolder.exitStatus, 2);
    EXPECT_TRUE(contains(noFolder.err, "missing/file.bin: No such file or directory"))
        << noFolder.err;
}

TEST_P(CommandsOnEachPath, EraseClearsTheSectorsAskedForOrTheWholeChip) {
    const Bytes contents = pattern(4 * 65536, 7);
    setFlash(contents);
    EXPECT_EQ(tool({"erase", "--offset", "64K", "--length", "0x20000"}).exitStatus, 0);
    EXPECT_EQ(flash(0, 65536), slice(contents, 0, 65536));
    EXPECT_EQ(flash(65536, 2 * 65536), Bytes(2 * 65536, 0xFF));
    EXPECT_EQ(flash(3 * 65536, 65536), slice(contents, 3 * 65536, 65536));

    EXPECT_EQ(tool({"erase", "--chip", "--dialog-protocol"}).exitStatus, 0);
    EXPECT_EQ(flash(0, contents.size()), Bytes(contents.size(), 0xFF));
}

struct UsageCase {
    std::vector<std::string> arguments;
    const char* says;
};

TEST_F(CommandsTest, AWrongCommandLineExitsTwoAndTouchesNothing) {
    setFlash(pattern(65536, 8));
    const UsageCase cases[] = {
        {{}, "A subcommand is required"},
        {{"flash"}, "no command flash"},
        {{"program"}, "IMAGE is required"},
        {{"info", "--colour"}, "--colour"},
        {{"program", "x.bin", "--offset", "0"}, "--offset does not go with program"},
        {{"list", "--chip"}, "--chip does not go with list"},
        {{"info", "--channel", "A"}, "--channel requires --serial"},
        {{"info", "--entry", "1", "--serial", "X"}, "excludes"},
        {{"erase"}, "erase needs either --offset and --length, or --chip"},
        {{"erase", "--chip", "--offset", "0", "--length", "64K"}, "either"},
        {{"erase", "--offset", "0x1000", "--length", "64K"}, "multiples of 65536"},
        {{"erase", "--offset", "16M", "--length", "64K"}, "does not fit the flash"},
        {{"read", "x.bin", "--length", "12Q"}, "not a byte count"},
        {{"verify", "x.bin", "--spi-clock", "7"}, "possible: 30 MHz, 15 MHz, 10 MHz, 7.5 MHz"},
        {{"verify", "x.bin", "--spi-clock", "30", "--dialog-protocol"}, "6 MHz only"},
        {{"info", "--quiet", "--verbose"}, "excludes"},
    };
    for (const UsageCase& c : cases) {
        const ToolRun run = tool(c.arguments);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    }
    EXPECT_EQ(flash(0, 65536), pattern(65536, 8));
}

// A frequency a hair off one the FT2232H makes is no clock of the table either: it is refused
// while the command line is read, before the library is asked for any device.
TEST_F(CommandsTest, AClockNearlyInTheTableIsRefusedBeforeAnyDeviceIsOpened) {
    setFlash(pattern(65536, 8));
    writeFile("image.bin", pattern(4096, 12));
    const ToolRun run = tool({"program", path("image.bin"), "--spi-clock", "7.5000005"},
                             hooked({{"TAVIKFLASH_TEST_CALLS", path("calls")}}));
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "--spi-clock 7.5000005 MHz is not a clock")) << run.err;
    std::ifstream calls(path("calls"));
    ASSERT_TRUE(calls.is_open());
    std::string call;
    while (std::getline(calls, call))
        EXPECT_NE(call, "FT_Open");
    EXPECT_EQ(flash(0, 65536), pattern(65536, 8));
}

TEST_F(CommandsTest, HelpShowsEveryCommandWithAnExampleAndTheExitStatuses) {
    const ToolRun help = tool({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* command : {"list", "info", "program", "verify", "read", "erase"}) {
        EXPECT_TRUE(contains(help.out, std::string("  tavikflash ") + command)) << command;
        const ToolRun commandHelp = tool({command, "--help"});
        EXPECT_EQ(commandHelp.exitStatus, 0);
        EXPECT_TRUE(contains(commandHelp.out, std::string("Example: tavikflash ") + command));
    }
    for (const char* status :
         {"0    done", "1    the flash does not hold", "2    usage", "3    no module",
          "4    device", "5    FTDI's D2XX library", "130  interrupted"})
        EXPECT_TRUE(contains(help.out, status)) << status;
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(contains(version.out, "tavikflash 2.")) << version.out;
}

TEST_P(CommandsOnEachPath, QuietLeavesOnlyErrors) {
    writeFile("image.bin", pattern(1000, 9));
    const ToolRun program = tool({"program", path("image.bin"), "-q"});
    EXPECT_EQ(program.exitStatus, 0);
    EXPECT_EQ(program.err, "");
    writeFile("other.bin", pattern(1000, 10));
    const ToolRun verify = tool({"verify", path("other.bin"), "--quiet"});
    EXPECT_EQ(verify.exitStatus, 1);
    EXPECT_EQ(linesOf(verify.err).size(), 1u) << verify.err;
}

TEST_F(CommandsTest, ProgressOnATerminalIsOneLinePerPhaseRedrawnAtMostTenTimesASecond) {
    writeFile("image.bin", pattern(300000, 11));
    // Paced so that the run takes about two seconds.
    ToolProcess process = start({"program", path("image.bin")}, {{"FTSIM_PACE", "3"}}, true);
    const ToolRun run = process.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string redraw = "\r\033[K";
    std::vector<std::string> finished;
    std::size_t redraws = 0;
    for (const std::string& line : linesOf(run.err)) {
        for (std::size_t at = line.find(redraw); at != std::string::npos;
             at = line.find(redraw, at + 1))
            ++redraws;
        const std::size_t last = line.rfind(redraw);
        if (last != std::string::npos)
            finished.push_back(line.substr(last + redraw.size(), 8));
    }
    // Each phase's line is one line on the screen, redrawn until the phase ends.
    EXPECT_EQ(finished, (std::vector<std::string>{"compare ", "erase   ", "program ", "verify  "}))
        << run.err;
    // Ten a second, and the final state of each phase.
    EXPECT_LE(redraws, static_cast<std::size_t>(10 * run.seconds + 4 + 1)) << run.seconds;
    EXPECT_GE(redraws, 8u);
    EXPECT_TRUE(contains(run.err, "100%"));
}

struct ImageCase {
    const char* file;
    Bytes content;
    const char* says;
};

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A .bit header for the given part around a raw image.
Bytes bitFile(const std::string& part, const Bytes& raw) {
    Bytes file = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    const auto field = [&](char key, const std::string& text) {
        file.push_back(static_cast<std::uint8_t>(key));
        file.push_back(0);
        file.push_back(static_cast<std::uint8_t>(text.size() + 1));
        file.insert(file.end(), text.begin(), text.end());
        file.push_back(0);
    };
    field('a', "blinky;UserID=0XFFFFFFFF");
    field('b', part);
    field('c', "2026/12/16");
    field('d', "20:00:00");
    file.push_back('e');
    for (int shift : {24, 16, 8, 0})
        file.push_back(static_cast<std::uint8_t>(raw.size() >> shift));
    file.insert(file.end(), raw.begin(), raw.end());
    return file;
}

TEST_F(CommandsTest, AnImageFileThatCannotBeUsedExitsTwoWithOneLineNamingIt) {
    setFlash(pattern(65536, 12));
    std::filesystem::create_directory(path("folder.bin"));
    const ImageCase cases[] = {
        {"missing.bin", {}, "missing.bin: "},
        {"folder.bin", {}, "folder.bin: "},
        {"empty.bin", Bytes(), "empty.bin: "},
        {"large.bin", Bytes((16u << 20) + 1, 0xFF), "large.bin: "},
        {"bad.mcs", textBytes(":020000040000FA\n:10000000FFFFFFFF\n"), "line 2"},
        {"spartan.bit", bitFile("6slx9tqg144", pattern(1000, 13)), "not a Kintex-7"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.file);
        if (std::string(c.file) != "missing.bin" && std::string(c.file) != "folder.bin")
            writeFile(c.file, c.content);
        const ToolRun run = tool({"program", path(c.file)});
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    }
    EXPECT_EQ(flash(0, 65536), pattern(65536, 12));

    const ToolRun forced = tool({"program", path("spartan.bit"), "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    EXPECT_TRUE(contains(forced.err, "image: design blinky;UserID=0XFFFFFFFF, part 6slx9tqg144"));
    EXPECT_EQ(flash(0, 1000), pattern(1000, 13));
}

TEST_P(CommandsOnEachPath, NoModuleOrNoSuchEntryExitsThree) {
    writeFile("image.bin", pattern(1000, 14));
    const struct {
        Environment environment;
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{{"FTSIM_DEVICES", ""}}, {"list"}, "no module found"},
        {{{"FTSIM_DEVICES", "FT232R USB UART"}}, {"list", "--all"}, "no module found"},
        {{{"FTSIM_DEVICES", ""}}, {"program", path("image.bin")}, "no module found"},
        {{}, {"info", "--entry", "2"}, "no module channel with entry 2: the list has 2"},
        {{}, {"verify", path("image.bin"), "--serial", "NOPE"}, "serial NOPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const ToolRun run = tool(c.arguments, c.environment);
        EXPECT_EQ(run.exitStatus, 3);
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    }
}

TEST_F(CommandsTest, WithoutTheD2xxLibraryEveryCommandSaysWhereToGetItAndExitsFive) {
    std::filesystem::create_directory(path("no-library"));
    writeFile("image.bin", pattern(1000, 15));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"list", "--usb", "d2xx"},
          std::vector<std::string>{"program", path("image.bin"), "--usb", "d2xx"}}) {
        const ToolRun run = tool(arguments, {{"LD_LIBRARY_PATH", path("no-library")}});
        EXPECT_EQ(run.exitStatus, 5) << arguments[0];
        for (const char* says :
             {"libftd2xx.so could not be loaded", "ftdichip.com", "/usr/local/lib", "ldconfig"})
            EXPECT_TRUE(contains(run.err, says)) << says << "\n" << run.err;
    }
}

// The setting chooses the library; auto falls back to the open-source path when the loader finds
// no FTDI library, and a setting that names neither is refused before any device work.
TEST_F(CommandsTest, TheUsbSettingChoosesTheLibraryAndListSaysWhichIsInUse) {
    std::filesystem::create_directory(path("no-library"));
    const Environment noLibrary{{"LD_LIBRARY_PATH", path("no-library")}};
    const struct {
        std::vector<std::string> arguments;
        Environment environment;
        const char* says;
    } cases[] = {
        {{"list"}, {}, "usb: d2xx"},
        {{"list"}, noLibrary, "usb: libftdi"},
        {{"list", "--usb", "d2xx"}, {{"TAVIKFLASH_USB", "libftdi"}}, "usb: d2xx"},
        {{"list"}, {{"TAVIKFLASH_USB", "libftdi"}}, "usb: libftdi"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.arguments, c.environment);
        EXPECT_TRUE(contains(run.err, c.says)) << c.says << "\n" << run.err;
    }
    const nlohmann::json listed = parsedJson(tool({"list", "--json", "--usb", "libftdi"}));
    EXPECT_EQ(listed["usb"], "libftdi");
    const ToolRun refused = tool({"list"}, {{"TAVIKFLASH_USB", "/tmp/evil.so"}});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_TRUE(contains(refused.err, "the USB library is libftdi, d2xx or auto")) << refused.err;
}

} // namespace
