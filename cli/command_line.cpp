/*
 * Turns argv into a checked Request with CLI11, or prints why the run ends. parseCommandLine
 * builds a Parser, whose constructor registers the options and commands from the table; parse()
 * then looks ahead for --json and the command's name, lets CLI11 fill the bound variables and
 * hands over to checkCombinations. That step rejects options that don't fit the command, copies
 * the raw values into the Request and runs the checks for serials, clock, USB library, erase, read
 * and records, in that order. The first mistake goes through usageError, which keeps its message
 * for the caller.
 */
#include "command_line.h"

#include "batched_protocol.h"
#include "command_table.h"
#include "destination.h"
#include "flash_text.h"
#include "part_table.h"
#include "run_record.h"
#include "run_status.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

namespace {

// The examples and the exit statuses, as --help shows them after the commands.
std::string helpFooter() {
    // The examples' descriptions start at column 41: two spaces, 37 for the command, two more.
    // "tavikflash list" has 15 characters and so gets 22 spaces of padding; a command longer than
    // 37 puts its description on a line of its own, indented by 41.
    std::string text = "Examples:\n";
    for (const ExampleEntry& example : exampleEntries()) {
        const std::string line = std::string("tavikflash ") + example.line;
        text += "  " + line;
        if (example.what != nullptr)
            text += line.size() <= 37 ? std::string(37 - line.size(), ' ') + "  " + example.what
                                      : "\n" + std::string(41, ' ') + example.what;
        text += "\n";
    }
    text += std::string("\n") + HELP_NOTES + "\n\nExit statuses:";
    for (const ExitStatusEntry& entry : exitStatusEntries()) {
        const std::string status = std::to_string(exitStatusOf(entry.status));
        // The subtraction is unsigned, so a status of more than five digits would wrap around and
        // ask for a huge string. A one-digit status gets four spaces after it.
        text += "\n  " + status + std::string(5 - status.size(), ' ') + entry.meaning;
    }
    return text;
}

// The forms of a command that leave out some of the options the command takes otherwise.
struct NarrowerForm {
    // Stands in the error message where the command's name would otherwise stand, as in "--offset
    // does not go with erase --chip".
    const char* name;
    // Reads the Request after parsing, when the flags and the command's callbacks have set it. A
    // plain function pointer is enough because the lambdas capture nothing.
    bool (*isUsed)(const Request& request);
    std::vector<const char*> leavesOut;
};

// goesWith knows whole commands only, and erase does take --offset, so these finer refusals need a
// list of their own. An option named here must be registered in addOptions, since given() looks it
// up.
const NarrowerForm NARROWER_FORMS[] = {
    {"erase --chip", [](const Request& request) { return request.chip; }, {"--offset", "--length"}},
    {"records sync",
     [](const Request& request) { return request.recordsSync; },
     {"--serial", "--channel", "--since", "--csv"}},
};

std::string commandNames() {
    std::string names;
    for (const CommandEntry& command : commandEntries())
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}

std::string upperCase(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char may hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Decimal, 0x hexadecimal, with K (KiB) or M (MiB) after it: the value as a decimal text.
std::string toByteCount(std::string& text) {
    // CLI11 uses this as a transform: the text is rewritten in place and an empty return means
    // success. "64K" parses as 64, stops at the K and becomes "65536"; "0x20000" becomes "131072".
    const char* begin = text.c_str();
    char* end = nullptr;
    // The base is chosen by hand rather than left to strtoull's base 0, which would read a leading
    // zero as octal: "010" is ten here.
    const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    // strtoull sets errno on overflow but never clears it, so a value left from an earlier call
    // would make a good number look bad.
    errno = 0;
    unsigned long long value = std::strtoull(begin, &end, hexadecimal ? 16 : 10);
    // end == begin means no digits were read, which covers the empty text too. The minus is
    // refused explicitly because strtoull accepts it and wraps the value into a large positive
    // one.
    if (end == begin || errno != 0 || text[0] == '-')
        return "not a byte count: " + text;
    const std::string unit = end;
    unsigned long long multiplier = 1;
    if (unit == "K" || unit == "k" || unit == "KiB")
        multiplier = 1024;
    else if (unit == "M" || unit == "m" || unit == "MiB")
        multiplier = 1024 * 1024;
    else if (!unit.empty())
        return "not a byte count: " + text;
    // Compared before the multiplication, which would wrap around a 64-bit count.
    if (value > 0xFFFFFFFFull / multiplier)
        return "beyond the flash's addresses: " + text;
    // The limit above keeps the product within 32 bits: 4095M passes and 4096M, which is 2^32,
    // does not. checkCombinations relies on this when it narrows the values to uint32_t.
    value *= multiplier;
    text = std::to_string(value);
    return {};
}

// CLI11 keeps references to the variables bound in add(), some of them in the caller's Request and
// some in this object, and the command callbacks capture this. Both must therefore stay in place
// until parse() is done.
class Parser {
  public:
    explicit Parser(Request& request) : request(request) {
        app.description(TOOL_DESCRIPTION);
        app.footer(helpFooter());
        app.set_version_flag("--version", "tavikflash " TAVIKFLASH_VERSION);
        // CLI11 takes "/x" for an option on Windows, and so a root-relative path such as
        // /images/design.bit; every option here is written with dashes.
        app.allow_windows_style_options(false);
        // Exactly one command is required, so a run without one fails to parse instead of falling
        // back to the Request's default, List.
        app.require_subcommand(1, 1);
        // Lets an option typed after a command reach the main program, where the options are
        // registered. CLI11 subcommands copy this setting when they are created, so it has to come
        // before addCommand.
        app.fallthrough();
        addOptions();
        for (const CommandEntry& described : commandEntries())
            addCommand(described);
    }

    // GO_ON, or ENDS when the run ends here: a usage error if problem() names one.
    int parse(int argc, const char* const* argv) {
        // Runs before the parser so that found.command and request.json are set even when
        // app.parse throws.
        noteJsonAndCommand(argc, argv);
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            // --help and --version end the run here too, with what they show.
            if (error.get_exit_code() == 0) {
                // Prints the help or version text. No message is stored, which is how
                // parseCommandLine tells this end from a usage error.
                app.exit(error);
                return ENDS;
            }
            // Before what the parser says: it may stop at an argument it misses first.
            const std::string unknown = unknownOption();
            if (!unknown.empty())
                return usageError("no option " + unknown + " (--help lists them)");
            // A mistyped command is taken for an argument that no command wanted.
            if (!app.remaining().empty() && app.get_subcommands().empty())
                return usageError("no command " + app.remaining().front() + " (" + commandNames() +
                                  ")");
            // The fallback for the other mistakes, such as a value out of range or two options
            // that exclude each other; CLI11's own wording is shown.
            return usageError(error.what());
        }
        return checkCombinations();
    }

    const CommandLineProblem& problem() const { return found; }

    // GO_ON lies outside the values that end a run, so each check can return either one and its
    // caller passes on whatever is not GO_ON.
    static constexpr int GO_ON = -1;
    static constexpr int ENDS = 0;

  private:
    // An option as the table names and describes it, for its value's name in --help.
    template <typename Value> CLI::Option* add(const char* longName, Value& value) {
        // The name must have a row in the table, because optionEntry dereferences its search
        // result without a test.
        const OptionEntry& entry = optionEntry(longName);
        // A row without a value name becomes a flag, so the table and the type of the bound
        // variable have to agree: a bool for a row with nullptr, a value type otherwise.
        CLI::Option* option = entry.value == nullptr
                                  ? app.add_flag(entry.names, value, entry.help)
                                  : app.add_option(entry.names, value, entry.help);
        // check() tests the value without rewriting it, so "--channel b" is accepted and stays
        // "b"; checkCombinations turns it into upper case.
        if (entry.kind == ValueKind::Choice)
            option->check(CLI::IsMember(entry.choices, CLI::ignore_case));
        options[longName] = option;
        return option;
    }

    void addOptions() {
        add("--json", request.json);
        add("--quiet", request.quiet);
        add("--verbose", request.verbose);
        add("--entry", request.device.entry);
        add("--serial", request.device.serial);
        add("--channel", channel);
        // Bound to a 64-bit member instead of the Request; checkCombinations narrows it and
        // records that it was given. --length, --lower and --upper take the same way.
        add("--offset", offset)->transform(CLI::Validator(toByteCount, "BYTES"));
        add("--length", length)->transform(CLI::Validator(toByteCount, "BYTES"));
        add("--chip", request.chip);
        add("--all", request.all);
        add("--modules", request.modules);
        add("--full", request.full);
        add("--force", request.force);
        add("--lower", lower)->transform(CLI::Validator(toByteCount, "BYTES"));
        add("--upper", upper)->transform(CLI::Validator(toByteCount, "BYTES"));
        add("--clear", request.protection.clear);
        add("--unprotect", request.unprotect);
        add("--dialog-protocol", request.dialogProtocol);
        add("--spi-clock", request.spiClock);
        // At most 600000 ms, which is ten minutes; 0 is refused.
        add("--answer-timeout", request.answerTimeoutMs)->check(CLI::Range(1u, 600000u));
        add("--record", request.record);
        add("--record-required", request.recordRequired);
        add("--again", request.again);
        // --count 0 is refused, so the 0 that stands for no limit is reached only by leaving the
        // option out.
        add("--count", request.count)->check(CLI::PositiveNumber);
        add("--log-dir", request.logDir);
        add("--since", since);
        add("--csv", request.csv)->excludes(options["--json"]);
        add("--usb", usb);
        // These rules come after the add() calls because operator[] on the map would insert a null
        // pointer for an option not yet registered. An exclusion works in both directions, so each
        // pair is named once.
        options["--serial"]->excludes(options["--entry"]);
        options["--all"]->excludes(options["--entry"]);
        options["--all"]->excludes(options["--serial"]);
        options["--modules"]->excludes(options["--all"]);
        // Unlike the exclusions this goes one way: --serial may stand without --channel.
        options["--channel"]->needs(options["--serial"]);
        options["--quiet"]->excludes(options["--verbose"]);
        options["--lower"]->excludes(options["--upper"]);
        options["--clear"]->excludes(options["--lower"]);
        options["--clear"]->excludes(options["--upper"]);
    }

    // The options are the main program's, so a command's own help would show only --help: it
    // lists those that go with the command below it.
    static std::string optionsText(Command command) {
        std::string text = "Options, before or after the command:\n";
        for (const OptionEntry& option : optionEntries()) {
            if (!goesWith(option, command))
                continue;
            std::string names = option.names;
            if (option.value != nullptr)
                names += " " + upperCase(option.value);
            // snprintf cuts a line that does not fit in 511 characters, and its newline with it,
            // so help texts have to stay well below that. Names wider than 28 characters push the
            // help to the right but are not cut.
            char line[512];
            std::snprintf(line, sizeof line, "  %-28s %s\n", names.c_str(), option.help.c_str());
            text += line;
        }
        return text;
    }

    void addCommand(const CommandEntry& described) {
        CLI::App* command = app.add_subcommand(described.name, described.description);
        command->footer(optionsText(described.command) + "\n" + described.example);
        if (described.argument != nullptr)
            command->add_option(described.argument, request.path, described.argumentHelp)
                ->required();
        // Runs during app.parse, so request.command is known when checkCombinations starts.
        // Capturing described by reference is sound because it refers to an entry of the static
        // table, not to a loop copy.
        command->callback([this, &described] { request.command = described.command; });
        if (described.subcommand == nullptr)
            return;
        // records sync: options may stand after it too.
        command->fallthrough();
        command->add_subcommand(described.subcommand, described.subcommandDescription)
            ->callback([this] { request.recordsSync = true; });
    }

    int usageError(const std::string& message) {
        std::cerr << "tavikflash: " << message << "\nRun with --help for more information.\n";
        // The message must not be empty: parseCommandLine takes an empty one for a successful end.
        found.message = message;
        return ENDS;
    }

    // A command line that fails to parse still owes a script its JSON answer, so --json and the
    // command are looked for before the parser, which may stop at the first mistake.
    void noteJsonAndCommand(int argc, const char* const* argv) {
        // Stops at "--", after which arguments are no longer options. The first word equal to a
        // command's name is kept, and the pointer stays valid because the names live in the static
        // table.
        for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
            const std::string argument = argv[i];
            request.json = request.json || argument == "--json";
            for (const CommandEntry& described : commandEntries())
                if (found.command == nullptr && argument == described.name)
                    found.command = described.name;
        }
    }

