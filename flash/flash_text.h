// How the flash layer words what it reports: printf-style lines and sizes in bytes.
#pragma once

#include <cstdint>
#include <string>

namespace flash {

// The line that the format and its arguments make, as std::snprintf would.
#if defined(__MINGW_PRINTF_FORMAT)
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2))) // MinGW's, C99's or the system's
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
formatted(const char* format, ...);

// "16 MiB", "1.5 MiB", "64 KiB", "300 bytes".
std::string sizeText(std::uint64_t bytes);

} // namespace flash
