/*
 * Calls parseCommandLine in the test's own process and checks what it leaves behind: the ending
 * status, the problem's message and command, the filled Request and the text on standard error.
 * The tests reach it through parse, which gathers those results into one Parsed value; an empty
 * status there means the command line was accepted and the run would go on. One test crosses a
 * table of options with a table of command forms, so that acceptance and refusal are checked for
 * the same pairs. The others walk fixed lists of command lines with the words their messages must
 * contain, or with the fields of the Request they must fill.
 */
#include "command_line.h"
#include "json_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

struct Parsed {
    std::optional<RunStatus> ended; // empty to go on
    std::string message;
    const char* command = nullptr; // the command the problem names
    Request request;
    std::string err;
};

// Both environment variables are removed first, so nothing set in the calling shell reaches the
// parser. They stay removed for the rest of the test process.
Parsed parse(const Words& words) {
    ::unsetenv("TAVIKFLASH_RECORD");
    ::unsetenv("TAVIKFLASH_USB");
    // The pointers refer to the strings in words, which live until parse returns. No null pointer
    // closes the list, so the parser has to go by the count it is given.
    std::vector<const char*> argv{"tavikflash"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    CommandLineProblem problem;
    Parsed parsed;
    testing::internal::CaptureStderr(); // the usage lines the tool prints
    // The request is filled in place, so what was read before a mistake can still be looked at
    // when the status is Usage; the JSON check below relies on that for its json flag.
    parsed.ended =
        parseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.request, problem);
    parsed.err = testing::internal::GetCapturedStderr();
    parsed.message = problem.message;
    // Only the pointer is copied and problem ends with this function, so the text it points to has
    // to outlive problem.
    parsed.command = problem.command;
    return parsed;
}

