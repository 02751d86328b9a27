// The dialog's protocol behind the flash protocol interface, the safe-point stops of the phases,
// and what discovery records beyond the dialog's list, against the simulated module.
#include "dialog_protocol.h"
#include "simulated_module.h"

#include <algorithm>
#include <cstring>

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

namespace {

// Holds a DialogProtocol on the engine the base fixture owns, so a test can drive that engine
// directly or through the protocol and compare what results.
class DialogProtocolTest : public SimulatedModule {
  protected:
    DialogProtocol protocol{engine};

    // The calls that carry traffic, without those whose number depends on how fast the host
    // went: the queue queries, and the status reads that found the flash still busy (six calls
    // each: chip select, opcode header and byte, read header, the read, chip select).
    static Texts tracedTraffic() {
        Texts calls;
        for (std::size_t i = 0; i < ftsim_trace_length(); ++i) {
            const std::string line = ftsim_trace_line(i);
            if (line.rfind("FT_GetQueueStatus", 0) != 0)
                calls.push_back(line);
        }
        const std::string statusAnswer = "FT_Read(h1, 1) = 0 got 1 [";
        // True when a whole six-call status poll starts at i and its answer has bit 0 set: "[03]"
        // gives 3 & 1 = 1 and is dropped, "[02]" gives 0 and stays. The order of the terms
        // matters: the bound guards the indexing, and the prefix must match before stoi parses the
        // two hex digits behind it.
        const auto busyPollAt = [&](std::size_t i) {
            return i + 5 < calls.size() && calls[i + 2].find("[05]") != std::string::npos &&
                   calls[i + 4].rfind(statusAnswer, 0) == 0 &&
                   (std::stoi(calls[i + 4].substr(statusAnswer.size(), 2), nullptr, 16) & 1) != 0;
        };
        Texts traffic;
        // A busy poll is stepped over whole, 5 calls here and 1 by the loop. The poll that found
        // the flash ready stays in the traffic.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (busyPollAt(i))
                i += 5;
            else
                traffic.push_back(calls[i]);
        }
        return traffic;
    }

    // Traces the library calls of run on a fresh module with entry 0 set up.
    Texts callsOf(const std::function<void()>& run) {
        // Restarting before the trace is switched on keeps the set-up calls out of the result and
        // gives two compared runs the same starting state.
        restartOnFreshModule();
        ftsim_set_trace(1);
        run();
        ftsim_set_trace(0);
        return tracedTraffic();
    }

    // Bit 3 of the low byte as the engine last recorded it, high meaning released; no pin is read.
    bool chipSelectReleased() const { return (engine.lowPinValue & 0x08) != 0; }
};

TEST_F(DialogProtocolTest, ProgrammingSendsExactlyWhatTheDialogsSequenceSends) {
    // 70000 bytes reach into a second 65536-byte sector, so 131072 bytes are erased. 273 full
    // pages of 256 hold 69888 bytes, and the last 112 take a 274th.
    const Bytes image = bytePattern(70000, 3); // two sectors, the last page partial
    const Texts dialog = callsOf([&] {
        std::memcpy(engine.imageBuffer, image.data(), image.size());
        engine.imageLength = static_cast<std::uint32_t>(image.size());
        engine.pulseChipSelect();
        engine.eraseFlash(engine.imageLength);
        engine.pulseChipSelect();
        engine.programImage();
        engine.pulseChipSelect();
        engine.verifyImage();
    });
    flash::RunReport report;
    const Texts protocolCalls = callsOf([&] {
        EXPECT_EQ(
            protocol.program(image.data(), static_cast<std::uint32_t>(image.size()), {}, report),
            0);
    });
    // Two empty traces would compare equal, so the dialog's must hold something first.
    ASSERT_FALSE(dialog.empty());
    EXPECT_TRUE(protocolCalls == dialog) << protocolCalls.size() << " calls, " << dialog.size();
    EXPECT_EQ(flashContents(0, image.size()), image);
    EXPECT_EQ(report.sectorsErased, 2u);
    EXPECT_EQ(report.pagesProgrammed, 274u);
    EXPECT_EQ(report.bytesVerified, image.size());
    EXPECT_FALSE(report.differs);
    EXPECT_EQ(engine.phases.front(), "erase 131072");
    EXPECT_EQ(engine.phases.back(), "ended 0");
}

TEST_F(DialogProtocolTest, AVerifyFindsTheFirstDifferenceAndCountsTheDifferingBytes) {
    openEntry(0);
    const Bytes image = bytePattern(600000, 4);
    ftsim_flash_poke(0, image.data(), image.size());
    flash::RunReport equal;
    EXPECT_EQ(protocol.verify(image.data(), 600000, equal), 0);
    EXPECT_EQ(equal.bytesVerified, 600000u);
    EXPECT_FALSE(equal.differs);

    // Two neighbouring bytes and the very last one are inverted, which covers the first
    // difference, the count across separate places and the end of the range.
    for (std::uint32_t address : {300001u, 300002u, 599999u}) {
        const auto changed = static_cast<std::uint8_t>(~image[address]);
        ftsim_flash_poke(address, &changed, 1);
    }
    flash::RunReport differing;
    EXPECT_EQ(protocol.verify(image.data(), 600000, differing), morvatConfig::IMAGE_DIFFERS);
    EXPECT_TRUE(differing.differs);
    EXPECT_EQ(differing.firstDifference, 300001u);
    EXPECT_EQ(differing.differingBytes, 3u);
    // A difference leaves this count at zero, although the first 300001 bytes matched.
    EXPECT_EQ(differing.bytesVerified, 0u);
}

