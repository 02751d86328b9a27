/*
 * Recognises a .bit file by its opening bytes and reads its header: the signature, the text fields
 * 'a' to 'd', then the bitstream's key and length. readBitHeader drives a HeaderReader whose
 * position only moves forward, so the parts must be asked for in file order. The first step that
 * fails writes the shared error string and ends the chain. checkBitstream then holds the announced
 * length against the bytes left and the flash size.
 */
#include "decoders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace image::detail {

namespace {

constexpr std::uint8_t SIGNATURE[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                      0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
constexpr char BITSTREAM_KEY = 'e';

std::string quotedKey(char key) {
    return std::string("'") + key + "'";
}

std::string describeByte(std::uint8_t byte) {
    if (byte > 0x20 && byte < 0x7F)
        return quotedKey(static_cast<char>(byte));
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// Walks the header, failing with one line that says where and why.
class HeaderReader {
  public:
    HeaderReader(const std::uint8_t* data, std::size_t size, std::string& error)
        : data(data), size(size), error(error) {}

    // isBitSignature accepts a matching prefix, so a file shorter than 13 bytes is refused here.
    // After that failure position lies beyond size and nothing more may be read, as size -
    // position would wrap around.
    bool skipSignature() {
        position = sizeof SIGNATURE;
        return size >= position || fail(".bit file cut off within its signature");
    }

    // The bytes 61 00 04 74 6F 70 00 give field 'a' the text "top" and move position on by 7.
    bool textField(char key, std::string& text) {
        std::uint32_t length = 0;
        if (!fieldKey(key) || !bigEndian(2, key, length))
            return false;
        // An empty field has no last byte for the NUL test below to look at.
        if (length == 0)
            return fail(".bit header: field " + quotedKey(key) + " has length 0, without its NUL");
        if (size - position < length)
            return cutOffIn(key);
        const char* characters = reinterpret_cast<const char*>(data + position);
        position += length;
        if (characters[length - 1] != '\0')
            return fail(".bit header: field " + quotedKey(key) + " does not end in NUL");
        // The closing NUL is dropped; an earlier one fails below as a control character. Bytes
        // from 0x80 up pass.
        text.assign(characters, length - 1);
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7F)
                return fail(".bit header: field " + quotedKey(key) + " holds a control character");
        return true;
    }

    bool bitstreamLength(std::uint32_t& length) {
        return fieldKey(BITSTREAM_KEY) && bigEndian(4, BITSTREAM_KEY, length);
    }

    std::size_t offset() const { return position; }

  private:
    bool fieldKey(char key) {
        if (position == size)
            return fail(".bit header cut off before field " + quotedKey(key));
        const std::uint8_t found = data[position++];
        if (found != static_cast<std::uint8_t>(key))
            return fail(".bit header: " + describeByte(found) + " where field " + quotedKey(key) +
                        " belongs");
        return true;
    }

    // The width may be at most 4, or the first bytes would be shifted out of value.
    bool bigEndian(std::size_t width, char key, std::uint32_t& value) {
        if (size - position < width)
            return cutOffIn(key);
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | data[position++];
        return true;
    }

    bool cutOffIn(char key) { return fail(".bit header cut off in field " + quotedKey(key)); }

    bool fail(const std::string& what) {
        error = what;
        return false;
    }

    const std::uint8_t* data;
    std::size_t size;
    std::string& error;
    std::size_t position = 0;
};

bool checkBitstream(std::size_t present, std::uint32_t length, std::uint32_t flashSize,
                    std::string& error) {
    const std::string announced = "bitstream of " + std::to_string(length) + " bytes";
    // The order of the tests matters: present - length is taken only when length is the smaller,
    // and the flash size is compared only once length equals present.
    if (length == 0)
        error = ".bit file: empty bitstream";
    else if (length > present)
        error = ".bit file cut off: " + announced + " announced, " + std::to_string(present) +
                " present";
    else if (length < present)
        error = ".bit file: " + std::to_string(present - length) + " bytes after its " + announced;
    else if (length > flashSize)
        error = ".bit file: " + announced + ", " + largerThanFlash(flashSize);
    else
        return true;
    return false;
}

} // namespace

bool isBitSignature(const std::uint8_t* data, std::size_t size) {
    // Comparing no more than the bytes at hand lets a cut-off file still count as .bit; zero bytes
    // match too.
    return std::memcmp(data, SIGNATURE, std::min(size, sizeof SIGNATURE)) == 0;
}

bool readBitHeader(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
                   std::size_t& bitstreamStart, std::string& error) {
    HeaderReader header(data, size, error);
    std::uint32_t length = 0;
    // The fields of out are filled one by one, so after a failure they can hold part of the
    // header.
    if (!header.skipSignature() || !header.textField('a', out.design) ||
        !header.textField('b', out.part) || !header.textField('c', out.date) ||
        !header.textField('d', out.time) || !header.bitstreamLength(length))
        return false;
    out.format = Format::Bit;
    bitstreamStart = header.offset();
    return checkBitstream(size - bitstreamStart, length, flashSize, error);
}

} // namespace image::detail
