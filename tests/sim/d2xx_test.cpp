/*
 * Tests the simulated D2XX driver through its public calls: listing devices, opening and closing
 * channels, refusing bad handles, MPSSE traffic, call counting and pacing. The ftsim_ functions
 * set up the simulated hardware and read back its clock, counters and trace, while the FT_
 * functions are what is being checked. Tests about opening keep handles of their own; those that
 * move data go through the fixture's openMpsse, write and read, which share handle_.
 */
#include "scratch_folder.h"
#include "sim_fixture.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kModuleA = "Tavik Kintex 7 FPGA Module A";
const char* const kModuleB = "Tavik Kintex 7 FPGA Module B";

class D2xx : public SimTest {
  protected:
    std::vector<FT_DEVICE_LIST_INFO_NODE> list() { return deviceList(); }

    // The length is bounded by the field, since a description may fill it and leave no terminating
    // NUL.
    static std::string description(const FT_DEVICE_LIST_INFO_NODE& node) {
        return std::string(node.Description, strnlen(node.Description, sizeof node.Description));
    }

    // The pointers borrow from texts, so for a braced list they are good only until this call
    // returns. An empty list passes a count of 0.
    void setDevices(const std::vector<std::string>& texts) {
        std::vector<const char*> pointers;
        for (const std::string& text : texts) {
            pointers.push_back(text.c_str());
        }
        ftsim_set_devices(pointers.data(), static_cast<int>(pointers.size()));
    }
};

TEST_F(D2xx, ListsTheModuleAsTwoHighSpeedChannels) {
    const auto nodes = list();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(description(nodes[0]), kModuleA);
    EXPECT_EQ(description(nodes[1]), kModuleB);
    for (const auto& node : nodes) {
        EXPECT_EQ(node.Type, 6u); // FT2232H
        // Vendor 0x0403 in the high half, product 0x6010 in the low half.
        EXPECT_EQ(node.ID, 0x04036010u);
        // Bit 0x2 marks a high-speed device; bit 0x1, set while a channel is open, must be clear
        // here.
        EXPECT_EQ(node.Flags, 0x2u);
        EXPECT_EQ(node.ftHandle, nullptr);
    }
    // Both channels of one part: one serial number, with the channel letter.
    const std::string serialA = nodes[0].SerialNumber, serialB = nodes[1].SerialNumber;
    EXPECT_EQ(serialA.back(), 'A');
    EXPECT_EQ(serialA.substr(0, serialA.size() - 1), serialB.substr(0, serialB.size() - 1));
}

TEST_F(D2xx, ListsWhateverDevicesAreConfigured) {
    setDevices({});
    EXPECT_TRUE(list().empty());

    // 42 devices in all: one with another name, 40 alternating from module A, and one whose 53
    // characters still fit the 64-byte field.
    std::vector<std::string> many{"FT232R USB UART"};
    for (int i = 0; i < 40; ++i) {
        many.push_back(i % 2 ? kModuleB : kModuleA);
    }
    many.push_back(std::string(kModuleA) + " with more words after it");
    setDevices(many);
    const auto nodes = list();
    ASSERT_EQ(nodes.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) {
        EXPECT_EQ(description(nodes[i]), many[i]);
    }

    // A description that fills all 64 bytes, without a terminating NUL.
    const std::string full(64, 'x');
    ftsim_set_description_bytes(1, full.data(), full.size());
    EXPECT_EQ(std::memcmp(list()[1].Description, full.data(), 64), 0);
}

TEST_F(D2xx, ListCallsNeedABuiltListAndKeepItsCount) {
    FT_DEVICE_LIST_INFO_NODE nodes[4] = {};
    FT_DWORD count = 4;
    // Nothing has built a list yet, so both ways of reading one are refused, even with room for
    // four nodes.
    EXPECT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_DEVICE_LIST_NOT_READY);
    FT_DWORD flags = 0;
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_LIST_NOT_READY);

    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 2u);
    setDevices({"one", "two", "three", "four"}); // plugged in after the list was built
    // The count going in is no limit: with 1 passed, both nodes are still filled in and 2 comes
    // back. The array therefore has to be large enough for the list as it was built.
    count = 1;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(description(nodes[1]), kModuleB);
    // Still zeroed from its initialisation, so none of the four new devices leaked into the older
    // list.
    EXPECT_EQ(nodes[2].Description[0], '\0');

    char text[64] = {};
    ASSERT_EQ(FT_GetDeviceInfoDetail(1, &flags, nullptr, nullptr, nullptr, nullptr, text, nullptr),
              FT_OK);
    EXPECT_STREQ(text, kModuleB);
    // Index 2 exists among the devices now configured but not in the built list, which is the one
    // that counts.
    EXPECT_EQ(FT_GetDeviceInfoDetail(2, &flags, nullptr, nullptr, nullptr, nullptr, text, nullptr),
              FT_DEVICE_NOT_FOUND);
}

