/*
 * Injects failures into the simulated FTDI library and its flash and checks what a caller then
 * sees, both in the returned status and in the data. Tests that place a fault by its overall
 * number read ftsim_get_stats first and count on from there, because opening the channel has
 * already used up calls. A test that resets the simulation or replaces its device list drops
 * handle_ before opening again. ContentsFile adds a temporary path, through which the flash
 * contents outlive a reset.
 */
#include "sim_fixture.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

const Bytes kIdentification{0x20, 0xBA, 0x18};

class Faults : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
    }

    // Hands back the status and count unchecked, so a test can expect a failed or partial write.
    FT_STATUS tryWrite(const Bytes& bytes, FT_DWORD* written) {
        return FT_Write(handle_, const_cast<std::uint8_t*>(bytes.data()),
                        static_cast<FT_DWORD>(bytes.size()), written);
    }
};

TEST_F(Faults, FailsTheNthCallOfAnEntryPointOnceOrFromThenOn) {
    FT_DWORD count = 0;
    // The three calls give OK, error, OK in the first round and OK, error, error in the second.
    // The reset between them clears the earlier fault.
    for (int everyLater : {0, 1}) {
        ftsim_reset();
        handle_ = nullptr;
        openMpsse();
        ftsim_fail_call("FT_GetQueueStatus", 2, everyLater, FT_IO_ERROR);
        EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_OK);
        EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_IO_ERROR);
        EXPECT_EQ(FT_GetQueueStatus(handle_, &count), everyLater ? FT_IO_ERROR : FT_OK);
    }
    // A failed write sends nothing.
    ftsim_reset();
    handle_ = nullptr;
    openMpsse();
    ftsim_fail_call("FT_Write", 1, 0, FT_OTHER_ERROR);
    EXPECT_EQ(tryWrite({0x81, 0x87}, &count), FT_OTHER_ERROR);
    // Had the bytes arrived, 0x81 would have read the pins and queued one byte.
    EXPECT_EQ(awaitQueued(1), 0u);
}

TEST_F(Faults, FailsTheNthCallOverAllEntryPoints) {
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    // The queue status is call +1, the latency timer +2 and the first purge +3, which fails. The
    // second purge is +4 and succeeds again.
    ftsim_fail_call_number(stats.calls + 3, FT_INSUFFICIENT_RESOURCES);
    FT_DWORD count = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle_, 2), FT_OK);
    EXPECT_EQ(FT_Purge(handle_, FT_PURGE_RX), FT_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FT_Purge(handle_, FT_PURGE_RX), FT_OK);
}

TEST_F(Faults, ShortWriteTakesOnlyTheFirstBytes) {
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    // Two of the four bytes get through, one complete 0x81, 0x87 pair, hence a single answer byte.
    // The status is still FT_OK, so a caller learns of the loss only from the count.
    ftsim_short_write(stats.usb_writes + 1, 2);
    FT_DWORD written = 0;
    EXPECT_EQ(tryWrite({0x81, 0x87, 0x81, 0x87}, &written), FT_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(read(2).size(), 1u);
}

TEST_F(Faults, ShortReadLeavesTheRestQueued) {
    write({0x81, 0x81, 0x81, 0x87});
    // With the three bytes already queued, a read that returns one can only be short because of
    // the fault.
    ASSERT_EQ(awaitQueued(3), 3u);
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    ftsim_short_read(stats.usb_reads + 1, 1);
    Bytes buffer(3);
    FT_DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, buffer.data(), 3, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(Faults, VanishedModuleFailsEveryCallAndLeavesTheList) {
    const char* devices[] = {"FT232R USB UART", "Tavik Kintex 7 FPGA Module A",
                             "Tavik Kintex 7 FPGA Module B"};
    ftsim_set_devices(devices, 3);
    ftsim_set_flash_position(1);
    handle_ = nullptr;
    openMpsse(1);
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    // The first call after this still succeeds and the second fails, as do the later ones on this
    // handle.
    ftsim_vanish_from_call(stats.calls + 2);
    FT_DWORD count = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_OK);
    EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_IO_ERROR);
    EXPECT_EQ(tryWrite({0x81}, &count), FT_IO_ERROR);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    // Both channels of the module are gone, which leaves the FT232R.
    EXPECT_EQ(count, 1u);
    FT_HANDLE other = nullptr;
    EXPECT_EQ(FT_Open(1, &other), FT_DEVICE_NOT_FOUND);
    // The close reports the lost device yet still gives up the handle, so a second close finds it
    // invalid.
    EXPECT_EQ(FT_Close(handle_), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle_), FT_INVALID_HANDLE);
}