    // The first argument that looks like an option and is none of the tool's ("-" is a file).
    std::string unknownOption() const {
        // remaining(true) also collects what the commands could not place. Arguments equal to a
        // known long name are passed over, so that the message names an option which really does
        // not exist.
        for (const std::string& argument : app.remaining(true))
            if (argument.size() > 1 && argument[0] == '-' && options.count(argument) == 0)
                return argument;
        return {};
    }

    // Counts occurrences instead of looking at the value, so --offset 0 and --record "" are both
    // given. at() throws for an option that addOptions did not register.
    bool given(const std::string& option) const { return options.at(option)->count() > 0; }

    int checkCombinations() {
        const char* name = commandName(request.command);
        // Walks the whole table, so each row needs its add() call. With "list --chip" the row for
        // --chip names only erase, and the result is "--chip does not go with list".
        for (const OptionEntry& option : optionEntries())
            if (given(option.longName()) && !goesWith(option, request.command))
                return usageError(option.longName() + " does not go with " + name);
        for (const NarrowerForm& form : NARROWER_FORMS)
            for (const char* option : form.leavesOut)
                if (form.isUsed(request) && given(option))
                    return usageError(std::string(option) + " does not go with " + form.name);
        // The narrowing loses nothing, because toByteCount refuses values above 32 bits.
        // offsetGiven keeps an explicit 0 apart from no offset at all.
        if (options["--offset"]->count() > 0) {
            request.offset = static_cast<std::uint32_t>(offset);
            request.offsetGiven = true;
        }
        // CLI11 has already refused --lower together with --upper, so a single size field is
        // enough and top tells which end it counts from.
        if (options["--lower"]->count() > 0)
            request.protection.size = static_cast<std::uint32_t>(lower);
        if (options["--upper"]->count() > 0) {
            request.protection.size = static_cast<std::uint32_t>(upper);
            request.protection.top = true;
        }
        if (options["--length"]->count() > 0)
            request.length = static_cast<std::uint32_t>(length);
        // Has to come before checkSerialList, which reads request.device.channel to refuse a
        // channel beside several serials.
        if (!channel.empty())
            request.device.channel = static_cast<char>(std::toupper(channel[0]));
        const int serials = checkSerialList();
        if (serials != GO_ON)
            return serials;
        const int clock = checkClock();
        if (clock != GO_ON)
            return clock;
        const int library = chooseUsbLibrary();
        if (library != GO_ON)
            return library;
        // Erase and read return without checkRecording. Nothing is lost, since the table gives
        // neither of them --record, --record-required or --since, and the loop above has refused
        // those already.
        if (request.command == Command::Erase)
            return checkEraseRange();
        if (request.command == Command::Read)
            return checkRead();
        return checkRecording();
    }

