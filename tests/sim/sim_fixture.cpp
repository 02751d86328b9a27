/*
 * Raw MPSSE traffic goes to the simulated channel through the FT_ calls, and every failed status
 * is reported as a test failure. SpiDriver holds the transfer logic; the SimTest versions pick a
 * handle and pass the work to a temporary driver. Without an explicit handle they use the one the
 * first openMpsse stored, so that call has to come first.
 */
#include "sim_fixture.h"

void SimTest::SetUp() {
    ftsim_reset();
}

void SimTest::TearDown() {
    ftsim_reset();
}

std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    // The spare element keeps data() pointing at real storage when no device is listed; resize
    // then drops it.
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    nodes.resize(count);
    return nodes;
}

void startMpsse(FT_HANDLE handle) {
    EXPECT_EQ(FT_SetLatencyTimer(handle, 1), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle, 0x00, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle, kSpiDirections, FT_BITMODE_MPSSE), FT_OK);
}

void SpiDriver::write(const Bytes& bytes) {
    FT_DWORD written = 0;
    ASSERT_EQ(FT_Write(handle_, const_cast<std::uint8_t*>(bytes.data()),
                       static_cast<FT_DWORD>(bytes.size()), &written),
              FT_OK);
    ASSERT_EQ(written, bytes.size());
}

FT_DWORD SpiDriver::queued() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &count), FT_OK);
    return count;
}

FT_DWORD SpiDriver::awaitQueued(std::size_t count) {
    FT_DWORD now = 0;
    FT_STATUS status = FT_OK;
    // Stops at enough bytes, a failing status or the poll limit. Running out of polls is no
    // failure here, so callers must check the count; a count of 0 returns 0 without polling.
    for (int polls = 0; polls < 1000000 && status == FT_OK && now < count; ++polls) {
        status = FT_GetQueueStatus(handle_, &now);
    }
    EXPECT_EQ(status, FT_OK);
    return now;
}

Bytes SpiDriver::read(std::size_t count) {
    awaitQueued(count);
    Bytes bytes(count);
    FT_DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, bytes.data(), static_cast<FT_DWORD>(count), &got), FT_OK);
    // A short read yields a shorter vector, so comparisons fail on size instead of matching
    // padding zeros.
    bytes.resize(got);
    return bytes;
}

FT_HANDLE SimTest::openMpsse(int position) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(position, &handle), FT_OK);
    startMpsse(handle);
    if (handle_ == nullptr) {
        handle_ = handle;
    }
    return handle;
}

void SimTest::write(const Bytes& bytes, FT_HANDLE handle) {
    SpiDriver(handle ? handle : handle_).write(bytes);
}

FT_DWORD SimTest::queued(FT_HANDLE handle) {
    return SpiDriver(handle ? handle : handle_).queued();
}

FT_DWORD SimTest::awaitQueued(std::size_t count, FT_HANDLE handle) {
    return SpiDriver(handle ? handle : handle_).awaitQueued(count);
}

Bytes SimTest::read(std::size_t count, FT_HANDLE handle) {
    return SpiDriver(handle ? handle : handle_).read(count);
}

Bytes SimTest::peek(std::uint32_t at, std::size_t count) {
    Bytes bytes(count);
    ftsim_flash_peek(at, bytes.data(), count);
    return bytes;
}

ftsim_flash_command SimTest::lastCommand() {
    ftsim_flash_command command{};
    EXPECT_EQ(ftsim_flash_command_at(ftsim_flash_command_count() - 1, &command), 0);
    return command;
}
