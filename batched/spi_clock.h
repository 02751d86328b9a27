// The serial clocks the batched protocol offers, and how the MPSSE makes each.
#pragma once

#include <cstdint>
#include <vector>

namespace batched {

// What setupDevice leaves the channel at, and so what a run uses unless told otherwise; the
// dialog's command sequence knows no other.
constexpr double SET_UP_MEGAHERTZ = 6.0;

struct ClockSetting {
    double megahertz;
    bool divideBy5;
    std::uint16_t divisor;
    double bitNanoseconds() const { return 1000.0 / megahertz; }
};

// Highest first: 30 MHz / (1 + n) with divide-by-5 off down to 7.5 MHz, then 6 MHz as the channel's
// set-up leaves it (divide-by-5 on, divisor 0) and 6 MHz / (1 + n) below it, down to 1 MHz.
const std::vector<ClockSetting>& clockSettings();
// The setting for a frequency in the list, or null: the one rule of which frequencies the
// protocol accepts, a relative difference of 1e-9 at most, so that 30 / 4 is 7.5 but 7.5000005 is
// no clock at all.
const ClockSetting* findClock(double megahertz);
// The setting for SET_UP_MEGAHERTZ.
const ClockSetting& setUpClock();

} // namespace batched
