#include "image_formats.h"

#include "decoders.h"
#include "hex_text.h"
#include "multiboot.h"
#include "platform.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <new>
#include <system_error>

namespace image {

namespace detail {

std::string largerThanFlash(std::uint32_t flashSize) {
    return "larger than the " + std::to_string(flashSize) + "-byte flash";
}

} // namespace detail

namespace {

// A cut-off file must match this much of a format's beginning to be taken for that format.
constexpr std::size_t SHORTEST_CUT_OFF = 2;
constexpr std::size_t MCS_HEX_DIGITS_SEEN = 10; // count, address and type of the first record
// Blank lines before the first record are looked through this far.
constexpr std::size_t MCS_DETECTION_WINDOW = 4096;
// Enough for any format's detection: the first read of a file takes this much.
constexpr std::size_t FIRST_READ = 65536;
constexpr std::size_t MCS_READ = 1 << 20;

bool isBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool looksLikeMcs(const std::uint8_t* data, std::size_t size) {
    const std::size_t window = std::min(size, MCS_DETECTION_WINDOW);
    std::size_t start = 0;
    while (start < window && isBlank(data[start]))
        ++start;
    if (start == window || data[start] != ':')
        return false;
    std::size_t digits = 0;
    while (digits < MCS_HEX_DIGITS_SEEN && start + 1 + digits < size &&
           detail::hexValue(static_cast<char>(data[start + 1 + digits])) >= 0)
        ++digits;
    const bool cutOff = start + 1 + digits == size && 1 + digits >= SHORTEST_CUT_OFF;
    return digits == MCS_HEX_DIGITS_SEEN || cutOff;
}

constexpr std::uint8_t UTF8_BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};

bool startsWith(const std::uint8_t* data, std::size_t size, const std::uint8_t* head,
                std::size_t length) {
    return size >= length && std::equal(head, head + length, data);
}

// Some editors put a byte-order mark before text they save as UTF-8; an .mcs file's records
// start after it.
std::size_t mcsTextStart(const std::uint8_t* data, std::size_t size) {
    const std::size_t mark = sizeof UTF8_BYTE_ORDER_MARK;
    return startsWith(data, size, UTF8_BYTE_ORDER_MARK, mark) &&
                   looksLikeMcs(data + mark, size - mark)
               ? mark
               : 0;
}

Format formatOf(const std::uint8_t* data, std::size_t size) {
    if (size >= SHORTEST_CUT_OFF && detail::isBitSignature(data, size))
        return Format::Bit;
    const std::size_t text = mcsTextStart(data, size);
    return looksLikeMcs(data + text, size - text) ? Format::Mcs : Format::Raw;
}

// Where the image starts in a raw or .bit file wholly in memory: it runs from there to the end.
bool locateImage(Format format, const std::uint8_t* data, std::size_t size, std::uint32_t flashSize,
                 Image& out, std::size_t& start, std::string& error) {
    start = 0;
    if (format == Format::Bit)
        return detail::readBitHeader(data, size, flashSize, out, start, error);
    if (size > flashSize) {
        error = detail::largerThanFlash(flashSize);
        return false;
    }
    out.format = Format::Raw;
    return true;
}

bool decodeMcs(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
               std::string& error) {
    detail::McsDecoder decoder(flashSize);
    if (decoder.feed(data, size) && decoder.finish(out))
        return true;
    error = decoder.error();
    return false;
}

bool decodeInto(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
                std::string& error) {
    if (size == 0) {
        error = "empty file";
        return false;
    }
    const Format format = formatOf(data, size);
    Image decoded;
    std::size_t start = 0;
    if (format == Format::Mcs) {
        const std::size_t text = mcsTextStart(data, size);
        if (!decodeMcs(data + text, size - text, flashSize, decoded, error))
            return false;
    } else if (locateImage(format, data, size, flashSize, decoded, start, error)) {
        decoded.bytes.assign(data + start, data + size);
        decoded.segments = {{0, static_cast<std::uint32_t>(decoded.bytes.size())}};
    } else {
        return false;
    }
    out = std::move(decoded);
    return true;
}

// The most of a file that is read for each format: one byte beyond the largest it can be, so that
// a larger file is recognised without reading it all.
std::size_t readLimit(Format format, std::uint32_t flashSize) {
    const std::size_t largest = flashSize + (format == Format::Bit ? detail::MAX_BIT_HEADER : 0);
    return largest + 1;
}

class FileReader {
  public:
    explicit FileReader(const std::string& path) : path(path) {}

    bool open() {
        const std::filesystem::path name = std::filesystem::u8path(path);
        const int status = file.open(name.c_str());
        // The open refuses what is no regular file with a code that, in words, says only
        // "invalid argument".
        std::error_code failed;
        const auto type = std::filesystem::status(name, failed).type();
        if (status != 0 && !failed && type != std::filesystem::file_type::regular &&
            type != std::filesystem::file_type::directory) {
            error = "not a regular file (a pipe, a device or a socket holds no image)";
            return false;
        }
        return check(status, "cannot open");
    }

