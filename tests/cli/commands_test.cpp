// Each command of tavikflash against the simulated module, as a user or a script runs it.
#include "contains.h"
#include "tool_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace {

// Runs the command-line tool as a separate process against a simulated module and judges it by
// what a caller can observe: exit status, the two output streams, the JSON result and the flash
// contents afterwards. A typical test writes its input files, gives the flash known contents,
// shapes the simulation through environment variables, runs the tool and compares. Small helpers
// split output into lines, cut byte ranges and build image files in several formats. The flash
// keeps its contents from one run to the next within a test, so the order of runs matters: later
// checks often rely on what an earlier run programmed or left alone.
const std::string FOREIGN_FIRST =
    "FT232R USB UART|Tavik Kintex 7 FPGA Module A|Tavik Kintex 7 FPGA Module B";

// Splits at newlines without leaving an empty entry after a final one, so the size of the result
// can be compared with an expected line count: "a\nb\n" and "a\nb" both give two lines. Blank
// lines in the middle are kept and empty text gives no lines. Where no newline is left, find
// returns npos and min turns that into the end of the text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The range must lie inside the vector: begin plus length may not exceed its size, and nothing
// here checks that. Callers that cut up a file the tool wrote assert its size first.
Bytes slice(const Bytes& bytes, std::size_t begin, std::size_t length) {
    return Bytes(bytes.begin() + begin, bytes.begin() + begin + length);
}

using CommandsTest = ToolTest;
// The commands that reach the module, with the same assertions on either path to it.
using CommandsOnEachPath = EachUsbPath;
// Runs every CommandsOnEachPath test once for each USB path that builtUsbPaths returns, with
// usbPathName supplying the suffix that tells the runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Paths, CommandsOnEachPath, testing::ValuesIn(builtUsbPaths()),
                         usbPathName);

TEST_F(CommandsTest, ListShowsTheModuleChannelsAndWithAllTheOtherDevicesToo) {
    // Putting a foreign device first separates two numberings that otherwise agree: entries count
    // module channels only, while positions count every device. Channel A is therefore entry 0 but
    // position 1.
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
    // The size is asserted, not just expected, because the lines below index up to devices[2], and
    // indexing a const JSON array past its end is undefined.
    ASSERT_EQ(result["devices"].size(), 3u) << all.out;
    EXPECT_EQ(result["status"], 0);
    // A device that is not a module channel has no entry number to pass to --entry, so it is
    // listed with null instead of taking a number and shifting the channels after it.
    EXPECT_TRUE(result["devices"][0]["entry"].is_null());
    EXPECT_EQ(result["devices"][0]["module"], false);
    EXPECT_EQ(result["devices"][0]["description"], "FT232R USB UART");
    EXPECT_EQ(result["devices"][2]["entry"], 1);
    EXPECT_EQ(result["devices"][2]["channel"], "B");
    EXPECT_EQ(result["devices"][2]["serial"], "FTS00002B");
}

// One phase expected in the JSON report: its name, and the byte total that it must both announce
// and reach.
struct Phase {
    const char* name;
    std::uint64_t totalBytes;
};

TEST_P(CommandsOnEachPath, AProgrammedImageIsInTheFlashAndTheJsonSaysHowItWent) {
    // 300000 bytes end inside the fifth 64 KiB sector (4 * 65536 = 262144, 5 * 65536 = 327680), so
    // the run has a partly filled last sector whose remaining 27680 bytes show how each protocol
    // treats them.
    const Bytes image = bytePattern(300000, 1);
    // Six sectors, one more than the image touches, so that the sixth can show that nothing beyond
    // the erased range was changed.
    const Bytes old = bytePattern(6 * 65536, 2); // only an erase lets the new bytes in
    writeFile("image.bin", image);
    // The batched protocol keeps the last sector's bytes after the image: it reads, erases,
    // programs and reads back whole sectors. The dialog's erases them.
    const std::uint64_t sectors = 5 * 65536;
    // The page counts follow from the bytes programmed in 256-byte pages: 327680 / 256 = 1280 for
    // whole sectors, and 300000 / 256 = 1171.9, rounded up to 1172, for the image alone. The check
    // on standard error reads phases[2] for both protocols. In the dialog's list that is the
    // verify phase, which works because its total equals the program phase's 300000; a changed
    // list must keep that true.
    const struct {
        std::vector<std::string> options;
        std::vector<Phase> phases;
        unsigned pages;
        bool keepsTheRest;
    } protocols[] = {
        {{},
         {{"compare", sectors}, {"erase", sectors}, {"program", sectors}, {"verify", sectors}},
         1280,
         true},
        {{"--dialog-protocol"},
         {{"erase", sectors}, {"program", 300000}, {"verify", 300000}},
         1172,
         false},
    };
    for (const auto& protocol : protocols) {
        SCOPED_TRACE(protocol.options.empty() ? "batched" : "dialog");
        // The old contents are restored for each protocol. Otherwise the second run would start
        // from a flash that already holds the image.
        setFlash(old);
        std::vector<std::string> arguments{"program", path("image.bin"), "--json"};
        arguments.insert(arguments.end(), protocol.options.begin(), protocol.options.end());
        const ToolRun program = tool(arguments);
        EXPECT_EQ(program.exitStatus, 0) << program.err;
        EXPECT_EQ(flash(0, image.size()), image);
        EXPECT_EQ(flash(5 * 65536, 65536), slice(old, 5 * 65536, 65536)); // beyond the image
        // Only the batched protocol promises these 27680 bytes between the image's end and the
        // sector's end, so they are not checked for the dialog's.
        if (protocol.keepsTheRest) {
            EXPECT_EQ(flash(300000, sectors - 300000), slice(old, 300000, sectors - 300000));
        }

        const nlohmann::json result = parsedJson(program);
        ASSERT_TRUE(result.is_object()) << program.out;
        EXPECT_EQ(result["status"], 0);
        EXPECT_EQ(result["command"], "program");
        EXPECT_EQ(result["device"]["entry"], 0);
        EXPECT_EQ(result["device"]["channel"], "A");
        EXPECT_EQ(result["flash"]["part"], "Micron N25Q128");
        EXPECT_EQ(result["image"]["bytes"], image.size());
        EXPECT_EQ(result["report"]["sectors_erased"], 5);
        EXPECT_EQ(result["report"]["pages_programmed"], protocol.pages);
        // This counts image bytes for both protocols, even though the batched verify phase reads
        // back whole sectors and reports 327680 as its total.
        EXPECT_EQ(result["report"]["bytes_verified"], image.size());
        const nlohmann::json& phases = result["phases"];
        // Both lists are indexed together below, so a differing length has to end the test here.
        ASSERT_EQ(phases.size(), protocol.phases.size());
        for (std::size_t i = 0; i < phases.size(); ++i) {
            EXPECT_EQ(phases[i]["name"], protocol.phases[i].name);
            EXPECT_EQ(phases[i]["total_bytes"], protocol.phases[i].totalBytes);
            EXPECT_EQ(phases[i]["done_bytes"], protocol.phases[i].totalBytes);
            EXPECT_EQ(phases[i]["status"], 0);
            EXPECT_GT(phases[i]["seconds"].get<double>(), 0);
        }
        // Standard error is not a terminal here: plain lines, nothing redrawn.
        EXPECT_TRUE(contains(program.err, "program: started, " +
                                              std::to_string(protocol.phases[2].totalBytes) +
                                              " bytes\n"))
            << program.err;
        // A carriage return is what redraws a line on a terminal; in a log file or a pipe it would
        // leave garbled text.
        EXPECT_FALSE(contains(program.err, "\r"));
    }
}

