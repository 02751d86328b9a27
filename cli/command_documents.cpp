/*
 * Generates the roff manual page and the bash completion script from the tables of commands,
 * options, exit statuses and examples, so that a change to a table reaches both documents. For the
 * manual, one function per section walks its table and manualPage puts the results into a template
 * in place of marker lines. For the completion, the helpers write branches of shell case
 * statements, which bashCompletion sets into a fixed script. Both sides split an option's
 * spellings with namesOf, and entries come out in table order. The functions only return text;
 * writing it somewhere is left to the caller.
 */
#include "command_documents.h"

#include "command_table.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace {

// Text as roff shows it literally: a minus sign, not a hyphen, and a backslash as itself.
std::string roffText(const std::string& text) {
    // Apply it once to plain text: "--records" becomes "\-\-records", and a second pass would
    // escape the new backslashes too. Text that already holds roff must not come through here.
    std::string escaped;
    for (char c : text)
        escaped += c == '-' ? "\\-" : c == '\\' ? "\\e" : std::string(1, c);
    return escaped;
}

// The table's lower-case phrase as the manual's sentence.
std::string sentence(const std::string& phrase) {
    // The phrase must not be empty, since back() needs a last character. One that starts with a
    // minus sign now starts with a backslash, which toupper leaves alone.
    std::string text = roffText(phrase);
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text.back() == '.' ? text : text + ".";
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An option's help as the manual's text, without the "station: " that --help's line starts with
// where the option goes with that command alone: the manual names its commands above it.
std::string optionSentence(const OptionEntry& option) {
    // For an option of the station command alone, "station: keep a record" becomes "Keep a
    // record."; with two commands or none the help stays whole.
    std::string help = option.help;
    const std::string ownCommand =
        option.commands.size() == 1 ? std::string(commandName(option.commands[0])) + ": " : "";
    // rfind with position 0 can match only at the very start, so the same words further on are
    // left in place.
    if (!ownCommand.empty() && help.rfind(ownCommand, 0) == 0)
        help.erase(0, ownCommand.size());
    return sentence(help);
}

std::string joined(const std::vector<std::string>& words, const std::string& between) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : between) + word;
    return text;
}

