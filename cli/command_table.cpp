/*
 * Holds the commands, options, examples and exit statuses as data, from which the parser, the help
 * and the manual page are made. Each table is a static local, built on the first call and returned
 * by reference, so pointers and references into it stay valid to the end of the program. An
 * option's row lists the commands it goes with, mostly through the shared lists in the unnamed
 * namespace; goesWith reads that list and optionEntry finds a row by the name longName cuts out.
 * The first call to optionEntries has to come after those lists are initialized, so not from
 * another file's static initializer: empty lists copied into the rows would mean "goes with every
 * command".
 */
#include "command_table.h"

#include "batched_protocol.h"
#include "run_status.h"

#include <algorithm>

// A const at namespace scope is private to its file unless it was first declared extern, so the
// declaration in the included header is what lets the parser use this text and HELP_NOTES.
const char* const TOOL_DESCRIPTION =
    "tavikflash writes a configuration image into the SPI flash of a Tavik Kintex-7 FPGA module "
    "attached by USB (FTDI FT2232H, FTDI's D2XX library), reads it back and compares.";

// A raw string, so its line breaks are printed just as they stand here, and indenting the source
// would indent the help. It ends without a newline because helpFooter adds the blank line before
// the exit statuses.
const char* const HELP_NOTES =
    R"(Numbers take 0x for hexadecimal and K or M (KiB, MiB) for sizes.
Options may stand before or after the command. With several modules (--all, or serials
separated by commas) each module is programmed or verified on a thread of its own, on the
channel whose flash answers; the exit status is then the highest of the failing modules'.)";

// The order of the rows is the order in which the parser registers the commands and in which the
// message about an unknown command lists them. The parser's callbacks hold references to the rows,
// so the vector must not become a temporary or be changed after its first use.
const std::vector<CommandEntry>& commandEntries() {
    // The fields are positional: command, name, description, argument, the argument's help,
    // example, further text with roff requests, subcommand and its description. A null argument
    // means the command takes none, while a named one is made required. Rows that stop early leave
    // the subcommand null, which addCommand takes as having none; only records names one. In the
    // roff text a request such as .B counts only at the start of a line, so the \n before and
    // after it must stay.
    static const std::vector<CommandEntry> COMMANDS{
        {Command::List, "list",
         "List the module channels: entry, channel, D2XX position, serial number and "
         "description.",
         nullptr, nullptr, "Example: tavikflash list --all", nullptr},
        {Command::Info, "info",
         "Read the flash's JEDEC identification and status register, and say what they mean.",
         nullptr, nullptr, "Example: tavikflash info --serial FT1234 --channel A", nullptr},
        {Command::Program, "program",
         "Put the image into the flash at --offset (address 0 when not given; an .mcs where its "
         "records say): sectors already holding it are left alone, the others erased where "
         "needed and programmed (every sector with --full); what was written is read back and "
         "compared.",
         "IMAGE", "the image: raw binary, Xilinx .bit or Intel HEX .mcs (known by its content)",
         "Example: tavikflash program design.bit --entry 1",
         "Exits 0 only when the flash holds the image."},
        {Command::Verify, "verify", "Read the flash back and compare it with the image.", "IMAGE",
         "the image to compare with", "Example: tavikflash verify design.bin",
         "On a difference, prints the first differing address and the number of differing "
         "bytes."},
        {Command::Read, "read",
         "Copy the flash (all of it by default) into a file; the file appears only once the read "
         "completed.",
         "FILE", "the file to write",
         "Example: tavikflash read backup.bin --offset 0x10000 --length 64K",
         "A file (or the file a symbolic link leads to) gets all of it or stays as it\n"
         "was.\n"
         ".B \\-\n"
         "is standard output; a pipe, a terminal or a device is written as it is.\n"
         "A destination that cannot be written is refused before the flash is read."},
        {Command::Erase, "erase",
         "Erase sectors (--offset and --length, multiples of the part's sector size) or the "
         "whole chip (--chip).",
         nullptr, nullptr, "Example: tavikflash erase --offset 0 --length 128K", nullptr},
        {Command::Inspect, "inspect",
         "Show what a configuration image file says about itself: .bit header, sync word, "
         "IDCODE, WBSTAR and IPROG, CRC, compression, encryption, size. No module needed.",
         "FILE", "the image: raw binary, Xilinx .bit or Intel HEX .mcs",
         "Example: tavikflash inspect golden.mcs --json", nullptr},
        {Command::Protect, "protect",
         "Show the flash's write-protected range, or set it: --lower SIZE or --upper SIZE "
         "protects the bottom or top of the array, --clear removes the protection.",
         nullptr, nullptr, "Example: tavikflash protect --lower 8M", nullptr},
        {Command::Station, "station",
         "Wait for modules and program each one as it is plugged in, several at once; a module "
         "plugged back that holds the image from this session is compared with it and "
         "programmed only where it differs (--again programs it anew). --count N stops once N "
         "modules are done; Ctrl-C lets the running modules reach a safe point and prints the "
         "summary. With --json, one JSON object per line as each thing happens.",
         "IMAGE", "the image to put on every module",
         "Example: tavikflash station design.bit --record postgresql://db/line",
         "A module unplugged during its run is marked failed. Each run has an id, on its done\n"
         "or failed line and in its record. The summary names each module once with its last\n"
         "run, the runs counted apart; the JSON objects are plugged, unplugged, phase, done,\n"
         "failed and summary."},
        {Command::Records, "records",
         "List the recorded runs (--serial, --since; --json or --csv), from the store --record "
         "or TAVIKFLASH_RECORD names.",
         nullptr, nullptr, "Example: tavikflash records --serial TK1042 --since 2026-12-01 --csv",
         nullptr, "sync",
         "Send the records a PostgreSQL server could not take when they were made, once each."},
        {Command::Recover, "recover",
         "Put back what a run that did not finish (a module unplugged, a killed process, a power "
         "cut) left in the module's recovery journal: the bytes kept around its image and the "
         "write protection it lifted; then check them and remove the journal. The next program "
         "of the module does the same first.",
         nullptr, nullptr, "Example: tavikflash recover --serial FT1234", nullptr},
    };
    return COMMANDS;
}

