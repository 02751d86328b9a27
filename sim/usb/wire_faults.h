// What the module's USB requests look like in the trace, and what a request the wire fails
// (FTSIM_FAULTS wire=N) leaves behind, as on a bad cable: the chip acts on no control request it
// did not receive whole, takes the bulk-out packets it acknowledged, and sends again the bulk-in
// packet the host never acknowledged.
#pragma once

#include "chip_tx.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ftsim {

// How usbfs reports the failures: a stalled control request, a transmission error.
constexpr int kStalled = EPIPE;
constexpr int kTransmissionError = EPROTO;

// "SERIAL control 40 0b" (request type and request), "SERIAL bulk-out 02", "SERIAL bulk-in 81": a
// request as a fault sweep tells requests apart, by what it asks and not by how much.
std::string controlTraceLine(const std::string& serial, const std::uint8_t setup[8]);
std::string bulkTraceLine(const std::string& serial, std::uint8_t endpoint);

// A bulk-out transfer of length bytes that fails at its last packet: the bytes the chip took.
std::size_t acknowledgedBeforeLastPacket(std::size_t length);
// A bulk-in transfer that fails at its last packet: that packet stays in the chip.
void withoutLastPacket(ChipTx::Plan& plan);

} // namespace ftsim
