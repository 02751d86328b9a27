#include "morvatConfig.h"

#include "engine_text.h"

#include <wx/utils.h>

#include <algorithm>

namespace {

constexpr std::uint32_t LONGEST_TRANSFER = 65536; // what the MPSSE length field can say
constexpr std::uint32_t READ_CHUNK = 32768;
constexpr std::uint8_t CHIP_SELECT_PIN = 3;
constexpr std::uint8_t STATUS_BUSY = 0x01;

// MPSSE data commands.
constexpr std::uint8_t BYTES_OUT_MSB_FALLING = 0x11;
constexpr std::uint8_t BYTES_IN_MSB_RISING = 0x20;
constexpr std::uint8_t SEND_IMMEDIATE = 0x87;

// Serial-flash opcodes.
constexpr std::uint8_t WRITE_ENABLE = 0x06;
constexpr std::uint8_t READ_STATUS = 0x05;
constexpr std::uint8_t WRITE_STATUS = 0x01;
constexpr std::uint8_t READ_ID = 0x9F;
constexpr std::uint8_t PAGE_PROGRAM = 0x02;
constexpr std::uint8_t SECTOR_ERASE = 0xD8;
constexpr std::uint8_t CHIP_ERASE = 0xC7;
constexpr std::uint8_t READ_DATA = 0x03;
constexpr std::uint8_t RESET_ENABLE = 0x66;
constexpr std::uint8_t RESET_MEMORY = 0x99;
// The part needs tens of microseconds after reset memory; a millisecond is the shortest sleep.
constexpr unsigned long RESET_RECOVERY_MS = 1;

bool fitsLengthField(std::uint32_t length) {
    return length >= 1 && length <= LONGEST_TRANSFER;
}

std::uint8_t lengthFieldLow(std::uint32_t length) {
    return static_cast<std::uint8_t>((length - 1) & 0xFF);
}

std::uint8_t lengthFieldHigh(std::uint32_t length) {
    return static_cast<std::uint8_t>(((length - 1) >> 8) & 0xFF);
}

// A transfer that moved fewer bytes than asked gives FT_OTHER_ERROR.
int countedResult(std::uint32_t moved, std::uint32_t asked) {
    return moved == asked ? 0 : int{FT_OTHER_ERROR};
}

// A write the binding refused is not reported again: the failure that put the channel out of step
// has had its say.
void reportWriteFailure(morvatConfig& engine, const char* text, int status) {
    if (status != cd2xx::STREAM_OUT_OF_STEP)
        engine.printLog(text + hexSuffix(static_cast<std::uint32_t>(status)));
}

// A header taken only in part has failed too; either way the binding sends nothing more, the
// transfer's own bytes included.
int sendTransferHeader(morvatConfig& engine, std::uint8_t* header, std::uint32_t size) {
    std::uint32_t written = 0;
    int status = engine.WriteData(header, size, &written);
    if (status == 0 && written != size)
        status = FT_IO_ERROR;
    if (status != 0)
        reportWriteFailure(engine, "WriteBytes 1 failed with : ", status);
    return status;
}

int assertChipSelect(morvatConfig& engine) {
    return engine.SetLowPin(CHIP_SELECT_PIN, 0, 1);
}

int releaseChipSelect(morvatConfig& engine) {
    return engine.SetLowPin(CHIP_SELECT_PIN, 1, 1);
}

int sendByte(morvatConfig& engine, std::uint8_t byte) {
    return engine.WriteBytes(&byte, 1);
}

// Most significant byte first, each byte a transfer of its own; bits 31-24 are not sent.
int sendAddress(morvatConfig& engine, std::uint32_t address) {
    int status = sendByte(engine, static_cast<std::uint8_t>(address >> 16));
    status |= sendByte(engine, static_cast<std::uint8_t>(address >> 8));
    status |= sendByte(engine, static_cast<std::uint8_t>(address));
    return status;
}

// Asserts chip select and sends the opcode and its address, all four writes whatever each gives.
int startAddressedCommand(morvatConfig& engine, std::uint8_t opcode, std::uint32_t address) {
    assertChipSelect(engine);
    int status = sendByte(engine, opcode);
    status |= sendAddress(engine, address);
    return status;
}

// A command whose opcode write fails ends there, with chip select still asserted. An operand or
// answer that failed is the command's failure: bytes that did not come whole are no answer.
template <typename Operand>
int opcodeThenOperand(morvatConfig& engine, std::uint8_t opcode, Operand sendOperand) {
    assertChipSelect(engine);
    int status = sendByte(engine, opcode);
    if (status != 0)
        return status;
    status = sendOperand();
    const int released = releaseChipSelect(engine);
    return status != 0 ? status : released;
}

// Reads under the READ command already sent, chunk by chunk, while nothing asks for a stop.
int readChunks(morvatConfig& engine, std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t remaining = length;
    while (remaining > 0) {
        const std::uint32_t chunk = std::min(remaining, READ_CHUNK);
        int status = engine.ReadBytes(buffer, chunk);
        if (status != 0)
            return status;
        buffer += chunk;
        remaining -= chunk;
        engine.setProgress(static_cast<int>(engine.imageLength - remaining));
        engine.processEvents();
        if (remaining > 0 && engine.stopRequested())
            return morvatConfig::STOPPED;
    }
    return 0;
}

} // namespace