namespace {

// Used for --answer-timeout and, with list added, for --verbose. List, inspect and records are
// left out; a new command that talks to a module has to be entered here, or the parser will refuse
// both options for it.
const std::vector<Command> WITH_A_MODULE{Command::Info,    Command::Program, Command::Verify,
                                         Command::Read,    Command::Erase,   Command::Protect,
                                         Command::Station, Command::Recover};

// Returns a changed copy, so the shared list stays as it is for the other rows that use it. It
// serves --verbose, which list takes too although --answer-timeout does not go with it.
std::vector<Command> withAModuleAnd(Command command) {
    std::vector<Command> commands = WITH_A_MODULE;
    commands.push_back(command);
    return commands;
}

// The list above without station, which takes modules as they are plugged in and so accepts
// neither --entry nor --serial nor --channel.
const std::vector<Command> NAMING_A_CHANNEL{Command::Info,   Command::Program, Command::Verify,
                                            Command::Read,   Command::Erase,   Command::Protect,
                                            Command::Recover};

// Adds records for --serial and --channel, which there pick out stored runs rather than a channel
// to open. --entry uses the plain list instead, since a position in the present list of channels
// says nothing about a past run.
std::vector<Command> namingAChannelAnd(Command command) {
    std::vector<Command> commands = NAMING_A_CHANNEL;
    commands.push_back(command);
    return commands;
}

// Used for --spi-clock and --dialog-protocol. Info, protect and recover are not in it although
// they work with a module, so both options are refused for them.
const std::vector<Command> DRIVING_THE_FLASH{Command::Program, Command::Verify, Command::Read,
                                             Command::Erase, Command::Station};

} // namespace

