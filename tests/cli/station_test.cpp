// tavikflash station: modules plugged in and pulled out while it runs (the simulation's plug
// control file, appended to as an operator would plug), each run kept in an SQLite file or in a
// PostgreSQL server the test starts itself. The station's own work runs on each path to the
// module; what only concerns the records runs on FTDI's interface.
#include "contains.h"
#include "postgres_server.h"
#include "silent_server.h"
#include "tool_fixture.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr auto LIMIT = std::chrono::seconds(60);
// Quotes and a semicolon: a serial that pasted into a statement would break it. The simulation
// keeps each module's flash in a file named by its serial, and no Windows file name holds a
// double quote: there the serial has the single one.
const std::string HOSTILE = toolUnderWine() ? "TK'7;x" : "TK'7\";x";

// The text on the station's standard error; when it does not come, the station is ended and what
// it said shown.
testing::AssertionResult saw(ToolProcess& process, const std::string& text) {
    if (process.waitForError(text, LIMIT))
        return testing::AssertionSuccess();
    process.sendSignal(SIGINT);
    return testing::AssertionFailure() << "no \"" << text << "\" in:\n"
                                       << process.finish(LIMIT).err;
}

class Station : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        image = bytePattern(300000, 11);
        writeFile("image.bin", image);
    }

    // Modules with their flashes in files of their own; those in absent start unplugged.
    Environment station(const std::string& modules, const std::vector<std::string>& absent,
                        const std::string& control, const Environment& extra = {}) const {
        std::ofstream file(path(control));
        for (const std::string& serial : absent)
            file << "unplug " << serial << "\n";
        Environment environment = {{"FTSIM_DEVICES", ""},
                                   {"FTSIM_MODULES", modules},
                                   {"FTSIM_FLASH_DIR", path("flash-" + control)},
                                   {"FTSIM_PLUG_CONTROL", path(control)},
                                   {"TAVIKFLASH_UNSENT_DIR", path("unsent")}};
        for (const auto& [name, value] : extra)
            environment[name] = value;
        return environment;
    }

    void operate(const std::string& control, const std::string& line) const {
        std::ofstream(path(control), std::ios::app) << line << "\n";
    }

    Bytes moduleFlash(const std::string& control, const std::string& serial) const {
        Bytes contents = readFile(path("flash-" + control + "/" + serial + ".bin"));
        contents.resize(std::max(contents.size(), image.size()), 0xFF);
        return Bytes(contents.begin(), contents.begin() + image.size());
    }

    // The runs the store holds, by the tool's own listing.
    nlohmann::json recorded(const std::string& store, const std::vector<std::string>& extra = {}) {
        // The listing reaches no module, so it is given no USB path of the module's.
        std::vector<std::string> command = toolCommand({"records", "--record", store, "--json"});
        command.insert(command.end(), extra.begin(), extra.end());
        const ToolRun listing = runTool(command, environmentWith({}));
        EXPECT_EQ(listing.exitStatus, 0) << listing.err;
        return listing.exitStatus == 0 ? nlohmann::json::parse(listing.out) : nlohmann::json();
    }

    // The one queue of server records in the station's folder for them.
    std::string queueFile() const {
        for (const auto& entry : std::filesystem::directory_iterator(path("unsent")))
            if (entry.path().extension() == ".sqlite")
                return entry.path().string();
        return {};
    }

    static std::vector<nlohmann::json> runsOf(const nlohmann::json& runs,
                                              const std::string& serial) {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& run : runs)
            if (run["serial"] == serial)
                found.push_back(run);
        return found;
    }

    // Four modules plugged at different moments: a good one, one pulled out part-way (and
    // plugged back later), one whose flash differs on read-back, and the hostile serial while
    // another still runs; the good one plugged back after its success is compared and found
    // holding the image. The summary has each module once, its last run, and the runs apart.
    // unplugAt: a count of the module's calls (on the open-source path its USB requests) that
    // falls inside the phase named.
    void programsEachModuleAsItIsPluggedIn(const std::string& store,
                                           const std::vector<std::string>& options,
                                           const std::string& unplugAt, const std::string& phase) {
        image[0x1000] = 0x00; // bits the weak flash keeps at 1
        writeFile("image.bin", image);
        const std::string control = "control";
        const Environment environment =
            station("M1,M2,M3," + HOSTILE, {"M2", "M3", HOSTILE}, control,
                    {{"FTSIM_FAULTS", "M2:vanish=" + unplugAt + ";M3:weak=0x1000/0x10"}});
        std::vector<std::string> arguments{"station", path("image.bin"), "--record", store};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ToolProcess process = start(arguments, environment);
        ASSERT_TRUE(saw(process, "M1: done: programmed and verified"));
        operate(control, "plug M2");
        ASSERT_TRUE(saw(process, "M2: failed (4): module unplugged during the run"));
        operate(control, "plug M3");
        operate(control, "plug " + HOSTILE);
        ASSERT_TRUE(saw(process, "M3: failed (1)"));
        ASSERT_TRUE(saw(process, HOSTILE + ": done"));
        // Its channel was let go: plugged back, the module pulled out part-way is programmed.
        operate(control, "plug M2");
        ASSERT_TRUE(saw(process, "M2: done"));
        operate(control, "unplug M1");
        ASSERT_TRUE(saw(process, "M1: unplugged after: done"));
        operate(control, "plug M1");
        ASSERT_TRUE(saw(process, "M1: done: holds the image already"));
        process.sendSignal(SIGINT);
        const ToolRun run = process.finish(LIMIT);
        EXPECT_EQ(run.exitStatus, 1) << "M3's last run: " << run.err;
        EXPECT_TRUE(contains(run.err, "1 of 4 modules failed; 6 runs, 2 failed")) << run.err;
        EXPECT_FALSE(contains(run.err, "NOTICE")) << "the server's notices: " << run.err;
        const std::vector<std::vector<std::string>> rows = summaryRows(run.err);
        ASSERT_EQ(rows.size(), 4u) << run.err;
        for (const std::vector<std::string>& row : rows) {
            if (row[2] == "done") {
                EXPECT_EQ(row[3], std::to_string(image.size())) << "every success alike";
            }
        }
        for (const std::string& serial : {std::string("M1"), std::string("M2"), HOSTILE})
            EXPECT_EQ(moduleFlash(control, serial), image) << serial;

        const nlohmann::json runs = recorded(store);
        ASSERT_EQ(runs.size(), 6u) << runs.dump(1);
        const auto m1 = runsOf(runs, "M1"), m2 = runsOf(runs, "M2"), m3 = runsOf(runs, "M3");
        ASSERT_TRUE(m1.size() == 2 && m2.size() == 2 && m3.size() == 1) << runs.dump(1);
        EXPECT_EQ(m1[1]["command"], "verify") << "compared only: " << m1[1].dump();
        EXPECT_EQ(m1[1]["sectors_programmed"], 0) << m1[1].dump();
        EXPECT_EQ(m1[0]["result"], "done");
        EXPECT_EQ(m1[0]["channel"], "A");
        EXPECT_EQ(m1[0]["flash"], "Micron N25Q128 (0x20 0xBA 0x18)");
        EXPECT_EQ(m1[0]["image_size"], image.size());
        EXPECT_EQ(m1[0]["image_sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(m1[0]["protocol"], options.empty() ? "batched" : "dialog");
        EXPECT_GT(m1[0]["sectors_programmed"], 0);
        EXPECT_EQ(m2[0]["result"], "failed");
        EXPECT_EQ(m2[0]["exit_status"], 4);
        EXPECT_TRUE(contains(m2[0]["reason"], "unplugged")) << m2[0].dump();
        EXPECT_TRUE(contains(m2[0]["reason"], "during " + phase)) << m2[0].dump();
        EXPECT_EQ(m2[1]["result"], "done");
        EXPECT_EQ(m3[0]["result"], "differs");
        EXPECT_EQ(m3[0]["exit_status"], 1);
        const nlohmann::json hostile = recorded(store, {"--serial", HOSTILE});
        ASSERT_EQ(hostile.size(), 1u);
        EXPECT_EQ(hostile[0]["serial"], HOSTILE);
        EXPECT_EQ(hostile[0]["result"], "done");
        EXPECT_NE(m1[0]["run_id"], hostile[0]["run_id"]);
    }

    // The summary table's rows after its header, their first four fields: module, channel,
    // result (its first word) and bytes.
    static std::vector<std::vector<std::string>> summaryRows(const std::string& err) {
        std::vector<std::vector<std::string>> rows;
        const std::size_t header = err.rfind("  channel  result");
        if (header == std::string::npos)
            return rows;
        std::istringstream lines(err.substr(err.rfind('\n', header) + 1));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line) && line.rfind("tavikflash:", 0) != 0) {
            std::istringstream fields(line);
            std::vector<std::string> row;
            for (std::string field; fields >> field && row.size() < 4;)
                row.push_back(field);
            rows.push_back(row);
        }
        return rows;
    }

    // The station's --json lines, each one object.
    static std::vector<nlohmann::json> events(const std::string& out) {
        std::vector<nlohmann::json> found;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            found.push_back(nlohmann::json::parse(line, nullptr, false));
        return found;
    }

    Bytes image;
};

