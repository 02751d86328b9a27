// Every command that changes the flash, ended early in each way a run can end: Ctrl-C, SIGTERM,
// kill -9 and the module unplugged, each at a spread of moments of an undisturbed run's library
// calls. Whatever the moment, the bytes outside the request hold what they held, or the module's
// recovery journal holds them and `tavikflash recover` puts them back; the write protection is
// what it was (or what protect asked for), or the journal holds it and recover puts it back; and
// what the tool said matches the flash.
#include "disturbed_calls.h"
#include "image_writers.h"
#include "tool_fixture.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

namespace {

constexpr std::uint32_t OLD_CONTENTS = 0x840000; // the flash holds a pattern this far
constexpr std::uint8_t LOWER_64K = 0x24;         // TB and BP0: the bottom sector
constexpr std::uint8_t LOWER_8M = 0x60;          // TB and BP3: the bottom 128 sectors
// Timing is not what the sweep is about: the simulated module runs as fast as the host does.
const std::pair<const std::string, std::string> PACE_0{"FTSIM_PACE", "0"};
// Each way takes this many moments, spread over the calls the fault sweep's rule chooses.
constexpr std::size_t MOMENTS = 2;

struct Range {
    std::uint32_t address;
    std::uint32_t length;
    bool holds(std::uint32_t at) const { return at >= address && at - address < length; }
};

struct StopCase {
    const char* name;
    std::vector<std::string> arguments; // "IMAGE" stands for the case's image file
    std::vector<Range> request;         // what the command may change
    std::uint8_t protection = 0;        // the status register's protection bits before the run
    std::vector<std::pair<Range, Bytes>> image; // what a program puts where
    Bytes file;                                 // the image file
};

struct Way {
    const char* name;
    int signal; // 0: the module unplugged
};

const Way WAYS[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"unplug", 0}};