// --json, --quiet and --usb go with every command: --usb, like TAVIKFLASH_USB, is a setting of
// the machine that a script may give every command alike.
const std::vector<OptionEntry>& optionEntries() {
    using K = ValueKind;
    // The fields are positional: names, value name, kind, choices, help, commands, text for the
    // manual page. A null value name makes the option a flag; an empty list of commands lets it go
    // with every command, so leaving the list out by mistake widens an option instead of disabling
    // it. The choices matter only under K::Choice, where an empty list would refuse any value. A
    // new row also needs an add() call in the parser. The default of --spi-clock is built from its
    // constant, but the 5000 of --answer-timeout is written out and has to follow
    // Request::answerTimeoutMs.
    static const std::vector<OptionEntry> OPTIONS{
        {"--entry",
         "n",
         K::Typed,
         {},
         "the module channel's entry in the list (default 0)",
         NAMING_A_CHANNEL,
         "The channel with this entry number in the list (default 0)."},
        {"--serial",
         "serial",
         K::Typed,
         {},
         "a channel's serial number, a module's (with --channel, or the channel whose flash "
         "answers), or for program and verify several modules' separated by commas",
         namingAChannelAnd(Command::Records),
         "The channel with this serial number, or the module with this serial number:\n"
         "its channel that\n.B \\-\\-channel\nnames, or else the one whose flash answers.\n"
         "For\n.B program\nand\n.BR verify ,\n"
         "several modules' serial numbers separated by commas, each module run on a\n"
         "thread of its own at the same time; for\n.BR records ,\nthe runs on that module."},
        {"--channel",
         "A|B",
         K::Choice,
         {"A", "B"},
         "the channel of the module --serial names; records: the runs on it",
         namingAChannelAnd(Command::Records),
         "The channel of the module\n.B \\-\\-serial\nnames; for\n.BR records ,\n"
         "the runs on that channel."},
        {"--all",
         nullptr,
         K::Typed,
         {},
         "list: the other FTDI devices too; program, verify: every module attached, all at once",
         {Command::List, Command::Program, Command::Verify},
         "For\n.BR list ,\nalso the FTDI devices that are not the module; for\n.B program\nand\n"
         ".BR verify ,\nevery module attached, all at once."},
        {"--modules",
         nullptr,
         K::Typed,
         {},
         "list the modules: serial, channels, which holds a flash and its identification",
         {Command::List},
         "Lists the modules instead of their channels: each module's serial number, its\n"
         "channels, which of them holds the flash, and what each flash answers."},
        {"--offset",
         "bytes",
         K::Typed,
         {},
         "flash address to start at",
         {Command::Read, Command::Erase, Command::Program, Command::Verify},
         "The flash address to start at; for\n.B program\nand\n.BR verify ,\n"
         "where the image goes (address 0 when not given)."},
        {"--length",
         "bytes",
         K::Typed,
         {},
         "number of bytes",
         {Command::Read, Command::Erase},
         "The number of bytes; for\n.BR erase ,\n"
         "like the offset, a multiple of the part's sector size (64 KiB on most parts,\n"
         "256 KiB on a Spansion S25FL128S or S25FL256S with uniform sectors)."},
        {"--chip",
         nullptr,
         K::Typed,
         {},
         "erase the whole chip",
         {Command::Erase},
         "The whole flash.\n"
         "An interruption lets go of the module at once: the flash finishes the chip\n"
         "erase by itself, busy for up to the part's maximum chip erase time (250 s on an\n"
         "N25Q128)."},
        {"--lower", "bytes", K::Typed, {}, "protect the bottom SIZE bytes", {Command::Protect}, ""},
        {"--upper", "bytes", K::Typed, {}, "protect the top SIZE bytes", {Command::Protect}, ""},
        {"--clear", nullptr, K::Typed, {}, "remove the write protection", {Command::Protect}, ""},
        {"--unprotect",
         nullptr,
         K::Typed,
         {},
         "clear the write protection for the run and put it back afterwards, also when the run "
         "fails",
         {Command::Program, Command::Erase},
         "Clears the flash's write protection for the run and puts back exactly the bits\n"
         "it changed afterwards, also when the run fails; never a one-time-programmable\n"
         "bit, never the quad-enable bit."},
        {"--full",
         nullptr,
         K::Typed,
         {},
         "erase and program every sector of the image, whatever the flash holds",
         {Command::Program, Command::Station},
         ""},
        {"--force",
         nullptr,
         K::Typed,
         {},
         "accept a .bit file made for a part that is not a Kintex-7, a text file as a raw image, "
         "or an image that does not fit the flash's MultiBoot layout",
         {Command::Program, Command::Verify, Command::Station},
         ""},
        {"--spi-clock",
         "mhz",
         K::Typed,
         {},
         "SPI clock in MHz (default " + clockText(batched::SET_UP_MEGAHERTZ) + ")",
         DRIVING_THE_FLASH,
         "The SPI clock in MHz (default " + clockText(batched::SET_UP_MEGAHERTZ) +
             "; 30, 15, 10, 7.5 and the FT2232H's other\ndivisions of 60 MHz)."},
        {"--dialog-protocol",
         nullptr,
         K::Typed,
         {},
         "drive the flash with the dialog's command sequence",
         DRIVING_THE_FLASH,
         ""},
        {"--answer-timeout",
         "ms",
         K::Typed,
         {},
         "milliseconds to wait for the module's answer before giving up (default 5000)",
         WITH_A_MODULE,
         ""},
        {"--record",
         "store",
         K::File,
         {},
         "keep a record of every run in this SQLite file or PostgreSQL server (postgresql://... "
         "or host=... dbname=...); TAVIKFLASH_RECORD when not given, none when empty",
         {Command::Program, Command::Verify, Command::Station, Command::Records},
         "Keeps a record of every run in this SQLite file, or in the PostgreSQL server of a\n"
         "postgresql:// address or a libpq\n.I key=value\n"
         "string; TAVIKFLASH_RECORD when not given, none when empty. Each record is on\n"
         "the local disk before its run's result is printed: in the file, or for a server\n"
         "in a local queue named by the server's host, port, database and user, from\n"
         "which it is sent on.\n.B records sync\n"
         "sends what waits. A password is never printed; libpq's PGPASSFILE, ~/.pgpass,\n"
         "PGPASSWORD and PGSERVICE work as for any libpq program."},
        {"--record-required",
         nullptr,
         K::Typed,
         {},
         "a run whose record could not be kept fails (exit status 2)",
         {Command::Program, Command::Verify, Command::Station},
         ""},
        {"--again",
         nullptr,
         K::Typed,
         {},
         "station: a module plugged back that holds the image from this session is erased and "
         "programmed anew, not only compared",
         {Command::Station},
         ""},
        {"--count",
         "n",
         K::Typed,
         {},
         "station: stop once this many modules are done",
         {Command::Station},
         ""},
        {"--log-dir",
         "folder",
         K::Folder,
         {},
         "station: keep each run's whole log there, in a file named by the module's serial and "
         "the run's id",
         {Command::Station},
         "Keeps each run's whole log in\n.IR folder / serial \\- run-id .log."},
        {"--since",
         "time",
         K::Typed,
         {},
         "records: runs started at this UTC time or later (2026-12-17, 2026-12-17 13:05)",
         {Command::Records},
         ""},
        {"--csv",
         nullptr,
         K::Typed,
         {},
         "records: the runs as CSV with a header line",
         {Command::Records},
         ""},
        {"--usb",
         "library",
         K::Choice,
         {"libftdi", "d2xx", "auto"},
         "the USB library: libftdi (open source), d2xx (FTDI's), or auto: FTDI's where "
         "installed, else libftdi (default: TAVIKFLASH_USB, else auto)",
         {},
         "The USB library:\n.B libftdi\n(the open-source path),\n.B d2xx\n(FTDI's), or\n"
         ".BR auto ,\nFTDI's where it is installed and libftdi otherwise (default: "
         "TAVIKFLASH_USB,\n"
         "else auto)."},
        {"-q,--quiet", nullptr, K::Typed, {}, "print errors only", {}, ""},
        {"-v,--verbose",
         nullptr,
         K::Typed,
         {},
         "show the engine's own lines as they come",
         withAModuleAnd(Command::List),
         ""},
        {"--json",
         nullptr,
         K::Typed,
         {},
         "print the command's result as one JSON object on standard output",
         {},
         "Prints one JSON object with the command's result on standard output, also for\n"
         "a command line that is wrong; text that is not UTF-8 shows each such byte as\n"
         "\\e\\exHH."},
    };
    // The order of the rows shows in two places: a command's help lists its options in this order,
    // and when several options don't go with a command, the first one here is the one named in the
    // error.
    return OPTIONS;
}