    // The environment is consulted only for commands that take --record, so a TAVIKFLASH_RECORD
    // set on the machine cannot make, say, list fail on an unreadable destination.
    int checkRecording() {
        // --record "" keeps no record, whatever the environment says.
        if (options["--record"]->count() == 0 && goesWith(optionEntry("--record"), request.command))
            if (const char* destination = std::getenv("TAVIKFLASH_RECORD"))
                request.record = destination;
        records::Destination destination;
        std::string unreadable;
        if (!records::parseDestination(request.record, destination, unreadable))
            return usageError("--record: " + unreadable);
        if (request.recordRequired && request.record.empty())
            return usageError("--record-required needs --record or TAVIKFLASH_RECORD");
        // Writes the normalized time into request.since and leaves the typed text in since for the
        // message.
        if (!since.empty() && !records::normalizeTime(since, request.since))
            return usageError("--since " + since +
                              ": not a time (2026-12-17, 2026-12-17 13:05, 2026-12-17T13:05:09)");
        // What follows concerns the records command: it needs a store to read, whereas program,
        // verify and station may run without one.
        if (request.command != Command::Records)
            return GO_ON;
        if (request.record.empty())
            return usageError("records needs --record FILE or --record postgresql://..., or "
                              "TAVIKFLASH_RECORD");
        if (request.recordsSync && !destination.server)
            return usageError("records sync sends to a PostgreSQL server (postgresql://... or "
                              "host=... dbname=...); " +
                              destination.shown + " is a file");
        return GO_ON;
    }

