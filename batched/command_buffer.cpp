/*
 * Builds a byte stream of MPSSE commands in memory while tracking two things the sender needs: the
 * pin value the stream ends on and the number of bytes it will answer. The frame methods put
 * select, transfers and deselect together from the small primitives. Frames that carry an address
 * share frameHead(), which leaves chip select asserted for its caller to finish.
 */
#include "command_buffer.h"

#include "flash_vocabulary.h"
#include "mpsse_commands.h"

#include <algorithm>
#include <cmath>

namespace batched {

using flash::CHIP_SELECT;
using namespace mpsse;

// Both pin values differ from the given byte only in the chip-select bit, so the other low pins
// keep their levels through every frame.
CommandBuffer::CommandBuffer(std::uint8_t lowPinValue, std::uint8_t lowPinDirection)
    : releasedValue_(static_cast<std::uint8_t>(lowPinValue | CHIP_SELECT)),
      selectedValue_(static_cast<std::uint8_t>(lowPinValue & ~CHIP_SELECT)),
      direction_(lowPinDirection), currentValue_(lowPinValue) {}

bool CommandBuffer::chipSelected() const {
    return (currentValue_ & CHIP_SELECT) == 0;
}

void CommandBuffer::setLowPins(std::uint8_t value) {
    bytes_.insert(bytes_.end(), {SET_LOW_BYTE, value, direction_});
    currentValue_ = value;
}

void CommandBuffer::select() {
    setLowPins(selectedValue_);
}

void CommandBuffer::deselect() {
    setLowPins(releasedValue_);
}

// The engine counts from zero, low byte first: 256 bytes become 255, sent as FF 00. A length of 0
// would wrap round and be sent as FF FF, the same as 65536.
void CommandBuffer::lengthField(std::uint32_t length) {
    const std::uint32_t field = length - 1;
    bytes_.push_back(static_cast<std::uint8_t>(field & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(field >> 8 & 0xFF));
}

void CommandBuffer::bytesOut(const std::uint8_t* data, std::uint32_t length) {
    bytes_.push_back(BYTES_OUT_MSB_FALLING);
    lengthField(length);
    bytes_.insert(bytes_.end(), data, data + length);
}

void CommandBuffer::bytesIn(std::uint32_t length) {
    bytes_.push_back(BYTES_IN_MSB_RISING);
    lengthField(length);
    // Summed over all reads in the buffer, as exchange() fetches their answers in one go.
    answerLength_ += length;
}

double CommandBuffer::idleNanoseconds(double nanoseconds, double bitNanoseconds) {
    // Rounds up to whole bytes of clock: 1000 ns at 100 ns a bit is 1.25 bytes, so 2 bytes or 1600
    // ns.
    return std::ceil(nanoseconds / (8 * bitNanoseconds)) * 8 * bitNanoseconds;
}

void CommandBuffer::idleFor(double nanoseconds, double bitNanoseconds) {
    // Rounding to nearest keeps a quotient such as 1.9999 from being cut to one byte too few. A
    // time of 0 adds no command at all.
    auto remaining = static_cast<std::uint64_t>(
        std::llround(idleNanoseconds(nanoseconds, bitNanoseconds) / (8 * bitNanoseconds)));
    while (remaining > 0) {
        const auto bytes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, LONGEST_TRANSFER));
        bytes_.push_back(CLOCK_BYTES);
        lengthField(bytes);
        remaining -= bytes;
    }
}

// Has the chip return the answers queued so far without waiting for a full packet or its latency
// timer, so it belongs after the reads.
void CommandBuffer::sendImmediate() {
    bytes_.push_back(SEND_IMMEDIATE);
}

void CommandBuffer::clockRate(bool divideBy5, std::uint16_t divisor) {
    bytes_.insert(bytes_.end(), {divideBy5 ? DIVIDE_BY_5_ON : DIVIDE_BY_5_OFF, SET_DIVISOR,
                                 static_cast<std::uint8_t>(divisor & 0xFF),
                                 static_cast<std::uint8_t>(divisor >> 8)});
}

void CommandBuffer::opcodeFrame(std::uint8_t opcode) {
    select();
    bytesOut(&opcode, 1);
    deselect();
}

void CommandBuffer::dataFrame(std::uint8_t opcode, const std::uint8_t* data, std::uint32_t length) {
    std::vector<std::uint8_t> bytes{opcode};
    bytes.insert(bytes.end(), data, data + length);
    select();
    bytesOut(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    deselect();
}

// The opcode, the address (most significant byte first) and the data length's header go out as
// one transfer with the data.
void CommandBuffer::frameHead(const flash::AddressedCommand& command, std::uint32_t address,
                              std::uint32_t dataLength) {
    select();
    bytes_.push_back(BYTES_OUT_MSB_FALLING);
    // The count includes data not yet appended: the caller must add exactly dataLength bytes next,
    // or the engine would take later commands as data. A 256-byte page with a 3-byte address gives
    // 260.
    lengthField(1 + command.addressBytes + dataLength);
    bytes_.push_back(command.opcode);
    // With 3 address bytes, 0x012345 goes out as 01, 23, 45.
    for (std::uint32_t shift = 8 * command.addressBytes; shift > 0; shift -= 8)
        bytes_.push_back(static_cast<std::uint8_t>(address >> (shift - 8)));
}

void CommandBuffer::addressedFrame(const flash::AddressedCommand& command, std::uint32_t address) {
    frameHead(command, address, 0);
    deselect();
}

void CommandBuffer::pageFrame(const flash::AddressedCommand& command, std::uint32_t address,
                              const std::uint8_t* data, std::uint32_t length) {
    frameHead(command, address, length);
    bytes_.insert(bytes_.end(), data, data + length);
    deselect();
}

void CommandBuffer::addressedQueryFrame(std::uint8_t opcode, std::uint32_t address,
                                        std::uint32_t answerLength) {
    constexpr std::uint8_t DUMMY = 0;
    // The dummy byte is counted as one byte of data, so it leaves in the same transfer as the
    // address.
    frameHead({opcode, 3}, address, 1);
    bytes_.push_back(DUMMY);
    bytesIn(answerLength);
    deselect();
}

void CommandBuffer::queryFrame(std::uint8_t opcode, std::uint32_t answerLength) {
    select();
    bytesOut(&opcode, 1);
    bytesIn(answerLength);
    deselect();
}

void CommandBuffer::statusFrame() {
    queryFrame(flash::READ_STATUS, 1);
}

// Chip select stays asserted at the end, so the read goes on in buffers from continuation(), while
// one from newBuffer() ends it.
void CommandBuffer::startRead(const flash::AddressedCommand& command, std::uint32_t address) {
    frameHead(command, address, 0);
}

} // namespace batched
