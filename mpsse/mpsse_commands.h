// The MPSSE commands the tool sends: the FT2232H's serial engine as SPI master, mode 0, most
// significant bit first, data out on the falling edge and in on the rising one, and the pin and
// clock settings around it.
#pragma once

#include <cstdint>

namespace mpsse {

constexpr std::uint8_t BYTES_OUT_MSB_FALLING = 0x11;
constexpr std::uint8_t BYTES_IN_MSB_RISING = 0x20;
constexpr std::uint8_t SET_LOW_BYTE = 0x80;
constexpr std::uint8_t SET_HIGH_BYTE = 0x82;
constexpr std::uint8_t SET_DIVISOR = 0x86;
constexpr std::uint8_t SEND_IMMEDIATE = 0x87;
constexpr std::uint8_t DIVIDE_BY_5_OFF = 0x8A;
constexpr std::uint8_t DIVIDE_BY_5_ON = 0x8B;
constexpr std::uint8_t CLOCK_BYTES = 0x8F;

// The longest transfer one command can make: its length field holds length - 1 in 16 bits.
constexpr std::uint32_t LONGEST_TRANSFER = 65536;

} // namespace mpsse
