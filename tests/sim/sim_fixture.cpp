#include "sim_fixture.h"

Bytes operator+(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Bytes setLow(std::uint8_t levels, std::uint8_t directions) {
    return {0x80, levels, directions};
}

Bytes bytesOut(const Bytes& data, std::uint8_t opcode) {
    const std::size_t length = data.size() - 1;
    return Bytes{opcode, static_cast<std::uint8_t>(length & 0xFF),
                 static_cast<std::uint8_t>(length >> 8 & 0xFF)} +
           data;
}

Bytes bytesIn(std::size_t count, std::uint8_t opcode) {
    const std::size_t length = count - 1;
    return {opcode, static_cast<std::uint8_t>(length & 0xFF),
            static_cast<std::uint8_t>(length >> 8 & 0xFF)};
}

Bytes spiFrame(const Bytes& out, std::size_t in) {
    Bytes bytes = setLow(kPinsSelected) + bytesOut(out);
    if (in > 0) {
        bytes = bytes + bytesIn(in) + Bytes{0x87};
    }
    return bytes + setLow(kPinsReleased);
}

Bytes address(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

void SimTest::SetUp() {
    ftsim_reset();
}

void SimTest::TearDown() {
    ftsim_reset();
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
    bytes.resize(got);
    return bytes;
}

Bytes SpiDriver::frame(const Bytes& out, std::size_t in) {
    write(spiFrame(out, in));
    return in > 0 ? read(in) : Bytes{};
}

std::uint8_t SpiDriver::status() {
    const Bytes answer = frame({0x05}, 1);
    return answer.empty() ? 0xEE : answer[0];
}

void SpiDriver::writeEnable() {
    frame({0x06});
}

void SpiDriver::pageProgram(std::uint32_t at, const Bytes& data) {
    frame(Bytes{0x02} + address(at) + data);
}

int SpiDriver::waitWhileBusy(int limit) {
    int polls = 1;
    while ((status() & 0x01) && polls < limit) {
        ++polls;
    }
    return polls;
}

Bytes SpiDriver::flashRead(std::uint32_t at, std::size_t count) {
    return frame(Bytes{0x03} + address(at), count);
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