// The station on each path to the module, the same assertions on both.
class StationTest : public Station, public testing::WithParamInterface<UsbPath> {
  protected:
    void SetUp() override {
        Station::SetUp();
        usbPath = GetParam();
    }
};
INSTANTIATE_TEST_SUITE_P(Paths, StationTest, testing::ValuesIn(builtUsbPaths()), usbPathName);

// What concerns only the records: on FTDI's interface.
using StationRecordsTest = Station;

TEST_P(StationTest, ProgramsEachModuleAsItIsPluggedInAndRecordsEveryRun) {
    programsEachModuleAsItIsPluggedIn(path("runs.sqlite"), {}, "1500", "program");
}

// The same in the PostgreSQL store and the dialog's protocol, whose dozens of USB requests per
// page take the emulated bus minutes: on FTDI's interface only.
TEST_F(StationRecordsTest, ProgramsEachModuleAsItIsPluggedInAndRecordsEveryRunInPostgresql) {
    PostgresServer server;
    ASSERT_TRUE(server.start()) << server.problem();
    programsEachModuleAsItIsPluggedIn(server.address(), {"--dialog-protocol"}, "3000", "erase");
}

// The server stopped while a module runs: the run ends as it would have, its record waits in the
// local file, and records sync sends it once.
TEST_F(StationRecordsTest, ARecordTheServerMissedWaitsLocallyAndSyncSendsItOnce) {
    PostgresServer server;
    ASSERT_TRUE(server.start()) << server.problem();
    writeFile("long.bin", bytePattern(8 * 65536, 3));
    ToolProcess process = start({"station", path("long.bin"), "--record", server.address()},
                                station("M1", {}, "control", {{"FTSIM_PACE", "20"}}));
    ASSERT_TRUE(saw(process, "M1: program: started"));
    server.stop();
    ASSERT_TRUE(saw(process, "M1: done"));
    ASSERT_TRUE(saw(process, "(tavikflash records sync sends it)"));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(LIMIT);
    EXPECT_EQ(run.exitStatus, 0) << run.err;

    const Environment unsent{{"TAVIKFLASH_UNSENT_DIR", path("unsent")}};
    const ToolRun down = tool({"records", "sync", "--record", server.address()}, unsent);
    EXPECT_EQ(down.exitStatus, 2) << down.err;
    ASSERT_TRUE(server.start()) << server.problem();
    const ToolRun sync = tool({"records", "sync", "--record", server.address()}, unsent);
    EXPECT_EQ(sync.exitStatus, 0) << sync.err;
    EXPECT_TRUE(contains(sync.err, "sent 1 waiting record")) << sync.err;
    const ToolRun again = tool({"records", "sync"}, {{"TAVIKFLASH_UNSENT_DIR", path("unsent")},
                                                     {"TAVIKFLASH_RECORD", server.address()}});
    EXPECT_TRUE(contains(again.err, "sent 0 waiting records")) << again.err;
    const nlohmann::json runs = recorded(server.address());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["serial"], "M1");
    EXPECT_EQ(runs[0]["result"], "done");
}

