// Addresses and configuration words as the tool's texts write them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace image {

// "0x00800000": eight hexadecimal digits, more for an address past 4 GiB.
inline std::string hexAddress(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

// A configuration word, "0x3003E001".
inline std::string hexWord(std::uint32_t word) {
    return hexAddress(word);
}

} // namespace image
