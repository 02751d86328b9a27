/*
 * Builds MPSSE command blocks and joins them into whole chip-select frames, which SpiFlash sends
 * through the virtual write and read. Each flash command is one such frame.
 */
#include "spi_frames.h"

Bytes operator+(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Bytes setLow(std::uint8_t levels, std::uint8_t directions) {
    return {0x80, levels, directions};
}

Bytes bytesOut(const Bytes& data, std::uint8_t opcode) {
    // The length field holds the count minus one, low byte first: 256 bytes give 0xFF 0x00. Data
    // must therefore hold 1 to 65536 bytes.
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
    // A zero count cannot be encoded, so the read block is left out. One byte out (0x05) and one
    // in gives 80 02 0B, 11 00 00 05, 20 00 00, 87, 80 0A 0B.
    if (in > 0) {
        bytes = bytes + bytesIn(in) + Bytes{0x87};
    }
    return bytes + setLow(kPinsReleased);
}

Bytes address(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

Bytes SpiFlash::frame(const Bytes& out, std::size_t in) {
    write(spiFrame(out, in));
    return in > 0 ? read(in) : Bytes{};
}

std::uint8_t SpiFlash::status() {
    const Bytes answer = frame({0x05}, 1);
    // 0xEE has bit 0 clear, so a missing answer ends waitWhileBusy.
    return answer.empty() ? 0xEE : answer[0];
}

void SpiFlash::writeEnable() {
    frame({0x06});
}

void SpiFlash::pageProgram(std::uint32_t at, const Bytes& data) {
    frame(Bytes{0x02} + address(at) + data);
}

int SpiFlash::waitWhileBusy(int limit) {
    // Starts at 1 because the loop condition itself polls: busy, busy, ready returns 3.
    int polls = 1;
    while ((status() & 0x01) && polls < limit) {
        ++polls;
    }
    return polls;
}

Bytes SpiFlash::flashRead(std::uint32_t at, std::size_t count) {
    return frame(Bytes{0x03} + address(at), count);
}