    // Appends up to `count` bytes; a short read means the end of the file.
    bool append(std::vector<std::uint8_t>& buffer, std::size_t count) {
        const std::size_t start = buffer.size();
        buffer.resize(start + count);
        std::size_t delivered = 0;
        const int status = file.read(buffer.data() + start, count, delivered);
        buffer.resize(start + delivered);
        atEnd = delivered < count;
        return check(status, "cannot read");
    }

    // Grows the buffer until the file ends or the buffer holds `limit`: at once to the size the
    // file has now (and one byte more, to see its end), so that a large file is held only once,
    // then in ever larger steps should it have grown meanwhile.
    bool appendUpTo(std::vector<std::uint8_t>& buffer, std::size_t limit) {
        std::error_code failed;
        const std::uintmax_t size =
            std::filesystem::file_size(std::filesystem::u8path(path), failed);
        if (!failed && size < limit)
            buffer.reserve(static_cast<std::size_t>(size) + 1);
        while (!atEnd && buffer.size() < limit) {
            const std::size_t room = buffer.capacity() - buffer.size();
            const std::size_t step = std::max({room, buffer.size(), FIRST_READ});
            if (!append(buffer, std::min(limit - buffer.size(), step)))
                return false;
        }
        return true;
    }

    bool ended() const { return atEnd; }
    const std::string& failure() const { return error; }

  private:
    bool check(int status, const char* step) {
        if (status != 0)
            error = std::string(step) + ": " + platform::errorText(status);
        return status == 0;
    }

    const std::string& path;
    platform::InputFile file;
    bool atEnd = false;
    std::string error;
};

bool streamMcs(FileReader& reader, std::vector<std::uint8_t>& buffer, std::uint32_t flashSize,
               Image& out, std::string& error) {
    detail::McsDecoder decoder(flashSize);
    const std::size_t text = mcsTextStart(buffer.data(), buffer.size());
    bool fine = decoder.feed(buffer.data() + text, buffer.size() - text);
    while (fine && !reader.ended()) {
        buffer.clear();
        if (!reader.append(buffer, MCS_READ)) {
            error = reader.failure();
            return false;
        }
        fine = decoder.feed(buffer.data(), buffer.size());
    }
    if (fine && decoder.finish(out))
        return true;
    error = decoder.error();
    return false;
}

bool loadInto(const std::string& path, std::uint32_t flashSize, Image& out, std::string& error) {
    FileReader reader(path);
    std::vector<std::uint8_t> buffer;
    if (!reader.open() ||
        !reader.append(buffer, std::min(FIRST_READ, readLimit(Format::Raw, flashSize)))) {
        error = reader.failure();
        return false;
    }
    if (buffer.empty()) {
        error = "empty file";
        return false;
    }
    const Format format = formatOf(buffer.data(), buffer.size());
    Image decoded;
    std::size_t start = 0;
    if (format == Format::Mcs) {
        if (!streamMcs(reader, buffer, flashSize, decoded, error))
            return false;
    } else if (!reader.appendUpTo(buffer, readLimit(format, flashSize))) {
        error = reader.failure();
        return false;
    } else if (buffer.size() == readLimit(format, flashSize)) {
        error = detail::largerThanFlash(flashSize);
        return false;
    } else if (locateImage(format, buffer.data(), buffer.size(), flashSize, decoded, start,
                           error)) {
        // The file's buffer becomes the image: a flash-sized image is never held twice.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        decoded.bytes = std::move(buffer);
        decoded.segments = {{0, static_cast<std::uint32_t>(decoded.bytes.size())}};
    } else {
        return false;
    }
    out = std::move(decoded);
    return true;
}

// The path as it goes into a one-line message: control characters would break the line.
std::string printablePath(const std::string& path) {
    std::string printable = path;
    std::replace_if(
        printable.begin(), printable.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return printable;
}

const char* const OUT_OF_MEMORY = "not enough memory to decode it";

// After a failed allocation the memory the failed step held is free again, so a short message
// fits; should even that fail, the error stays empty rather than the failure escaping.
template <typename Describe> bool outOfMemory(std::string& error, Describe describe) {
    try {
        error = describe();
    } catch (const std::bad_alloc&) {
        error.clear();
    }
    return false;
}

bool startsAt(const std::string& text, std::size_t at, const char* lowerCase) {
    for (; *lowerCase != '\0'; ++at, ++lowerCase)
        if (at >= text.size() || std::tolower(static_cast<unsigned char>(text[at])) != *lowerCase)
            return false;
    return true;
}

} // namespace

bool loadImage(const std::string& path, std::uint32_t flashSize, Image& out, std::string& error) {
    try {
        std::string what;
        if (loadInto(path, flashSize, out, what))
            return true;
        error = printablePath(path) + ": " + what;
        return false;
    } catch (const std::bad_alloc&) {
        return outOfMemory(error, [&path] { return printablePath(path) + ": " + OUT_OF_MEMORY; });
    }
}

bool decodeImage(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
                 std::string& error) {
    try {
        return decodeInto(data, size, flashSize, out, error);
    } catch (const std::bad_alloc&) {
        return outOfMemory(error, [] { return std::string(OUT_OF_MEMORY); });
    }
}

std::uint64_t dataBytes(const Image& image) {
    std::uint64_t bytes = 0;
    for (const Segment& segment : image.segments)
        bytes += segment.length;
    return bytes;
}

bool placeAt(Image& image, std::uint32_t offset, std::uint32_t flashSize, std::string& error) {
    const std::uint64_t end = std::uint64_t{offset} + image.bytes.size();
    if (end > flashSize) {
        error = "the image's " + std::to_string(image.bytes.size()) + " bytes from " +
                hexAddress(offset) + " run past the end of the flash at " + hexAddress(flashSize);
        return false;
    }
    image.address = offset;
    image.segments = {{offset, static_cast<std::uint32_t>(image.bytes.size())}};
    return true;
}

std::size_t utf8SequenceAt(const std::uint8_t* text, std::size_t size, std::size_t at) {
    const std::uint8_t lead = text[at];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > size || text[at + 1] < low || text[at + 1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (text[at + i] < 0x80 || text[at + i] > 0xBF)
            return 0;
    return length;
}

namespace {

bool isTextControl(unsigned character) {
    return character == '\t' || character == '\n' || character == '\r' || character == '\f';
}

bool isUtf8Text(const std::uint8_t* text, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = utf8SequenceAt(text, size, at);
        if (length == 0 || (text[at] < 0x20 && !isTextControl(text[at])) || text[at] == 0x7F)
            return false;
        at += length;
    }
    return true;
}

// Text of two-byte units after its byte-order mark, either byte order.
bool isUtf16Text(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4 || bytes.size() % 2 != 0)
        return false;
    const bool little = bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (!little && !(bytes[0] == 0xFE && bytes[1] == 0xFF))
        return false;
    for (std::size_t at = 2; at < bytes.size(); at += 2) {
        const unsigned unit =
            little ? bytes[at] | bytes[at + 1] << 8 : bytes[at] << 8 | bytes[at + 1];
        if ((unit < 0x20 && !isTextControl(unit)) || unit == 0x7F || unit >= 0xFFFE)
            return false;
    }
    return true;
}

bool isBlankLine(const std::string& line) {
    return line.find_first_not_of(" \t\r\f") == std::string::npos;
}

bool isRecordLine(const std::string& line) {
    const std::size_t start = line.find_first_not_of(" \t");
    return start != std::string::npos && line[start] == ':';
}

// The first line of the text that is no record, counted from 1, for text that holds records;
// 0 when it holds none.
std::size_t firstLineThatIsNoRecord(const std::string& text) {
    std::size_t found = 0, number = 1;
    bool records = false;
    for (std::size_t begin = 0; begin < text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const std::string line = text.substr(begin, end - begin);
        records = records || isRecordLine(line);
        if (found == 0 && !isBlankLine(line) && !isRecordLine(line))
            found = number;
        begin = end + 1;
    }
    return records ? found : 0;
}

} // namespace

