// The serial clocks the batched protocol offers, and how the MPSSE makes each.
#pragma once

#include <cstdint>
#include <vector>

namespace batched {

struct ClockSetting {
    double megahertz;
    bool divideBy5;
    std::uint16_t divisor;
    double bitNanoseconds() const { return 1000.0 / megahertz; }
};

// Highest first: 30 MHz / (1 + n) with divide-by-5 off down to 7.5 MHz, then 6 MHz as the channel's
// set-up leaves it (divide-by-5 on, divisor 0) and 6 MHz / (1 + n) below it, down to 1 MHz.
const std::vector<ClockSetting>& clockSettings();
// The setting for a frequency in the list, or null.
const ClockSetting* findClock(double megahertz);
// What setupDevice leaves the channel at.
const ClockSetting& setUpClock();

} // namespace batched
