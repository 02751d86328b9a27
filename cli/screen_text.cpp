#include "screen_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The length of the UTF-8 sequence at text[at], 0 when none starts there.
std::size_t sequenceLength(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    return length;
}

bool isControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// Each character of text shown as one column, at most limit of them.
std::string shownText(const std::string& text, std::size_t limit) {
    std::string shown;
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size() && columns < limit; ++columns) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0 || (length == 1 && isControl(static_cast<unsigned char>(text[at]))))
            shown += '?';
        else
            shown.append(text, at, length);
        at += length == 0 ? 1 : length;
    }
    return shown;
}

} // namespace

ScreenSize screenSize(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return {};
    return {size.ws_row, size.ws_col};
}

std::string screenLine(const std::string& text, unsigned columns) {
    return shownText(text, columns);
}

std::string printableText(const std::string& text) {
    return shownText(text, text.size());
}
