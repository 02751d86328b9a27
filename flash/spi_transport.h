// The way to the flash and no more: bytes out in one write, bytes in within a deadline, the queue
// of answers emptied, and the low pin byte that chip select lives in. The bytes are MPSSE commands
// (mpsse_commands.h); the D2XX path and the open-source path both carry them.
#pragma once

#include <chrono>
#include <cstdint>

namespace flash {

// How long each kind of wait may last before the run gives up on it.
struct TimeLimits {
    std::chrono::milliseconds answer;      // the bytes receive asks for
    std::chrono::milliseconds pageProgram; // the flash busy with one page
    std::chrono::milliseconds sectorErase;
    std::chrono::milliseconds chipErase;
    std::chrono::milliseconds statusWrite; // the flash busy writing its status register
};

class SpiTransport {
  public:
    virtual ~SpiTransport() = default;

    // The bytes in one write: 0 or the transport's status; sent tells how many it took.
    virtual int send(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& sent) = 0;
    // Takes length bytes, waiting no longer than timeLimits().answer for them: 0,
    // status::TIMED_OUT, or the transport's status; got tells how many came.
    virtual int receive(std::uint8_t* out, std::uint32_t length, std::uint32_t& got) = 0;
    // Drops the answers queued and not taken.
    virtual void discardQueued() = 0;

    // The low pin byte as the channel holds it, chip select among its pins. The value changes
    // only by setLowPinValue, told by whoever sent the bytes that changed it.
    virtual std::uint8_t lowPinValue() const = 0;
    virtual std::uint8_t lowPinDirection() const = 0;
    virtual void setLowPinValue(std::uint8_t value) = 0;

    virtual TimeLimits timeLimits() const = 0;
};

} // namespace flash