TEST_P(CommandsOnEachPath, AnImageTheFlashHoldsAlreadyIsLeftAloneUnlessFull) {
    // 200000 bytes reach into a fourth sector (3 * 65536 = 196608), which is why four sectors are
    // counted as unchanged here and as erased in the full run.
    const Bytes image = bytePattern(200000, 16);
    writeFile("image.bin", image);
    setFlash(image);
    const nlohmann::json same = parsedJson(tool({"program", path("image.bin"), "--json"}));
    EXPECT_EQ(same["status"], 0);
    EXPECT_EQ(same["report"]["sectors_unchanged"], 4);
    EXPECT_EQ(same["report"]["pages_programmed"], 0);
    // This run starts from a flash that already equals the image, so any erase or programming it
    // reports can only come from --full.
    const nlohmann::json full =
        parsedJson(tool({"program", path("image.bin"), "--json", "--full", "--spi-clock", "30"}));
    EXPECT_EQ(full["status"], 0);
    EXPECT_EQ(full["spi_clock_mhz"], 30);
    EXPECT_EQ(full["report"]["sectors_erased"], 4);
    // 200000 / 256 = 781.25, so the image needs 782 pages. Four whole sectors would be 1024; the
    // pages after the image in the last sector are not counted here, unlike in the test above,
    // where that sector held old data to put back.
    EXPECT_EQ(full["report"]["pages_programmed"], 782);
    EXPECT_EQ(flash(0, image.size()), image);
}

TEST_P(CommandsOnEachPath, VerifySaysWhereTheFlashDiffersAndExitsOne) {
    const Bytes image = bytePattern(100000, 3);
    writeFile("image.bin", image);
    Bytes flashed = image;
    // Three bytes are changed, the last of them the image's final byte, so a comparison that stops
    // early would miss it. The count is of bytes, not bits: the flip with 0xFF changes eight bits
    // and still counts once. The first one, 70000, is the 0x011170 expected in the text.
    flashed[70000] ^= 0x01;
    flashed[70002] ^= 0x80;
    flashed[99999] ^= 0xFF;
    // The matching flash is verified first, to show that the later exit status 1 comes from the
    // changed bytes and not from the command or the file.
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
    writeFile("image.bin", bytePattern(5000, 4));
    setFlash(bytePattern(5000, 4));
    // Options stand before the command, after it, and on both sides of it. The third order also
    // puts an option between the command and its file argument.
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
    // Moves the simulated flash to the device at position 1, which is channel B, so the default
    // choice of entry 0 meets a channel with nothing behind it.
    const Environment flashOnB{{"FTSIM_FLASH_POSITION", "1"}};
    const Bytes image = bytePattern(70000, 5);
    writeFile("image.bin", image);

    const ToolRun onA = tool({"program", path("image.bin")}, flashOnB);
    EXPECT_EQ(onA.exitStatus, 4);
    EXPECT_TRUE(contains(onA.err, "no flash answers on entry 0 (channel A, serial FTS00001A)"))
        << onA.err;
    // With no flash driving the data line the identification reads as all ones, and the message
    // passes that reading on to the user.
    EXPECT_TRUE(contains(onA.err, "identification 0xFF 0xFF 0xFF"));
    // Nothing has been programmed in this test yet, so sixteen erased bytes show that the refused
    // run did not write to the flash on the other channel instead.
    EXPECT_EQ(flash(0, 16), Bytes(16, 0xFF));

    // This run must come before the loop, whose verify runs compare against what it programs.
    EXPECT_EQ(tool({"program", path("image.bin"), "--entry", "1"}, flashOnB).exitStatus, 0);
    EXPECT_EQ(flash(0, image.size()), image);
    // Two ways to name the same channel: the module's serial together with a channel letter,
    // accepted in lower case, or the channel's full serial, whose last letter already says B.
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{"--serial", "FTS00001", "--channel", "b"},
          std::vector<std::string>{"--serial", "FTS00001B"}}) {
        std::vector<std::string> arguments{"verify", path("image.bin")};
        arguments.insert(arguments.end(), choice.begin(), choice.end());
        EXPECT_EQ(tool(arguments, flashOnB).exitStatus, 0) << choice[1];
    }
}

