/*
 * Decodes Intel HEX text into an Image, piece by piece. feed takes the text cut at any point,
 * gathers characters in line and hands each whole line to takeLine, from where it goes through
 * takeRecordLine and takeRecord to store. store fills bytes, indexed from flash address 0, and
 * marks in written which of them a record gave. finish comes once, after the last piece: it takes
 * a last line without LF, demands the end-of-file record and moves the result into out. A failure
 * leaves one line of text in failure and returns false.
 */
#include "decoders.h"
#include "hex_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace image::detail {

namespace {

// Type 02, the extended segment address, has no entry here, so takeRecord refuses it as
// unsupported.
enum RecordType : std::uint8_t {
    DATA = 0x00,
    END_OF_FILE = 0x01,
    START_SEGMENT_ADDRESS = 0x03,
    EXTENDED_LINEAR_ADDRESS = 0x04,
    START_LINEAR_ADDRESS = 0x05,
};

// Count, address (two bytes), type and checksum around a record's data.
constexpr std::size_t RECORD_FRAME = 5;
// The colon and two digits for each byte: 1 + 2 * (5 + 255) = 521 characters.
constexpr std::size_t LONGEST_RECORD_LINE = 1 + 2 * (RECORD_FRAME + 255);
// Room for trailing blanks and a CR beyond the longest record.
constexpr std::size_t LONGEST_LINE = 2 * LONGEST_RECORD_LINE;
// A record of one data byte takes 15 characters with its CRLF; no image for the flash needs more
// text than 16 bytes per flash byte, extended address records included.
constexpr std::uint64_t TEXT_PER_FLASH_BYTE = 16;
constexpr std::uint64_t TEXT_ALLOWANCE = 65536;

std::string describeCharacter(char c) {
    char text[16];
    // Where char is signed, a byte such as 0xEF would otherwise reach the format as a negative
    // number and print as 0xFFFFFFEF.
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", byte);
    return text;
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

void trimTrailingBlanks(std::string& text) {
    const std::size_t end = text.find_last_not_of(" \t\r");
    text.erase(end == std::string::npos ? 0 : end + 1);
}

} // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool McsDecoder::feed(const std::uint8_t* text, std::size_t size) {
    textSize += size;
    // Counts the text of all calls so far: for a 16 MiB flash the limit is 256 MiB plus 64 KiB.
    if (textSize > TEXT_PER_FLASH_BYTE * flashSize + TEXT_ALLOWANCE) {
        failure = ".mcs text longer than any image for the flash needs";
        return false;
    }
    const char* next = reinterpret_cast<const char*>(text);
    const char* const end = next + size;
    while (next != end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(next, '\n', end - next));
        const char* pieceEnd = lineEnd == nullptr ? end : lineEnd;
        // Tested before appending, so text without line ends cannot grow line beyond 1042
        // characters.
        if (line.size() + (pieceEnd - next) > LONGEST_LINE)
            return fail("longer than any record");
        line.append(next, pieceEnd);
        // The unfinished line stays in line until a later feed or finish completes it.
        if (lineEnd == nullptr)
            break;
        if (!takeLine())
            return false;
        next = lineEnd + 1;
    }
    return true;
}

bool McsDecoder::finish(Image& out) {
    if (!line.empty() && !takeLine())
        return false;
    if (!ended) {
        // takeLine has already moved lineNumber on, so the last line taken is one less.
        failure = ".mcs text ends after line " + std::to_string(lineNumber - 1) +
                  " without an end-of-file record";
        return false;
    }
    if (bytes.empty()) {
        failure = ".mcs text holds no data";
        return false;
    }
    out.format = Format::Mcs;
    out.segments = segmentsGiven();
    // There is a first segment here: bytes is not empty, and store marks at least one byte of each
    // record that it accepts with data.
    out.address = out.segments.front().address;
    // Index 0 was flash address 0 until now. Dropping the filler below the first segment makes
    // index 0 stand for out.address.
    bytes.erase(bytes.begin(), bytes.begin() + out.address);
    out.bytes = std::move(bytes);
    return true;
}

// Turns each run of true in written into one segment. Records for 0x10 to 0x1F and 0x20 to 0x2F,
// in either order, give a single segment at 0x10 of length 0x20.
std::vector<Segment> McsDecoder::segmentsGiven() const {
    std::vector<Segment> segments;
    for (std::uint32_t at = 0; at < written.size();) {
        const auto first = std::find(written.begin() + at, written.end(), true);
        if (first == written.end())
            break;
        const auto last = std::find(first, written.end(), false);
        segments.push_back({static_cast<std::uint32_t>(first - written.begin()),
                            static_cast<std::uint32_t>(last - first)});
        at = static_cast<std::uint32_t>(last - written.begin());
    }
    return segments;
}

