/*
 * Words report lines in two ways: a printf-style formatter that measures its text before writing
 * it, and a byte count put in KiB or MiB once it is large enough.
 */
#include "flash_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace flash {

std::string formatted(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    // Measuring uses up its argument list, so the writing pass needs the other one still unread.
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    // The extra byte holds the terminator; an empty result or a negative length from a format
    // error leaves only that zero, hence an empty string.
    std::vector<char> text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    return text.data();
}

std::string sizeText(std::uint64_t bytes) {
    char text[32];
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes >> 20);
    else if (bytes >= (1u << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes >> 10);
    else if (bytes >= (1u << 10))
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

} // namespace flash
