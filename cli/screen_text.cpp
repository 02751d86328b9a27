/*
 * Both text functions go through shownText and differ only in the limit: the screen's columns, or
 * the text's byte count, which cannot cut anything because each character takes at least one byte.
 */
#include "screen_text.h"

#include "image_formats.h"
#include "platform.h"

namespace {

bool isControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// Each character of text shown as one column, at most limit of them.
std::string shownText(const std::string& text, std::size_t limit) {
    std::string shown;
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size() && columns < limit; ++columns) {
        const std::size_t length = image::utf8SequenceAt(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), at);
        // Length 0 marks a byte that starts no valid sequence. It is stepped over alone, so the
        // loop moves on and resumes at the next byte; "a\nb" becomes "a?b".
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
    const platform::TerminalSize size = platform::terminalSize(stream);
    if (size.rows == 0 || size.columns == 0)
        return {};
    return {size.rows, size.columns};
}

std::string screenLine(const std::string& text, unsigned columns) {
    return shownText(text, columns);
}

std::string printableText(const std::string& text) {
    return shownText(text, text.size());
}
