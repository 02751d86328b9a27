// Writers of .bit and .mcs files of the tests' own, so that decoding is checked against files made
// independently of the decoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct BitFields {
    std::string design = "top;UserID=0XFFFFFFFF;Version=2023.2";
    std::string part = "7k325tffg900";
    std::string date = "2026/12/16";
    std::string time = "19:40:07";
};

inline void appendBigEndian(Bytes& out, std::uint32_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline Bytes bitFile(const Bytes& bitstream, const BitFields& fields = {}) {
    Bytes out = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    const std::pair<char, const std::string*> texts[] = {
        {'a', &fields.design}, {'b', &fields.part}, {'c', &fields.date}, {'d', &fields.time}};
    for (const auto& [key, text] : texts) {
        out.push_back(static_cast<std::uint8_t>(key));
        appendBigEndian(out, static_cast<std::uint32_t>(text->size() + 1), 2);
        out.insert(out.end(), text->begin(), text->end());
        out.push_back(0);
    }
    out.push_back('e');
    appendBigEndian(out, static_cast<std::uint32_t>(bitstream.size()), 4);
    out.insert(out.end(), bitstream.begin(), bitstream.end());
    return out;
}

// One Intel HEX record line, checksum included, without its line end.
inline std::string mcsRecord(std::uint8_t type, std::uint16_t address, const Bytes& data,
                             bool lowerCase = false) {
    Bytes record = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(address), type};
    record.insert(record.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t byte : record)
        sum += byte;
    record.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char digits[3];
    for (std::uint8_t byte : record) {
        std::snprintf(digits, sizeof digits, lowerCase ? "%02x" : "%02X", byte);
        line += digits;
    }
    return line;
}

inline std::string mcsUpperAddress(std::uint32_t address, bool lowerCase = false) {
    return mcsRecord(
        0x04, 0,
        {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)},
        lowerCase);
}

inline const std::string MCS_END = ":00000001FF";

struct McsStyle {
    std::size_t recordSize = 16;
    std::string lineEnd = "\n";
    bool lowerCase = false;
    std::uint32_t address = 0; // where the image's first byte goes
};

// The image in records that never cross a 64 KiB boundary, an extended linear address record
// before each 64 KiB, and the end-of-file record.
inline std::string mcsText(const Bytes& image, const McsStyle& style = {}) {
    std::string text;
    const std::size_t base = style.address;
    for (std::size_t at = base; at < base + image.size();) {
        if (at % 0x10000 == 0 || at == base)
            text +=
                mcsUpperAddress(static_cast<std::uint32_t>(at), style.lowerCase) + style.lineEnd;
        const std::size_t segmentEnd = (at / 0x10000 + 1) * 0x10000;
        const std::size_t end =
            std::min<std::size_t>({at + style.recordSize, base + image.size(), segmentEnd});
        text += mcsRecord(0x00, static_cast<std::uint16_t>(at),
                          Bytes(image.begin() + (at - base), image.begin() + (end - base)),
                          style.lowerCase) +
                style.lineEnd;
        at = end;
    }
    return text + MCS_END + style.lineEnd;
}

// Each byte with its bits in reverse order, as images for SelectMAP or BPI hold them.
inline Bytes bitSwapped(Bytes bytes) {
    for (std::uint8_t& byte : bytes) {
        std::uint8_t reversed = 0;
        for (int bit = 0; bit < 8; ++bit)
            reversed = static_cast<std::uint8_t>(reversed | ((byte >> bit) & 1) << (7 - bit));
        byte = reversed;
    }
    return bytes;
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
