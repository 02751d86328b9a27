// Configuration image files as the tools write them: a raw binary, a Xilinx .bit file (a header
// before the raw bitstream) or an Intel HEX .mcs file. The format is told from the content only:
// - .bit: the file begins with the 13-byte .bit signature;
// - .mcs: the first line that is not blank (within the first 4 KiB) begins with ':' and ten hex
//   digits;
// - a file shorter than one of those beginnings that matches it as far as it goes (two bytes at
//   least) is taken for a cut-off file of that format and refused;
// - a UTF-8 byte-order mark before an .mcs file's text is passed over;
// - anything else is raw. A Kintex-7 raw image begins with 0xFF padding, so no real one is taken
//   for another format.
// A .bit file is its signature, the fields 'a' (design), 'b' (part), 'c' (date) and 'd' (time) in
// that order, each a NUL-terminated text without control characters, then 'e' and the bitstream's
// length, which must be exactly what follows.
// An .mcs file: lines end in LF or CRLF; blank lines and blanks at line ends are passed over; hex
// digits may be of either case; data, end-of-file and extended linear address records are taken,
// start address records (types 03 and 05, nothing for a flash) passed over, others refused;
// records may come in any order but not overlap, and run on across 64 KiB boundaries; the image
// runs from the lowest address given to the highest, gaps 0xFF, and its segments say which bytes
// the records gave; the end-of-file record must be there and only blank lines may follow it.
// Nothing throws out of these functions; a failure leaves `out` as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace image {

enum class Format { Raw, Bit, Mcs };

// A stretch of flash addresses an image gives bytes for.
struct Segment {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint64_t end() const { return std::uint64_t{address} + length; }
};

struct Image {
    Format format = Format::Raw;
    std::uint32_t address = 0;       // the flash address of the first byte
    std::vector<std::uint8_t> bytes; // what goes into the flash from address on
    // The stretches the file gives, in address order, adjacent ones joined: one for a raw or .bit
    // image; for an .mcs those of its records. Flash bytes outside them are not the image's.
    std::vector<Segment> segments;
    // The .bit header's fields without their NUL, else empty. The design field keeps what the
    // tools append to the name (";UserID=...;Version=...").
    std::string design, part, date, time;
};

// The bytes the file gives for the flash: its segments' lengths added up, without the gaps
// between an .mcs file's segments.
std::uint64_t dataBytes(const Image& image);

// Reads and decodes a file. false with error set to one line that names the file and what is
// wrong (the line number for .mcs). Reads no more of a raw file than flashSize + 1 bytes, and no
// more of an .mcs file than the text of any image for the flash needs.
bool loadImage(const std::string& path, std::uint32_t flashSize, Image& out, std::string& error);

// The same for bytes already in memory; the error line then names no file.
bool decodeImage(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
                 std::string& error);

// Moves a raw or .bit image to start at offset; false with error when it would run past the
// flash's end.
bool placeAt(Image& image, std::uint32_t offset, std::uint32_t flashSize, std::string& error);

// Why bytes taken as a raw image look like text instead, in one line ("line 1 is not an Intel
// HEX record: ...", "UTF-16 text, ..."); empty when they are not text throughout. No
// configuration image is text: these are an .mcs file spoilt on its way, or the wrong file.
std::string textInsteadOfImage(const std::vector<std::uint8_t>& bytes);

// The length of the UTF-8 sequence that starts at text[at], or 0 where none does: a byte that
// cannot start one, a cut-off sequence, an overlong form, a surrogate or a code point beyond
// U+10FFFF.
std::size_t utf8SequenceAt(const std::uint8_t* text, std::size_t size, std::size_t at);

// Whether the Kintex-7 configuration sync word 0xAA995566 stands in the image's first
// SYNC_WINDOW bytes: without it, after the padding and bus-width words, the FPGA does not start
// from the image.
constexpr std::size_t SYNC_WINDOW = 4096;
bool hasSyncWord(const std::vector<std::uint8_t>& bytes);

// Whether a .bit file's part names a Kintex-7 device: "7k" followed by the device number and 't'
// ("7k325tffg900"), with or without the "xc" or "xq" prefix, in any case.
bool isKintex7Part(const std::string& part);

// Whether a .bit file's part ("7k325tffg900") names the device ("XC7K325T"), with or without the
// vendor prefix, in any case.
bool namesPart(const std::string& headerPart, const std::string& device);

} // namespace image
