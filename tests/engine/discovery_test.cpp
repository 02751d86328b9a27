// Discovery, opening and the line operations, against the recording fake.
#include "faked_engine.h"

#include <gtest/gtest.h>

#include <cstring>

using Texts = std::vector<std::string>;

namespace {

// Both names are 28 characters long, one less than the 29 the engine records of a description; the
// truncation tests below depend on that.
const std::string A = "Tavik Kintex 7 FPGA Module A";
const std::string B = "Tavik Kintex 7 FPGA Module B";

// GoogleTest builds a new fixture for each test, so a test starts with its own fake and an engine
// that has not scanned yet.
class Discovery : public ::testing::Test, protected FakedEngine {};

Texts foreignDevices(int count) {
    return Texts(static_cast<std::size_t>(count), "Dual RS232-HS A");
}

Texts concat(Texts first, const Texts& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

TEST_F(Discovery, ScanRecordsTheModuleChannelsWhereverTheyAreListed) {
    struct Case {
        const char* what;
        Texts devices;
        Texts items;
        std::vector<std::uint32_t> positions;
    };
    // An item is the recorded description, a space and the device's position in the library's list
    // in hex, so position 10 shows as "a". The last two cases show that the match is
    // case-sensitive and made on the full text: the first 29 characters of the "Spare" description
    // end at "Mod" and no longer hold the name.
    const Case cases[] = {
        {"no devices", {}, {}, {}},
        {"only foreign devices", {"FT2232H MiniModule A", "USB Serial Converter"}, {}, {}},
        {"the module alone", {A, B}, {A + " 0", B + " 1"}, {0, 1}},
        {"a foreign device first", {"Dual RS232-HS A", A, B}, {A + " 1", B + " 2"}, {1, 2}},
        {"positions of 10 and more",
         concat(foreignDevices(10), {A, B}),
         {A + " a", B + " b"},
         {10, 11}},
        {"a case-different description", {"tavik kintex 7 fpga module a", B}, {B + " 1"}, {1}},
        {"the name inside a longer text",
         {"Spare Tavik Kintex 7 FPGA Module B"},
         {"Spare Tavik Kintex 7 FPGA Mod 0"},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate rig for each case keeps the items and table of one scan out of the next.
        FakedEngine rig;
        rig.fake.setDevices(c.devices);
        EXPECT_EQ(rig.engine.scanDevices(), 0);
        EXPECT_EQ(rig.engine.items, c.items);
        // The count must match before the loop may index the table by the expected positions.
        ASSERT_EQ(rig.engine.deviceCount, c.positions.size());
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            EXPECT_EQ(rig.engine.deviceList[i].deviceIndex, c.positions[i]);
        EXPECT_TRUE(rig.engine.log.empty());
    }
}

TEST_F(Discovery, ALongDescriptionIsRecordedAsItsFirst29Characters) {
    fake.setDevices({A + " rev 2 with a long tail"});
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.deviceList[0].description, A + " ");
    // Of the two spaces, one is the 29th character of the description and the other separates it
    // from the position.
    EXPECT_EQ(engine.items, Texts{A + "  0"});
}

TEST_F(Discovery, ACutThroughACharacterKeepsTheTextBeforeIt) {
    // "é" is two bytes in UTF-8; the cut after byte 29 keeps only its first.
    fake.setDevices({A + "\xC3\xA9t\xC3\xA9"});
    EXPECT_EQ(engine.scanDevices(), 0);
    // The lone first byte is dropped as well, leaving 28 bytes of whole characters.
    EXPECT_EQ(engine.deviceList[0].description, A);
}

TEST_F(Discovery, ADescriptionIsReadWithinItsSixtyFourBytes) {
    // Two fields filled to the last byte with no NUL. The first holds the name whole; the second
    // holds only its start, and the rest of it lies in the bytes that follow the field, where a
    // reader that ran on would find it.
    const std::string filler(36, '-');
    // 36 + 28 and 42 + 22 both make 64. The bytes copied behind the second field would complete
    // "Mo" to "Module A", so a count of 1 shows that the search stopped at the field's end.
    fake.setDevices({filler + B, std::string(42, '-') + "Tavik Kintex 7 FPGA Mo"});
    std::memcpy(&fake.devices[1].ftHandle, "dule A", 6);
    EXPECT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.deviceCount, 1u);
    EXPECT_EQ(engine.deviceList[0].description, filler.substr(0, 29));
}

TEST_F(Discovery, NoMoreThanThirtyTwoChannelsAreRecorded) {
    // Forty matching channels overrun the table by eight, yet the log gets a single line. The last
    // recorded position is 31, shown as 1f.
    fake.setDevices(Texts(40, A));
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.deviceCount, 32u);
    EXPECT_EQ(engine.items.size(), 32u);
    EXPECT_EQ(engine.items.back(), A + " 1f");
    EXPECT_EQ(engine.log,
              Texts{"More than 32 module channels attached, the rest are not listed..."});
}