class StopSweep : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        old = bytePattern(OLD_CONTENTS, 2);
    }

    // extra with the module's part, and the simulated module at full speed.
    Environment onPart(Environment extra) const {
        extra.insert(PACE_0);
        extra["FTSIM_FLASH_PART"] = part;
        return extra;
    }

    std::vector<std::string> argumentsOf(const StopCase& c) const {
        std::vector<std::string> all;
        for (const std::string& argument : c.arguments)
            all.push_back(argument == "IMAGE" ? path("image") : argument);
        return all;
    }

    std::string journalPath() const { return path("state/tavikflash/recovery-FTS00001.json"); }

    std::uint8_t protection() const {
        const Bytes status = readFile(path("flash.bin.status"));
        return status.empty() ? 0 : status[0] & 0x7C;
    }

    void start(const StopCase& c) const {
        setFlash(old);
        writeFile("flash.bin.status", {c.protection});
        std::filesystem::remove_all(path("state"));
    }

    std::vector<std::string> callsOfARun(const StopCase& c) {
        start(c);
        const ToolRun run =
            tool(argumentsOf(c), hooked(onPart({{"TAVIKFLASH_TEST_CALLS", path("calls")}})));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        cleanProtection = protection();
        std::vector<std::string> calls;
        std::ifstream file(path("calls"));
        for (std::string call; std::getline(file, call);)
            calls.push_back(call);
        return calls;
    }

    // The bytes outside the request that differ from the old ones, each held by the journal.
    void expectOutsideKept(const StopCase& c, const nlohmann::json& journal,
                           const std::string& said) const {
        const Bytes now = flash(0, OLD_CONTENTS);
        const std::map<std::uint32_t, int> kept = journalBytes(journal);
        std::size_t differing = 0, inJournal = 0;
        for (std::uint32_t at = 0; at < OLD_CONTENTS; ++at) {
            if (now[at] == old[at] || std::any_of(c.request.begin(), c.request.end(),
                                                  [&](const Range& r) { return r.holds(at); }))
                continue;
            ++differing;
            const auto found = kept.find(at);
            inJournal += found != kept.end() && found->second == old[at];
        }
        EXPECT_EQ(inJournal, differing) << differing << " bytes outside the request changed\n"
                                        << said;
    }

    // The journal's kept bytes by address, decoded once: a 256 KiB sector keeps a span whose
    // hexadecimal text is half a megabyte.
    static std::map<std::uint32_t, int> journalBytes(const nlohmann::json& journal) {
        std::map<std::uint32_t, int> bytes;
        if (!journal.is_object())
            return bytes;
        for (const nlohmann::json& span : journal["kept"]) {
            const std::uint32_t address = span["address"];
            const std::string& hex = span["bytes"].get_ref<const std::string&>();
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes[address + static_cast<std::uint32_t>(i / 2)] =
                    std::stoi(hex.substr(i, 2), nullptr, 16);
        }
        return bytes;
    }

    nlohmann::json journal() const {
        std::ifstream file(journalPath());
        return file ? nlohmann::json::parse(file, nullptr, false) : nlohmann::json();
    }

    // What the tool said of a run that was not killed matches the flash.
    void expectToldTruly(const StopCase& c, const ToolRun& run) const {
        const Bytes now = flash(0, OLD_CONTENTS);
        if (run.exitStatus == 0) {
            for (const auto& [range, bytes] : c.image)
                EXPECT_EQ(flash(range.address, range.length), bytes) << "exit 0\n" << run.err;
            EXPECT_EQ(protection(), cleanProtection) << run.err;
        }
        if (run.err.find("nothing was changed") != std::string::npos) {
            EXPECT_EQ(now, old) << run.err;
            EXPECT_EQ(protection(), c.protection) << run.err;
        }
        if (run.err.find("are not known to be in the flash") != std::string::npos) {
            EXPECT_TRUE(std::filesystem::exists(journalPath())) << run.err;
        }
        if (protection() != c.protection && protection() != cleanProtection) {
            EXPECT_NE(run.err.find("set it again with tavikflash protect"), std::string::npos)
                << run.err;
        }
    }

    void runStopped(const StopCase& c, const Way& way, std::size_t call) {
        start(c);
        const std::string nth = std::to_string(call);
        const Environment fault = way.signal != 0
                                      ? hooked(onPart({{"TAVIKFLASH_TEST_SIGNAL_AT",
                                                        nth + ":" + std::to_string(way.signal)}}))
                                      : hooked(onPart({{"TAVIKFLASH_TEST_UNPLUG_AT", nth}}));
        std::vector<std::string> arguments = argumentsOf(c);
        arguments.insert(arguments.end(), {"--answer-timeout", "100"});
        const ToolRun run = tool(arguments, fault, std::chrono::seconds(30));
        ++runs;
        ASSERT_FALSE(run.timedOut);
        if (way.signal == SIGKILL)
            EXPECT_TRUE(run.exitStatus == 128 + SIGKILL || run.exitStatus == 0) << run.err;
        else
            expectToldTruly(c, run);
        const nlohmann::json left = journal();
        expectOutsideKept(c, left, run.err);
        const std::uint8_t now = protection();
        if (now != c.protection && now != cleanProtection) {
            EXPECT_EQ(left.value("protection", -1) & 0x7C, c.protection) << run.err;
        }
        if (left.is_object())
            recoverFrom(c, left);
    }

    // The next command says what the journal holds (info, where the protection is not what it
    // was, says that too); recover puts it back and removes it.
    void recoverFrom(const StopCase& c, const nlohmann::json& left) {
        ++recovered;
        if (left.contains("protection") && protection() != c.protection) {
            const ToolRun info = tool({"info"}, onPart({}));
            EXPECT_NE(info.err.find("the write protection is none, not"), std::string::npos)
                << info.err;
        }
        const ToolRun recover = tool({"recover"}, onPart({}));
        EXPECT_EQ(recover.exitStatus, 0) << recover.err;
        EXPECT_NE(recover.err.find("did not finish"), std::string::npos) << recover.err;
        EXPECT_FALSE(std::filesystem::exists(journalPath()));
        expectOutsideKept(c, nlohmann::json(), recover.err);
        EXPECT_EQ(protection(), c.protection) << recover.err;
    }

    // As FTSIM_FLASH_PART names it.
    std::string part = "N25Q128";
    void sweep(const StopCase& c, std::size_t moments);

    Bytes old;
    std::uint8_t cleanProtection = 0;
    int runs = 0;
    int recovered = 0;
};