TEST_F(D2xx, OpensEachChannelOnce) {
    FT_HANDLE first = nullptr, second = nullptr, again = nullptr;
    ASSERT_EQ(FT_Open(0, &first), FT_OK);
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(FT_Open(1, &second), FT_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(FT_Open(2, &again), FT_DEVICE_NOT_FOUND);
    const auto nodes = list();
    // The high-speed bit 0x2 plus the open bit 0x1.
    EXPECT_EQ(nodes[0].Flags, 0x3u);
    EXPECT_EQ(nodes[0].ftHandle, first);
    ASSERT_EQ(FT_Close(first), FT_OK);
    ASSERT_EQ(FT_Open(0, &again), FT_OK);
    // Channel 0 is open again, but through a new handle; the old one must not come back to life
    // with it.
    EXPECT_EQ(FT_Close(first), FT_INVALID_HANDLE);
}

// Processes that keep the flash in one file share the module: a channel one of them holds is
// refused to the others, and free again once the holder is gone, however it went.
TEST_F(D2xx, AChannelAnotherProcessHoldsIsRefusedUntilItEnds) {
    const ScratchFolder folder("sim-shared");
    const std::string flashPath = folder.file("flash.bin");
    // Set before the fork so that both processes name the same file, which is what makes them
    // share the module.
    ASSERT_EQ(ftsim_set_flash_file(flashPath.c_str()), 0);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        FT_HANDLE handle = nullptr;
        // The child reports through the pipe because a failed expectation in its copy of the test
        // would not reach the parent. The parent's read also blocks until this open has been
        // tried, so the two cannot race.
        const char answer = FT_Open(0, &handle) == FT_OK ? 'y' : 'n';
        (void)!::write(held[1], &answer, 1);
        pause(); // until killed, without closing
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    char answer = 0;
    ASSERT_EQ(::read(held[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');

    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(FT_Open(1, &handle), FT_OK); // the other channel is free
    EXPECT_EQ(FT_Close(handle), FT_OK);

    kill(holder, SIGKILL);
    int status = 0;
    // Reaping the child proves it is gone before the channel is tried again; kill alone only sends
    // the signal.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    ::close(held[0]);
    ::close(held[1]);
    ftsim_set_flash_file(nullptr);
}

TEST_F(D2xx, OpensByDescriptionSerialOrLocation) {
    const auto nodes = list();
    FT_HANDLE handle = nullptr;
    // The second argument says what the first one is: 1 a serial number, 2 a description, 4 a
    // location, which travels as a number inside the pointer.
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kModuleB), 2, &handle), FT_OK);
    EXPECT_EQ(list()[1].ftHandle, handle);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(nodes[0].SerialNumber), 1, &handle), FT_OK);
    EXPECT_EQ(list()[0].ftHandle, handle);
    // Module B is still open from the first call, so this answer shows the location was matched;
    // an unknown one would give FT_DEVICE_NOT_FOUND, as the last call does.
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{nodes[1].LocId}), 4, &handle),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("Module C"), 2, &handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(D2xx, RefusesNullAndClosedHandles) {
    FT_HANDLE closed = nullptr;
    ASSERT_EQ(FT_Open(0, &closed), FT_OK);
    ASSERT_EQ(FT_Close(closed), FT_OK);
    std::uint8_t byte = 0;
    FT_DWORD count = 0;
    // Each call gets otherwise plausible arguments, so the handle is what it is refused for.
    // FT_Close is among them: closing twice is an error too.
    const std::vector<std::function<FT_STATUS(FT_HANDLE)>> calls = {
        [&](FT_HANDLE h) { return FT_Write(h, &byte, 1, &count); },
        [&](FT_HANDLE h) { return FT_Read(h, &byte, 1, &count); },
        [&](FT_HANDLE h) { return FT_GetQueueStatus(h, &count); },
        [&](FT_HANDLE h) { return FT_SetBitMode(h, 0, FT_BITMODE_MPSSE); },
        [&](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX); },
        [&](FT_HANDLE h) { return FT_ResetDevice(h); },
        [&](FT_HANDLE h) { return FT_SetLatencyTimer(h, 1); },
        [&](FT_HANDLE h) { return FT_SetTimeouts(h, 0, 5000); },
        [&](FT_HANDLE h) { return FT_GetStatus(h, &count, &count, &count); },
        [&](FT_HANDLE h) { return FT_Close(h); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(nullptr), FT_INVALID_HANDLE);
        EXPECT_EQ(call(closed), FT_INVALID_HANDLE);
    }
}

