// The FT2232H's USB descriptors as the chip reports them with its EEPROM programmed for the
// module: one configuration, two vendor-specific interfaces (channel A: bulk 0x81 in, 0x02 out;
// channel B: 0x83 in, 0x04 out), 512-byte packets, and the strings manufacturer, product, serial.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ftsim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::uint16_t kFt2232hProduct = 0x6010;
constexpr std::uint16_t kFt2232hRelease = 0x0700;
constexpr std::uint8_t kConfigurationValue = 1;
constexpr int kInterfaces = 2;

enum StringIndex : std::uint8_t { kLanguages = 0, kManufacturer = 1, kProduct = 2, kSerial = 3 };

Bytes deviceDescriptor();
Bytes configurationDescriptor();
// String index's descriptor (UTF-16LE as USB wants it); empty for an index the chip has none for.
Bytes stringDescriptor(std::uint8_t index, const std::string& product, const std::string& serial);

// Which interface an endpoint belongs to, -1 for none of the chip's.
int interfaceOfEndpoint(std::uint8_t endpoint);

} // namespace ftsim
