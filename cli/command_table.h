// The command line's commands, options, examples and exit statuses with every word a user reads
// about them: the parser, --help, the manual page and the shell's completion are all made from
// here, so that none of them can say something the others do not.
#pragma once

#include "device_run.h"
#include "run_status.h"

#include <string>
#include <vector>

struct CommandEntry {
    Command command;
    const char* name;
    std::string description; // --help's and the manual's
    const char* argument;    // nullptr: none
    const char* argumentHelp;
    const char* example;
    const char* manualMore; // roff the manual adds after the description; nullptr: none
    // A command of the command's own ("records sync"); nullptr: none.
    const char* subcommand = nullptr;
    const char* subcommandDescription = nullptr;
};

// What the shell may offer for an option's value.
enum class ValueKind { Typed, Choice, File, Folder };

struct OptionEntry {
    const char* names; // as the parser takes them: "-q,--quiet"
    const char* value; // its value's name as the manual writes it; nullptr: a flag
    ValueKind kind;
    std::vector<std::string> choices; // ValueKind::Choice
    std::string help;
    std::vector<Command> commands; // empty: every command
    std::string manual;            // the manual's roff; empty: help's words as a sentence

    // "--quiet" of "-q,--quiet".
    std::string longName() const;
};

struct ExampleEntry {
    const char* line; // after "tavikflash "
    const char* what; // nullptr: the line speaks for itself
};

struct ExitStatusEntry {
    RunStatus status;
    const char* meaning;
    const char* manualMore = nullptr; // what the manual adds; nullptr: nothing
};

const std::vector<CommandEntry>& commandEntries();
const std::vector<OptionEntry>& optionEntries();
const std::vector<ExampleEntry>& exampleEntries();
const std::vector<ExitStatusEntry>& exitStatusEntries();

const OptionEntry& optionEntry(const std::string& longName);
bool goesWith(const OptionEntry& option, Command command);

extern const char* const TOOL_DESCRIPTION;
// What --help adds after the examples, before the exit statuses.
extern const char* const HELP_NOTES;
