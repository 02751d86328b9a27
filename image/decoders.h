// The decoders behind image_formats.h, for its own sources.
#pragma once

#include "image_formats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace image::detail {

// "larger than the N-byte flash"
std::string largerThanFlash(std::uint32_t flashSize);

// The longest a .bit header can be: the signature, four text fields of at most 65535 bytes each,
// and the bitstream's key and length.
constexpr std::size_t MAX_BIT_HEADER = 13 + 4 * (1 + 2 + 65535) + 1 + 4;

bool isBitSignature(const std::uint8_t* data, std::size_t size);
// Reads a whole .bit file's header into out's fields and finds where its bitstream starts, which
// runs to the end of the file; false with error when the file is not consistent.
bool readBitHeader(const std::uint8_t* data, std::size_t size, std::uint32_t flashSize, Image& out,
                   std::size_t& bitstreamStart, std::string& error);

// 0 to 15 for a hex digit of either case, else -1.
int hexValue(char c);

// Decodes .mcs text handed over in pieces of any size, so that a file never has to be held whole.
class McsDecoder {
  public:
    explicit McsDecoder(std::uint32_t flashSize) : flashSize(flashSize) {}

    // The next piece of the text; false once something is wrong, error() then says what.
    bool feed(const std::uint8_t* text, std::size_t size);
    // After the last piece; false when the text ends badly or holds no data.
    bool finish(Image& out);
    const std::string& error() const { return failure; }

  private:
    bool takeLine();
    bool takeRecordLine();
    bool takeRecord();
    bool store(std::uint16_t offset, const std::uint8_t* data, std::uint8_t count);
    bool fail(const std::string& what);
    std::vector<Segment> segmentsGiven() const;

    std::uint32_t flashSize;
    std::uint64_t textSize = 0;
    std::string line;                 // the line being read, without its LF
    std::vector<std::uint8_t> record; // the last record line's bytes
    std::uint64_t lineNumber = 1;
    std::uint32_t upperAddress = 0; // from the last extended linear address record, already << 16
    bool ended = false;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> written;
    std::string failure;
};

} // namespace image::detail