TEST_P(CommandsOnEachPath, InfoNamesThePartItsSizeAndWhatIsProtected) {
    // No contents are set beforehand, so the expected lines describe an erased flash: no sync word
    // at address 0 and no block protected.
    const ToolRun info = tool({"info"});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_EQ(linesOf(info.out),
              (std::vector<std::string>{
                  "device:          entry 0, channel A, serial FTS00001A, position 0, Tavik "
                  "Kintex 7 FPGA Module A",
                  "identification:  0x20 0xBA 0x18",
                  "flash:           Micron N25Q128, 16 MiB, 64 KiB sectors, 4 KiB subsectors, "
                  "256-byte pages",
                  "addresses:       3 bytes", "quad enable:     none on this part",
                  "status register: 0x00 (idle, write disabled)",
                  "protected:       none (BP 0, TB 0)",
                  "image at 0:      none (no sync word in its first bytes)"}));

    // Entry 1 exists but has no flash behind it. The command fails with status 4 and still prints
    // its whole JSON result, so a script can read the identification bytes; the explanation for
    // people goes to standard error.
    const ToolRun none = tool({"info", "--entry", "1", "--json"});
    EXPECT_EQ(none.exitStatus, 4);
    const nlohmann::json result = parsedJson(none);
    EXPECT_EQ(result["flash"]["answering"], false);
    EXPECT_EQ(result["flash"]["identification"], (std::vector<int>{255, 255, 255}));
    EXPECT_TRUE(contains(none.err, "no flash answers")) << none.err;
}

TEST_P(CommandsOnEachPath, ReadCopiesTheFlashIntoAFileWholeOrARange) {
    const Bytes contents = bytePattern(400000, 6);
    setFlash(contents);
    // Covers both ways of writing a number: 0x1000 is 4096 and 300K is 307200. The range ends at
    // 311296, inside the 400000 pattern bytes, so each byte compared is a known one.
    const ToolRun range =
        tool({"read", path("part.bin"), "--offset", "0x1000", "--length", "300K"});
    EXPECT_EQ(range.exitStatus, 0) << range.err;
    EXPECT_EQ(readFile(path("part.bin")), slice(contents, 0x1000, 300 * 1024));

    EXPECT_EQ(tool({"read", path("all.bin"), "--quiet"}).exitStatus, 0);
    const Bytes all = readFile(path("all.bin"));
    // Without --offset and --length the whole 16 MiB part is read. The size is asserted because
    // the slices below would run past the end of a shorter file.
    ASSERT_EQ(all.size(), 16u << 20);
    EXPECT_EQ(slice(all, 0, contents.size()), contents);
    // Bytes after the pattern were never programmed and must come out as erased flash, which shows
    // that the read went on beyond the data.
    EXPECT_EQ(slice(all, contents.size(), 1000), Bytes(1000, 0xFF));

    // 16M is one past the last address, 0xFFFFFF, so even a single byte does not fit.
    const ToolRun beyond = tool({"read", path("beyond.bin"), "--offset", "16M", "--length", "1"});
    EXPECT_EQ(beyond.exitStatus, 2);
    // The range is refused before the output file is created, so a mistyped offset leaves no empty
    // file behind and would not overwrite an existing one.
    EXPECT_FALSE(std::filesystem::exists(path("beyond.bin")));
    const ToolRun noFolder = tool({"read", path("missing/file.bin"), "--length", "16"});
    EXPECT_EQ(noFolder.exitStatus, 2);
    // In the system's own words: wine's text for Windows' ERROR_PATH_NOT_FOUND there.
    const std::string notThere = toolUnderWine() ? "Path not found" : "No such file or directory";
    // Only the end of the path is compared, because the test's folder comes before it.
    EXPECT_TRUE(contains(noFolder.err, "missing/file.bin: " + notThere)) << noFolder.err;
}

TEST_P(CommandsOnEachPath, EraseClearsTheSectorsAskedForOrTheWholeChip) {
    // Four sectors of data with the middle two erased: a sector on either side then shows an erase
    // that starts too early or runs too far.
    const Bytes contents = bytePattern(4 * 65536, 7);
    setFlash(contents);
    // 64K is the start of sector 1 and 0x20000 is 131072 bytes, two sectors, so addresses 65536 to
    // 196607 are cleared.
    EXPECT_EQ(tool({"erase", "--offset", "64K", "--length", "0x20000"}).exitStatus, 0);
    EXPECT_EQ(flash(0, 65536), slice(contents, 0, 65536));
    EXPECT_EQ(flash(65536, 2 * 65536), Bytes(2 * 65536, 0xFF));
    EXPECT_EQ(flash(3 * 65536, 65536), slice(contents, 3 * 65536, 65536));

    // The dialog's protocol polls through the chip erase's 170 modelled seconds; on the USB-level
    // model every poll's requests cost wall time far beyond what they advance the modelled clock,
    // which makes that run take many minutes there. Under wine its 4.5 million calls into the
    // simulation take over a minute (ten seconds on Linux).
    if (usbPath == UsbPath::Libftdi || toolUnderWine())
        return;
    EXPECT_EQ(tool({"erase", "--chip", "--dialog-protocol"}).exitStatus, 0);
    EXPECT_EQ(flash(0, contents.size()), Bytes(contents.size(), 0xFF));
}

