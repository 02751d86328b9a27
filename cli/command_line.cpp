#include "command_line.h"

#include "batched_protocol.h"
#include "destination.h"
#include "exit_status.h"
#include "flash_text.h"
#include "part_table.h"
#include "run_record.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

namespace {

constexpr const char* DESCRIPTION =
    "tavikflash writes a configuration image into the SPI flash of a Tavik Kintex-7 FPGA module "
    "attached by USB (FTDI FT2232H, FTDI's D2XX library), reads it back and compares.";

constexpr const char* FOOTER = R"(Examples:
  tavikflash list                        the module channels attached
  tavikflash list --all                  and every other FTDI device
  tavikflash list --modules              the modules, and which channel holds the flash
  tavikflash info --entry 1              the flash on entry 1: identification, protection
  tavikflash program design.bit          erase, program, read back and compare
  tavikflash program design.bit --all    every module attached, all at once
  tavikflash program design.bit --serial FT1234,FT5678
  tavikflash verify design.bin --json    compare only, the result as JSON
  tavikflash read flash.bin --length 1M  copy the first MiB of the flash into a file
  tavikflash erase --offset 0 --length 0x20000
  tavikflash erase --chip --serial FT1234 --channel B
  tavikflash inspect design.bit          what the image says about itself (no module needed)
  tavikflash program update.bit --offset 0x800000   an update beside the golden image at 0
  tavikflash protect --lower 8M          write-protect the bottom 8 MiB (the golden image)
  tavikflash recover                     put back what an unfinished run left in its journal
  tavikflash station design.bit --record runs.sqlite
                                         program each module as it is plugged in
  tavikflash records --serial TK1042     the recorded runs on module TK1042
  tavikflash records sync --record postgresql://db.example/line
                                         send the records the server missed

Numbers take 0x for hexadecimal and K or M (KiB, MiB) for sizes.
Options may stand before or after the command. With several modules (--all, or serials
separated by commas) each module is programmed or verified on a thread of its own, on the
channel whose flash answers; the exit status is then the highest of the failing modules'.

Exit statuses:
  0    done
  1    the flash does not hold what was asked (verify difference, programming failed)
  2    usage or image file error
  3    no module, or no such entry
  4    device, USB or flash error (including no flash answering)
  5    FTDI's D2XX library missing or incomplete
  130  interrupted (Ctrl-C or SIGTERM); the run stopped at a safe point)";

struct CommandDescription {
    Command command;
    const char* name;
    const char* description;
    const char* argument; // nullptr: none
    const char* argumentHelp;
    const char* example;
};