TEST_F(DialogProtocolTest, AProgrammedImageThatReadsBackWrongSaysWhere) {
    openEntry(0);
    const Bytes image = bytePattern(1000, 5);
    // The mask names the bits that are 0 in image byte 777, the ones programming has to clear from
    // the erased 0xFF. The byte lies 9 bytes into the fourth page, so the address expected below
    // is an image offset, not a page offset.
    ftsim_fail_program_bits(777, static_cast<std::uint8_t>(~image[777]));
    flash::RunReport report;
    EXPECT_EQ(protocol.program(image.data(), 1000, {}, report), morvatConfig::IMAGE_DIFFERS);
    EXPECT_TRUE(report.differs);
    EXPECT_EQ(report.firstDifference, 777u);
    EXPECT_EQ(report.differingBytes, 1u);
}

TEST_F(DialogProtocolTest, AReadAnywhereInTheFlashBringsItsBytes) {
    openEntry(0);
    const Bytes contents = bytePattern(700000, 6);
    // 0x1234 lies 0x34 bytes into a 256-byte page, so the read starts off a page boundary.
    ftsim_flash_poke(0x1234, contents.data(), contents.size());
    Bytes read(contents.size());
    EXPECT_EQ(protocol.read(0x1234, read.data(), static_cast<std::uint32_t>(read.size())), 0);
    EXPECT_EQ(read, contents);
    EXPECT_EQ(engine.phases.front(), "read 700000");
    EXPECT_EQ(engine.phases.back(), "ended 0");
    EXPECT_EQ(engine.phases[engine.phases.size() - 2], "progress 700000");

    // Eleven bytes from ten before the end run one byte past the flash. The unchanged command
    // count shows that the refusal comes before a command is sent.
    const std::size_t commands = ftsim_flash_command_count();
    EXPECT_EQ(protocol.read(morvatConfig::FLASH_SIZE - 10, read.data(), 11), FT_INVALID_PARAMETER);
    EXPECT_EQ(ftsim_flash_command_count(), commands);
}

TEST_F(DialogProtocolTest, AStopIsTakenAtTheNextSafePointWithChipSelectReleased) {
    const Bytes image = bytePattern(600000, 8);
    struct Case {
        const char* phase;
        int safePointsToStop; // the stop comes at this one
        std::function<int()> run;
        std::uint8_t opcode;
        std::size_t commandsDone;
        std::uint32_t imageBytesOnFlash; // a stopped programming keeps every page it reported
    };
    // The stop question follows a command: yes at the second leaves two sector erases sent, at the
    // third three pages, 3 * 256 = 768 bytes, and at the first one read command.
    const Case cases[] = {
        {"erase", 2, [&] { return engine.eraseFlash(4 * 65536); }, 0xD8, 2, 0},
        {"program", 3,
         [&] {
             std::memcpy(engine.imageBuffer, image.data(), image.size());
             engine.imageLength = static_cast<std::uint32_t>(image.size());
             return engine.programImage();
         },
         0x02, 3, 768},
        {"read", 1,
         [&] {
             Bytes read(image.size());
             return protocol.read(0, read.data(), static_cast<std::uint32_t>(read.size()));
         },
         0x03, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        restartOnFreshModule();
        engine.phases.clear();
        int asked = 0;
        // Says yes from the chosen question on. It refers to asked, which ends with this round, so
        // the hook is cleared at the bottom of the loop.
        engine.stopWhen = [&] { return ++asked >= c.safePointsToStop; };
        EXPECT_EQ(c.run(), morvatConfig::STOPPED);
        EXPECT_EQ(flashCommands(c.opcode).size(), c.commandsDone);
        EXPECT_TRUE(chipSelectReleased());
        EXPECT_EQ(engine.phases.back(), "ended " + std::to_string(morvatConfig::STOPPED));
        // A requested stop has its own status and must not be logged as a failure.
        EXPECT_TRUE(std::none_of(engine.log.begin(), engine.log.end(), [](const std::string& l) {
            return l.find("failed") != std::string::npos;
        }));
        EXPECT_EQ(flashContents(0, c.imageBytesOnFlash),
                  Bytes(image.begin(), image.begin() + c.imageBytesOnFlash));
        engine.stopWhen = nullptr;
    }
}

// Scanning records just the two module channels, while listing also returns the foreign device,
// with channel 0. The last check shows that listing leaves the scan's table as it was.
TEST_F(SimulatedModule, DiscoveryRecordsSerialsAndChannelsAndListsEveryDevice) {
    const char* devices[] = {"FT232R USB UART", "Tavik Kintex 7 FPGA Module A",
                             "Tavik Kintex 7 FPGA Module B"};
    ftsim_set_devices(devices, 3);
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.deviceCount, 2u);
    EXPECT_EQ(engine.deviceList[0].serialNumber, "FTS00002A");
    EXPECT_EQ(engine.deviceList[0].channel, 'A');
    EXPECT_EQ(engine.deviceList[1].serialNumber, "FTS00002B");
    EXPECT_EQ(engine.deviceList[1].channel, 'B');

    std::vector<AttachedDevice> attached;
    ASSERT_EQ(engine.listAttachedDevices(attached), 0);
    ASSERT_EQ(attached.size(), 3u);
    EXPECT_EQ(attached[0].description, "FT232R USB UART");
    EXPECT_EQ(attached[0].serialNumber, "FTS00001");
    EXPECT_EQ(attached[0].moduleChannel, 0);
    EXPECT_EQ(attached[2].position, 2u);
    EXPECT_EQ(attached[2].moduleChannel, 'B');
    EXPECT_EQ(engine.deviceCount, 2u);
}

} // namespace
