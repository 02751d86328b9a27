// One read command streaming a span of the flash: 64 KiB MPSSE transfers asked for a few ahead of
// what has come, taken in through FT_Read in large blocks, chip select released after the last
// transfer asked for. A stop ends the asking; what was asked for still comes and is taken in, so
// nothing stale is left on the channel.
#pragma once

#include "channel_link.h"
#include "phase_meter.h"
#include "sector_plan.h"

namespace batched {

class StreamedRead {
  public:
    StreamedRead(ChannelLink& link, const flash::Span& span) : link_(link), span_(span) {}

    // Reads the span into out: 0, flash::status::STOPPED once the meter asked to stop before the
    // end, or the status of what failed.
    int into(std::uint8_t* out, flash::PhaseMeter& meter);

  private:
    void askAhead(CommandBuffer& buffer);
    int askMore();

    ChannelLink& link_;
    const flash::Span span_;
    std::uint32_t asked_ = 0;
    std::uint32_t received_ = 0;
    bool released_ = false;
    bool stopping_ = false;
};

} // namespace batched
