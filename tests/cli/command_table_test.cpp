// What is made from the command line's table outside the tool: the README's exit statuses and
// the bash completion, checked in this process.
#include "command_documents.h"
#include "command_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The rows "| 0 | done |" of the table below the README's heading "## Exit statuses".
std::map<int, std::string> readmeExitStatuses() {
    std::ifstream readme(README);
    std::map<int, std::string> statuses;
    std::string line;
    while (std::getline(readme, line) && line != "## Exit statuses") {
    }
    while (std::getline(readme, line) && line.rfind("## ", 0) != 0) {
        int status = 0;
        char meaning[1024];
        if (std::sscanf(line.c_str(), "| %d | %1023[^\n]", &status, meaning) != 2)
            continue;
        std::string text = meaning;
        text.erase(text.find_last_not_of(" |") + 1);
        statuses[status] = text;
    }
    return statuses;
}

TEST(CommandTable, TheReadmeListsTheExitStatusesInTheTablesWords) {
    std::map<int, std::string> expected;
    for (const ExitStatusEntry& entry : exitStatusEntries())
        expected[exitStatusOf(entry.status)] = entry.meaning;
    EXPECT_EQ(readmeExitStatuses(), expected);
}

class Completion : public testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/completion-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        scratch = folder;
        std::ofstream(scratch + "/tavikflash.bash") << bashCompletion();
        std::ofstream(scratch + "/design.bit") << "x";
        ASSERT_EQ(std::system(("mkdir " + scratch + "/logs").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf " + scratch).c_str()); }

    // What bash offers for the last of the words, the command line typed so far, run in the
    // scratch folder.
    std::set<std::string> offered(const std::string& words) {
        const std::string script = "cd " + scratch +
                                   " && source ./tavikflash.bash && COMP_WORDS=(" + words +
                                   ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tavikflash "
                                   "&& printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::ofstream(scratch + "/complete.sh") << script;
        FILE* pipe = popen(("bash " + scratch + "/complete.sh").c_str(), "r");
        std::set<std::string> found;
        char line[256];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string word = line;
            word.erase(word.find_last_not_of('\n') + 1);
            if (!word.empty())
                found.insert(word);
        }
        if (pipe != nullptr)
            pclose(pipe);
        return found;
    }

    std::string scratch;
};

TEST_F(Completion, OffersTheCommandsTheOptionsOfTheCommandTypedAndTheValuesItKnows) {
    using Words = std::set<std::string>;
    const struct {
        const char* typed;
        Words offered;
    } CASES[] = {
        {"tavikflash pr", {"program", "protect"}},
        // An option's value is not taken for the command.
        {"tavikflash --serial FT1 re", {"read", "records", "recover"}},
        // Of the options starting so, those that go with erase only.
        {"tavikflash erase --c", {"--channel", "--chip"}},
        {"tavikflash records --c", {"--channel", "--csv"}},
        {"tavikflash --usb ''", {"libftdi", "d2xx", "auto"}},
        {"tavikflash read --serial FT1 --channel ''", {"A", "B"}},
        {"tavikflash records ''", {"sync"}},
        {"tavikflash program des", {"design.bit"}},
        {"tavikflash station design.bit --log-dir ''", {"logs"}},
        // Values the shell cannot know: nothing rather than file names.
        {"tavikflash read f.bin --length ''", {}},
        {"tavikflash list ''", {}},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(offered(c.typed), c.offered) << c.typed;
}

// After each command, "--" is completed to exactly the options the parser takes with it.
TEST_F(Completion, OffersAfterEachCommandExactlyTheOptionsThatGoWithIt) {
    for (const CommandEntry& command : commandEntries()) {
        std::set<std::string> expected{"--help"};
        for (const OptionEntry& option : optionEntries())
            if (goesWith(option, command.command))
                expected.insert(option.longName());
        EXPECT_EQ(offered("tavikflash " + std::string(command.name) + " --"), expected)
            << command.name;
    }
}

} // namespace