// Two stations of a line write to one server at the same time.
TEST_F(StationRecordsTest, TwoStationsWriteToOneServerAtOnce) {
    PostgresServer server;
    ASSERT_TRUE(server.start()) << server.problem();
    const std::vector<std::vector<std::string>> serials{{"L1", "L2"}, {"R1", "R2"}};
    std::vector<std::unique_ptr<ToolProcess>> stations;
    for (std::size_t i = 0; i < serials.size(); ++i)
        stations.push_back(std::make_unique<ToolProcess>(
            toolCommand({"station", path("image.bin"), "--record", server.address()}),
            environmentWith(
                station(serials[i][0] + "," + serials[i][1], {}, "station" + std::to_string(i)))));
    for (std::size_t i = 0; i < serials.size(); ++i)
        for (const std::string& serial : serials[i])
            ASSERT_TRUE(saw(*stations[i], serial + ": done")) << serial;
    for (const auto& process : stations) {
        process->sendSignal(SIGINT);
        const ToolRun run = process->finish(LIMIT);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_FALSE(contains(run.err, "record:")) << run.err;
    }
    const nlohmann::json runs = recorded(server.address());
    EXPECT_EQ(runs.size(), 4u) << runs.dump(1);
    for (const std::string serial : {"L1", "L2", "R1", "R2"})
        EXPECT_EQ(runsOf(runs, serial).size(), 1u) << serial;
}