// Blank lines count too, and lineNumber moves on only after the line is taken, so that fail names
// the line at fault.
bool McsDecoder::takeLine() {
    trimTrailingBlanks(line);
    if (!line.empty() && !takeRecordLine())
        return false;
    line.clear();
    ++lineNumber;
    return true;
}

bool McsDecoder::takeRecordLine() {
    if (ended)
        return fail("record after the end-of-file record");
    if (line[0] != ':')
        return fail("does not begin with ':'");
    for (std::size_t column = 1; column < line.size(); ++column)
        if (hexValue(line[column]) < 0)
            return fail("column " + std::to_string(column + 1) + ": " +
                        describeCharacter(line[column]) + " is not a hex digit");
    // With the colon counted, whole pairs of digits make the length odd.
    if (line.size() % 2 == 0)
        return fail("odd number of hex digits");
    record.clear();
    for (std::size_t column = 1; column < line.size(); column += 2)
        record.push_back(
            static_cast<std::uint8_t>(hexValue(line[column]) << 4 | hexValue(line[column + 1])));
    return takeRecord();
}

bool McsDecoder::takeRecord() {
    // Has to come first: the message below subtracts RECORD_FRAME from the size, and the type is
    // read from record[3].
    if (record.size() < RECORD_FRAME)
        return fail("too short for a record");
    const std::uint8_t count = record[0];
    if (record.size() != RECORD_FRAME + count)
        return fail("record of " + std::to_string(count) + " data bytes holds " +
                    std::to_string(record.size() - RECORD_FRAME));
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i)
        sum += record[i];
    // All bytes including the checksum add up to 0 modulo 256: ":00000001FF" gives 0x01 + 0xFF =
    // 0x100. A sum above 0x100 wraps in the message's subtraction, but hexByte keeps just the low
    // byte, which is still right.
    if (static_cast<std::uint8_t>(sum + record.back()) != 0)
        return fail("checksum " + hexByte(record.back()) + ", expected " + hexByte(0x100 - sum));
    const auto offset = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
    const std::uint8_t* data = record.data() + 4;
    switch (record[3]) {
    case DATA:
        return store(offset, data, count);
    case END_OF_FILE:
        if (count != 0)
            return fail("end-of-file record with data");
        ended = true;
        return true;
    case EXTENDED_LINEAR_ADDRESS:
        if (count != 2)
            return fail("extended linear address record of " + std::to_string(count) +
                        " data bytes instead of 2");
        // Stays in force for the data records that follow until another record of this type; data
        // bytes 00 80 give 0x00800000.
        upperAddress = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16;
        return true;
    case START_SEGMENT_ADDRESS:
    case START_LINEAR_ADDRESS:
        // Where a processor would start running: nothing for the flash.
        if (count != 4)
            return fail("start address record of " + std::to_string(count) +
                        " data bytes instead of 4");
        return true;
    default:
        return fail("record type " + hexByte(record[3]) + " is not supported");
    }
}

bool McsDecoder::store(std::uint16_t offset, const std::uint8_t* data, std::uint8_t count) {
    if (count == 0)
        return true; // says nothing about the image, wherever it points
    // In 64 bits the end cannot wrap to a low address that would pass the flash size test. The sum
    // also carries a record across a 64 KiB boundary: 16 bytes at offset 0xFFF8 under 0x00010000
    // fill 0x0001FFF8 to 0x00020007.
    const std::uint64_t address = std::uint64_t{upperAddress} + offset;
    const std::uint64_t end = address + count;
    if (end > flashSize)
        return fail("data at " + hexAddress(address) + " to " + hexAddress(end - 1) + ", " +
                    largerThanFlash(flashSize));
    // bytes and written grow together and keep the same size, so one index serves both. Records
    // that come later at lower addresses need no growth.
    if (end > bytes.size()) {
        bytes.resize(end, 0xFF);
        written.resize(end, false);
    }
    const auto first = written.begin() + static_cast<std::ptrdiff_t>(address);
    if (std::find(first, first + count, true) != first + count)
        return fail("data at " + hexAddress(address) + " overlaps an earlier record");
    std::copy(data, data + count, bytes.begin() + static_cast<std::ptrdiff_t>(address));
    std::fill(first, first + count, true);
    return true;
}

bool McsDecoder::fail(const std::string& what) {
    failure = ".mcs line " + std::to_string(lineNumber) + ": " + what;
    return false;
}

} // namespace image::detail
