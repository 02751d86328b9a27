#include "cd2xx.h"

#include "mpsse_commands.h"

#include <algorithm>

namespace {

using mpsse::SET_DIVISOR;
using mpsse::SET_HIGH_BYTE;
using mpsse::SET_LOW_BYTE;
constexpr std::uint8_t SPI_LOW_LEVELS = 0xF2;     // clock low, data out high, CS low, ADBUS7 high
constexpr std::uint8_t SPI_LOW_DIRECTIONS = 0x8B; // clock, data out, CS and ADBUS7 are outputs

// A slot that LoadD2XX left unbound answers as a library with no device open would, instead of
// being called through a null pointer.
template <typename Slot, typename... Arguments>
FT_STATUS callBound(Slot slot, Arguments... arguments) {
    return slot == nullptr ? FT_DEVICE_NOT_OPENED : slot(arguments...);
}

// A block the channel took only in part gives FT_IO_ERROR.
int sendWholeBlock(cd2xx& channel, std::uint8_t command, std::uint8_t first, std::uint8_t second) {
    std::uint8_t block[3] = {command, first, second};
    std::uint32_t written = 0;
    int status = channel.WriteData(block, sizeof block, &written);
    if (status != 0)
        return status;
    return written == sizeof block ? 0 : int{FT_IO_ERROR};
}

cd2xx::HeldChannel* currentChannel(cd2xx& channel) {
    for (cd2xx::HeldChannel& held : channel.heldChannels)
        if (held.handle == channel.deviceHandle && held.handle != nullptr)
            return &held;
    return nullptr;
}

// The cache changes only once the pins took the new state.
int setBytePins(cd2xx& channel, std::uint8_t command, std::uint8_t& cachedValue,
                std::uint8_t& cachedDirection, std::uint8_t value, std::uint8_t direction) {
    int status = sendWholeBlock(channel, command, value, direction);
    if (status == 0) {
        cachedValue = value;
        cachedDirection = direction;
    }
    return status;
}

void setBit(std::uint8_t& byte, std::uint8_t mask, bool on) {
    byte = static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask);
}

// The cache takes the new bit before the write, and keeps it whatever the write gives.
int setPin(cd2xx& channel, std::uint8_t command, std::uint8_t& cachedValue,
           std::uint8_t& cachedDirection, std::uint8_t pin, std::uint8_t level,
           std::uint8_t direction) {
    if (pin > 7 || level > 1 || direction > 1)
        return FT_INVALID_PARAMETER;
    const auto mask = static_cast<std::uint8_t>(1u << pin);
    setBit(cachedValue, mask, level == 1);
    setBit(cachedDirection, mask, direction == 1);
    return sendWholeBlock(channel, command, cachedValue, cachedDirection);
}

// Drains in pieces, so that a queue of any length fits the scratch storage.
void discardInput(cd2xx& channel, FT_DWORD queued) {
    std::uint8_t scratch[4096];
    while (queued > 0) {
        const FT_DWORD piece = std::min<FT_DWORD>(queued, sizeof scratch);
        FT_DWORD got = 0;
        FT_STATUS status = callBound(channel.FT_Read, channel.deviceHandle, scratch, piece, &got);
        if (status != FT_OK || got == 0)
            return;
        queued -= std::min(got, piece);
    }
}

// One attempt of ReadData on a channel whose library signals received data: the question, and
// while its answer is no, a wait for the signal and the question again. A wait that its bound
// ended with the bytes there after all is a signal the library did not give.
template <typename There> bool awaitSignal(cd2xx& channel, cd2xx::HeldChannel& held, There there) {
    const platform::ReceiveEvent::Wait wait =
        channel.receiveEvent.waitUnless(there, cd2xx::SIGNAL_WAIT_LIMIT);
    held.missedSignals = wait.waited && wait.ready && !wait.signalled ? held.missedSignals + 1 : 0;
    if (held.missedSignals >= cd2xx::MISSED_SIGNALS_BEFORE_POLLING)
        held.signalsReceive = false;
    return wait.ready;
}

// One step of InitMPSSE: its call, and the line that reports its failure (none: never fails).
struct SetupStep {
    FT_STATUS (*call)(cd2xx& channel, FT_DWORD& queued);
    const char* failure;
};

const SetupStep MPSSE_SETUP_STEPS[] = {
    {[](cd2xx& c, FT_DWORD&) { return callBound(c.FT_ResetDevice, c.deviceHandle); },
     "Error : FT_ResetDevice failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_Purge, c.deviceHandle, FT_DWORD{FT_PURGE_RX | FT_PURGE_TX});
     },
     "Error : FT_Purge failed.."},
    {[](cd2xx& c, FT_DWORD& queued) {
         return callBound(c.FT_GetQueueStatus, c.deviceHandle, &queued);
     },
     "Error : Could not clear read buffer.."},
    {[](cd2xx& c, FT_DWORD& queued) {
         discardInput(c, queued);
         return FT_STATUS{FT_OK};
     },
     nullptr},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetUSBParameters, c.deviceHandle, FT_DWORD{65536}, FT_DWORD{65535});
     },
     "Error : FT_SetUSBParameters failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetChars, c.deviceHandle, FT_UCHAR{0}, FT_UCHAR{0}, FT_UCHAR{0},
                          FT_UCHAR{0});
     },
     "Error : FT_SetChars failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetTimeouts, c.deviceHandle, FT_DWORD{0}, cd2xx::WRITE_TIMEOUT_MS);
     },
     "Error : FT_SetTimeouts failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetLatencyTimer, c.deviceHandle, FT_UCHAR{1});
     },
     "Error : FT_SetLatencyTimer failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetFlowControl, c.deviceHandle, FT_WORD{FT_FLOW_RTS_CTS},
                          FT_UCHAR{0}, FT_UCHAR{0});
     },
     "Error : FT_SetFlowControl failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetBitMode, c.deviceHandle, FT_UCHAR{0x00}, FT_BITMODE_RESET);
     },
     "Error : MPSSE Reset failed.."},
    {[](cd2xx& c, FT_DWORD&) {
         return callBound(c.FT_SetBitMode, c.deviceHandle, FT_UCHAR{0x03}, FT_BITMODE_MPSSE);
     },
     "Error : Call to FT_SetBitmode with MODE failed.."},
};

} // namespace