// On a terminal: the table with the counts, redrawn in place; Ctrl-C during a run stops it at a
// safe point, and the summary and the record say it was interrupted.
TEST_P(StationTest, OnATerminalATableAndCtrlCEndsAtASafePoint) {
    writeFile("long.bin", bytePattern(12 * 65536, 4));
    ToolProcess process = start({"station", path("long.bin"), "--record", path("runs.sqlite")},
                                station("M1", {}, "control", {{"FTSIM_PACE", "1"}}), true);
    ASSERT_TRUE(saw(process, "M1  program"));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(LIMIT);
    EXPECT_EQ(run.exitStatus, 130) << run.err;
    EXPECT_TRUE(contains(run.err, "station " + path("long.bin") + ": 0 done, 0 failed, 1 running"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "\033[2A")) << "heading and one module redrawn: " << run.err;
    EXPECT_TRUE(contains(run.err, "failed (130)")) << run.err;
    const nlohmann::json runs = recorded(path("runs.sqlite"));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["result"], "interrupted");
    EXPECT_EQ(runs[0]["exit_status"], 130);
    // The sectors the record calls programmed are those that hold the image: none that the
    // stop cut short.
    const Bytes wanted = bytePattern(12 * 65536, 4);
    Bytes held = readFile(path("flash-control/M1.bin"));
    held.resize(wanted.size(), 0xFF);
    int holding = 0;
    for (std::size_t sector = 0; sector < wanted.size(); sector += 65536)
        holding += std::equal(wanted.begin() + sector, wanted.begin() + sector + 65536,
                              held.begin() + sector)
                       ? 1
                       : 0;
    EXPECT_EQ(runs[0]["sectors_programmed"], holding) << runs.dump(1);
}

#ifdef USBSIM
// On the open-source path each list the station reads asks every module for its strings. M2's
// sixth request is its serial's, in the station's first list: a module leaving the bus there
// is not started under the part of its strings it gave (the first module listed would be run
// under no name), and plugged back it is programmed; one whose serial request failed on the
// wire is listed by the kernel's strings and programmed at once. Each module runs once.
class StationOnTheBus : public Station {
  protected:
    void SetUp() override {
        Station::SetUp();
        usbPath = UsbPath::Libftdi;
    }
};

TEST_F(StationOnTheBus, AModuleWhoseSerialCannotBeReadIsNeverRunWithoutIt) {
    writeFile("image.bin", bytePattern(65536, 12));
    for (const auto& [fault, plugBack] : {std::pair{"vanish=6", true}, {"wire=6", false}}) {
        SCOPED_TRACE(fault);
        const std::string control = std::string("control-") + fault[0];
        ToolProcess process =
            start({"station", path("image.bin")},
                  station("M1,M2", {}, control, {{"FTSIM_FAULTS", "M2:" + std::string(fault)}}));
        ASSERT_TRUE(saw(process, "M1: done: programmed and verified"));
        if (plugBack)
            operate(control, "plug M2");
        ASSERT_TRUE(saw(process, "M2: done: programmed and verified"));
        process.sendSignal(SIGINT);
        const ToolRun run = process.finish(LIMIT);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_FALSE(contains(run.err, "\n: ")) << "a module without a name: " << run.err;
        EXPECT_TRUE(contains(run.err, "tavikflash: all 2 modules hold the image\n")) << run.err;
    }
}
#endif

// Programmed, unplugged, changed by another program while away, plugged back: the station
// compares it with the image and programs what differs rather than take it as done.
TEST_P(StationTest, AModulePluggedBackIsComparedAndProgrammedWhereItWasChanged) {
    ToolProcess process = start({"station", path("image.bin")}, station("M1", {}, "control"));
    ASSERT_TRUE(saw(process, "M1: done: programmed and verified"));
    operate("control", "unplug M1");
    ASSERT_TRUE(saw(process, "M1: unplugged after: done"));
    const ToolRun erase =
        tool({"erase", "--serial", "M1", "--offset", "0", "--length", "64K"},
             station("M1", {}, "elsewhere", {{"FTSIM_FLASH_DIR", path("flash-control")}}));
    ASSERT_EQ(erase.exitStatus, 0) << erase.err;
    ASSERT_NE(moduleFlash("control", "M1"), image);
    operate("control", "plug M1");
    ASSERT_TRUE(saw(process, "1 written without an erase, 4 already equal"));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(LIMIT);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "holds the image already")) << run.err;
    EXPECT_TRUE(contains(run.err, "all 1 modules hold the image; 2 runs, 0 failed")) << run.err;
    EXPECT_EQ(moduleFlash("control", "M1"), image);
}