std::string joined(const Words& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// One option as a command line gives it; --channel comes with the --serial it needs.
struct Option {
    Words words;
    // Any of the option's own names will do. In --serial TK1042 --channel A, a command that takes
    // neither may be refused over --serial before --channel is looked at. Values such as TK1042
    // are passed over because they lack the two dashes.
    bool namedBy(const std::string& message) const {
        for (const std::string& word : words)
            if (word.rfind("--", 0) == 0 && message.find(word) != std::string::npos)
                return true;
        return false;
    }
};

// The option under test stands last in its row, followed at most by its value; whatever it depends
// on comes before it, as --record does for --record-required. nameOf relies on this order. The
// values must be valid ones, since the same rows are also expected to be accepted where the option
// fits.
const Option OPTIONS[] = {
    {{"--json"}},
    {{"--quiet"}},
    {{"--verbose"}},
    {{"--usb", "d2xx"}},
    {{"--all"}},
    {{"--modules"}},
    {{"--entry", "1"}},
    {{"--serial", "TK1042"}},
    {{"--serial", "TK1042", "--channel", "A"}},
    {{"--offset", "0x10000"}},
    {{"--length", "64K"}},
    {{"--chip"}},
    {{"--lower", "8M"}},
    {{"--upper", "8M"}},
    {{"--clear"}},
    {{"--unprotect"}},
    {{"--full"}},
    {{"--force"}},
    {{"--dialog-protocol"}},
    {{"--spi-clock", "15"}},
    {{"--answer-timeout", "100"}},
    {{"--record", "runs.sqlite"}},
    {{"--record", "runs.sqlite", "--record-required"}},
    {{"--again"}},
    {{"--since", "2026-12-17"}},
    {{"--csv"}},
};

// A form of a command and the options that go with it, --json, --quiet and --usb aside.
struct Form {
    // The command with the words it can't do without, such as the range of an erase, so that the
    // line is complete before an option is added.
    Words line;
    std::set<std::string> takes;
};

const std::set<std::string> A_MODULE{"--verbose", "--answer-timeout"};
const std::set<std::string> ONE_MODULE{"--entry", "--serial", "--channel"};

// The first set is taken by value, so the shared constants stay as they are and calls can be
// nested.
std::set<std::string> with(std::set<std::string> options, const std::set<std::string>& more) {
    options.insert(more.begin(), more.end());
    return options;
}

// Built at start-up from the two sets above. Within one source file such objects are constructed
// in the order they are written, so this one has to stay below them, and FORMS below this one.
const std::set<std::string> AN_IMAGE =
    with(with(A_MODULE, ONE_MODULE), {"--all", "--offset", "--force", "--dialog-protocol",
                                      "--spi-clock", "--record", "--record-required"});

// A command has a row for each form that takes different options: plain list takes --all, while
// list --modules does not. A new command or option is checked only once it stands in these tables.
const Form FORMS[] = {
    {{"list"}, {"--verbose", "--all", "--modules"}},
    {{"list", "--modules"}, {"--verbose"}},
    {{"info"}, with(A_MODULE, ONE_MODULE)},
    {{"program", "design.bit"}, with(AN_IMAGE, {"--unprotect", "--full"})},
    {{"verify", "design.bit"}, AN_IMAGE},
    {{"read", "flash.bin"},
     with(with(A_MODULE, ONE_MODULE),
          {"--offset", "--length", "--dialog-protocol", "--spi-clock"})},
    {{"erase", "--offset", "0", "--length", "128K"},
     with(with(A_MODULE, ONE_MODULE), {"--unprotect", "--dialog-protocol", "--spi-clock"})},
    {{"erase", "--chip"},
     with(with(A_MODULE, ONE_MODULE), {"--unprotect", "--dialog-protocol", "--spi-clock"})},
    {{"inspect", "design.bit"}, {}},
    {{"protect"}, with(with(A_MODULE, ONE_MODULE), {"--lower", "--upper", "--clear"})},
    {{"recover"}, with(A_MODULE, ONE_MODULE)},
    {{"station", "design.bit"},
     with(A_MODULE, {"--full", "--force", "--dialog-protocol", "--spi-clock", "--record",
                     "--record-required", "--again"})},
    {{"records", "--record", "runs.sqlite"},
     {"--serial", "--channel", "--since", "--csv", "--record"}},
    {{"records", "sync", "--record", "postgresql://db.example/line"}, {"--record"}},
};

// Gives --entry for --entry 1, --channel for --serial TK1042 --channel A, and --chip for --chip. A
// row must therefore hold an option name, and its value must not begin with two dashes.
std::string nameOf(const Option& option) {
    const Words& words = option.words;
    return words.back().rfind("--", 0) == 0 ? words.back() : words[words.size() - 2];
}

// The three names compared here go with every form, which is why inspect can have an empty set and
// still accept them.
bool goesWith(const Form& form, const std::string& option) {
    return option == "--json" || option == "--quiet" || option == "--usb" ||
           form.takes.count(option) != 0;
}

// Compares whole words, so a form with --record in its line is still tried with --record-required.
bool inLine(const Form& form, const std::string& option) {
    return std::find(form.line.begin(), form.line.end(), option) != form.line.end();
}

TEST(CommandLine, EveryOptionThatDoesNotGoWithTheCommandIsRefusedNamingIt) {
    for (const Form& form : FORMS) {
        for (const Option& option : OPTIONS) {
            // An option the form already holds would be given twice, which is a different question
            // from whether it fits the command.
            if (inLine(form, nameOf(option)))
                continue;
            Words words = form.line;
            words.insert(words.end(), option.words.begin(), option.words.end());
            SCOPED_TRACE(joined(words));
            const Parsed parsed = parse(words);
            if (goesWith(form, nameOf(option))) {
                EXPECT_EQ(parsed.ended, std::nullopt) << parsed.message;
                continue;
            }
            EXPECT_EQ(parsed.ended, RunStatus::Usage);
            EXPECT_TRUE(option.namedBy(parsed.message)) << parsed.message;
        }
    }
}

// The last line puts --chip after a complete range, so the refusal can't depend on which of the
// two the parser meets first.
TEST(CommandLine, AWholeChipEraseTakesNoRangeAloneOrTogether) {
    for (const Words& words : {Words{"erase", "--chip", "--offset", "0x10000"},
                               Words{"erase", "--chip", "--length", "64K"},
                               Words{"erase", "--chip", "--offset", "0", "--length", "64K"},
                               Words{"erase", "--offset", "0", "--length", "64K", "--chip"}}) {
        SCOPED_TRACE(joined(words));
        const Parsed parsed = parse(words);
        EXPECT_EQ(parsed.ended, RunStatus::Usage);
        EXPECT_NE(parsed.message.find("does not go with erase --chip"), std::string::npos)
            << parsed.message;
    }
}

// Wherever the parser meets the mistake first, the message names the option at fault.
TEST(CommandLine, EveryOptionErrorNamesTheOption) {
    // names is a part of the message, not the whole. Several rows are well formed and wrong only
    // in meaning: 2026-02-30 is no day, 7 is a number but no possible clock, and 0x1000 is 4096,
    // which is no multiple of 65536. Two 8M areas are blamed on --upper, and an erase with only an
    // offset on the missing --length.
    const struct {
        Words words;
        const char* names;
    } cases[] = {
        {{"program", "--nosuch"}, "no option --nosuch"},
        {{"--nosuch", "info"}, "no option --nosuch"},
        {{"info", "--colour", "red"}, "no option --colour"},
        {{"read", "flash.bin", "--length", "12Q"}, "--length"},
        {{"info", "--serial", "TK1", "--channel", "C"}, "--channel"},
        {{"info", "--channel", "A"}, "--channel"},
        {{"info", "--answer-timeout", "0"}, "--answer-timeout"},
        {{"info", "--entry", "one"}, "--entry"},
        {{"verify", "design.bit", "--spi-clock", "fast"}, "--spi-clock"},
        {{"verify", "design.bit", "--spi-clock", "7"}, "--spi-clock"},
        {{"list", "--usb", "serial"}, "--usb"},
        {{"records", "--record", "runs.sqlite", "--since", "yesterday"}, "--since"},
        {{"records", "--record", "runs.sqlite", "--since", "2026-02-30"}, "--since"},
        {{"program", "design.bit", "--record-required"}, "--record-required"},
        {{"program", "design.bit", "--record", "postgresql://qa:%zz@db/line"}, "--record"},
        {{"program", "design.bit", "--serial", "TK1,,TK2"}, "--serial"},
        {{"erase", "--offset", "0x1000", "--length", "64K"}, "--offset"},
        {{"erase", "--offset", "0"}, "--length"},
        {{"protect", "--lower", "8M", "--upper", "8M"}, "--upper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.ended, RunStatus::Usage);
        EXPECT_NE(parsed.message.find(c.names), std::string::npos) << parsed.message;
    }
    EXPECT_EQ(parse({"read", "-"}).ended, std::nullopt)
        << "\"-\" is standard output, not an option";
}

struct UsageCase {
    std::vector<std::string> arguments;
    const char* says;
};

TEST(CommandLine, AWrongCommandLineIsAUsageErrorNamingTheMistake) {
    // The clock 7.5000005 has to come back with all its digits: rounded to 7.5, the message would
    // refuse a value that it also lists as possible.
    const UsageCase cases[] = {
        {{}, "A subcommand is required"},
        {{"flash"}, "no command flash"},
        {{"program"}, "IMAGE is required"},
        {{"info", "--colour"}, "--colour"},
        {{"info", "--offset", "0"}, "--offset does not go with info"},
        {{"list", "--chip"}, "--chip does not go with list"},
        {{"info", "--channel", "A"}, "--channel requires --serial"},
        {{"info", "--entry", "1", "--serial", "X"}, "excludes"},
        {{"erase"}, "erase needs either --offset and --length, or --chip"},
        {{"erase", "--chip", "--offset", "0", "--length", "64K"}, "does not go with erase --chip"},
        {{"erase", "--offset", "0x1000", "--length", "64K"}, "multiples of 65536"},
        {{"read", "x.bin", "--length", "12Q"}, "not a byte count"},
        // 2^44 + 1 MiB is 2^64 + 1 MiB bytes: wrapped around, a one-MiB read.
        {{"read", "x.bin", "--length", "17592186044417M"}, "beyond the flash's addresses"},
        {{"read", "x.bin", "--length", "0"}, "--length 0 reads nothing"},
        {{"read", "-", "--json"}, "name a file, or leave out --json"},
        {{"verify", "x.bin", "--spi-clock", "7"}, "possible: 30 MHz, 15 MHz, 10 MHz, 7.5 MHz"},
        {{"verify", "x.bin", "--spi-clock", "7.5000005"},
         "--spi-clock 7.5000005 MHz is not a clock"},
        {{"verify", "x.bin", "--spi-clock", "30", "--dialog-protocol"}, "6 MHz only"},
        {{"info", "--quiet", "--verbose"}, "excludes"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.says);
        // A script that asked for JSON gets the error as JSON too, wherever --json stands.
        std::vector<std::string> withJson = c.arguments;
        // Put last, the flag follows the mistake, so it must be noticed even though the line is
        // already wrong. The row that has --json itself then gives it twice, and its error must
        // stay the same.
        withJson.push_back("--json");
        const Parsed run = parse(withJson);
        ASSERT_EQ(run.ended, RunStatus::Usage) << run.err;
        EXPECT_NE(run.message.find(c.says), std::string::npos) << run.message;
        // Searching backwards from position 0 tests for a beginning: the message must be the first
        // line, and usage lines may follow it.
        EXPECT_EQ(run.err.rfind("tavikflash: " + run.message + "\n", 0), 0u) << run.err;
        EXPECT_TRUE(run.request.json);
        const nlohmann::json answer = usageJson({run.message, run.command});
        EXPECT_EQ(answer["status"], 2);
        EXPECT_EQ(answer["message"], run.message);
        // With no words at all, or with a first word that is no command, there is no command to
        // report, and the JSON holds null instead of the unknown word.
        if (c.arguments.empty() || c.arguments[0] == "flash")
            EXPECT_TRUE(answer["command"].is_null());
        else
            EXPECT_EQ(answer["command"], c.arguments[0]);
    }
}

TEST(CommandLine, OptionsMeanTheSameBeforeAndAfterTheCommand) {
    // The third order puts --spi-clock ahead of the command it belongs to and splits the rest
    // around the image path, so a parser that binds options only after the command would fail
    // here.
    const std::vector<std::vector<std::string>> orders = {
        {"--json", "--entry", "1", "verify", "image.bin", "--spi-clock", "15"},
        {"verify", "image.bin", "--json", "--entry", "1", "--spi-clock", "15"},
        {"--spi-clock", "15", "--json", "verify", "--entry", "1", "image.bin"},
    };
    for (const std::vector<std::string>& order : orders) {
        const Parsed run = parse(order);
        ASSERT_EQ(run.ended, std::nullopt) << run.err;
        EXPECT_EQ(run.request.command, Command::Verify);
        EXPECT_EQ(run.request.path, "image.bin");
        EXPECT_TRUE(run.request.json);
        EXPECT_EQ(run.request.device.entry, 1);
        EXPECT_EQ(run.request.spiClock, 15.0);
    }
}

TEST(CommandLine, HelpAndVersionEndTheRunAsDoneWithNoProblem) {
    for (const char* asked : {"--help", "--version"}) {
        SCOPED_TRACE(asked);
        // Help and version go to standard output, while parse captures standard error inside this;
        // the two captures can overlap because they are different streams.
        testing::internal::CaptureStdout();
        const Parsed run = parse({asked});
        const std::string shown = testing::internal::GetCapturedStdout();
        // Done is a status, unlike the empty value that means go on, so the caller ends the run
        // here although nothing went wrong.
        EXPECT_EQ(run.ended, RunStatus::Done);
        EXPECT_TRUE(run.message.empty());
        EXPECT_FALSE(shown.empty());
    }
}

} // namespace
