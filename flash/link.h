// What a flash protocol needs of the way to the flash, and no more: bytes out in one write, bytes
// in within a deadline, the queue of answers emptied, the low pin byte that chip select lives in,
// the time limits of the flash's operations, and the run's events (phases, the stop check, a log
// line). The bytes are MPSSE commands (mpsse_commands.h). The engine makes its object a Link;
// a test may stand in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace flash {

// How long each kind of wait may last before the run gives up on it.
struct TimeLimits {
    std::chrono::milliseconds answer;      // the bytes receive asks for
    std::chrono::milliseconds pageProgram; // the flash busy with one page
    std::chrono::milliseconds sectorErase;
    std::chrono::milliseconds chipErase;
    std::chrono::milliseconds statusWrite; // the flash busy writing its status register
};

class Link {
  public:
    virtual ~Link() = default;

    // The bytes in one write: 0 or the transport's status; sent tells how many it took.
    virtual int send(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& sent) = 0;
    // Takes length bytes, waiting no longer than timeLimits().answer for them: 0,
    // status::TIMED_OUT, or the transport's status; got tells how many came.
    virtual int receive(std::uint8_t* out, std::uint32_t length, std::uint32_t& got) = 0;
    // Drops the answers queued and not taken.
    virtual void discardQueued() = 0;

    // The low pin byte as the channel holds it. The value changes only by setLowPinValue, told by
    // whoever sent the bytes that changed it.
    virtual std::uint8_t lowPinValue() const = 0;
    virtual std::uint8_t lowPinDirection() const = 0;
    virtual void setLowPinValue(std::uint8_t value) = 0;

    virtual TimeLimits timeLimits() const = 0;

    // A phase is a named stretch of a run ("compare", "erase", "program", "verify", "read") over
    // a number of bytes; stopRequested is asked at every safe point.
    virtual void phaseStarted(const char* phase, std::uint64_t totalBytes) = 0;
    virtual void phaseProgress(std::uint64_t doneBytes) = 0;
    virtual void phaseEnded(int status) = 0;
    virtual bool stopRequested() = 0;
    // One line for the user, without a line end.
    virtual void log(const std::string& line) = 0;
};

} // namespace flash