// Twenty modules, more than the dialog's table of 32 channels holds: listed with entries of
// their own, every one programmed, --count ending the station once they are done. --json
// tells each thing as it happens, and one run id ties a run's line, events, log and record.
TEST_F(StationRecordsTest, TwentyModulesFollowedAsJsonEventsEachRunItsLogAndRecord) {
    std::string modules;
    for (int i = 1; i <= 20; ++i)
        modules += (i > 1 ? ",M" : "M") + std::to_string(i);
    const Environment environment = station(modules, {}, "control", {{"FTSIM_PACE", "0"}});
    const ToolRun list = tool({"list"}, environment);
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "entry 39  channel B")) << list.out;
    EXPECT_TRUE(contains(list.out, "serial M20B")) << list.out;
    EXPECT_FALSE(contains(list.out, "entry -")) << list.out;

    writeFile("small.bin", bytePattern(70000, 5));
    const ToolRun run = tool({"station", path("small.bin"), "--count", "20", "--json", "--log-dir",
                              path("logs"), "--record", path("runs.sqlite")},
                             environment);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "station " + path("small.bin") + ": waiting for modules"))
        << "the first line without a terminal: " << run.err;
    EXPECT_TRUE(contains(run.err, "all 20 modules hold the image")) << run.err;

    const std::vector<nlohmann::json> said = events(run.out);
    ASSERT_FALSE(said.empty());
    std::map<std::string, std::vector<std::string>> bySerial; // each module's events in order
    std::map<std::string, std::string> runIds;                // by serial, from its done event
    for (const nlohmann::json& event : said) {
        ASSERT_TRUE(event.is_object() && event.contains("time")) << event.dump();
        if (event["event"] == "summary")
            continue;
        const std::string serial = event["serial"];
        bySerial[serial].push_back(event["event"]);
        if (event["event"] == "done")
            runIds[serial] = event["run_id"];
        if (event["event"] == "phase") {
            EXPECT_FALSE(event["run_id"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(said.back()["event"], "summary");
    EXPECT_EQ(said.back()["status"], 0);
    EXPECT_EQ(said.back()["runs"], 20);
    ASSERT_EQ(runIds.size(), 20u) << run.out;
    for (const auto& [serial, kinds] : bySerial) {
        EXPECT_EQ(kinds.front(), "plugged") << serial;
        EXPECT_EQ(kinds.back(), "done") << serial;
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "phase"), kinds.end()) << serial;
        EXPECT_TRUE(contains(run.err, serial + ": done: ")) << serial;
        EXPECT_TRUE(contains(run.err, "(run " + runIds[serial] + ")")) << serial;
        const std::string log = path("logs/" + serial + "-" + runIds[serial] + ".log");
        const Bytes text = readFile(log);
        EXPECT_TRUE(contains(std::string(text.begin(), text.end()), "phase verify: done")) << log;
    }
    std::set<std::string> recordedIds;
    for (const nlohmann::json& record : recorded(path("runs.sqlite")))
        recordedIds.insert(record["run_id"].get<std::string>());
    for (const auto& [serial, id] : runIds)
        EXPECT_EQ(recordedIds.count(id), 1u) << serial;
}

// A screen of 80 columns and 24 rows in a terminal emulator (tmux) with the station in it, read
// row by row as a person would see it.
class TmuxScreen {
  public:
    TmuxScreen(const std::string& socket, const std::vector<std::string>& command,
               const Environment& environment)
        : socket(socket) {
        std::string line = "env";
        for (const auto& [name, value] : environment)
            line += " " + quoted(name + "=" + value);
        for (const std::string& argument : command)
            line += " " + quoted(argument);
        // The pane stays once the station ended, so that its last screen can be read.
        started = tmux("new-session -d -x 80 -y 24 " + quoted(line + "; sleep 120")).second == 0;
    }
    ~TmuxScreen() { tmux("kill-server"); }

    bool running() const { return started; }
    std::vector<std::string> rows() const {
        std::vector<std::string> found;
        std::istringstream lines(tmux("capture-pane -p").first);
        for (std::string line; std::getline(lines, line);)
            found.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        return found;
    }
    // Rows that scrolled off the top.
    int scrolledRows() const {
        return std::atoi(tmux("display-message -p '#{history_size}'").first.c_str());
    }

  private:
    static std::string quoted(const std::string& text) {
        std::string quoted = "'";
        for (const char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    std::pair<std::string, int> tmux(const std::string& arguments) const {
        const std::string command = "tmux -S " + quoted(socket) + " -f /dev/null " + arguments;
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return {"", -1};
        std::string out;
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, got);
        return {out, pclose(pipe)};
    }

    std::string socket;
    bool started = false;
};

bool startsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// The live table at 80 columns, screen by screen: never scrolled, one heading, each row one
// module's line (or a line above the table, or a failure's reason beneath its module); once
// done, the failed module's reason on a row of its own. --count 2 ends it when two are done.
TEST_F(StationRecordsTest, TheTableAt80ColumnsKeepsOneRowPerModuleScreenByScreen) {
    image[0x1000] = 0x00; // bits the weak flash keeps at 1
    writeFile("image.bin", image);
    const std::vector<std::string> serials{"M1", "M2", "M3"};
    const Environment environment =
        environmentWith(station("M1,M2,M3", {}, "control",
                                {{"FTSIM_FAULTS", "M3:weak=0x1000/0x10"}, {"FTSIM_PACE", "20"}}));
    TmuxScreen screen(path("tmux"), toolCommand({"station", path("image.bin"), "--count", "2"}),
                      environment);
    ASSERT_TRUE(screen.running());
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    std::vector<std::string> rows;
    std::size_t screens = 0, midRun = 0;
    const auto ended = [&] {
        return std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
            return startsWith(row, "tavikflash: ") && row.find(" modules ") != std::string::npos;
        });
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline && !HasFailure()) {
        rows = screen.rows();
        ++screens;
        EXPECT_EQ(screen.scrolledRows(), 0) << "screen " << screens;
        if (ended())
            break;
        // Lines above the table may wrap; from its heading down every row is the table's.
        const auto heading = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
            return startsWith(row, "station ");
        });
        const std::size_t headings = static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return startsWith(row, "station "); }));
        for (const std::string& row : std::vector<std::string>(heading, rows.end())) {
            midRun += row.find('%') != std::string::npos ? 1 : 0;
            const bool known =
                row.empty() || startsWith(row, "station ") || startsWith(row, "    ") ||
                std::any_of(serials.begin(), serials.end(), [&](const std::string& serial) {
                    return startsWith(row, serial + "  ") || startsWith(row, serial + ": flash");
                });
            EXPECT_TRUE(known) << "screen " << screens << ", a row that is no line: " << row;
        }
        EXPECT_LE(headings, 1u) << "screen " << screens;
    }
    ASSERT_TRUE(ended()) << "the station did not end";
    EXPECT_GT(midRun, 0u) << "no screen showed a run going, of " << screens;
    const auto failed = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return startsWith(row, "M3  failed (1)  run ");
    });
    std::string last;
    for (const std::string& row : rows)
        last += row + "\n";
    ASSERT_NE(failed, rows.end()) << last;
    ASSERT_NE(failed + 1, rows.end());
    EXPECT_TRUE(startsWith(failed[1], "    ") && failed[1].size() > 10) << failed[1];
    for (const std::string serial : {"M1", "M2"})
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return startsWith(row, serial + "  done  run ");
        })) << serial;
}

