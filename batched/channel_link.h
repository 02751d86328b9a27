// The batched protocol's way to the channel: whole command buffers out through the engine's
// WriteData, answers in through its bounded ReadData, the engine's pin cache kept in step, and one
// log line for the first thing that goes wrong.
#pragma once

#include "command_buffer.h"
#include "morvatConfig.h"
#include "spi_clock.h"

#include <chrono>
#include <cstdint>

namespace batched {

class ChannelLink {
  public:
    explicit ChannelLink(morvatConfig& engine) : engine_(engine) {}

    morvatConfig& engine() { return engine_; }
    const ClockSetting& clock() const { return *clock_; }
    void useClock(const ClockSetting& setting) { clock_ = &setting; }

    // A buffer for new commands: it starts by releasing chip select if the engine's cache has it
    // asserted, so that its first frame begins on a falling edge.
    CommandBuffer newBuffer() const;
    // A buffer that goes on with the frame in progress (a streamed read).
    CommandBuffer continuation() const;
    // Sends the buffer in one FT_Write. 0, the library's status, or FT_IO_ERROR for a write the
    // channel took only in part.
    int send(CommandBuffer& buffer);
    // Takes length answer bytes in one FT_Read: 0, the library's status, TIMED_OUT when they do not
    // come within the engine's read limit, or FT_IO_ERROR for fewer than asked.
    int receive(std::uint8_t* out, std::uint32_t length);
    // send, then receive the buffer's whole answer.
    int exchange(CommandBuffer& buffer, std::uint8_t* answer);
    // Answers left over from an earlier run that ended early.
    void discardStaleAnswers() { engine_.ClearReadBuffer(); }

    // Polls the status register, each poll one write and one read, waiting idle for the given time
    // inside the buffer before each read, until the flash is no longer busy: 0, a failed poll's
    // status, or TIMED_OUT (with one log line) once limit has passed. A long wait (a chip erase,
    // minutes) reports each poll as progress with no byte done yet, so that a front end can show
    // that the run is alive, and ends with STOPPED once the engine's stopRequested() says so: the
    // flash finishes a chip erase by itself, whether anyone waits or not.
    int waitUntilReady(std::chrono::milliseconds limit, double idleNanoseconds,
                       std::uint8_t& status, bool longWait = false);

    // The one line of a run that failed.
    void reportFailure(const wxString& line) { engine_.printLog(line); }

  private:
    morvatConfig& engine_;
    const ClockSetting* clock_ = &setUpClock();
};

} // namespace batched
