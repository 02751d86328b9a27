#include "channel_link.h"

namespace batched {

namespace {

constexpr std::uint8_t CHIP_SELECT = 0x08;

} // namespace

CommandBuffer ChannelLink::continuation() const {
    return CommandBuffer(engine_.lowPinValue, engine_.lowPinDirection);
}

CommandBuffer ChannelLink::newBuffer() const {
    CommandBuffer buffer = continuation();
    if (buffer.chipSelected())
        buffer.deselect();
    return buffer;
}

int ChannelLink::send(CommandBuffer& buffer) {
    std::uint32_t written = 0;
    const int status = engine_.WriteData(buffer.data(), buffer.size(), &written);
    if (status == 0 && written == buffer.size()) {
        engine_.lowPinValue = buffer.lowPinValueAfter();
        return 0;
    }
    // Where the pins stand is unknown now; the engine's next pin write is to release chip select.
    engine_.lowPinValue = static_cast<std::uint8_t>(engine_.lowPinValue | CHIP_SELECT);
    if (status != 0) {
        reportFailure(wxString::Format("USB write to the module failed with status %d.", status));
        return status;
    }
    reportFailure(wxString::Format("USB write to the module took only %u of %u bytes.", written,
                                   buffer.size()));
    return FT_IO_ERROR;
}

int ChannelLink::receive(std::uint8_t* out, std::uint32_t length) {
    std::uint32_t got = 0;
    const int status = engine_.ReadData(out, length, &got);
    if (status == cd2xx::TIMED_OUT) {
        reportFailure(wxString::Format("No answer from the module within %lld ms.",
                                       static_cast<long long>(engine_.readDataTimeLimit.count())));
        return status;
    }
    if (status != 0) {
        reportFailure(wxString::Format("USB read from the module failed with status %d.", status));
        return status;
    }
    if (got != length) {
        reportFailure(wxString::Format("USB read from the module returned only %u of %u bytes.",
                                       got, length));
        return FT_IO_ERROR;
    }
    return 0;
}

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
        poll.statusFrame();
        poll.sendImmediate();
        pollStatus = exchange(poll, &status);
        const bool ready = pollStatus != 0 || (status & STATUS_BUSY) == 0;
        if (!ready && longWait)
            engine_.phaseProgress(0);
        stopped = !ready && longWait && engine_.stopRequested();
        return ready || stopped;
    });
    if (stopped)
        return morvatConfig::STOPPED;
    if (!ended) {
        reportFailure(wxString::Format("The flash stayed busy for more than %lld ms.",
                                       static_cast<long long>(limit.count())));
        return cd2xx::TIMED_OUT;
    }
    return pollStatus;
}

} // namespace batched