TEST_F(Discovery, AFailedCountKeepsTheEarlierTableAndAFailedListEmptiesIt) {
    struct Case {
        const char* entryPoint;
        FT_STATUS status;
        const char* message;
        std::uint32_t countAfter;
    };
    const Case cases[] = {
        {"FT_CreateDeviceInfoList", FT_IO_ERROR, "FT_CreateDeviceInfoList failed...", 2},
        {"FT_GetDeviceInfoList", FT_DEVICE_LIST_NOT_READY, "FT_GetDeviceInfoList failed...", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        FakedEngine rig;
        rig.fake.setDevices({A, B});
        ASSERT_EQ(rig.engine.scanDevices(), 0);
        // Calls are counted per entry point and the first scan used number 1, so the failure hits
        // the second scan.
        rig.fake.failCall(c.entryPoint, 2, c.status);
        EXPECT_EQ(rig.engine.scanDevices(), static_cast<int>(c.status));
        EXPECT_EQ(rig.engine.log, Texts{c.message});
        EXPECT_EQ(rig.engine.deviceCount, c.countAfter);
        // The rows and items of the first scan stay in place in both cases; the count alone tells
        // whether they still hold.
        EXPECT_EQ(rig.engine.deviceList[1].description, B);
        EXPECT_EQ(rig.engine.items.size(), 2u);
    }
}

TEST_F(Discovery, OnlyTheNodesTheListHadRoomForAreExamined) {
    fake.setDevices({A, B});
    // The fake still copies two nodes and merely reports five, so trusting the reported count
    // would mean reading three nodes that were not filled.
    fake.listedCount = 5; // the library says more came in than it was given room for
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.deviceCount, 2u);
    EXPECT_EQ(fake.texts(), (Texts{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList(2)"}));

    fake.listedCount = 1; // and fewer than it counted
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.deviceCount, 1u);
}

TEST_F(Discovery, SetupOpensTheEntrysChannelAndPreparesItForSpi) {
    fake.setDevices({"Dual RS232-HS A", A, B});
    ASSERT_EQ(engine.scanDevices(), 0);
    fake.forget();
    EXPECT_EQ(engine.setupDevice(1), 0);
    const Texts texts = fake.texts();
    ASSERT_EQ(texts.size(), 13u);
    // Entry 1 is the second module channel, but the foreign device in front puts it at position 2
    // in the library's list, and that position is what must be opened.
    EXPECT_EQ(texts.front(), "FT_Open(2)");
    EXPECT_EQ(texts[1], "FT_ResetDevice");
    EXPECT_EQ(texts.back(), "FT_Write 80 f2 8b");
    EXPECT_EQ(engine.deviceHandle, FakeD2xx::handleOf(2));
    EXPECT_TRUE(engine.log.empty());
}

TEST_F(Discovery, SetupOfAnEntryThatIsNotFilledCallsNothing) {
    fake.setDevices({A, B});
    ASSERT_EQ(engine.scanDevices(), 0);
    // One below the table, the first unfilled entry after two devices, the last of the 32 slots,
    // the first index past them and one far outside.
    for (int entry : {-1, 2, 31, 32, 1000}) {
        SCOPED_TRACE(entry);
        fake.forget();
        engine.log.clear();
        EXPECT_NE(engine.setupDevice(entry), 0);
        EXPECT_TRUE(fake.calls.empty());
        ASSERT_EQ(engine.log.size(), 1u);
        EXPECT_EQ(engine.log[0].rfind("No device recorded at entry ", 0), 0u);
    }
    // The log is cleared in each round, so this is the line for 1000, which is 3e8 in hex.
    EXPECT_EQ(engine.log, Texts{"No device recorded at entry 3e8"});
}

TEST_F(Discovery, SetupGoesOnAfterAFailedOpenAndReportsEachFailure) {
    fake.setDevices({A, B});
    ASSERT_EQ(engine.scanDevices(), 0);
    fake.failCall("FT_Open", 1, FT_DEVICE_NOT_OPENED);
    // The failed open leaves no handle, and the fake answers a null handle with FT_INVALID_HANDLE.
    // The steps after it therefore fail one by one, and their status is returned in place of the
    // open's.
    EXPECT_EQ(engine.setupDevice(1), FT_INVALID_HANDLE);
    EXPECT_EQ(engine.log,
              (Texts{"Unable to open handle to device at index  1",
                     "Error : FT_ResetDevice failed..", "InitMPSSE failed ", "InitSPI failed "}));
}

TEST_F(Discovery, SetupOfTheHeldChannelAgainReusesItsHandle) {
    fake.setDevices({A, B});
    ASSERT_EQ(engine.scanDevices(), 0);
    fake.forget();
    ASSERT_EQ(engine.setupDevice(0), 0);
    const Texts first = fake.texts();
    ASSERT_EQ(first.front(), "FT_Open(0)");
    fake.forget();
    EXPECT_EQ(engine.setupDevice(0), 0);
    // The same set-up, only without the open.
    EXPECT_EQ(fake.texts(), Texts(first.begin() + 1, first.end()));
    EXPECT_TRUE(engine.log.empty());
}

TEST_F(Discovery, SetupOfAnotherChannelKeepsTheHeldOneOpenUntilClose) {
    fake.setDevices({A, B});
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.setupDevice(0), 0);
    ASSERT_EQ(engine.setupDevice(1), 0);
    EXPECT_EQ(engine.deviceHandle, FakeD2xx::handleOf(1));
    fake.forget();
    engine.CloseDevice();
    // The channel set up first is closed too, and in the order of opening, although deviceHandle
    // names the second.
    EXPECT_EQ(fake.texts(), (Texts{"FT_Close(0)", "FT_Close(1)"}));
}

TEST_F(Discovery, LineOperationsDriveAdbus7AndPulseTheChipSelect) {
    ASSERT_EQ(engine.OpenDevice(0), 0);
    engine.assumeSetUp();
    fake.forget();
    EXPECT_EQ(engine.setAdbus7Low(), 0);
    EXPECT_EQ(engine.setAdbus7High(), 0);
    EXPECT_EQ(engine.pulseChipSelect(), 0);
    // In the low-byte command 80, value, direction, 72 and f2 differ in bit 7, the ADBUS7 line,
    // and f2 and fa in bit 3, the chip select. The pulse drives the select low and then high.
    ASSERT_EQ(fake.writes(), (Texts{"80 72 8b", "80 f2 8b", "80 f2 8b", "80 fa 8b"}));
    // Calls 2 and 3 are the two writes of the pulse, so their distance is the time the select
    // stayed low.
    EXPECT_GE(fake.calls[3].at - fake.calls[2].at, std::chrono::milliseconds(10));
}

TEST_F(Discovery, PulseChipSelectGivesTheReleasesStatusAndLeavesItHigh) {
    ASSERT_EQ(engine.OpenDevice(0), 0);
    engine.assumeSetUp();
    engine.chipSelectPulseTime = std::chrono::milliseconds(0);
    // The second write is the release. Its status is returned, while the recorded pin value is
    // high even though the write failed.
    fake.failCall("FT_Write", 2, FT_IO_ERROR);
    EXPECT_EQ(engine.pulseChipSelect(), FT_IO_ERROR);
    EXPECT_EQ(engine.lowPinValue & 0x08, 0x08);
    // A failed assertion leaves the channel out of step: the release is refused, unsent.
    ASSERT_EQ(engine.InitMPSSE(), 0);
    // The first pulse used writes 1 and 2 and InitMPSSE sends none, so the third is the next
    // assertion. A total of three afterwards shows that no release followed it.
    fake.failCall("FT_Write", 3, FT_IO_ERROR);
    EXPECT_EQ(engine.pulseChipSelect(), cd2xx::STREAM_OUT_OF_STEP);
    EXPECT_EQ(fake.writes().size(), 3u);
    EXPECT_EQ(engine.lowPinValue & 0x08, 0x08);
}

TEST(UnboundLibrary, ScanAndSetupRefuseWithOneLine) {
    RecordingEngine engine;
    EXPECT_EQ(engine.scanDevices(), cd2xx::ENTRY_POINT_MISSING);
    EXPECT_EQ(engine.setupDevice(0), cd2xx::ENTRY_POINT_MISSING);
    // One line from each of the two refused calls.
    EXPECT_EQ(engine.log, Texts(2, "D2XX library not available, no device access..."));
}

TEST(UnboundLibrary, APartialBindingCountsAsUnbound) {
    // What LoadD2XX leaves when FT_Read is missing: the six slots before it bound.
    RecordingEngine engine;
    {
        // The donor gets the whole set of slots and six are copied from it. The fake ends with
        // this block, so the copied functions no longer have it to record into; the calls below
        // must be refused before a slot is used.
        FakeD2xx fake;
        RecordingEngine donor;
        fake.install(donor);
        engine.FT_CreateDeviceInfoList = donor.FT_CreateDeviceInfoList;
        engine.FT_GetDeviceInfoList = donor.FT_GetDeviceInfoList;
        engine.FT_GetDeviceInfoDetail = donor.FT_GetDeviceInfoDetail;
        engine.FT_Open = donor.FT_Open;
        engine.FT_OpenEx = donor.FT_OpenEx;
        engine.FT_Close = donor.FT_Close;
    }
    EXPECT_FALSE(engine.entryPointsBound());
    EXPECT_EQ(engine.scanDevices(), cd2xx::ENTRY_POINT_MISSING);
    EXPECT_EQ(engine.deviceCount, 0u);
}