bool cd2xx::entryPointsBound() const {
#define D2XX_SLOT_BOUND(name, parameters) &&name != nullptr
    return true D2XX_ENTRY_POINTS(D2XX_SLOT_BOUND);
#undef D2XX_SLOT_BOUND
}

int cd2xx::OpenDevice(std::uint32_t deviceNumber) {
    // The library refuses to open a channel twice, so a channel already held is simply reused.
    for (const HeldChannel& held : heldChannels) {
        if (held.deviceNumber == deviceNumber) {
            deviceHandle = held.handle;
            return 0;
        }
    }
    // Until the open succeeds there is no current channel: work meant for this one must not go to
    // a channel opened earlier.
    deviceHandle = nullptr;
    FT_HANDLE opened = nullptr;
    FT_STATUS status = callBound(FT_Open, static_cast<int>(deviceNumber), &opened);
    if (status != FT_OK)
        return static_cast<int>(status);
    // A library that cannot signal received data leaves the channel to be polled.
    const bool signals = callBound(FT_SetEventNotification, opened, FT_DWORD{FT_EVENT_RXCHAR},
                                   receiveEvent.libraryArgument()) == FT_OK;
    heldChannels.push_back({deviceNumber, opened, false, signals});
    deviceHandle = opened;
    return 0;
}

void cd2xx::CloseDevice() {
    for (const HeldChannel& held : heldChannels)
        callBound(FT_Close, held.handle);
    heldChannels.clear();
    deviceHandle = nullptr;
}

int cd2xx::InitMPSSE() {
    FT_DWORD queued = 0;
    for (const SetupStep& step : MPSSE_SETUP_STEPS) {
        FT_STATUS status = step.call(*this, queued);
        if (status != FT_OK) {
            printLog(step.failure);
            return static_cast<int>(status);
        }
    }
    // The reset and the fresh MPSSE mode leave the command processor waiting for a command.
    if (HeldChannel* held = currentChannel(*this))
        held->outOfStep = false;
    return 0;
}

int cd2xx::InitSPI() {
    int status = sendWholeBlock(*this, SET_DIVISOR, 0x00, 0x00);
    if (status != 0)
        return status;
    return SetLowBytePins(SPI_LOW_LEVELS, SPI_LOW_DIRECTIONS);
}

int cd2xx::SetLowBytePins(std::uint8_t level, std::uint8_t direction) {
    return setBytePins(*this, SET_LOW_BYTE, lowPinValue, lowPinDirection, level, direction);
}

int cd2xx::SetHighBytePins(std::uint8_t level, std::uint8_t direction) {
    return setBytePins(*this, SET_HIGH_BYTE, highPinValue, highPinDirection, level, direction);
}

int cd2xx::SetLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setPin(*this, SET_LOW_BYTE, lowPinValue, lowPinDirection, pin, level, direction);
}

int cd2xx::SetHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setPin(*this, SET_HIGH_BYTE, highPinValue, highPinDirection, pin, level, direction);
}

int cd2xx::WriteData(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written) {
    *written = 0;
    HeldChannel* held = currentChannel(*this);
    if (held != nullptr && held->outOfStep)
        return STREAM_OUT_OF_STEP;
    FT_STATUS status = callBound(FT_Write, deviceHandle, buffer, count, written);
    if (held != nullptr && (status != FT_OK || *written != count))
        held->outOfStep = true;
    return static_cast<int>(status);
}

int cd2xx::ReadData(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    *read = 0;
    FT_STATUS status = FT_OK;
    const auto there = [&] {
        FT_DWORD queued = 0;
        status = callBound(FT_GetQueueStatus, deviceHandle, &queued);
        return status != FT_OK || queued >= count;
    };
    HeldChannel* held = currentChannel(*this);
    const bool answered =
        held != nullptr && held->signalsReceive
            ? retryWithin(readDataTimeLimit, [&] { return awaitSignal(*this, *held, there); })
            : retryWithin(readDataTimeLimit, there, readDataPollPause);
    // Asking the library for bytes that have not come would block for as long as they stay away.
    if (!answered)
        return TIMED_OUT;
    return static_cast<int>(callBound(FT_Read, deviceHandle, buffer, count, read));
}

void cd2xx::ClearReadBuffer() {
    FT_DWORD queued = 0;
    if (callBound(FT_GetQueueStatus, deviceHandle, &queued) == FT_OK)
        discardInput(*this, queued);
}

int cd2xx::WriteByte(std::uint8_t byte) {
    std::uint32_t written = 0;
    int status = WriteData(&byte, 1, &written);
    if (status != 0) {
        printLog("Error : Call to FT_Write failed..");
        return status;
    }
    if (written != 1) {
        printLog("Error : All bytes not written..");
        return FT_IO_ERROR;
    }
    return 0;
}