// program, verify and --all keep a record of each run too, by --record or TAVIKFLASH_RECORD.
TEST_F(StationRecordsTest, ProgramVerifyAndAllKeepARecordOfEachRun) {
    const std::string store = path("runs.sqlite");
    const Environment modules = station("M1,M2", {}, "control");
    Environment recording = modules;
    recording["TAVIKFLASH_RECORD"] = store;
    const ToolRun first =
        tool({"program", path("image.bin"), "--serial", "M1", "--record", store}, modules);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    const ToolRun verify = tool({"verify", path("image.bin"), "--serial", "M1"}, recording);
    EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    const ToolRun all = tool({"program", path("image.bin"), "--all"}, recording);
    EXPECT_EQ(all.exitStatus, 0) << all.err;

    const nlohmann::json runs = recorded(store);
    ASSERT_EQ(runs.size(), 4u) << runs.dump(1);
    const auto m1 = runsOf(runs, "M1");
    ASSERT_EQ(m1.size(), 3u) << runs.dump(1);
    EXPECT_EQ(runsOf(runs, "M2").size(), 1u);
    std::map<std::string, int> commands;
    for (const nlohmann::json& run : m1) {
        ++commands[run["command"]];
        EXPECT_EQ(run["channel"], "A");
        EXPECT_EQ(run["result"], "done");
    }
    EXPECT_EQ(commands["program"], 2);
    EXPECT_EQ(commands["verify"], 1);
    // The second programming found the image there already: nothing written.
    const nlohmann::json again = m1[0]["sectors_programmed"] > 0 ? m1.back() : m1[0];
    EXPECT_EQ(again["sectors_programmed"], 0) << runs.dump(1);
    EXPECT_GT(again["sectors_unchanged"], 0) << runs.dump(1);
}

TEST_F(StationRecordsTest, RecordOptionsAreCheckedBeforeAnythingRuns) {
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"records"}, "records needs --record"},
        {{"records", "sync", "--record", path("runs.sqlite")}, "sends to a PostgreSQL server"},
        {{"records", "--record", path("missing.sqlite")}, "no such records file"},
        {{"records", "--record", path("runs.sqlite"), "--since", "yesterday"}, "not a time"},
        {{"records", "--record", path("runs.sqlite"), "--json", "--csv"}, "excludes"},
        {{"program", path("image.bin"), "--again"}, "--again does not go with program"},
        {{"list", "--record", path("runs.sqlite")}, "--record does not go with list"},
        {{"program", path("image.bin"), "--count", "2"}, "--count does not go with program"},
        {{"station", path("image.bin"), "--count", "0"}, "--count"},
        {{"station", path("image.bin"), "--log-dir", path("image.bin")}, "--log-dir "},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.arguments);
        EXPECT_EQ(run.exitStatus, 2) << c.says << ": " << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(path("missing.sqlite")));
}

void sqlite(const std::string& path, const std::string& sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(database);
}

