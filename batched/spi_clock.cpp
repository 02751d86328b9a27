/*
 * Builds the table of clock settings on first use and looks frequencies up in it. The table is
 * static and const, so the pointers and references handed out stay valid.
 */
#include "spi_clock.h"

#include <cmath>

namespace batched {

namespace {

constexpr double FAST_BASE_MHZ = 30.0;     // 60 MHz base, divide-by-5 off, halved per clock period
constexpr double SLOW_BASE_MHZ = 6.0;      // 12 MHz base, divide-by-5 on
constexpr std::uint16_t FAST_DIVISORS = 4; // 30, 15, 10, 7.5 MHz; 6 MHz is the slow base's own
constexpr std::uint16_t SLOW_DIVISORS = 6; // 6, 3, 2, 1.5, 1.2, 1 MHz
constexpr double SAME_FREQUENCY = 1e-9;    // relative

std::vector<ClockSetting> makeSettings() {
    std::vector<ClockSetting> settings;
    for (std::uint16_t divisor = 0; divisor < FAST_DIVISORS; ++divisor)
        settings.push_back({FAST_BASE_MHZ / (1 + divisor), false, divisor});
    // Starts at 6 MHz, just below the fast base's last 7.5 MHz, which keeps the whole list in
    // descending order.
    for (std::uint16_t divisor = 0; divisor < SLOW_DIVISORS; ++divisor)
        settings.push_back({SLOW_BASE_MHZ / (1 + divisor), true, divisor});
    return settings;
}

} // namespace

const std::vector<ClockSetting>& clockSettings() {
    static const std::vector<ClockSetting> settings = makeSettings();
    return settings;
}

const ClockSetting* findClock(double megahertz) {
    for (const ClockSetting& setting : clockSettings()) {
        if (std::fabs(setting.megahertz - megahertz) <= SAME_FREQUENCY * setting.megahertz)
            return &setting;
    }
    return nullptr;
}

const ClockSetting& setUpClock() {
    // Dereferenced without a check: SET_UP_MEGAHERTZ must stay a frequency of the table, now the
    // slow base with divisor 0.
    return *findClock(SET_UP_MEGAHERTZ);
}

} // namespace batched