// Splits at commas. For "-o,--output" the first comma is at 2, giving "-o"; the next search starts
// at 3 and finds none, so min turns npos into the length 11, "--output" is taken, and begin
// becomes 12 and ends the loop. Blanks around a comma would stay in the name.
std::vector<std::string> namesOf(const OptionEntry& option) {
    std::vector<std::string> names;
    const std::string all = option.names;
    for (std::size_t begin = 0; begin <= all.size();) {
        const std::size_t end = std::min(all.find(',', begin), all.size());
        names.push_back(all.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

// .TP's tag: the names in bold, the value's name in italics.
std::string optionTag(const OptionEntry& option) {
    // .BI sets its arguments in bold and italics by turns. Each separator is an argument of its
    // own, so the names keep the odd places and the value the even one after them: -o and --output
    // with FILE give four arguments, the last being " FILE" with its blank inside the quotes.
    std::vector<std::string> names;
    for (const std::string& name : namesOf(option))
        names.push_back(roffText(name));
    if (option.value != nullptr)
        return ".BI " + joined(names, " \", \" ") + " \" " + option.value + "\"\n";
    if (names.size() == 1)
        return ".B " + names[0] + "\n";
    return ".BR " + joined(names, " \", \" ") + "\n";
}

// .TP takes the line after it as the tag and what follows as the indented text, so the order of
// these pieces is fixed and each must end its line.
std::string commandsSection() {
    std::string roff;
    for (const CommandEntry& command : commandEntries()) {
        roff += ".TP\n";
        if (command.argument == nullptr)
            roff += ".B " + std::string(command.name) + "\n";
        else
            roff += ".BI " + std::string(command.name) + " \" " +
                    roffText(lowerCase(command.argument)) + "\"\n";
        roff += roffText(command.description) + "\n";
        // Goes in unescaped, so the table's text may use roff requests but has to escape its own
        // minus signs and backslashes.
        if (command.manualMore != nullptr)
            roff += std::string(command.manualMore) + "\n";
        // The subcommand gets an entry of its own under the full "command subcommand" name; its
        // description is read whenever the subcommand is set.
        if (command.subcommand != nullptr)
            roff += ".TP\n.B " + std::string(command.name) + " " + command.subcommand + "\n" +
                    roffText(command.subcommandDescription) + "\n";
    }
    return roff;
}

std::string optionsSection() {
    std::string roff;
    for (const OptionEntry& option : optionEntries()) {
        roff += ".TP\n" + optionTag(option);
        // An option with an empty command list gets no line of command names.
        if (!option.commands.empty()) {
            // Walking the command table instead of the option's own list gives the names in the
            // same order for each option.
            std::vector<std::string> commands;
            for (const CommandEntry& command : commandEntries())
                if (goesWith(option, command.command))
                    commands.push_back(command.name);
            // .RB alternates roman and bold, which leaves the brackets and commas roman and the
            // command names bold.
            roff += ".RB ( " + joined(commands, " \", \" ") + " )\n";
        }
        // A manual text of the option's own replaces the help and is taken as roff; only the help
        // is escaped and made a sentence.
        roff += (option.manual.empty() ? optionSentence(option) : option.manual) + "\n";
    }
    return roff;
}

std::string exitStatusSection() {
    std::string roff;
    for (const ExitStatusEntry& entry : exitStatusEntries()) {
        roff += ".TP\n.B " + std::to_string(exitStatusOf(entry.status)) + "\n" +
                sentence(entry.meaning) + "\n";
        if (entry.manualMore != nullptr)
            roff += std::string(entry.manualMore) + "\n";
    }
    return roff;
}

std::string examplesSection() {
    std::string roff;
    for (const ExampleEntry& example : exampleEntries()) {
        roff += ".TP\n.B tavikflash " + roffText(example.line) + "\n";
        if (example.what != nullptr)
            roff += roffText(example.what) + "\n";
    }
    return roff;
}

struct Placeholder {
    // Without its newline, which manualPage adds for the search.
    const char* line;
    std::function<std::string()> section;
};

} // namespace

// On failure the result is empty and missing names the first marker not found; on success missing
// is left untouched. The markers are roff comments, so the template is a valid page even before
// they are replaced.
std::string manualPage(const std::string& page, std::string& missing) {
    const Placeholder PLACEHOLDERS[] = {
        {".\\\" commands", commandsSection},
        {".\\\" options", optionsSection},
        {".\\\" exit statuses", exitStatusSection},
        {".\\\" examples", examplesSection},
    };
    std::string made = page;
    for (const Placeholder& placeholder : PLACEHOLDERS) {
        // The newline belongs to the match: it keeps a marker from matching a longer line that
        // begins the same way, and it is replaced along with the marker, as each section brings
        // its own line ends. A marker on a last line without a newline is not found.
        const std::string line = std::string(placeholder.line) + "\n";
        const std::size_t at = made.find(line);
        if (at == std::string::npos) {
            missing = placeholder.line;
            return {};
        }
        // Only the first occurrence is replaced, and later searches run over the text just put in,
        // so a section must not contain the marker of a later one.
        made.replace(at, line.size(), placeholder.section());
    }
    return made;
}

namespace {

// compgen -W splits its list at blanks, so a word with a blank in it would be offered as two.
std::string wordList(const std::vector<std::string>& words) {
    return joined(words, " ");
}

// The case of the value being typed after an option, by what the shell can offer.
std::string valueCases() {
    // Options whose value the shell cannot guess are gathered here and share one branch at the
    // end.
    std::vector<std::string> typed;
    std::string cases;
    for (const OptionEntry& option : optionEntries()) {
        // After an option without a value the next word is a new one, so it needs no branch and
        // the script goes on to the later steps.
        if (option.value == nullptr)
            continue;
        const std::string name = option.longName();
        switch (option.kind) {
        case ValueKind::Choice:
            cases += "    " + name + ") COMPREPLY=($(compgen -W \"" + wordList(option.choices) +
                     "\" -- \"$cur\")); return ;;\n";
            break;
        case ValueKind::File:
            cases += "    " + name + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
            break;
        case ValueKind::Folder:
            cases += "    " + name + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
            break;
        case ValueKind::Typed:
            typed.push_back(name);
            break;
        }
    }
    // The script has just emptied COMPREPLY, so this bare return offers nothing where a free value
    // is due, instead of command names or files. The table needs at least one such option: a
    // branch without a pattern is not valid bash.
    return cases + "    " + joined(typed, "|") + ") return ;;\n";
}

// --help is put in front whatever the test says, so the list is never empty; an option that passes
// adds each of its spellings.
std::string optionsWhere(const std::function<bool(const OptionEntry&)>& goes) {
    std::vector<std::string> names{"--help"};
    for (const OptionEntry& option : optionEntries())
        if (goes(option))
            for (const std::string& name : namesOf(option))
                names.push_back(name);
    return wordList(names);
}

// An empty answer from what leaves the command without a branch, and the shell's case then does
// nothing for it.
std::string commandCases(const std::function<std::string(const CommandEntry&)>& what) {
    std::string cases;
    for (const CommandEntry& command : commandEntries()) {
        const std::string words = what(command);
        if (!words.empty())
            cases += "    " + std::string(command.name) + ") " + words + " ;;\n";
    }
    return cases;
}

} // namespace

std::string bashCompletion() {
    std::vector<std::string> commands;
    for (const CommandEntry& command : commandEntries())
        commands.push_back(command.name);
    // Each branch overwrites the script's starting list of options, which therefore holds only
    // until a command is found on the line.
    const std::string optionCases = commandCases([](const CommandEntry& command) {
        return "options=\"" + optionsWhere([&](const OptionEntry& option) {
                   return goesWith(option, command.command);
               }) +
               "\"";
    });
    // A subcommand takes precedence over an argument: a command that has both is offered the
    // subcommand, not files. One with neither gets no branch.
    const std::string argumentCases = commandCases([](const CommandEntry& command) {
        if (command.subcommand != nullptr)
            return "COMPREPLY=($(compgen -W \"" + std::string(command.subcommand) +
                   "\" -- \"$cur\"))";
        return std::string(command.argument != nullptr ? "COMPREPLY=($(compgen -f -- \"$cur\"))"
                                                       : "");
    });
    // The script's steps depend on their order. The value of the option just before the cursor
    // comes first, since its branches return. Then the words between the tool's name and the
    // cursor are searched and the first command wins: with COMP_CWORD 3, words 1 and 2 are looked
    // at. Only then can a word starting with a minus sign be completed from the right option list,
    // and other words as a command or its argument. "-o filenames" makes readline treat the
    // replies as file names, adding a slash to folders and quoting special characters.
    return "# bash completion for tavikflash: its commands, the options that go with the command\n"
           "# typed, and the values the shell can offer. Made from the tool's table of commands\n"
           "# and options.\n"
           "_tavikflash() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local word command= options=\"--version " +
           optionsWhere([](const OptionEntry&) { return true; }) +
           "\"\n"
           "    COMPREPLY=()\n"
           "    case $prev in\n" +
           valueCases() +
           "    esac\n"
           "    for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
           "        case $word in\n"
           "        " +
           joined(commands, "|") +
           ") command=$word; break ;;\n"
           "        esac\n"
           "    done\n"
           "    case $command in\n" +
           optionCases +
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [[ -z $command ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           wordList(commands) +
           "\" -- \"$cur\"))\n"
           "    else\n"
           "        case $command in\n" +
           argumentCases +
           "        esac\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _tavikflash tavikflash\n";
}