// A command line that must be refused, and a piece of text its error message must contain.
struct UsageCase {
    std::vector<std::string> arguments;
    const char* says;
};

// The parser's mistakes are checked in-process (tests/command_line); a process shows the exit
// status, the streams the line and the JSON go to, and that nothing was touched. A range beyond
// the flash found is the run's refusal, not the parser's.
TEST_F(CommandsTest, AWrongCommandLineExitsTwoAndTouchesNothing) {
    // Known contents are set first so that the comparison at the end can show that none of the
    // refused commands erased or programmed anything.
    setFlash(bytePattern(65536, 8));
    // The last two use 16M, the end of the 16 MiB flash, as offset. The erase asks for 64K beyond
    // it and does not fit; the read gives no length, and from there to the end zero bytes are
    // left.
    const UsageCase cases[] = {
        {{}, "A subcommand is required"},
        {{"erase"}, "erase needs either --offset and --length, or --chip"},
        {{"erase", "--offset", "16M", "--length", "64K"}, "does not fit the flash"},
        {{"read", "x.bin", "--offset", "16M"}, "nothing to read"},
    };
    for (const UsageCase& c : cases) {
        const ToolRun run = tool(c.arguments);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the program's name.
        EXPECT_EQ(run.err.rfind("tavikflash: ", 0), 0u) << run.err;
        // A script that asked for JSON gets the error as JSON too.
        std::vector<std::string> withJson{"--json"};
        // Putting --json first makes it work for the empty command line too, where there is no
        // command for it to follow.
        withJson.insert(withJson.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun json = tool(withJson);
        EXPECT_EQ(json.exitStatus, 2);
        const nlohmann::json result = parsedJson(json);
        // If standard output held no JSON object, the lookups below would be meaningless, so the
        // test stops here and shows the output.
        ASSERT_TRUE(result.is_object()) << json.out;
        EXPECT_EQ(result["status"], 2);
        EXPECT_TRUE(contains(result["message"], c.says)) << result["message"];
        // The empty case has to be tested first, since it has no arguments[0]. Without a command
        // the JSON keeps the "command" member and sets it to null.
        if (c.arguments.empty() || c.arguments[0] == "flash")
            EXPECT_TRUE(result["command"].is_null());
        else
            EXPECT_EQ(result["command"], c.arguments[0]);
    }
    EXPECT_EQ(flash(0, 65536), bytePattern(65536, 8));
    EXPECT_FALSE(std::filesystem::exists("x.bin"));
}

// A frequency a hair off one the FT2232H makes is no clock of the table either: it is refused
// while the command line is read, before the library is asked for any device.
TEST_F(CommandsTest, AClockNearlyInTheTableIsRefusedBeforeAnyDeviceIsOpened) {
    // Contents and image differ, so a run that went ahead with a nearby clock would show up in the
    // final comparison.
    setFlash(bytePattern(65536, 8));
    writeFile("image.bin", bytePattern(4096, 12));
    const ToolRun run = tool({"program", path("image.bin"), "--spi-clock", "7.5000005"},
                             hooked({{"TAVIKFLASH_TEST_CALLS", path("calls")}}));
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "--spi-clock 7.5000005 MHz is not a clock")) << run.err;
    // The hooked environment makes the run log its library calls to this file, one name per line.
    std::ifstream calls(path("calls"));
    // Without this assertion a missing log would read as a log with no lines, and the loop below
    // would pass without having checked anything.
    ASSERT_TRUE(calls.is_open());
    std::string call;
    while (std::getline(calls, call))
        EXPECT_NE(call, "FT_Open");
    EXPECT_EQ(flash(0, 65536), bytePattern(65536, 8));
}