// The commands that change the flash, each with the image file it takes.
const std::vector<StopCase>& stopCases() {
    static const Bytes atZero = bytePattern(0x14100, 1);
    static const Bytes atOffset = bytePattern(0x17A00, 3);
    static const Bytes first = bytePattern(0x300, 4), second = bytePattern(0x2000, 5);
    static const Bytes over = bytePattern(0x10000, 6);
    static const std::string firstSegment = mcsText(first, {16, "\n", false, 0x810100});
    static const Bytes twoSegments = bytesOf(firstSegment.substr(0, firstSegment.rfind(':')) +
                                             mcsText(second, {16, "\n", false, 0x818000}));
    static const std::vector<StopCase> cases = {
        {"programAt0", {"program", "IMAGE"}, {{0, 0x14100}}, 0, {{{0, 0x14100}, atZero}}, atZero},
        {"programKeepingBytesBeforeAndAfter",
         {"program", "IMAGE", "--offset", "0x808000"},
         {{0x808000, 0x17A00}},
         0,
         {{{0x808000, 0x17A00}, atOffset}},
         atOffset},
        {"twoSegmentMcs",
         {"program", "IMAGE", "--force"}, // patterned segments start no FPGA: taken as they are
         {{0x810100, 0x300}, {0x818000, 0x2000}},
         0,
         {{{0x810100, 0x300}, first}, {{0x818000, 0x2000}, second}},
         twoSegments},
        {"eraseOfARange",
         {"erase", "--offset", "0x810000", "--length", "0x20000"},
         {{0x810000, 0x20000}},
         0,
         {{{0x810000, 0x20000}, Bytes(0x20000, 0xFF)}},
         {}},
        {"protect", {"protect", "--lower", "64K"}, {}, 0, {}, {}},
        {"programWithUnprotect",
         {"program", "IMAGE", "--offset", "0x7F8000", "--unprotect", "--force"},
         {{0x7F8000, 0x10000}},
         LOWER_8M,
         {{{0x7F8000, 0x10000}, over}},
         over},
        {"dialogProtocolWithUnprotect",
         {"program", "IMAGE", "--dialog-protocol", "--unprotect"},
         {{0, 0x20000}}, // the dialog's protocol erases the rest of the image's last sector
         LOWER_64K,
         {{{0, 0x14100}, atZero}},
         atZero},
    };
    return cases;
}

class StopSweepOf : public StopSweep, public testing::WithParamInterface<std::size_t> {};

// Each way stopped at moments moments of a clean run's calls.
void StopSweep::sweep(const StopCase& c, std::size_t moments) {
    writeFile("image", c.file);
    const std::vector<std::string> calls = callsOfARun(c);
    const std::vector<std::size_t> chosen = callsToDisturb(calls);
    ASSERT_FALSE(chosen.empty());
    for (std::size_t w = 0; w < std::size(WAYS); ++w)
        for (std::size_t moment = 0; moment < moments && !HasFailure(); ++moment) {
            // Each way a step on from the one before, so that between them the ways reach four
            // times as many moments.
            const std::size_t at =
                (moment * std::size(WAYS) + w) * chosen.size() / (moments * std::size(WAYS));
            SCOPED_TRACE(std::string(WAYS[w].name) + " at call " + std::to_string(chosen[at] + 1) +
                         " of " + std::to_string(calls.size()));
            runStopped(c, WAYS[w], chosen[at] + 1);
        }
    std::printf("%s: %d runs stopped, %d of them left a journal that recover put back\n",
                part.c_str(), runs, recovered);
}

TEST_P(StopSweepOf, NoStopLosesAByteOutsideTheRequestOrTheProtection) {
    sweep(stopCases()[GetParam()], MOMENTS);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopSweepOf, testing::Range<std::size_t>(0, 7),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::string(stopCases()[info.param].name);
                         });

// The program that keeps bytes before and after its image, on a part of each other family: their
// own sectors (256 KiB on the S25FL128S), registers, erase opcodes and four-byte addresses. One
// moment a way: the run's calls are the same kind as on the N25Q128.
class PartStopSweepOf : public StopSweep, public testing::WithParamInterface<const char*> {};

TEST_P(PartStopSweepOf, NoStopLosesAByteOutsideTheRequest) {
    part = GetParam();
    sweep(stopCases()[1], 1);
}

