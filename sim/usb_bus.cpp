/*
 * Books each transfer into the gaps between taken intervals; take() merges touching ones, so
 * transfer() can step over a busy stretch at once.
 */
#include "usb_bus.h"

#include <algorithm>
#include <iterator>

namespace ftsim {

void UsbBus::clear() {
    taken_.clear();
}

Nanos UsbBus::transfer(Nanos start, Nanos duration) {
    Nanos at = start;
    Nanos left = duration;
    auto next = taken_.upper_bound(at);
    if (next != taken_.begin() && std::prev(next)->second > at) {
        at = std::prev(next)->second; // start falls inside time already taken
    }
    // With 10 to 20 taken, a transfer of 10 from 5 runs 5 to 10, then 20 to 25, and returns 25.
    while (left > 0) {
        const Nanos freeUntil = next == taken_.end() ? kNever : next->first;
        const Nanos piece = std::min(left, freeUntil - at);
        take(at, at + piece);
        left -= piece;
        at += piece;
        if (left > 0) {
            next = taken_.upper_bound(at);
            // The piece merged with the interval it ran into, whose end is the next free time.
            at = std::prev(next)->second;
        }
    }
    return at;
}

void UsbBus::take(Nanos begin, Nanos end) {
    if (begin == end) {
        return;
    }
    auto after = taken_.lower_bound(begin);
    if (after != taken_.begin() && std::prev(after)->second == begin) {
        begin = std::prev(after)->first;
        taken_.erase(std::prev(after));
    }
    if (after != taken_.end() && after->first == end) {
        end = after->second;
        taken_.erase(after);
    }
    taken_[begin] = end;
}

void UsbBus::forgetBefore(Nanos t) {
    auto kept = taken_.begin();
    // Ends ascend along with begins, so the first interval ending after t stops the scan and stays
    // whole.
    while (kept != taken_.end() && kept->second <= t) {
        ++kept;
    }
    taken_.erase(taken_.begin(), kept);
}

} // namespace ftsim