TEST_F(CommandsTest, HelpShowsEveryCommandWithAnExampleAndTheExitStatuses) {
    const ToolRun help = tool({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* command : {"list", "info", "program", "verify", "read", "erase"}) {
        // The two leading spaces tie the match to an indented line of the help text, so a mention
        // of the command inside a sentence does not count.
        EXPECT_TRUE(contains(help.out, std::string("  tavikflash ") + command)) << command;
        const ToolRun commandHelp = tool({command, "--help"});
        EXPECT_EQ(commandHelp.exitStatus, 0);
        EXPECT_TRUE(contains(commandHelp.out, std::string("Example: tavikflash ") + command));
        // The options are the main program's; a command's help names those that go with it.
        EXPECT_TRUE(contains(commandHelp.out, "  --json ")) << commandHelp.out;
    }
    for (const char* status :
         {"0    done", "1    the flash does not hold", "2    usage", "3    no module",
          "4    device", "5    the USB library", "130  interrupted"})
        EXPECT_TRUE(contains(help.out, status)) << status;
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // Only the major version is pinned, so minor releases do not have to touch this test.
    EXPECT_TRUE(contains(version.out, "tavikflash 2.")) << version.out;
}

// Quiet silences progress and reports but not failures: a successful run leaves standard error
// empty, and a failed verify leaves exactly one line there. The flash holds other data than the
// second file because the first run programmed it.
TEST_P(CommandsOnEachPath, QuietLeavesOnlyErrors) {
    writeFile("image.bin", bytePattern(1000, 9));
    const ToolRun program = tool({"program", path("image.bin"), "-q"});
    EXPECT_EQ(program.exitStatus, 0);
    EXPECT_EQ(program.err, "");
    writeFile("other.bin", bytePattern(1000, 10));
    const ToolRun verify = tool({"verify", path("other.bin"), "--quiet"});
    EXPECT_EQ(verify.exitStatus, 1);
    EXPECT_EQ(linesOf(verify.err).size(), 1u) << verify.err;
}

TEST_F(CommandsTest, ProgressOnATerminalIsOneLinePerPhaseRedrawnAtMostTenTimesASecond) {
    writeFile("image.bin", bytePattern(300000, 11));
    // Paced so that the run takes about two seconds.
    ToolProcess process = start({"program", path("image.bin")}, {{"FTSIM_PACE", "3"}}, true);
    const ToolRun run = process.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Carriage return, then the terminal's sequence for clearing to the end of the line: each
    // progress update starts with it, so counting it counts the redraws.
    const std::string redraw = "\r\033[K";
    std::vector<std::string> finished;
    std::size_t redraws = 0;
    // Redraws contain no newline, so all updates of a phase end up in a single entry here. The
    // text after the last redraw is what stays on the screen.
    for (const std::string& line : linesOf(run.err)) {
        for (std::size_t at = line.find(redraw); at != std::string::npos;
             at = line.find(redraw, at + 1))
            ++redraws;
        const std::size_t last = line.rfind(redraw);
        // Eight characters hold the phase name with its padding, as in "erase   ". Lines without
        // any redraw are not progress lines and are left out of the list.
        if (last != std::string::npos)
            finished.push_back(line.substr(last + redraw.size(), 8));
    }
    // Each phase's line is one line on the screen, redrawn until the phase ends.
    EXPECT_EQ(finished, (std::vector<std::string>{"compare ", "erase   ", "program ", "verify  "}))
        << run.err;
    // Ten a second, and the final state of each phase.
    EXPECT_LE(redraws, static_cast<std::size_t>(10 * run.seconds + 4 + 1)) << run.seconds;
    // The upper limit alone would accept a run that hardly updates its display. Eight redraws are
    // an average of two for each of the four phases.
    EXPECT_GE(redraws, 8u);
    EXPECT_TRUE(contains(run.err, "100%"));
}

// An image file that must be refused. Empty content means the test writes no file and leaves the
// path as it was prepared or missing; empty.bin is the one exception.
struct ImageCase {
    const char* file;
    Bytes content;
    const char* says;
};

// Copies the characters byte for byte, without a terminating zero and without any change of
// encoding.
Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A .bit header for the given part around a raw image.
Bytes bitFile(const std::string& part, const Bytes& raw) {
    // These thirteen bytes put the first field's key at index 13, its length at 14 and 15 and its
    // text at 16. A test below patches a character of the design name by index, so changing this
    // start moves that position.
    Bytes file = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    // Writes a key, a two-byte length with the high byte first, the text and a closing zero. The
    // length includes that zero: the eleven characters of 6slx9tqg144 give 12. The high byte is
    // fixed at 0, so a text may have at most 254 characters.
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
    // The last section differs from the others: its length takes four bytes, high byte first, and
    // no closing zero follows the data. A raw image of 1000 bytes gives 00 00 03 E8.
    file.push_back('e');
    for (int shift : {24, 16, 8, 0})
        file.push_back(static_cast<std::uint8_t>(raw.size() >> shift));
    file.insert(file.end(), raw.begin(), raw.end());
    return file;
}

// Four bytes, 01 02 03 04, at address 0.
const std::string SMALL_MCS = ":020000040000FA\n:0400000001020304F2\n:00000001FF\n";

// Writes the little-endian byte order mark, then each character as its own byte followed by a
// zero. That is correct UTF-16 for the ASCII text passed here; multi-byte UTF-8 input would come
// out wrong.
Bytes utf16LittleEndian(const std::string& text) {
    Bytes bytes{0xFF, 0xFE};
    for (const char c : text)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    return bytes;
}

TEST_F(CommandsTest, AnImageFileThatCannotBeUsedExitsTwoWithOneLineNamingIt) {
    setFlash(bytePattern(65536, 12));
    std::filesystem::create_directory(path("folder.bin"));
    // Opening a FIFO for reading normally blocks until something writes to it, and nothing does
    // here. The tool has to refuse it by its file type, or the run would hang.
    ASSERT_EQ(mkfifo(path("fifo.bin").c_str(), 0600), 0);
    const ImageCase cases[] = {
        {"missing.bin", {}, "missing.bin: "},
        {"folder.bin", {}, "folder.bin: "},
        {"empty.bin", Bytes(), "empty.bin: "},
        // Larger than the largest part a module may carry.
        {"large.bin", Bytes((64u << 20) + 1, 0xFF), "large.bin: "},
        {"bad.mcs", textBytes(":020000040000FA\n:10000000FFFFFFFF\n"), "line 2"},
        {"spartan.bit", bitFile("6slx9tqg144", bytePattern(1000, 13)), "not a Kintex-7"},
        {"fifo.bin", {}, "fifo.bin: not a regular file"},
        // Text is never a configuration image: an .mcs file spoilt on its way, or the wrong file.
        {"comment.mcs", textBytes("# generated\n" + SMALL_MCS),
         "line 1 is not an Intel HEX record"},
        {"wide.mcs", utf16LittleEndian(SMALL_MCS), "UTF-16 text"},
        {"notes.txt", textBytes("flash me\n"), "text throughout, not a configuration image"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.file);
        // Content is written only where a case supplies it. Writing to fifo.bin would block,
        // folder.bin is a directory and missing.bin must stay missing. The empty file has to be
        // created although its content is empty, so it is named here.
        if (!c.content.empty() || std::string(c.file) == "empty.bin")
            writeFile(c.file, c.content);
        const ToolRun run = tool({"program", path(c.file)});
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    }
    // One comparison after the loop covers all the cases, since any of them that programmed
    // something would have changed these bytes.
    EXPECT_EQ(flash(0, 65536), bytePattern(65536, 12));

    // The same file that was refused above goes through with --force, which shows that the part
    // name was what stopped it. The message still names the part.
    const ToolRun forced = tool({"program", path("spartan.bit"), "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    EXPECT_TRUE(contains(forced.err, "image: design blinky;UserID=0XFFFFFFFF, part 6slx9tqg144"));
    // The pattern starts at address 0, so the .bit header was removed and only the raw image went
    // into the flash.
    EXPECT_EQ(flash(0, 1000), bytePattern(1000, 13));

    // Forced text is programmed as it stands: the nine characters of the file, newline included,
    // appear at address 0.
    EXPECT_EQ(tool({"program", path("notes.txt"), "--force"}).exitStatus, 0);
    EXPECT_EQ(flash(0, 9), textBytes("flash me\n"));
}

TEST_F(CommandsTest, AnMcsFileAfterAByteOrderMarkIsReadAsIntelHex) {
    // The UTF-8 byte order mark, which some editors put in front of text. It must not make the
    // first line look like something other than an Intel HEX record.
    Bytes marked{0xEF, 0xBB, 0xBF};
    const Bytes text = textBytes(SMALL_MCS);
    marked.insert(marked.end(), text.begin(), text.end());
    writeFile("marked.mcs", marked);
    // Four bytes are no image a Kintex-7 starts from: --force takes them as they are.
    const ToolRun run = tool({"program", path("marked.mcs"), "--json", "--force"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(parsedJson(run)["image"]["format"], "mcs");
    // The fifth byte is included to show that exactly the record's four data bytes were programmed
    // and the next address stayed erased.
    EXPECT_EQ(flash(0, 5), (Bytes{1, 2, 3, 4, 0xFF}));
}

TEST_F(CommandsTest, ARawImageWithoutTheSyncWordIsProgrammedWithAWarning) {
    // Padding, the bus-width words, padding, then the sync word: where a Kintex-7 looks for it.
    Bytes startable(16, 0xFF);
    // After the sixteen padding bytes these twenty put the sync word at offset 32, well within the
    // 4096 bytes that are searched.
    for (const std::uint8_t byte : {0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66})
        startable.push_back(byte);
    // The same pattern serves twice: as the payload after the sync word and, alone, as the image
    // without one. The two files therefore differ only in their first 36 bytes.
    const Bytes rest = bytePattern(5000, 17);
    startable.insert(startable.end(), rest.begin(), rest.end());
    writeFile("startable.bin", startable);
    writeFile("unstartable.bin", rest);
    const ToolRun good = tool({"program", path("startable.bin")});
    EXPECT_EQ(good.exitStatus, 0) << good.err;
    EXPECT_FALSE(contains(good.err, "warning")) << good.err;
    // This must be the second run, because the last check expects its image at address 0. A
    // missing sync word is only warned about: the exit status is 0 and the image is programmed.
    const ToolRun warned = tool({"program", path("unstartable.bin")});
    EXPECT_EQ(warned.exitStatus, 0) << warned.err;
    EXPECT_TRUE(contains(warned.err, "warning: " + path("unstartable.bin") +
                                         ": no sync word (0xAA995566) in the first 4096 bytes"))
        << warned.err;
    EXPECT_EQ(flash(0, rest.size()), rest);
}

TEST_P(CommandsOnEachPath, NoModuleOrNoSuchEntryExitsThree) {
    writeFile("image.bin", bytePattern(1000, 14));
    // A device that is not a module does not count, even when list --all asks for every device.
    // Entry 2 is one past the end with two channels, entries 0 and 1, and the message gives that
    // count of 2.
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
    // An empty folder as the library search path, for a loader that is to find no FTDI library.
    // --usb d2xx is needed as well, since the automatic choice would fall back to the other
    // library instead of failing.
    std::filesystem::create_directory(path("no-library"));
    writeFile("image.bin", bytePattern(1000, 15));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"list", "--usb", "d2xx"},
          std::vector<std::string>{"program", path("image.bin"), "--usb", "d2xx"},
          std::vector<std::string>{"program", path("image.bin"), "--all", "--usb", "d2xx"},
          std::vector<std::string>{"verify", path("image.bin"), "--all", "--usb", "d2xx"}}) {
        // The argument before "--usb d2xx" tells the cases apart best: the command itself, the
        // image path or --all.
        SCOPED_TRACE(arguments[arguments.size() - 3]);
        const ToolRun run = tool(arguments, {{"LD_LIBRARY_PATH", path("no-library")}});
        EXPECT_EQ(run.exitStatus, 5) << arguments[0];
        for (const char* says :
             {"libftd2xx.so could not be loaded", "ftdichip.com", "/usr/local/lib", "ldconfig"})
            EXPECT_TRUE(contains(run.err, says)) << says << "\n" << run.err;
        // The JSON error must still name the command, so the failure to load the library may not
        // cut the report short, with --all or without it.
        std::vector<std::string> withJson = arguments;
        withJson.push_back("--json");
        const nlohmann::json result =
            parsedJson(tool(withJson, {{"LD_LIBRARY_PATH", path("no-library")}}));
        EXPECT_EQ(result["command"], arguments[0]);
        EXPECT_EQ(result["status"], 5);
    }
    // A library that is there but cannot be loaded: the loader's words say why.
    std::filesystem::create_directory(path("broken"));
    // The name is right and the content is not a library, so the loader finds the file and then
    // rejects it. The message must name this file, which tells the user that it was found.
    writeFile("broken/libftd2xx.so", textBytes("not a shared object at all, just some text\n"));
    const ToolRun broken = tool({"list", "--usb", "d2xx"}, {{"LD_LIBRARY_PATH", path("broken")}});
    EXPECT_EQ(broken.exitStatus, 5);
    EXPECT_TRUE(contains(broken.err, "(" + path("broken/libftd2xx.so") + ": ")) << broken.err;
}

TEST_F(CommandsTest, TextThatIsNotUtf8ComesOutEscapedInValidJson) {
    const Bytes image = bytePattern(1000, 18);
    // A lone 0xE9 followed by a dot is not valid UTF-8, although it is an ordinary byte in a Linux
    // file name. The JSON library throws by default when it has to write such a string, so the
    // text must be escaped before it gets there.
    writeFile("caf\xE9.bin", image);
    Bytes latin = bitFile("7k325tffg900", image);
    // Thirteen fixed bytes, the key and two length bytes put the "b" at index 16, so index 17 is
    // the "l" and the name reads b, 0xE9, inky.
    latin[17] = 0xE9; // in the design field's "blinky"
    writeFile("latin.bit", latin);
    // Between them the cases take the bad byte from a file name, a field inside the image, an
    // option's value and error messages, because each reaches the JSON by its own way. The
    // expected text holds a literal backslash, x and two hex digits.
    const struct {
        std::vector<std::string> arguments;
        const char* field; // a JSON pointer
        const char* shown;
    } cases[] = {
        {{"program", path("caf\xE9.bin")}, "/image/path", "caf\\xE9.bin"},
        {{"verify", path("latin.bit"), "--force"}, "/image/design", "b\\xE9inky"},
        {{"verify", path("latin.bit"), "--force", "--serial", "FT\xFF"},
         "/message",
         "serial FT\\xFF"},
        {{"inspect", path("latin.bit")}, "/header/design", "b\\xE9inky"},
        {{"inspect", path("caf\xE9.bin")}, "/path", "caf\\xE9.bin"},
        {{"inspect", path("missing\xFC.bit")}, "/message", "missing\\xFC.bit"},
        {{"records", "--record", path("none\xFC.sqlite")}, "/message", "none\\xFC.sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.field);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--json");
        const ToolRun run = tool(arguments);
        // The cases end with different statuses, refusals included, so none is fixed here. What is
        // ruled out is a crash, such as an uncaught exception that aborts the process.
        EXPECT_LT(run.exitStatus, 128) << "ended by a signal";
        const nlohmann::json result = parsedJson(run);
        ASSERT_TRUE(result.is_object()) << run.out;
        // A pointer that leads nowhere gives an empty string instead of an exception, so a missing
        // member shows up as a failed expectation with the output printed.
        const std::string text = result.value(nlohmann::json::json_pointer(c.field), std::string());
        EXPECT_TRUE(contains(text, c.shown)) << run.out;
    }
}

TEST_F(CommandsTest, AFlashThatStaysBusyIsReportedAsBusyNotAsMissing) {
    writeFile("image.bin", bytePattern(1000, 19));
    const Environment busy{{"FTSIM_FAULTS", "FTS00001:busy"}};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"list", "--modules"},
          std::vector<std::string>{"program", path("image.bin"), "--serial", "FTS00001"}}) {
        SCOPED_TRACE(arguments.back());
        const ToolRun run = tool(arguments, busy);
        // Listing has done its work even when a module's flash is busy, so it exits 0 and only
        // mentions the state. Commands that need the flash end with status 4.
        EXPECT_EQ(run.exitStatus, arguments[0] == "list" ? 0 : 4);
        // Both streams are joined because the commands differ in where they say this: for a list
        // it may be part of the result, for the others it is an error.
        EXPECT_TRUE(contains(run.out + run.err, "stays busy (status register 0x01)")) << run.err;
        // A busy flash could be taken for a missing one, and that message would send the user
        // looking for a wiring fault or another channel.
        EXPECT_FALSE(contains(run.out + run.err, "no flash answers")) << run.out << run.err;
    }
}