// A server that accepts and never answers: every run ends as it would have, each record on the
// disk before its line; kill -9 after them loses none, and a stop takes at most 2 s and says what
// waits where, never showing the password.
TEST_F(StationRecordsTest, AServerThatNeverAnswersCostsTheRunsNothing) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const std::string address = silent.address("s3cr3tPW");
    constexpr int MODULES = 3;
    ToolProcess killed = start({"station", path("image.bin"), "--record", address},
                               station("M1,M2,M3", {}, "killed", {{"FTSIM_PACE", "0"}}));
    for (int module = 1; module <= MODULES; ++module)
        ASSERT_TRUE(saw(killed, "M" + std::to_string(module) + ": done"));
    killed.sendSignal(SIGKILL);
    EXPECT_EQ(killed.finish(LIMIT).exitStatus, 128 + SIGKILL);
    const nlohmann::json waiting = recorded(queueFile());
    EXPECT_EQ(waiting.size(), std::size_t{MODULES}) << waiting.dump(1);

    ToolProcess stopped = start({"station", path("image.bin"), "--record", address},
                                station("M4", {}, "stopped", {{"FTSIM_PACE", "0"}}));
    ASSERT_TRUE(saw(stopped, "M4: done"));
    const auto stopping = std::chrono::steady_clock::now();
    stopped.sendSignal(SIGINT);
    const ToolRun run = stopped.finish(LIMIT);
    // The tool's own bound is 2 s; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "4 records wait in " + queueFile())) << run.err;
    EXPECT_TRUE(contains(run.err, "postgresql://qa:***@127.0.0.1:")) << run.err;
    EXPECT_FALSE(contains(run.err, "s3cr3tPW")) << run.err;
}

// Records taken with a wrong password wait under the server's name, not the password's: a sync
// with the right one sends them all, by the address or by libpq's PGPASSWORD.
TEST_F(StationRecordsTest, RecordsTakenWithAWrongPasswordAreSentWithTheRightOne) {
    PostgresServer server("right-pw");
    ASSERT_TRUE(server.start()) << server.problem();
    const std::string wrong = server.address() + "&password=WRONGsecret";
    ToolProcess process = start({"station", path("image.bin"), "--record", wrong},
                                station("M1,M2", {}, "control", {{"FTSIM_PACE", "0"}}));
    ASSERT_TRUE(saw(process, "M1: done"));
    ASSERT_TRUE(saw(process, "M2: done"));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(LIMIT);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "password authentication failed")) << run.err;
    EXPECT_TRUE(contains(run.err, "2 records wait in")) << run.err;
    EXPECT_FALSE(contains(run.err, "WRONGsecret")) << run.err;

    const Environment unsent{{"TAVIKFLASH_UNSENT_DIR", path("unsent")}};
    const ToolRun refused = tool({"records", "sync", "--record", wrong, "--json"}, unsent);
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_EQ(parsedJson(refused).value("status", 0), 2) << refused.out;
    EXPECT_FALSE(contains(refused.out + refused.err, "WRONGsecret"));
    const ToolRun sync =
        tool({"records", "sync", "--record", server.address(), "--json"},
             {{"TAVIKFLASH_UNSENT_DIR", path("unsent")}, {"PGPASSWORD", "right-pw"}});
    EXPECT_EQ(sync.exitStatus, 0) << sync.err;
    EXPECT_EQ(parsedJson(sync).value("sent", 0), 2) << sync.out;
    EXPECT_EQ(recorded(server.address() + "&password=right-pw").size(), 2u);
}

// Every kind of store that cannot take records stops the station before it touches a module.
TEST_F(StationRecordsTest, AStoreThatCannotBeWrittenStopsTheStationBeforeAnyModule) {
    const ToolRun made = tool({"program", path("image.bin"), "--record", path("later.sqlite")},
                              station("M9", {}, "made"));
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    sqlite(path("later.sqlite"), "UPDATE tavikflash_schema SET version = 99");
    writeFile("corrupt.sqlite", Bytes(8192, 0xA5));
    std::filesystem::create_directory(path("folder.sqlite"));
    std::filesystem::copy_file(path("later.sqlite"), path("read-only.sqlite"));
    sqlite(path("read-only.sqlite"), "UPDATE tavikflash_schema SET version = 2");
    chmod(path("read-only.sqlite").c_str(), 0444);
    // root writes whatever a file's mode says: that case runs the tool as nobody.
    chmod(folder.c_str(), 0755);
    chmod(path("image.bin").c_str(), 0644);
    const std::vector<std::string> asNobody =
        geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody",
                                                  "--regid=nogroup", "--clear-groups"}
                       : std::vector<std::string>{};
    const struct {
        std::string store;
        const char* says;
        bool nobody;
    } cases[] = {
        {path("later.sqlite"), "written by a later tavikflash (schema 99", false},
        {path("corrupt.sqlite"), "not a database", false},
        {path("folder.sqlite"), "unable to open", false},
        {path("no-such-folder/runs.sqlite"), "unable to open", false},
        {path("read-only.sqlite"), "readonly", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        std::vector<std::string> command = c.nobody ? asNobody : std::vector<std::string>{};
        const std::vector<std::string> stationCommand =
            toolCommand({"station", path("image.bin"), "--record", c.store, "--json"});
        command.insert(command.end(), stationCommand.begin(), stationCommand.end());
        const ToolRun run = runTool(command, environmentWith(station("M1", {}, "control")));
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_TRUE(contains(run.err, "no module was touched")) << run.err;
        EXPECT_EQ(parsedJson(run).value("status", 0), 2) << run.out;
        EXPECT_NE(moduleFlash("control", "M1"), image);
    }
}