int morvatConfig::pulseChipSelect() {
    assertChipSelect(*this);
    wxMilliSleep(static_cast<unsigned long>(chipSelectPulseTime.count()));
    return releaseChipSelect(*this);
}

int morvatConfig::WriteBytes(std::uint8_t* data, std::uint32_t length) {
    if (!fitsLengthField(length))
        return FT_INVALID_PARAMETER;
    std::uint8_t header[] = {BYTES_OUT_MSB_FALLING, lengthFieldLow(length),
                             lengthFieldHigh(length)};
    sendTransferHeader(*this, header, sizeof header);
    std::uint32_t written = 0;
    int status = WriteData(data, length, &written);
    if (status != 0) {
        reportWriteFailure(*this, "WriteBytes 2 failed with : ", status);
        return status;
    }
    return countedResult(written, length);
}

int morvatConfig::ReadBytes(std::uint8_t* buffer, std::uint32_t length) {
    if (!fitsLengthField(length))
        return FT_INVALID_PARAMETER;
    // Send immediate: the answer comes back now, not when the latency timer runs out.
    std::uint8_t header[] = {BYTES_IN_MSB_RISING, lengthFieldLow(length), lengthFieldHigh(length),
                             SEND_IMMEDIATE};
    // Whatever is queued is no answer to a command that did not go out whole.
    int status = sendTransferHeader(*this, header, sizeof header);
    if (status != 0)
        return status;
    std::uint32_t read = 0;
    status = ReadData(buffer, length, &read);
    if (status != 0)
        return status;
    return countedResult(read, length);
}

int morvatConfig::flashWriteEnable() {
    assertChipSelect(*this);
    sendByte(*this, WRITE_ENABLE);
    return releaseChipSelect(*this);
}

int morvatConfig::flashReadStatus(std::uint8_t* status) {
    return opcodeThenOperand(*this, READ_STATUS, [&] { return ReadBytes(status, 1); });
}

int morvatConfig::flashWriteStatus(std::uint8_t value) {
    return opcodeThenOperand(*this, WRITE_STATUS, [&] { return sendByte(*this, value); });
}

int morvatConfig::flashResetMemory() {
    int status = 0;
    for (const std::uint8_t opcode : {RESET_ENABLE, RESET_MEMORY}) {
        assertChipSelect(*this);
        status |= sendByte(*this, opcode);
        status |= releaseChipSelect(*this);
    }
    wxMilliSleep(RESET_RECOVERY_MS);
    return status;
}

int morvatConfig::flashReadId(std::uint8_t* buffer, std::uint8_t count) {
    return opcodeThenOperand(*this, READ_ID, [&] { return ReadBytes(buffer, count); });
}

int morvatConfig::writeToFlash(std::uint32_t address, std::uint8_t* data, std::uint32_t length) {
    int status = startAddressedCommand(*this, PAGE_PROGRAM, address);
    status |= WriteBytes(data, length);
    releaseChipSelect(*this);
    return status;
}

int morvatConfig::flashSectorErase(std::uint32_t address) {
    int status = startAddressedCommand(*this, SECTOR_ERASE, address);
    releaseChipSelect(*this);
    return status;
}

int morvatConfig::flashChipErase() {
    int status = flashWriteEnable();
    if (status != 0)
        return status;
    assertChipSelect(*this);
    status = sendByte(*this, CHIP_ERASE);
    releaseChipSelect(*this);
    if (status != 0)
        return status;
    return flashBusyPoll(chipEraseTimeLimit, false, true);
}

int morvatConfig::flashBusyPoll(std::chrono::milliseconds limit, bool processEventsEachPoll,
                                bool longWait) {
    std::uint8_t flashStatus = STATUS_BUSY;
    int pollStatus = 0;
    bool stopped = false;
    const bool ended = retryWithin(limit, [&] {
        pollStatus = flashReadStatus(&flashStatus);
        if (processEventsEachPoll)
            processEvents();
        const bool ready = pollStatus != 0 || (flashStatus & STATUS_BUSY) == 0;
        if (!ready && longWait)
            phaseProgress(0);
        stopped = !ready && longWait && stopRequested();
        return ready || stopped;
    });
    if (stopped)
        return STOPPED;
    if (!ended) {
        printLog("Flash busy poll timed out...");
        return TIMED_OUT;
    }
    return pollStatus;
}

int morvatConfig::readFromFlash(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length) {
    setProgressRange(static_cast<int>(imageLength));
    ClearReadBuffer();
    // The flash streams on for as long as chip select stays asserted: one command, many reads.
    int status = startAddressedCommand(*this, READ_DATA, address);
    if (status == 0)
        status = readChunks(*this, buffer, length);
    // Done, failed or stopped, the flash is told that the read is over.
    releaseChipSelect(*this);
    return status;
}