TEST_F(CommandsTest, AChipEraseShowsItIsAliveAndEndsItsLineOnce) {
    setFlash(bytePattern(65536, 20));
    // Without a terminal: a line every so often while the flash is busy, however long that is.
    // (The dialog's protocol: the batched one's idle polls take the simulation far longer than
    // the erase's modelled time at a fast pace.)
    const ToolRun plain =
        tool({"erase", "--chip", "--dialog-protocol"}, {{"TAVIKFLASH_PROGRESS_SECONDS", "0.1"}});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    std::size_t alive = 0;
    // The lines stay at 0% because a chip erase gives no partial progress; only the elapsed time
    // at the end changes, so just the fixed start is compared. 16777216 is 16 MiB in bytes.
    for (const std::string& line : linesOf(plain.err))
        alive += line.rfind("erase: 0%, 0 of 16777216 bytes after ", 0) == 0;
    EXPECT_GE(alive, 3u) << plain.err;
    // The limit follows from the 0.1 second interval: a run of two seconds may print at most 21
    // such lines, the extra one allowing for rounding.
    EXPECT_LE(alive, static_cast<std::size_t>(plain.seconds / 0.1) + 1) << plain.err;
    EXPECT_EQ(flash(0, 65536), Bytes(65536, 0xFF));

    // Paced so that the erase keeps the flash busy for more than three seconds.
    ToolProcess process =
        start({"erase", "--chip", "--dialog-protocol"}, {{"FTSIM_PACE", "50"}}, true);
    const ToolRun run = process.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The modelled 170 seconds at pace 50 take about 3.4 real seconds, so a display that keeps
    // updating must have shown 0:02 on the way.
    EXPECT_TRUE(contains(run.err, "erase   0%  0 bytes of 16 MiB  0:02 so far")) << run.err;
    std::size_t ends = 0;
    // Counts how often the finished line was drawn. Twice would mean that the end of the phase was
    // reported again after the line had been completed.
    for (std::size_t at = run.err.find("erase   100%"); at != std::string::npos;
         at = run.err.find("erase   100%", at + 1))
        ++ends;
    EXPECT_EQ(ends, 1u) << run.err;
}