// A record the store will not take once the station runs (here a rule the file's owner added)
// is counted in the summary; with --record-required its run fails.
TEST_F(StationRecordsTest, ALostRecordIsCountedAndFailsTheRunWhenOneIsRequired) {
    const std::string store = path("runs.sqlite");
    const ToolRun made =
        tool({"program", path("image.bin"), "--record", store}, station("M9", {}, "made"));
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    sqlite(store, "CREATE TRIGGER no_m2 BEFORE INSERT ON tavikflash_runs WHEN NEW.serial = 'M2' "
                  "BEGIN SELECT RAISE(ABORT, 'no records of M2 here'); END");
    ToolProcess process =
        start({"station", path("image.bin"), "--record", store, "--record-required"},
              station("M1,M2", {}, "control", {{"FTSIM_PACE", "0"}}));
    ASSERT_TRUE(saw(process, "M1: done"));
    ASSERT_TRUE(saw(process, "M2: failed (2): the record of run"));
    process.sendSignal(SIGINT);
    const ToolRun run = process.finish(LIMIT);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "no records of M2 here")) << run.err;
    EXPECT_TRUE(contains(run.err, "1 of 2 modules failed; 1 record lost")) << run.err;

    const ToolRun single = tool({"program", path("image.bin"), "--serial", "M2", "--record", store},
                                station("M2", {}, "single"));
    EXPECT_EQ(single.exitStatus, 0) << "not required: " << single.err;
    EXPECT_TRUE(contains(single.err, "was lost")) << single.err;
    EXPECT_EQ(runsOf(recorded(store), "M2").size(), 0u);
}

// A file name that is not UTF-8, with a line break in it, through PostgreSQL: stored as the
// JSON shows it, its path absolute; the table prints neither the break nor the byte raw.
TEST_F(StationRecordsTest, AFileNameThatIsNotUtf8ReachesPostgresqlEscaped) {
    PostgresServer server;
    ASSERT_TRUE(server.start()) << server.problem();
    std::filesystem::create_directory(path("images"));
    writeFile("images/caf\xE9\nline.bin", image);
    const ToolRun run = tool({"program", path("images/../images/caf\xE9\nline.bin"), "--serial",
                              "M1", "--record", server.address()},
                             station("M1", {}, "control"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "wait")) << "sent at once: " << run.err;
    const nlohmann::json runs = recorded(server.address());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["image_name"], path("images/caf\\xE9\nline.bin"));
    EXPECT_EQ(runs[0]["image_base_name"], "caf\\xE9\nline.bin");
    const ToolRun table = tool({"records", "--record", server.address()});
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table.out;
    EXPECT_TRUE(contains(table.out, "caf\\xE9\\x0Aline.bin")) << table.out;
}

// What records and its options say: a day that does not exist is refused, --channel filters,
// --record "" records nothing whatever TAVIKFLASH_RECORD says.
TEST_F(StationRecordsTest, RecordsListsWhatItIsAskedAndRefusesWhatDoesNotExist) {
    const std::string store = path("runs.sqlite");
    Environment recording = station("M1", {}, "control");
    recording["TAVIKFLASH_RECORD"] = store;
    ASSERT_EQ(tool({"program", path("image.bin"), "--record", ""}, recording).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(store));
    ASSERT_EQ(tool({"program", path("image.bin")}, recording).exitStatus, 0);
    EXPECT_EQ(recorded(store, {"--serial", "M1", "--channel", "A"}).size(), 1u);
    EXPECT_EQ(recorded(store, {"--serial", "M1", "--channel", "B"}).size(), 0u);
    for (const char* day : {"2026-13-45", "2026-12-17 25:61", "2026-02-30"}) {
        const ToolRun refused = tool({"records", "--record", store, "--since", day});
        EXPECT_EQ(refused.exitStatus, 2) << day << ": " << refused.err;
        EXPECT_TRUE(contains(refused.err, "not a time")) << refused.err;
    }
    const ToolRun unreadable =
        tool({"records", "--record", "postgresql://qa:%zzs3cr3t@host/line", "--json"});
    EXPECT_EQ(unreadable.exitStatus, 2);
    EXPECT_EQ(parsedJson(unreadable).value("status", 0), 2) << unreadable.out;
    EXPECT_FALSE(contains(unreadable.out + unreadable.err, "s3cr3t"));
}

} // namespace