std::string textInsteadOfImage(const std::vector<std::uint8_t>& bytes) {
    if (isUtf16Text(bytes))
        return "UTF-16 text, not a configuration image (an .mcs file must be ASCII or UTF-8)";
    const std::size_t mark =
        startsWith(bytes.data(), bytes.size(), UTF8_BYTE_ORDER_MARK, sizeof UTF8_BYTE_ORDER_MARK)
            ? sizeof UTF8_BYTE_ORDER_MARK
            : 0;
    if (bytes.empty() || !isUtf8Text(bytes.data() + mark, bytes.size() - mark))
        return {};
    const std::size_t line =
        firstLineThatIsNoRecord(std::string(bytes.begin() + mark, bytes.end()));
    if (line != 0)
        return "line " + std::to_string(line) +
               " is not an Intel HEX record, and the file is text, not a configuration image";
    return "text throughout, not a configuration image";
}

bool hasSyncWord(const std::vector<std::uint8_t>& bytes) {
    constexpr std::uint8_t SYNC_WORD[] = {0xAA, 0x99, 0x55, 0x66};
    const auto end =
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), SYNC_WINDOW));
    return std::search(bytes.begin(), end, std::begin(SYNC_WORD), std::end(SYNC_WORD)) != end;
}

std::size_t afterVendorPrefix(const std::string& part) {
    return startsAt(part, 0, "xc") || startsAt(part, 0, "xq") ? 2 : 0;
}

bool isKintex7Part(const std::string& part) {
    std::size_t at = afterVendorPrefix(part);
    if (!startsAt(part, at, "7k"))
        return false;
    const std::size_t number = at + 2;
    for (at = number; at < part.size() && std::isdigit(static_cast<unsigned char>(part[at])); ++at)
        continue;
    return at > number && startsAt(part, at, "t");
}

bool namesPart(const std::string& headerPart, const std::string& device) {
    std::string lowerCase;
    for (std::size_t at = afterVendorPrefix(device); at < device.size(); ++at)
        lowerCase += static_cast<char>(std::tolower(static_cast<unsigned char>(device[at])));
    return startsAt(headerPart, afterVendorPrefix(headerPart), lowerCase.c_str());
}

} // namespace image
