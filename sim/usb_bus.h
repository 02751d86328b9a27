// The host's USB bus, which every module behind it shares: a bulk transfer takes bus time at the
// bus's rate, and transfers of several modules at the same modelled time take turns. Each
// module's clock is its own, so transfers arrive out of time order; the bus keeps the time already
// taken as intervals and fits each transfer into what is free from its start on.
#pragma once

#include "timing.h"

#include <cstddef>
#include <map>

namespace ftsim {

class UsbBus {
  public:
    void clear();
    // A transfer that needs duration of bus time, from start on: takes the first free time and
    // returns when its last byte went.
    Nanos transfer(Nanos start, Nanos duration);
    // Drops what was taken before t, where no open module's clock can start a transfer any
    // more. A module opened later with its clock further back finds that time free.
    void forgetBefore(Nanos t);
    std::size_t intervals() const { return taken_.size(); }

  private:
    void take(Nanos begin, Nanos end);

    std::map<Nanos, Nanos> taken_; // begin -> end, disjoint and not touching
};

} // namespace ftsim