INSTANTIATE_TEST_SUITE_P(Parts, PartStopSweepOf,
                         testing::Values("MT25QL256", "S25FL128S-256K", "S25FL128L", "MX25L12835F",
                                         "W25Q128JV", "IS25LP256", "UNKNOWN-SFDP"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// An unplug while a sector lacks its kept bytes, found among the moments the rule chooses: the
// run's JSON names the range, and where its bytes are now.
class UnpluggedRewrite : public StopSweep {
  protected:
    const StopCase& offsetCase() const { return stopCases()[1]; }

    // The run's JSON, the module unplugged as the first page goes out after the run's first
    // erase: the batched protocol erases first what holds kept bytes, and programs it back at
    // once.
    // extra: on top of the disturbed run's environment.
    nlohmann::json unpluggedAfterTheFirstErase(const Environment& extra = {}) {
        const StopCase& c = offsetCase();
        writeFile("image", c.file);
        start(c);
        const ToolRun clean =
            tool(argumentsOf(c), hooked({{"TAVIKFLASH_TEST_TRACE", path("trace")}, PACE_0}));
        EXPECT_EQ(clean.exitStatus, 0) << clean.err;
        std::ifstream trace(path("trace"));
        std::size_t call = 1;
        // A frame clocking out four bytes, the first a sector's or a subsector's erase; then one
        // clocking out a page program's four and its page.
        const std::regex erase("^FT_Write.*11 03 00 (d8|20) "), page("^FT_Write.*11 03 01 02 ");
        for (std::string line; std::getline(trace, line) && !std::regex_search(line, erase);)
            ++call;
        for (std::string line; std::getline(trace, line) && !std::regex_search(line, page);)
            ++call;
        start(c);
        std::vector<std::string> arguments = argumentsOf(c);
        arguments.insert(arguments.end(), {"--json", "--answer-timeout", "100"});
        Environment fault{{"TAVIKFLASH_TEST_UNPLUG_AT", std::to_string(call + 2)}, PACE_0};
        fault.insert(extra.begin(), extra.end());
        return parsedJson(tool(arguments, hooked(fault)));
    }

    // Every kept byte that differs from the old lies in a range the run named.
    void expectNamed(const nlohmann::json& lost) const {
        const Bytes now = flash(0, OLD_CONTENTS);
        std::size_t differing = 0, named = 0;
        for (std::uint32_t at = 0x800000; at < 0x820000; ++at) {
            if (offsetCase().request[0].holds(at) || now[at] == old[at])
                continue;
            ++differing;
            for (const nlohmann::json& range : lost)
                named += at >= range["address"] && at < range["address"].get<std::uint32_t>() +
                                                            range["length"].get<std::uint32_t>();
        }
        EXPECT_GT(differing, 0u);
        EXPECT_EQ(named, differing);
    }
};

TEST_F(UnpluggedRewrite, WithoutAJournalTheRunNamesTheRangeWhoseOldContentsAreGone) {
    // A file where the state folder would go: no journal can be kept.
    const nlohmann::json result =
        unpluggedAfterTheFirstErase({{"XDG_STATE_HOME", path("image") + "/state"}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["status"], 4);
    EXPECT_TRUE(result["recovery_journal"].is_null());
    const std::string message = result["message"];
    EXPECT_NE(message.find("their old contents are gone"), std::string::npos) << message;
    const nlohmann::json& lost = result["report"]["kept_not_restored"];
    char range[32];
    std::snprintf(range, sizeof range, "0x%08X-", lost[0]["address"].get<std::uint32_t>());
    EXPECT_NE(message.find(range), std::string::npos) << message;
    expectNamed(lost);
}

TEST_F(UnpluggedRewrite, TheNextProgramPutsTheJournalBackFirstThenWritesItsImage) {
    const nlohmann::json result = unpluggedAfterTheFirstErase();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["recovery_journal"], journalPath());
    EXPECT_NE(result["message"].get<std::string>().find("tavikflash recover"), std::string::npos);
    expectNamed(result["report"]["kept_not_restored"]);

    const ToolRun again =
        tool({"program", path("image"), "--offset", "0x808000", "--json"}, {PACE_0});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.err.find("putting it back first"), std::string::npos) << again.err;
    EXPECT_FALSE(parsedJson(again)["notices"].empty());
    EXPECT_FALSE(std::filesystem::exists(journalPath()));
    const Bytes now = flash(0, OLD_CONTENTS);
    Bytes wanted = old;
    std::copy(offsetCase().file.begin(), offsetCase().file.end(), wanted.begin() + 0x808000);
    EXPECT_EQ(now, wanted);
}

} // namespace