TEST_F(Faults, StuckBusyFlashIgnoresEverythingButStatus) {
    ftsim_flash_stuck_busy(1);
    for (int poll = 0; poll < 100; ++poll) {
        ASSERT_EQ(status() & 0x01, 0x01);
    }
    // Ignored as well: once the fault is lifted the status is 0x00, with no latch set.
    writeEnable();
    pageProgram(0, {0x00});
    EXPECT_FALSE(lastCommand().acted);
    ftsim_flash_stuck_busy(0);
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(peek(0, 1), Bytes{0xFF});
}

TEST_F(Faults, StuckDataInReadsItsLevel) {
    ftsim_data_in_stuck(0);
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0x00, 0x00, 0x00}));
    // Stuck low looks like an idle flash, since the busy bit reads 0.
    EXPECT_EQ(status(), 0x00);
    ftsim_data_in_stuck(1);
    EXPECT_EQ(frame({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(status(), 0xFF); // a poller now sees a flash busy for ever
    ftsim_data_in_stuck(-1);
    EXPECT_EQ(frame({0x9F}, 3), kIdentification);
}

TEST_F(Faults, WeakBitsStayErased) {
    // Bits 7 and 0 of the byte at 0x201 cannot be cleared, so programming 0x00 leaves 0x81 there
    // and 0x00 in its neighbours.
    ftsim_fail_program_bits(0x201, 0x81);
    writeEnable();
    pageProgram(0x200, {0x00, 0x00, 0x00});
    waitWhileBusy();
    EXPECT_EQ(peek(0x200, 3), (Bytes{0x00, 0x81, 0x00}));
}

class ContentsFile : public Faults {
  protected:
    void SetUp() override {
        Faults::SetUp();
        char name[] = "/tmp/ftsim-contents-XXXXXX";
        // mkstemp creates the file to claim a unique name. It is deleted below so that each test
        // starts with the path missing.
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        std::remove(path_.c_str());
    }
    void TearDown() override {
        // The base class closes the channel first, so a file written at that moment is removed
        // too.
        Faults::TearDown();
        std::remove(path_.c_str());
    }

    Bytes onDisk(std::size_t offset, std::size_t count) {
        std::ifstream file(path_, std::ios::binary);
        const Bytes all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return all.size() < offset + count
                   ? Bytes{}
                   : Bytes(all.begin() + offset, all.begin() + offset + count);
    }

    std::string path_;
};

TEST_F(ContentsFile, KeepsWhatARunProgrammedForTheNext) {
    // Marks the array, so that reading 0xFF afterwards proves the missing file replaced it with an
    // erased one.
    ftsim_flash_poke(0x10, "\x00", 1);
    ASSERT_EQ(ftsim_set_flash_file(path_.c_str()), 0); // missing: a fresh, erased part
    EXPECT_EQ(peek(0x10, 1), Bytes{0xFF});
    writeEnable();
    pageProgram(0x123400, {0x11, 0x22});
    waitWhileBusy();
    EXPECT_EQ(onDisk(0x123400, 3), (Bytes{0x11, 0x22, 0xFF}));
    ASSERT_EQ(FT_Close(handle_), FT_OK);

    ftsim_reset();
    // The reset erased the array, so the bytes read at the end can only come from the file.
    EXPECT_EQ(peek(0x123400, 1), Bytes{0xFF});
    ASSERT_EQ(ftsim_set_flash_file(path_.c_str()), 0);
    handle_ = nullptr;
    openMpsse();
    EXPECT_EQ(flashRead(0x123400, 3), (Bytes{0x11, 0x22, 0xFF}));
}

TEST_F(ContentsFile, ReadsAShortFileAsErasedBeyondItsEnd) {
    {
        // The inner scope closes the stream, which flushes the two bytes before the simulation
        // loads the file.
        std::ofstream file(path_, std::ios::binary);
        file << "\x01\x02";
    }
    ASSERT_EQ(ftsim_set_flash_file(path_.c_str()), 0);
    EXPECT_EQ(flashRead(0, 3), (Bytes{0x01, 0x02, 0xFF}));
    EXPECT_EQ(ftsim_set_flash_file("/tmp"), EISDIR);
}

} // namespace
