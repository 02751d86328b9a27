// Where an MPSSE engine's read bytes go: the chip's transmit buffer as one front door sees it.
// The D2XX door follows them up to the library's receive queue (UsbIn); the USB door hands them
// to the host only against its IN requests.
#pragma once

#include "timing.h"

#include <cstdint>

namespace ftsim {

class ToHost {
  public:
    // A byte the engine finished clocking in at t. Calls come in time order.
    virtual void produce(std::uint8_t byte, Nanos t) = 0;
    // Send Immediate: whatever the chip holds goes out now in a short packet.
    virtual void sendImmediate(Nanos t) = 0;

  protected:
    ~ToHost() = default;
};

} // namespace ftsim