TEST_F(D2xx, AnswersTheCallsTheToolNeverMakes) {
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    FT_DWORD version = 0, type = 0, id = 0;
    EXPECT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    EXPECT_EQ(version, 0x00010418u);
    EXPECT_EQ(FT_GetDriverVersion(handle, &version), FT_OK);
    char serial[16] = {}, text[64] = {};
    EXPECT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial, text, nullptr), FT_OK);
    EXPECT_STREQ(text, kModuleB);
    EXPECT_EQ(FT_SetBaudRate(handle, 12000000), FT_OK);
    // One above the highest rate accepted here.
    EXPECT_EQ(FT_SetBaudRate(handle, 12000001), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 8, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 9, 0, 0), FT_INVALID_PARAMETER);
    // 100 is not a multiple of 64, the step in which transfer sizes go.
    EXPECT_EQ(FT_SetUSBParameters(handle, 100, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDtr(handle), FT_OK);
    EXPECT_EQ(FT_ClrRts(handle), FT_OK);
    EXPECT_EQ(FT_SetDeadmanTimeout(handle, 5000), FT_OK);
    // Windows-only in FTDI's library.
    std::int32_t port = 0;
    EXPECT_EQ(FT_GetComPortNumber(handle, &port), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_CyclePort(handle), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_Rescan(), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_Reload(0x0403, 0x6010), FT_NOT_SUPPORTED);
}

TEST_F(D2xx, StopInTaskHoldsBackReceivedBytes) {
    openMpsse(1);
    ASSERT_EQ(FT_StopInTask(handle_), FT_OK);
    // 0x81 asks for one byte, the state of the low pins, and 0x87 has it sent at once instead of
    // waiting for the latency timer.
    write({0x81, 0x87});
    EXPECT_EQ(awaitQueued(1), 0u);
    ASSERT_EQ(FT_RestartInTask(handle_), FT_OK);
    // Nothing was written again, so this is the held byte: stopping delays it and does not lose
    // it.
    EXPECT_EQ(awaitQueued(1), 1u);
}

TEST_F(D2xx, PutsTheFlashWhereItIsConfigured) {
    const Bytes id{0x20, 0xBA, 0x18};
    // With -1 neither channel equals the position, so the flash must answer on none.
    for (int position : {1, -1, 0}) {
        ftsim_reset();
        ftsim_set_flash_position(position);
        for (int channel = 0; channel < 2; ++channel) {
            handle_ = nullptr;
            openMpsse(channel);
            // 0x9F asks the flash for its identification. The comparison works both ways: the
            // right channel must return these three bytes and the other must not.
            EXPECT_EQ(frame({0x9F}, 3) == id, channel == position);
        }
    }
}

TEST_F(D2xx, CountsAndTracesTheCalls) {
    openMpsse(1);
    ftsim_stats before{};
    ftsim_get_stats(&before);
    ftsim_set_trace(1);
    // Drives the low pins to 0xF2 with direction mask 0x8B, and the next write reads them back.
    // The outputs give 0xF2 & 0x8B = 0x82, the undriven pins read high and add 0x74, hence the f6
    // in the last trace line.
    write({0x80, 0xF2, 0x8B});
    write({0x81, 0x87});
    read(1);
    ftsim_stats after{};
    ftsim_get_stats(&after);
    EXPECT_EQ(after.usb_writes - before.usb_writes, 2u);
    EXPECT_EQ(after.usb_reads - before.usb_reads, 1u);
    // Three bytes in the first write and two in the second.
    EXPECT_EQ(after.bytes_written - before.bytes_written, 5u);
    EXPECT_EQ(after.bytes_read - before.bytes_read, 1u);
    EXPECT_GT(after.modeled_ns, before.modeled_ns);
    ASSERT_GE(ftsim_trace_length(), 3u);
    EXPECT_STREQ(ftsim_trace_line(0), "FT_Write(h1, 3) = 0 [80 f2 8b]");
    EXPECT_STREQ(ftsim_trace_line(1), "FT_Write(h1, 2) = 0 [81 87]");
    // Tracing began right after the first snapshot, so both cover the same calls, including
    // whatever else the fixture calls while reading.
    EXPECT_EQ(after.calls - before.calls, ftsim_trace_length());
    EXPECT_STREQ(ftsim_trace_line(ftsim_trace_length() - 1), "FT_Read(h1, 1) = 0 got 1 [f6]");
    EXPECT_EQ(ftsim_trace_line(ftsim_trace_length()), nullptr);
}

TEST_F(D2xx, PacesWallTimeToModeledTime) {
    openMpsse(1);
    ftsim_set_pace(10);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t modeledStart = ftsim_now_ns();
    // 32768 bytes are 262144 bits. At pace 10 their 44 ms must take at least 4.4 ms of wall time,
    // or 3.4 ms after the allowance below.
    write(bytesIn(32768) + Bytes{0x87}); // about 44 ms of clocking
    read(32768);
    const auto wall = std::chrono::steady_clock::now() - start;
    // Within the millisecond the pacing may still owe.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
              static_cast<std::int64_t>((ftsim_now_ns() - modeledStart) / 10) - 1'000'000);
}

} // namespace
