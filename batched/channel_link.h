// The batched protocol's way to the flash over an SPI transport: whole command buffers out in one
// write each, answers in within the transport's deadline, its pin byte kept in step, the part's
// commands and its one busy wait, and one log line for the first thing that goes wrong.
#pragma once

#include "command_buffer.h"
#include "link.h"
#include "nor_commands.h"
#include "part_table.h"
#include "sector_plan.h"
#include "spi_clock.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace batched {

class ChannelLink {
  public:
    ChannelLink(flash::SpiTransport& transport, flash::RunEvents& events);

    // Where the run's phases, stop checks and lines go.
    flash::RunEvents& events() { return events_; }
    flash::TimeLimits limits() const { return link_.timeLimits(); }

    // The part the run drives, the model part until told otherwise.
    void usePart(const flash::Part& part, bool foundInFourByteMode);
    const flash::Part& part() const { return part_; }
    const flash::NorCommands& commands() const { return commands_; }
    const flash::EraseGeometry& geometry() const { return geometry_; }
    const ClockSetting& clock() const { return *clock_; }
    void useClock(const ClockSetting& setting) { clock_ = &setting; }

    // A buffer for new commands: it starts by releasing chip select if the link's pin byte has it
    // asserted, so that its first frame begins on a falling edge.
    CommandBuffer newBuffer() const;
    // A buffer that goes on with the frame in progress (a streamed read).
    CommandBuffer continuation() const;
    // Sends the buffer in one write. 0, the link's status, or IO_ERROR for a write the link took
    // only in part.
    int send(CommandBuffer& buffer);
    // Takes length answer bytes in one read: 0, the link's status, TIMED_OUT when they do not
    // come within the link's answer limit, or IO_ERROR for fewer than asked.
    int receive(std::uint8_t* out, std::uint32_t length);
    // send, then receive the buffer's whole answer.
    int exchange(CommandBuffer& buffer, std::uint8_t* answer);
    // Answers left over from an earlier run that ended early.
    void discardStaleAnswers() { link_.discardQueued(); }

    // Polls the part's ready register (the status register, or the flag status register where the
    // part needs it), each poll one write and one read, waiting idle for the given time inside the
    // buffer before each read, until the flash is no longer busy: 0, a failed poll's
    // status, or TIMED_OUT (with one log line) once limit has passed. A long wait (a chip erase,
    // minutes) reports each poll as progress with no byte done yet, so that a front end can show
    // that the run is alive, and ends with STOPPED once the link's stop check says so: the
    // flash finishes a chip erase by itself, whether anyone waits or not.
    int waitUntilReady(std::chrono::milliseconds limit, double idleNanoseconds,
                       std::uint8_t& status, bool longWait = false);

    // The one line of a run that failed.
    void reportFailure(const std::string& line) { events_.log(line); }

  private:
    flash::SpiTransport& link_;
    flash::RunEvents& events_;
    const ClockSetting* clock_ = &setUpClock();
    flash::Part part_;
    flash::NorCommands commands_;
    flash::EraseGeometry geometry_;
};

} // namespace batched