// The options a roff page's OPTIONS section names for each command: an option's tag line, then a
// line naming the commands it goes with in parentheses, or none when it goes with every command.
std::map<std::string, std::set<std::string>>
manualOptions(const std::string& page, const std::vector<std::string>& commands) {
    std::map<std::string, std::set<std::string>> byCommand;
    const std::vector<std::string> lines = linesOf(page);
    // Roff writes a hyphen as a backslash and a hyphen, and after the string and regex escapes
    // this matches exactly that. For \-\-dialog\-protocol it captures dialog\-protocol.
    const std::regex option("\\\\-\\\\-([a-z][a-z\\\\-]*)");
    bool inOptions = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // Any section heading updates the flag, so the heading after OPTIONS ends the collection
        // and options mentioned in other sections do not count.
        if (lines[i].rfind(".SH", 0) == 0)
            inOptions = lines[i] == ".SH OPTIONS";
        if (!inOptions || lines[i] != ".TP")
            continue;
        // The line after .TP is the tag. Only its first long option is taken; a tag without one is
        // skipped.
        std::smatch found;
        if (!std::regex_search(lines[i + 1], found, option))
            continue;
        std::string name = "--" + found[1].str();
        // Removes the roff backslashes left in the captured name, starting after the two added
        // hyphens, so dialog\-protocol becomes --dialog-protocol as the help prints it.
        name.erase(std::remove(name.begin() + 2, name.end(), '\\'), name.end());
        // The loop guarantees only one line after .TP, so the second is checked separately. If it
        // is missing, the empty text counts as naming no commands and the option goes to all of
        // them.
        const std::string applies = i + 2 < lines.size() ? lines[i + 2] : "";
        // A line that does not open with ".RB (" applies to every command. Otherwise the name must
        // stand next to a space or a quotation mark, which keeps a command from matching in the
        // middle of another word.
        for (const std::string& command : commands)
            if (applies.rfind(".RB (", 0) != 0 || contains(applies, " " + command + " ") ||
                contains(applies, " " + command + "\"") || contains(applies, "\"" + command))
                byCommand[command].insert(name);
    }
    return byCommand;
}

