/*
 * Formats USB requests as trace lines and works out what a transfer that fails at its last packet
 * leaves behind.
 */
#include "wire_faults.h"

#include "timing.h"

#include <cstdio>

namespace ftsim {

std::string controlTraceLine(const std::string& serial, const std::uint8_t setup[8]) {
    char line[32];
    std::snprintf(line, sizeof line, " control %02x %02x", setup[0], setup[1]);
    return serial + line;
}

std::string bulkTraceLine(const std::string& serial, std::uint8_t endpoint) {
    char line[32];
    std::snprintf(line, sizeof line, " %s %02x", (endpoint & 0x80) != 0 ? "bulk-in" : "bulk-out",
                  endpoint);
    return serial + line;
}

std::size_t acknowledgedBeforeLastPacket(std::size_t length) {
    // Taking one off first keeps an exactly filled last packet unacknowledged: with 512-byte
    // packets, 1024 bytes give 512 and 1025 give 1024.
    return length == 0 ? 0 : (length - 1) / kPacketBytes * kPacketBytes;
}

void withoutLastPacket(ChipTx::Plan& plan) {
    if (!plan.packets.empty()) {
        plan.packets.pop_back();
    }
}

} // namespace ftsim