const CommandDescription COMMANDS[] = {
    {Command::List, "list",
     "List the module channels: entry, channel, D2XX position, serial "
     "number and description.",
     nullptr, nullptr, "Example: tavikflash list --all"},
    {Command::Info, "info", "Read the flash's JEDEC identification and status register.", nullptr,
     nullptr, "Example: tavikflash info --serial FT1234 --channel A"},
    {Command::Program, "program",
     "Put the image into the flash at --offset (address 0 when not given; an .mcs where its "
     "records say): sectors already holding it are left alone, the others erased where needed "
     "and programmed (every sector with --full); what was written is read back and compared.",
     "IMAGE", "the image: raw binary, Xilinx .bit or Intel HEX .mcs (known by its content)",
     "Example: tavikflash program design.bit --entry 1"},
    {Command::Verify, "verify", "Read the flash back and compare it with the image.", "IMAGE",
     "the image to compare with", "Example: tavikflash verify design.bin"},
    {Command::Read, "read",
     "Copy the flash (all of it by default) into a file; the file appears only once the read "
     "completed.",
     "FILE", "the file to write",
     "Example: tavikflash read backup.bin --offset 0x10000 --length 64K"},
    {Command::Erase, "erase",
     "Erase sectors (--offset and --length, multiples of the part's sector size) or the "
     "whole chip (--chip).",
     nullptr, nullptr, "Example: tavikflash erase --offset 0 --length 128K"},
    {Command::Inspect, "inspect",
     "Show what a configuration image file says about itself: .bit header, sync word, IDCODE, "
     "WBSTAR and IPROG, CRC, compression, encryption, size. No module needed.",
     "FILE", "the image: raw binary, Xilinx .bit or Intel HEX .mcs",
     "Example: tavikflash inspect golden.mcs --json"},
    {Command::Protect, "protect",
     "Show the flash's write-protected range, or set it: --lower SIZE or --upper SIZE protects "
     "the bottom or top of the array, --clear removes the protection.",
     nullptr, nullptr, "Example: tavikflash protect --lower 8M"},
    {Command::Station, "station",
     "Wait for modules and program each one as it is plugged in, several at once; a module "
     "plugged back that holds the image from this session is compared with it and programmed "
     "only where it differs (--again programs it anew). --count N stops once N modules are "
     "done; Ctrl-C lets the running modules reach a safe point and prints the summary. With "
     "--json, one JSON object per line as each thing happens.",
     "IMAGE", "the image to put on every module",
     "Example: tavikflash station design.bit --record postgresql://db/line"},
    {Command::Recover, "recover",
     "Put back what a run that did not finish (a module unplugged, a killed process, a power "
     "cut) left in the module's recovery journal: the bytes kept around its image and the write "
     "protection it lifted; then check them and remove the journal. The next program of the "
     "module does the same first.",
     nullptr, nullptr, "Example: tavikflash recover --serial FT1234"},
};

// Options and the commands they apply to.
struct Applicability {
    const char* option;
    std::vector<Command> commands;
};

const std::vector<Command> WITH_A_MODULE{Command::Info,    Command::Program, Command::Verify,
                                         Command::Read,    Command::Erase,   Command::Protect,
                                         Command::Station, Command::Recover};

std::vector<Command> withAModuleAnd(Command command) {
    std::vector<Command> commands = WITH_A_MODULE;
    commands.push_back(command);
    return commands;
}

// --json, --quiet and --usb go with every command: --usb, like TAVIKFLASH_USB, is a setting of
// the machine that a script may give every command alike.
const Applicability APPLICABILITY[] = {
    {"--verbose", withAModuleAnd(Command::List)},
    {"--all", {Command::List, Command::Program, Command::Verify}},
    {"--modules", {Command::List}},
    {"--offset", {Command::Read, Command::Erase, Command::Program, Command::Verify}},
    {"--lower", {Command::Protect}},
    {"--upper", {Command::Protect}},
    {"--clear", {Command::Protect}},
    {"--unprotect", {Command::Program, Command::Erase}},
    {"--length", {Command::Read, Command::Erase}},
    {"--chip", {Command::Erase}},
    {"--full", {Command::Program, Command::Station}},
    {"--force", {Command::Program, Command::Verify, Command::Station}},
    {"--entry",
     {Command::Info, Command::Program, Command::Verify, Command::Read, Command::Erase,
      Command::Protect, Command::Recover}},
    {"--serial",
     {Command::Info, Command::Program, Command::Verify, Command::Read, Command::Erase,
      Command::Protect, Command::Records, Command::Recover}},
    {"--channel",
     {Command::Info, Command::Program, Command::Verify, Command::Read, Command::Erase,
      Command::Protect, Command::Records, Command::Recover}},
    {"--dialog-protocol",
     {Command::Program, Command::Verify, Command::Read, Command::Erase, Command::Station}},
    {"--spi-clock",
     {Command::Program, Command::Verify, Command::Read, Command::Erase, Command::Station}},
    {"--answer-timeout", WITH_A_MODULE},
    {"--record", {Command::Program, Command::Verify, Command::Station, Command::Records}},
    {"--record-required", {Command::Program, Command::Verify, Command::Station}},
    {"--again", {Command::Station}},
    {"--count", {Command::Station}},
    {"--log-dir", {Command::Station}},
    {"--since", {Command::Records}},
    {"--csv", {Command::Records}},
};

