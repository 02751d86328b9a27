// How the engine's messages give a number.
#pragma once

#include <wx/string.h>

#include <cstdint>

// A blank, then the number in lower-case hexadecimal without leading zeros.
inline wxString hexSuffix(std::uint32_t number) {
    return wxString::Format(" %x", number);
}