    // Serials separated by commas name several modules, each run at the same time.
    int checkSerialList() {
        // A reference, not a copy: clearing request.device.serial at the end empties list too, so
        // nothing may use list after that.
        const std::string& list = request.device.serial;
        // A listing takes the serial as it was stored, commas and all.
        if (list.find(',') == std::string::npos || request.command == Command::Records)
            return GO_ON;
        if (request.command != Command::Program && request.command != Command::Verify)
            return usageError("several serials go with program and verify only");
        if (request.device.channel != 0)
            return usageError("--channel goes with one serial; with several the channel whose "
                              "flash answers is used");
        // <= rather than < lets a trailing comma be noticed: for "FT1," the last round starts at
        // 4, the list's size, finds an empty serial and reports it. After the last serial, begin
        // is size + 1 and the loop ends.
        for (std::size_t begin = 0; begin <= list.size();) {
            const std::size_t end = std::min(list.find(',', begin), list.size());
            const std::string serial = list.substr(begin, end - begin);
            if (serial.empty())
                return usageError("--serial " + list + ": an empty serial");
            // A serial named twice is kept once, so one module does not get two threads:
            // "FT1,FT2,FT1" gives FT1 and FT2, in the order typed.
            if (std::find(request.moduleSerials.begin(), request.moduleSerials.end(), serial) ==
                request.moduleSerials.end())
                request.moduleSerials.push_back(serial);
            begin = end + 1;
        }
        // Leaves the several serials in moduleSerials alone, so that the joined text is not taken
        // for one module's serial.
        request.device.serial.clear();
        return GO_ON;
    }