// Each line is written without the program's name, which helpFooter puts in front. A null
// description is allowed and leaves the command by itself.
const std::vector<ExampleEntry>& exampleEntries() {
    // A line of up to 26 characters keeps its description beside it in the help, since "tavikflash
    // " adds 11 and the limit is 37: "read flash.bin --length 1M" just fits. A longer one, such as
    // the station example with 39, moves its description to the next line.
    static const std::vector<ExampleEntry> EXAMPLES{
        {"list", "the module channels attached"},
        {"list --all", "and every other FTDI device"},
        {"list --modules", "the modules, and which channel holds the flash"},
        {"info --entry 1", "the flash on entry 1: identification, protection"},
        {"program design.bit", "erase, program, read back and compare"},
        {"program design.bit --all", "every module attached, all at once"},
        {"program design.bit --serial FT1234,FT5678", nullptr},
        {"verify design.bin --json", "compare only, the result as JSON"},
        {"read flash.bin --length 1M", "copy the first MiB of the flash into a file"},
        {"erase --offset 0 --length 0x20000", nullptr},
        {"erase --chip --serial FT1234 --channel B", nullptr},
        {"inspect design.bit", "what the image says about itself (no module needed)"},
        {"program update.bit --offset 0x800000", "an update beside the golden image at 0"},
        {"protect --lower 8M", "write-protect the bottom 8 MiB (the golden image)"},
        {"recover", "put back what an unfinished run left in its journal"},
        {"station design.bit --record runs.sqlite", "program each module as it is plugged in"},
        {"records --serial TK1042", "the recorded runs on module TK1042"},
        {"records sync --record postgresql://db.example/line",
         "send the records the server missed"},
    };
    return EXAMPLES;
}

