/*
 * Carries finished command buffers over USB and hands the pin state from one buffer to the next
 * through the link's pin byte. A new buffer is seeded from that byte, send() writes the buffer's
 * final value back, and receive() collects the answers its commands produced. waitUntilReady()
 * repeats that cycle with the ready test that usePart() chose. Failures are logged where they are
 * found, so callers need only pass the status on.
 */
#include "channel_link.h"

#include "flash_text.h"
#include "flash_vocabulary.h"
#include "retry_within.h"

namespace batched {

using flash::formatted;

ChannelLink::ChannelLink(flash::SpiTransport& transport, flash::RunEvents& events)
    : link_(transport), events_(events) {
    usePart(flash::modelPart(), false);
}

// Commands and geometry are both derived from the part, so all three change together; otherwise
// one part's opcodes could go out with another's erase sizes.
void ChannelLink::usePart(const flash::Part& part, bool foundInFourByteMode) {
    part_ = part;
    commands_ = flash::norCommands(part, foundInFourByteMode);
    geometry_ = flash::eraseGeometry(part);
}

CommandBuffer ChannelLink::continuation() const {
    return CommandBuffer(link_.lowPinValue(), link_.lowPinDirection());
}

CommandBuffer ChannelLink::newBuffer() const {
    CommandBuffer buffer = continuation();
    if (buffer.chipSelected())
        buffer.deselect();
    return buffer;
}

int ChannelLink::send(CommandBuffer& buffer) {
    std::uint32_t written = 0;
    const int status = link_.send(buffer.data(), buffer.size(), written);
    // A status of 0 can come with a short count, so the pin byte moves on only when the whole
    // buffer went out.
    if (status == 0 && written == buffer.size()) {
        link_.setLowPinValue(buffer.lowPinValueAfter());
        return 0;
    }
    // Where the pins stand is unknown now; the engine's next pin write is to release chip select.
    link_.setLowPinValue(static_cast<std::uint8_t>(link_.lowPinValue() | flash::CHIP_SELECT));
    if (status != 0) {
        reportFailure(formatted("USB write to the module failed with status %d.", status));
        return status;
    }
    reportFailure(
        formatted("USB write to the module took only %u of %u bytes.", written, buffer.size()));
    return flash::status::IO_ERROR;
}

int ChannelLink::receive(std::uint8_t* out, std::uint32_t length) {
    std::uint32_t got = 0;
    const int status = link_.receive(out, length, got);
    if (status == flash::status::TIMED_OUT) {
        reportFailure(formatted("No answer from the module within %lld ms.",
                                static_cast<long long>(limits().answer.count())));
        return status;
    }
    if (status != 0) {
        reportFailure(formatted("USB read from the module failed with status %d.", status));
        return status;
    }
    if (got != length) {
        reportFailure(
            formatted("USB read from the module returned only %u of %u bytes.", got, length));
        return flash::status::IO_ERROR;
    }
    return 0;
}

// The answer must have room for the sum of all reads queued in the buffer, since they are taken as
// one block.
int ChannelLink::exchange(CommandBuffer& buffer, std::uint8_t* answer) {
    const int status = send(buffer);
    return status != 0 ? status : receive(answer, buffer.answerLength());
}

int ChannelLink::waitUntilReady(std::chrono::milliseconds limit, double idleNanoseconds,
                                std::uint8_t& status, bool longWait) {
    int pollStatus = 0;
    bool stopped = false;
    const bool ended = retryWithin(limit, [&] {
        CommandBuffer poll = newBuffer();
        poll.idleFor(idleNanoseconds, clock_->bitNanoseconds());
        poll.queryFrame(commands_.readyRegister, 1);
        poll.sendImmediate();
        pollStatus = exchange(poll, &status);
        // A failed poll also ends the retries, so its own status is returned below instead of a
        // timeout.
        const bool ready = pollStatus != 0 || commands_.ready(status);
        if (!ready && longWait)
            events_.phaseProgress(0);
        // Only a poll that found the flash busy asks for a stop: a flash already ready gives 0
        // even with a stop pending.
        stopped = !ready && longWait && events_.stopRequested();
        return ready || stopped;
    });
    if (stopped)
        return flash::status::STOPPED;
    if (!ended) {
        reportFailure(formatted("The flash stayed busy for more than %lld ms.",
                                static_cast<long long>(limit.count())));
        return flash::status::TIMED_OUT;
    }
    return pollStatus;
}

} // namespace batched