    int checkClock() {
        const batched::ClockSetting* setting = batched::findClock(request.spiClock);
        // Compared by address, so findClock has to return the very object setUpClock refers to.
        // Tested before the null case: a clock that cannot be made gets the dialog's message when
        // --dialog-protocol is given.
        if (request.dialogProtocol && setting != &batched::setUpClock())
            return usageError("--spi-clock " + clockText(request.spiClock) +
                              ": the dialog's protocol runs at " +
                              clockText(batched::SET_UP_MEGAHERTZ) + " only");
        if (setting != nullptr)
            return GO_ON;
        std::string list;
        for (double clock : batched::BatchedProtocol::possibleClocks())
            list += (list.empty() ? "" : ", ") + clockText(clock);
        return usageError("--spi-clock " + clockText(request.spiClock) +
                          " is not a clock the FT2232H makes; possible: " + list);
    }

    int chooseUsbLibrary() {
        // A --usb value wins, and the environment is then not read; an empty one counts as not
        // given.
        const std::optional<UsbChoice> chosen =
            !usb.empty() ? parseUsbChoice(usb) : usbChoiceFromEnvironment(UsbChoice::Auto);
        if (!chosen)
            return usageError(std::string(USB_LIBRARY_VARIABLE) + "=" +
                              std::getenv(USB_LIBRARY_VARIABLE) +
                              ": the USB library is libftdi, d2xx or auto");
        request.usb = *chosen;
        return GO_ON;
    }

    int checkRead() {
        // An optional without a value is not equal to 0, so read without --length passes and
        // copies the whole flash.
        if (request.length == 0u)
            return usageError("--length 0 reads nothing: the length must be above 0");
        if (request.path == "-" && request.json)
            return usageError("read - puts the flash's bytes on standard output, where --json "
                              "would put its result: name a file, or leave out --json");
        return GO_ON;
    }

    int checkEraseRange() {
        // request.length is tested for presence only; a length of 0 is caught below. This test
        // also makes the later *request.length valid whenever --chip is absent.
        if (!request.chip && !(given("--offset") && request.length))
            return usageError("erase needs either --offset and --length, or --chip");
        // Every part's sectors are whole multiples of the smallest; the run checks the range
        // against the sectors of the part it finds.
        const std::uint32_t sector = flash::smallestSectorOfAnyPart();
        // With a smallest sector of 4096, for example, a length of 0x1800 leaves a remainder of
        // 0x800 and is refused. Zero needs its own test because it is a multiple of everything.
        if (!request.chip &&
            (request.offset % sector != 0 || *request.length % sector != 0 || *request.length == 0))
            return usageError("erase works on whole sectors, " + flash::sizeText(sector) +
                              " or larger: --offset and --length must be multiples of " +
                              std::to_string(sector) + ", the length above 0");
        return GO_ON;
    }

    Request& request;
    CLI::App app{"", "tavikflash"};
    // Keyed by the long name, as in "--quiet" for "-q,--quiet". The pointers belong to app and
    // live as long as it does.
    std::map<std::string, CLI::Option*> options;
    std::string channel;
    std::string since;
    std::string usb;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    // Handed out through problem(): the command comes from the look-ahead, the message from
    // usageError.
    CommandLineProblem found;
};

} // namespace

std::optional<RunStatus> parseCommandLine(int argc, const char* const* argv, Request& request,
                                          CommandLineProblem& problem) {
    // The parser ends with this call, so whatever the run needs later must be in request or
    // problem by then. problem.command outlives it because it points into the static table.
    Parser parser(request);
    const int parsed = parser.parse(argc, argv);
    problem = parser.problem();
    if (parsed == Parser::GO_ON)
        return std::nullopt;
    // Nothing printed as an error means --help or --version ended the run.
    return problem.message.empty() ? RunStatus::Done : RunStatus::Usage;
}