// Rows carry a RunStatus and not a number; helpFooter gets the number from exitStatusOf, so a
// changed exit status needs no edit here. A status added elsewhere appears in the help only once
// it has a row.
const std::vector<ExitStatusEntry>& exitStatusEntries() {
    // The help prints the rows in this order without sorting them. The third field is extra text
    // that only the interrupted status fills in; the help footer does not print it.
    static const std::vector<ExitStatusEntry> STATUSES{
        {RunStatus::Done, "done"},
        {RunStatus::FlashDiffers,
         "the flash does not hold what was asked (verify difference, programming failed)"},
        {RunStatus::Usage, "usage or image file error; a write refused before anything changed "
                           "(protected range, layout, past the flash's end)"},
        {RunStatus::NoModule, "no module, or no such entry"},
        {RunStatus::Device,
         "device, USB or flash error (including no flash answering, a flash that "
         "stays busy, and a channel in use by another program)"},
        {RunStatus::Library, "the USB library missing or incomplete (FTDI's D2XX library, or the "
                             "open-source backend)"},
        {RunStatus::Interrupted, "interrupted (Ctrl-C or SIGTERM); the run stopped at a safe point",
         "The flash may hold a partial image, never one without the bytes kept around\n"
         "it: a stop that comes while a sector is erased waits until it holds its kept bytes\n"
         "again."},
    };
    return STATUSES;
}

// The name by which the parser's map, optionEntry and the error messages know an option. In names
// with a short form the long one must therefore come last.
std::string OptionEntry::longName() const {
    const std::string all = names;
    // For "-q,--quiet" the comma is at 2 and the text from 3 on is "--quiet". Without a comma
    // rfind gives npos, and npos + 1 wraps around to 0, so the whole text is returned.
    return all.substr(all.rfind(',') + 1);
}

// Takes the long form only: "--quiet" finds its row, "-q" does not. The reference points into the
// static table and can be kept.
const OptionEntry& optionEntry(const std::string& longName) {
    const std::vector<OptionEntry>& options = optionEntries();
    // Dereferenced without comparing with end(), so a name that has no row is undefined behaviour
    // rather than an error; callers pass names they know to be in the table. The search is linear
    // and builds a string for each row, which is cheap enough for the few lookups made at startup.
    return *std::find_if(options.begin(), options.end(),
                         [&](const OptionEntry& option) { return option.longName() == longName; });
}

// The one place that gives an empty list its meaning. --usb, whose list is empty, goes with
// inspect as with any other command, while --chip goes with erase alone. The parser uses the
// answer both to refuse an option and to leave it out of a command's help, so the two cannot
// disagree.
bool goesWith(const OptionEntry& option, Command command) {
    return option.commands.empty() || std::find(option.commands.begin(), option.commands.end(),
                                                command) != option.commands.end();
}