// The options a help text lists: the first column of its lines that start with an option.
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> names;
    const std::regex option("--[a-z][a-z-]*");
    for (const std::string& line : linesOf(help)) {
        if (line.rfind("  -", 0) != 0)
            continue;
        // The search starts after the two-space indent, and the next double space ends the option
        // column. For "  -q,--quiet  text" this leaves "  -q,--quiet", so options mentioned in the
        // description are not taken for listed ones.
        const std::string column = line.substr(0, line.find("  ", 2));
        for (std::sregex_iterator it(column.begin(), column.end(), option), end; it != end; ++it)
            names.insert(it->str());
    }
    return names;
}

TEST_F(CommandsTest, TheManualPageAndEachCommandsHelpNameTheSameOptions) {
    std::ifstream file(MANUAL_PAGE);
    const std::string page((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Were the page missing or unreadable, every command would fail below with a confusing
    // difference between sets; this names the real cause.
    ASSERT_FALSE(page.empty());
    // A new command has to be added here, or its help and its manual entry are not compared.
    const std::vector<std::string> commands{"list",    "info",    "program", "verify",
                                            "read",    "erase",   "inspect", "protect",
                                            "station", "records", "recover"};
    std::map<std::string, std::set<std::string>> inManual = manualOptions(page, commands);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::set<std::string> inHelp = helpOptions(tool({command, "--help"}).out);
        // Help is removed from both sides, so it does not matter whether either lists it. Version
        // is removed only from the manual's side, since it belongs to the main program and not to
        // a command's own help.
        inHelp.erase("--help");
        inManual[command].erase("--help");
        inManual[command].erase("--version");
        // Set equality works in both directions: an option missing from the manual fails, and so
        // does one the manual gives to a command whose help does not list it. A command absent
        // from the manual compares as an empty set.
        EXPECT_EQ(inHelp, inManual[command]);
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
    // The choice is also part of the JSON, so a script does not have to search standard error for
    // it.
    const nlohmann::json listed = parsedJson(tool({"list", "--json", "--usb", "libftdi"}));
    EXPECT_EQ(listed["usb"], "libftdi");
    // The setting accepts fixed names and no path, so a value that looks like a library file is
    // refused as a usage error with status 2, and the message lists the choices.
    const ToolRun refused = tool({"list"}, {{"TAVIKFLASH_USB", "/tmp/evil.so"}});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_TRUE(contains(refused.err, "the USB library is libftdi, d2xx or auto")) << refused.err;
}

} // namespace