// The forms of a command that leave out some of the options the command takes otherwise.
struct NarrowerForm {
    const char* name;
    bool (*isUsed)(const Request& request);
    std::vector<const char*> leavesOut;
};

const NarrowerForm NARROWER_FORMS[] = {
    {"erase --chip", [](const Request& request) { return request.chip; }, {"--offset", "--length"}},
    {"records sync",
     [](const Request& request) { return request.recordsSync; },
     {"--serial", "--channel", "--since", "--csv"}},
};

// Decimal, 0x hexadecimal, with K (KiB) or M (MiB) after it: the value as a decimal text.
std::string toByteCount(std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    errno = 0;
    unsigned long long value = std::strtoull(begin, &end, hexadecimal ? 16 : 10);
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
    value *= multiplier;
    text = std::to_string(value);
    return {};
}

class Parser {
  public:
    explicit Parser(Request& request) : request(request) {
        app.description(DESCRIPTION);
        app.footer(FOOTER);
        app.set_version_flag("--version", "tavikflash " TAVIKFLASH_VERSION);
        app.require_subcommand(1, 1);
        app.fallthrough();
        addOptions();
        for (const CommandDescription& described : COMMANDS)
            addCommand(described);
        addRecordsCommand();
    }

    // GO_ON, or the exit status the run ends with here.
    int parse(int argc, const char* const* argv) {
        noteJsonAndCommand(argc, argv);
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            // --help and --version end the run here too, with what they show.
            if (error.get_exit_code() == 0)
                return app.exit(error);
            // Before what the parser says: it may stop at an argument it misses first.
            const std::string unknown = unknownOption();
            if (!unknown.empty())
                return usageError("no option " + unknown + " (--help lists them)");
            // A mistyped command is taken for an argument that no command wanted.
            if (!app.remaining().empty() && app.get_subcommands().empty())
                return usageError("no command " + app.remaining().front() +
                                  " (list, info, program, verify, read, erase, inspect, "
                                  "protect, station, records, recover)");
            return usageError(error.what());
        }
        return checkCombinations();
    }

    const CommandLineProblem& problem() const { return found; }

    static constexpr int GO_ON = -1;

  private:
    void addOptions() {
        options["--json"] = app.add_flag("--json", request.json,
                                         "print the command's result as one JSON object on "
                                         "standard output");
        options["--quiet"] = app.add_flag("-q,--quiet", request.quiet, "print errors only");
        options["--verbose"] = app.add_flag("-v,--verbose", request.verbose,
                                            "show the engine's own lines as they come");
        options["--entry"] = app.add_option("--entry", request.device.entry,
                                            "the module channel's entry in the list (default 0)");
        options["--serial"] = app.add_option("--serial", request.device.serial,
                                             "a channel's serial number, a module's (with "
                                             "--channel, or the channel whose flash answers), or "
                                             "for program and verify several modules' separated "
                                             "by commas");
        options["--channel"] =
            app.add_option("--channel", channel,
                           "the channel of the module --serial names; records: the runs on it")
                ->check(CLI::IsMember({"A", "B"}, CLI::ignore_case));
        options["--offset"] = app.add_option("--offset", offset, "flash address to start at")
                                  ->transform(CLI::Validator(toByteCount, "BYTES"));
        options["--length"] = app.add_option("--length", length, "number of bytes")
                                  ->transform(CLI::Validator(toByteCount, "BYTES"));
        options["--chip"] = app.add_flag("--chip", request.chip, "erase the whole chip");
        options["--all"] = app.add_flag("--all", request.all,
                                        "list: the other FTDI devices too; program, verify: "
                                        "every module attached, all at once");
        options["--modules"] = app.add_flag("--modules", request.modules,
                                            "list the modules: serial, channels, which holds a "
                                            "flash and its identification");
        options["--full"] = app.add_flag("--full", request.full,
                                         "erase and program every sector of the image, "
                                         "whatever the flash holds");
        options["--force"] = app.add_flag("--force", request.force,
                                          "accept a .bit file made for a part that is not a "
                                          "Kintex-7, a text file as a raw image, or an image "
                                          "that does not fit the flash's MultiBoot layout");
        options["--lower"] = app.add_option("--lower", lower, "protect the bottom SIZE bytes")
                                 ->transform(CLI::Validator(toByteCount, "BYTES"));
        options["--upper"] = app.add_option("--upper", upper, "protect the top SIZE bytes")
                                 ->transform(CLI::Validator(toByteCount, "BYTES"));
        options["--clear"] =
            app.add_flag("--clear", request.protection.clear, "remove the write protection");
        options["--unprotect"] = app.add_flag("--unprotect", request.unprotect,
                                              "clear the write protection for the run and put it "
                                              "back afterwards, also when the run fails");
        options["--dialog-protocol"] =
            app.add_flag("--dialog-protocol", request.dialogProtocol,
                         "drive the flash with the dialog's command sequence");
        options["--spi-clock"] = app.add_option("--spi-clock", request.spiClock,
                                                "SPI clock in MHz (default " +
                                                    clockText(batched::SET_UP_MEGAHERTZ) + ")");
        options["--answer-timeout"] =
            app.add_option("--answer-timeout", request.answerTimeoutMs,
                           "milliseconds to wait for the module's answer before giving up "
                           "(default 5000)")
                ->check(CLI::Range(1u, 600000u));
        options["--record"] = app.add_option("--record", request.record,
                                             "keep a record of every run in this SQLite file or "
                                             "PostgreSQL server (postgresql://... or "
                                             "host=... dbname=...); TAVIKFLASH_RECORD when not "
                                             "given, none when empty");
        options["--record-required"] =
            app.add_flag("--record-required", request.recordRequired,
                         "a run whose record could not be kept fails (exit status 2)");
        options["--again"] = app.add_flag("--again", request.again,
                                          "station: a module plugged back that holds the image "
                                          "from this session is erased and programmed anew, "
                                          "not only compared");
        options["--count"] = app.add_option("--count", request.count,
                                            "station: stop once this many modules are done")
                                 ->check(CLI::PositiveNumber);
        options["--log-dir"] = app.add_option("--log-dir", request.logDir,
                                              "station: keep each run's whole log there, in a "
                                              "file named by the module's serial and the run's "
                                              "id");
        options["--since"] = app.add_option("--since", since,
                                            "records: runs started at this UTC time or later "
                                            "(2026-12-17, 2026-12-17 13:05)");
        options["--csv"] =
            app.add_flag("--csv", request.csv, "records: the runs as CSV with a header line");
        options["--csv"]->excludes(options["--json"]);
        options["--usb"] = app.add_option("--usb", usb,
                                          "the USB library: libftdi (open source), d2xx "
                                          "(FTDI's), or auto: FTDI's where installed, else "
                                          "libftdi (default: TAVIKFLASH_USB, else auto)")
                               ->check(CLI::IsMember({"libftdi", "d2xx", "auto"}));
        options["--serial"]->excludes(options["--entry"]);
        options["--all"]->excludes(options["--entry"]);
        options["--all"]->excludes(options["--serial"]);
        options["--modules"]->excludes(options["--all"]);
        options["--channel"]->needs(options["--serial"]);
        options["--quiet"]->excludes(options["--verbose"]);
        options["--lower"]->excludes(options["--upper"]);
        options["--clear"]->excludes(options["--lower"]);
        options["--clear"]->excludes(options["--upper"]);
    }

    // The options are the main program's, so a command's own help would show only --help: it
    // lists those that go with the command below it.
    std::vector<std::string> optionsOf(Command command) const {
        std::vector<std::string> names{"--json", "--quiet", "--usb"};
        for (const Applicability& rule : APPLICABILITY) {
            if (std::find(rule.commands.begin(), rule.commands.end(), command) ==
                rule.commands.end())
                continue;
            names.push_back(rule.option);
        }
        return names;
    }

    std::string optionsText(Command command) const {
        std::string text = "Options, before or after the command:\n";
        for (const std::string& name : optionsOf(command)) {
            const CLI::Option* option = options.at(name);
            std::string names = option->get_name(false, true);
            // "UINT", not the range check's "UINT:UINT in [1 - 600000]".
            if (option->get_type_size() != 0)
                names += " " + option->get_type_name().substr(0, option->get_type_name().find(':'));
            char line[512];
            std::snprintf(line, sizeof line, "  %-28s %s\n", names.c_str(),
                          option->get_description().c_str());
            text += line;
        }
        return text;
    }

    // records [sync]: the one command with a command of its own.
    void addRecordsCommand() {
        CLI::App* records = app.add_subcommand(
            "records", "List the recorded runs (--serial, --since; --json or --csv), from the "
                       "store --record or TAVIKFLASH_RECORD names.");
        records->footer(optionsText(Command::Records) +
                        "\nExample: tavikflash records --serial TK1042 --since 2026-12-01 --csv");
        records->callback([this] { request.command = Command::Records; });
        records->fallthrough();
        records
            ->add_subcommand("sync", "Send the records a PostgreSQL server could not take when "
                                     "they were made, once each.")
            ->callback([this] { request.recordsSync = true; });
    }

    void addCommand(const CommandDescription& described) {
        CLI::App* command = app.add_subcommand(described.name, described.description);
        command->footer(optionsText(described.command) + "\n" + described.example);
        if (described.argument != nullptr)
            command->add_option(described.argument, request.path, described.argumentHelp)
                ->required();
        command->callback([this, &described] { request.command = described.command; });
    }

    int usageError(const std::string& message) {
        std::cerr << "tavikflash: " << message << "\nRun with --help for more information.\n";
        found.message = message;
        return EXIT_USAGE;
    }

    // A command line that fails to parse still owes a script its JSON answer, so --json and the
    // command are looked for before the parser, which may stop at the first mistake.
    void noteJsonAndCommand(int argc, const char* const* argv) {
        for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
            const std::string argument = argv[i];
            request.json = request.json || argument == "--json";
            for (const CommandDescription& described : COMMANDS)
                if (found.command == nullptr && argument == described.name)
                    found.command = described.name;
        }
    }

    // The first argument that looks like an option and is none of the tool's ("-" is a file).
    std::string unknownOption() const {
        for (const std::string& argument : app.remaining(true))
            if (argument.size() > 1 && argument[0] == '-' && options.count(argument) == 0)
                return argument;
        return {};
    }

    bool given(const char* option) const { return options.at(option)->count() > 0; }

    int checkCombinations() {
        const char* name = commandName(request.command);
        for (const Applicability& rule : APPLICABILITY) {
            const bool applies = std::find(rule.commands.begin(), rule.commands.end(),
                                           request.command) != rule.commands.end();
            if (given(rule.option) && !applies)
                return usageError(std::string(rule.option) + " does not go with " + name);
        }
        for (const NarrowerForm& form : NARROWER_FORMS)
            for (const char* option : form.leavesOut)
                if (form.isUsed(request) && given(option))
                    return usageError(std::string(option) + " does not go with " + form.name);
        if (options["--offset"]->count() > 0) {
            request.offset = static_cast<std::uint32_t>(offset);
            request.offsetGiven = true;
        }
        if (options["--lower"]->count() > 0)
            request.protection.size = static_cast<std::uint32_t>(lower);
        if (options["--upper"]->count() > 0) {
            request.protection.size = static_cast<std::uint32_t>(upper);
            request.protection.top = true;
        }
        if (options["--length"]->count() > 0)
            request.length = static_cast<std::uint32_t>(length);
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
        if (request.command == Command::Erase)
            return checkEraseRange();
        if (request.command == Command::Read)
            return checkRead();
        return checkRecording();
    }

    int checkRecording() {
        const auto applies = [&](Command command) { return request.command == command; };
        const std::vector<Command>& recorded = findRule("--record").commands;
        // --record "" keeps no record, whatever the environment says.
        if (options["--record"]->count() == 0 &&
            std::any_of(recorded.begin(), recorded.end(), applies))
            if (const char* destination = std::getenv("TAVIKFLASH_RECORD"))
                request.record = destination;
        records::Destination destination;
        std::string unreadable;
        if (!records::parseDestination(request.record, destination, unreadable))
            return usageError("--record: " + unreadable);
        if (request.recordRequired && request.record.empty())
            return usageError("--record-required needs --record or TAVIKFLASH_RECORD");
        if (!since.empty() && !records::normalizeTime(since, request.since))
            return usageError("--since " + since +
                              ": not a time (2026-12-17, 2026-12-17 13:05, 2026-12-17T13:05:09)");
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

    static const Applicability& findRule(const std::string& option) {
        return *std::find_if(std::begin(APPLICABILITY), std::end(APPLICABILITY),
                             [&](const Applicability& rule) { return rule.option == option; });
    }

    // Serials separated by commas name several modules, each run at the same time.
    int checkSerialList() {
        const std::string& list = request.device.serial;
        // A listing takes the serial as it was stored, commas and all.
        if (list.find(',') == std::string::npos || request.command == Command::Records)
            return GO_ON;
        if (request.command != Command::Program && request.command != Command::Verify)
            return usageError("several serials go with program and verify only");
        if (request.device.channel != 0)
            return usageError("--channel goes with one serial; with several the channel whose "
                              "flash answers is used");
        for (std::size_t begin = 0; begin <= list.size();) {
            const std::size_t end = std::min(list.find(',', begin), list.size());
            const std::string serial = list.substr(begin, end - begin);
            if (serial.empty())
                return usageError("--serial " + list + ": an empty serial");
            if (std::find(request.moduleSerials.begin(), request.moduleSerials.end(), serial) ==
                request.moduleSerials.end())
                request.moduleSerials.push_back(serial);
            begin = end + 1;
        }
        request.device.serial.clear();
        return GO_ON;
    }

    int checkClock() {
        const batched::ClockSetting* setting = batched::findClock(request.spiClock);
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
        if (request.length == 0u)
            return usageError("--length 0 reads nothing: the length must be above 0");
        if (request.path == "-" && request.json)
            return usageError("read - puts the flash's bytes on standard output, where --json "
                              "would put its result: name a file, or leave out --json");
        return GO_ON;
    }

    int checkEraseRange() {
        if (!request.chip && !(given("--offset") && request.length))
            return usageError("erase needs either --offset and --length, or --chip");
        // Every part's sectors are whole multiples of the smallest; the run checks the range
        // against the sectors of the part it finds.
        const std::uint32_t sector = flash::smallestSectorOfAnyPart();
        if (!request.chip &&
            (request.offset % sector != 0 || *request.length % sector != 0 || *request.length == 0))
            return usageError("erase works on whole sectors, " + flash::sizeText(sector) +
                              " or larger: --offset and --length must be multiples of " +
                              std::to_string(sector) + ", the length above 0");
        return GO_ON;
    }

    Request& request;
    CLI::App app{"", "tavikflash"};
    std::map<std::string, CLI::Option*> options;
    std::string channel;
    std::string since;
    std::string usb;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    CommandLineProblem found;
};

} // namespace

bool parseCommandLine(int argc, const char* const* argv, Request& request, int& exitStatus,
                      CommandLineProblem& problem) {
    Parser parser(request);
    exitStatus = parser.parse(argc, argv);
    problem = parser.problem();
    return exitStatus == Parser::GO_ON;
}
