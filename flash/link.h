// What a flash protocol is given: the SPI transport to the flash and the run's events, which the
// engine's one object provides together. A test may stand in for either.
#pragma once

#include "run_events.h"
#include "spi_transport.h"

namespace flash {

class Link : public SpiTransport, public RunEvents {};

} // namespace flash
