// The modules a list of channels names, in the tool's own process.
#include "module_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DeviceRecord channel(int entry, char letter, const std::string& serial) {
    return {entry, letter, static_cast<std::uint32_t>(entry), serial,
            std::string("Tavik Kintex 7 FPGA Module ") + letter};
}

// Each module once, by its channels' serial less the letter; a module whose channels carry no
// serial of their own is none of them, since a run asked for no serial would reach whichever
// module the list has first.
TEST(ModuleChoice, ModulesAreNamedByTheirChannelsAndOneWithoutASerialIsLeftOut) {
    const std::vector<DeviceRecord> channels{
        channel(0, 'A', "M1A"), channel(1, 'B', "M1B"), channel(2, 'A', "A"),  channel(3, 'B', "B"),
        channel(4, 'A', ""),    channel(5, 'A', "TK7"), channel(6, 0, "OTHER")};
    EXPECT_EQ(moduleSerials(channels), (std::vector<std::string>{"M1", "TK7"}));
}

} // namespace
