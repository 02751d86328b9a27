// The one generator of test bytes: shaped like nothing in particular, so that a misplaced page
// or a byte off by one shows, and the same for the same seed in every test program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> bytePattern(std::size_t length, unsigned seed = 1) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t state = seed * 2654435761u;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}
