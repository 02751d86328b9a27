/*
 * Checks how cd2xx binds the D2XX entry points and which devices its destructor closes. The two
 * loading tests call LoadD2XX and then walk the slots in list order, but one expects no library
 * and the other expects one, so a run has to select the test that fits its surroundings. The
 * destruction test loads nothing: it puts local functions into the slots and reads back the
 * handles they recorded.
 */
#include "cd2xx.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RecordingBinding : public cd2xx {
  public:
    std::vector<wxString> lines;
    void printLog(const wxString& message) override { lines.push_back(message); }
};

struct Slot {
    const char* name;
    platform::Symbol bound;
};

// The macro makes one entry per name in D2XX_ENTRY_POINTS, so the result keeps that list's order,
// on which the search for the missing entry point relies.
std::vector<Slot> slotsOf(const cd2xx& binding) {
    return {
#define SLOT_OF(name, parameters) {#name, reinterpret_cast<platform::Symbol>(binding.name)},
        D2XX_ENTRY_POINTS(SLOT_OF)
#undef SLOT_OF
    };
}

// Which entry point the stub library in LD_LIBRARY_PATH lacks, as the test's registration says.
std::string missingEntryPoint() {
    const char* name = std::getenv("STUB_MISSING_ENTRY_POINT");
    return name != nullptr ? name : "";
}

TEST(LoadD2XXWithoutLibrary, ReportsAndBindsNothing) {
    RecordingBinding binding;
    EXPECT_EQ(binding.LoadD2XX(), cd2xx::LIBRARY_NOT_FOUND);
    EXPECT_EQ(binding.lines, std::vector<wxString>{"Error : Unable to load libftd2xx.so.."});
    EXPECT_EQ(binding.libraryHandle, nullptr);
    for (const Slot& slot : slotsOf(binding))
        EXPECT_EQ(slot.bound, nullptr) << slot.name;
}

TEST(LoadD2XXWithLibrary, BindsEverySlotBeforeTheMissingOneToItsOwnEntryPoint) {
    const std::string missing = missingEntryPoint();
    RecordingBinding binding;
    const int result = binding.LoadD2XX();
    ASSERT_NE(binding.libraryHandle, nullptr);

    bool pastMissing = false;
    for (const Slot& slot : slotsOf(binding)) {
        // Stays true once the missing name is met: with the second of three missing, the first
        // must be bound and the other two null. An empty name matches no slot, so all must then be
        // bound.
        pastMissing = pastMissing || slot.name == missing;
        if (pastMissing)
            EXPECT_EQ(slot.bound, nullptr) << slot.name << " bound after a missing entry point";
        else
            EXPECT_EQ(slot.bound, platform::findSymbol(binding.libraryHandle, slot.name))
                << slot.name;
    }
    if (missing.empty()) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(binding.lines.empty());
        return;
    }
    // The logged line spells this one name with a small m, unlike the slot, so the expected text
    // differs for it alone.
    const std::string reported = missing == "FT_SetBitMode" ? "FT_SetBitmode" : missing;
    EXPECT_EQ(result, cd2xx::ENTRY_POINT_MISSING);
    EXPECT_EQ(binding.lines, std::vector<wxString>{"Error : Could not get proc address for " +
                                                   wxString(reported) + ".."});
}

// At file scope because the slots take plain function pointers, which can carry no state of their
// own.
std::vector<FT_HANDLE> closedHandles;
int openedDevice = 0;

FT_STATUS D2XX_CALL recordClose(FT_HANDLE handle) {
    closedHandles.push_back(handle);
    return FT_OK;
}

FT_STATUS D2XX_CALL openTheDevice(int, FT_HANDLE* handle) {
    *handle = &openedDevice;
    return FT_OK;
}

TEST(BindingDestruction, ClosesOnlyAnOpenDevice) {
    closedHandles.clear();
    {
        cd2xx idle;
        idle.FT_Close = recordClose;
    }
    EXPECT_TRUE(closedHandles.empty());
    {
        cd2xx open;
        open.FT_Open = openTheDevice;
        open.FT_Close = recordClose;
        ASSERT_EQ(open.OpenDevice(0), 0);
    }
    EXPECT_EQ(closedHandles, std::vector<FT_HANDLE>{&openedDevice});
}

} // namespace
