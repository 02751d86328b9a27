/*
 * Encodes known images as raw, .bit and .mcs data, decodes them again and compares format, bytes
 * and header fields, then feeds damaged or oversized input and compares the error text. Input goes
 * through decode for bytes in memory or through load for a file in the test's scratch folder, and
 * both hand back success, image and error together in a Decoded. The images come from a generator
 * with a fixed seed, so an expected image can be made again instead of being stored. Tables of
 * cases drive nearly all tests, and the messages in them are part of what is tested: changing a
 * wording in the decoder means changing it here.
 */
#include "image_formats.h"
#include "image_writers.h"
#include "refused_allocations.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t FLASH = 0x1000000;

// An image laid out like a Kintex-7 bitstream: padding, bus-width words, sync, then varied data.
Bytes kintexLike(std::size_t size) {
    Bytes image(32, 0xFF);
    const Bytes words = {0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
    image.insert(image.end(), words.begin(), words.end());
    std::uint32_t state = 0x2545F491;
    while (image.size() < size) {
        // A xorshift generator: from a state that is not zero it never reaches zero, so the data
        // does not run dry into equal bytes. The same size gives the same image on each run.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image.push_back(static_cast<std::uint8_t>(state));
    }
    image.resize(size);
    return image;
}

struct Decoded {
    bool ok = false;
    image::Image image;
    std::string error;
};

Decoded decode(const Bytes& data, std::uint32_t flashSize = FLASH) {
    Decoded result;
    result.ok = image::decodeImage(data.data(), data.size(), flashSize, result.image, result.error);
    return result;
}

// GoogleTest builds a new fixture object for each test, so each test has its own ScratchFolder and
// file names may be reused between tests.
class TemporaryFolder : public ::testing::Test {
  protected:
    std::string fileWith(const std::string& name, const Bytes& bytes) {
        const std::string path = scratch.file(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        // An empty vector may have a null data pointer, which fwrite should not be given. Opening
        // with "wb" has already made the empty file.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        return path;
    }

    // A file of this size, all zero, that takes no room on the disk.
    std::string sparseFile(const std::string& name, off_t size) {
        const std::string path = scratch.file(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        // Extending a file with ftruncate writes no data, so a file of 1 TiB can be made at once.
        // The check shows a file system that does not allow the size, which would otherwise look
        // like a fault in the loader.
        EXPECT_EQ(ftruncate(fileno(file), size), 0);
        std::fclose(file);
        return path;
    }

    Decoded load(const std::string& path, std::uint32_t flashSize = FLASH) {
        Decoded result;
        result.ok = image::loadImage(path, flashSize, result.image, result.error);
        return result;
    }

    const ScratchFolder scratch{"image-formats-test"};
};

using Encoder = std::function<Bytes(const Bytes&)>;

struct Encoding {
    const char* name;
    Encoder encode;
    image::Format format;
};

// Each entry pairs a writer with the format the decoder must recognise. The .mcs entries differ
// only in text form: record length, line end and letter case must have no influence on the decoded
// bytes.
const Encoding ENCODINGS[] = {
    {"raw", [](const Bytes& image) { return image; }, image::Format::Raw},
    {"bit", [](const Bytes& image) { return bitFile(image); }, image::Format::Bit},
    {"mcs", [](const Bytes& image) { return bytesOf(mcsText(image)); }, image::Format::Mcs},
    {"mcs, CRLF, lower case, 32-byte records",
     [](const Bytes& image) {
         return bytesOf(mcsText(image, {32, "\r\n", true}));
     },
     image::Format::Mcs},
    {"mcs, one-byte records",
     [](const Bytes& image) {
         return bytesOf(mcsText(image, {1, "\n", false}));
     },
     image::Format::Mcs},
};

// Overwrites the first bytes and keeps the size, so start must not be longer than size.
Bytes withStart(Bytes start, std::size_t size) {
    Bytes image = kintexLike(size);
    std::copy(start.begin(), start.end(), image.begin());
    return image;
}

// An empty string gives a blank line. It carries no record but still counts in the line numbers of
// error messages.
std::string lines(std::initializer_list<std::string> texts) {
    std::string joined;
    for (const std::string& text : texts)
        joined += text + "\n";
    return joined;
}

} // namespace

TEST_F(TemporaryFolder, EveryFormatRoundTripsFromMemoryAndFromAFile) {
    // The image that begins with ':' matters most in the raw encoding, where it looks like the
    // start of an .mcs record. The 0xFF after it is no hex digit, so it must stay raw.
    const Bytes images[] = {
        kintexLike(1),
        kintexLike(70000), // beyond one 64 KiB address segment, and several reads of the file
        withStart({':', 0xFF}, 600),
        withStart({0x00, 0x09, 0x0F, 0xF0}, 600), // like the .bit signature, but only its start
    };
    for (const Encoding& encoding : ENCODINGS)
        for (const Bytes& original : images) {
            SCOPED_TRACE(std::string(encoding.name) + ", " + std::to_string(original.size()) +
                         " bytes");
            const Bytes file = encoding.encode(original);
            // The same file name is used each time, since opening for writing empties the old
            // file. Both ways in must agree, although load receives the data in pieces and decode
            // has it whole.
            for (const Decoded& got : {decode(file), load(fileWith("image", file))}) {
                ASSERT_TRUE(got.ok) << got.error;
                EXPECT_EQ(got.image.format, encoding.format);
                EXPECT_TRUE(got.image.bytes == original);
            }
        }
}

TEST(BitFile, HeaderFieldsAreKeptWithoutTheirNul) {
    const BitFields fields;
    const Decoded got = decode(bitFile(kintexLike(64), fields));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.image.design, fields.design);
    EXPECT_EQ(got.image.part, fields.part);
    EXPECT_EQ(got.image.date, fields.date);
    EXPECT_EQ(got.image.time, fields.time);
}

TEST(ImageFormats, AnImageOfTheFlashSizeFitsAndOneByteMoreDoesNot) {
    // This is 131072 bytes, two full 64 KiB address segments. One-byte .mcs records need 14
    // characters for each byte here, so the limit on the text length must leave room for them, and
    // one byte more must be refused for its size and not for its text.
    constexpr std::uint32_t flash = 0x20000;
    for (const Encoding& encoding : ENCODINGS) {
        SCOPED_TRACE(encoding.name);
        EXPECT_TRUE(decode(encoding.encode(kintexLike(flash)), flash).ok);
        const Decoded over = decode(encoding.encode(kintexLike(flash + 1)), flash);
        EXPECT_FALSE(over.ok);
        EXPECT_NE(over.error.find("larger than the 131072-byte flash"), std::string::npos)
            << over.error;
    }
}

TEST(ImageFormats, ARawImageThatOnlyBeginsLikeAnotherFormatStaysRaw) {
    // Differs from the .bit signature only in the 13th byte, 0x02. The 0x61 after it is 'a', the
    // key of the first header field, so what follows looks right and only a comparison of the
    // whole signature tells them apart.
    const Bytes signatureButLastByte = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                        0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x02, 0x61};
    // A lone 0x00 or ':' is too little to name a format, so it is data. In the other text cases
    // something that is no hex digit stands too near the colon, or a byte that is no line end
    // comes before it.
    const Bytes cases[] = {
        signatureButLastByte,
        {0x00},
        {':'},
        bytesOf(":123456789G and more"),
        bytesOf(": 10000000"),
        bytesOf("\n\n\xFF:1000000000"),
    };
    for (const Bytes& raw : cases) {
        const Decoded got = decode(raw);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.image.format, image::Format::Raw);
        EXPECT_TRUE(got.image.bytes == raw);
    }
}

TEST(ImageFormats, AFileCutOffWithinAFormatsBeginningIsRefused) {
    const Bytes bit = bitFile(kintexLike(16));
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(bit.begin(), bit.begin() + 2), ".bit file cut off within its signature"},
        {Bytes(bit.begin(), bit.begin() + 12), ".bit file cut off within its signature"},
        {bytesOf(":1"), ".mcs line 1: odd number of hex digits"},
        {bytesOf("\r\n:020000"), ".mcs line 2: too short for a record"},
    };
    for (const auto& [file, error] : cases) {
        const Decoded got = decode(file);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, error);
    }
}

TEST(BitFile, EveryCutThroughTheFileIsRefused) {
    const Bytes whole = bitFile(kintexLike(40));
    // Starts at 2 because the first byte alone, 0x00, is accepted as a raw image. From there each
    // cut, whether in the signature, a field, a length or the bitstream, must be noticed.
    for (std::size_t size = 2; size < whole.size(); ++size) {
        const Decoded got = decode(Bytes(whole.begin(), whole.begin() + size));
        EXPECT_FALSE(got.ok) << size;
        EXPECT_NE(got.error.find("cut off"), std::string::npos) << size << ": " << got.error;
    }
}

TEST(BitFile, InconsistentHeadersAreRefused) {
    // Short fields make the layout easy to point into: the signature (0-12), 'a' (13-17),
    // 'b' (18-26), 'c' (27-31), 'd' (32-36), 'e' and its length (37-41), the bitstream (42-).
    const BitFields shortFields{"d", "7k70t", "x", "y"};
    const Bytes good = bitFile(kintexLike(100), shortFields);
    // Works on a copy, so one case's damage does not reach the next. The function passed in edits
    // by the offsets listed above and depends on the short fields staying as they are.
    const auto changed = [&good](std::function<void(Bytes&)> change) {
        Bytes file = good;
        change(file);
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t flashSize;
        std::string error;
    };
    // Each case breaks one thing only. For instance, setting both length bytes of 'd' to 0xFF
    // announces 65535 bytes of text, far beyond the file. The string with a NUL inside is given
    // its length of 5, since it would otherwise end at that NUL.
    const Case cases[] = {
        {"field out of order", changed([](Bytes& f) { f[18] = 'c'; }), FLASH,
         ".bit header: 'c' where field 'b' belongs"},
        {"unknown key before the bitstream", changed([](Bytes& f) { f[37] = 0x01; }), FLASH,
         ".bit header: 0x01 where field 'e' belongs"},
        {"text without its NUL", changed([](Bytes& f) { f[26] = 'x'; }), FLASH,
         ".bit header: field 'b' does not end in NUL"},
        {"length without room for the NUL", changed([](Bytes& f) { f[19] = f[20] = 0; }), FLASH,
         ".bit header: field 'b' has length 0, without its NUL"},
        {"length beyond the file", changed([](Bytes& f) { f[33] = f[34] = 0xFF; }), FLASH,
         ".bit header cut off in field 'd'"},
        {"control character", bitFile(kintexLike(100), {"d", "7k70t\x1b[2J", "x", "y"}), FLASH,
         ".bit header: field 'b' holds a control character"},
        {"NUL inside a field", bitFile(kintexLike(100), {std::string("top\0x", 5)}), FLASH,
         ".bit header: field 'a' holds a control character"},
        {"bytes after the bitstream", changed([](Bytes& f) {
             // The bitstream's announced length stays 100, so these two bytes belong to nothing
             // and are refused rather than dropped.
             f.insert(f.end(), {1, 2});
         }),
         FLASH, ".bit file: 2 bytes after its bitstream of 100 bytes"},
        {"bitstream shorter than announced", changed([](Bytes& f) { f.pop_back(); }), FLASH,
         ".bit file cut off: bitstream of 100 bytes announced, 99 present"},
        {"empty bitstream", bitFile({}), FLASH, ".bit file: empty bitstream"},
        {"bitstream larger than the flash", good, 99,
         ".bit file: bitstream of 100 bytes, larger than the 99-byte flash"},
    };
    for (const Case& c : cases) {
        const Decoded got = decode(c.file, c.flashSize);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
}

TEST(McsFile, AcceptsWhatWellFormedTextMayHold) {
    const std::string first = mcsRecord(0x00, 0x0002, {1, 2});
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t flashSize;
        std::uint32_t address; // of the lowest byte given
        Bytes image;
    };
    // The image starts at the lowest address that holds data, not at 0. In the first case bytes
    // lie at 2, 3 and 6, so 4 and 5 are filled with 0xFF and five bytes come out. An empty data
    // record at 0x0100 must not stretch the image, and a record may end exactly at the flash's
    // end: 0x000E plus two bytes is 16.
    const Case cases[] = {
        {"gaps filled with 0xFF, the image starting at its first record",
         lines({mcsUpperAddress(0), first, mcsRecord(0x00, 0x0006, {3}), MCS_END}),
         FLASH,
         2,
         {1, 2, 0xFF, 0xFF, 3}},
        {"records in any order, no extended address record",
         lines({mcsRecord(0x00, 0x0004, {5}), mcsRecord(0x00, 0x0000, {4}), MCS_END}),
         FLASH,
         0,
         {4, 0xFF, 0xFF, 0xFF, 5}},
        {"blank lines, blanks at line ends, blank lines after the end",
         "\n\n" + first + " \t\r\n\r\n" + MCS_END + "\r\n\n \n",
         FLASH,
         2,
         {1, 2}},
        {"no line end after the last record", first + "\n" + MCS_END, FLASH, 2, {1, 2}},
        {"a UTF-8 byte-order mark before the first record",
         "\xEF\xBB\xBF" + lines({first, MCS_END}),
         FLASH,
         2,
         {1, 2}},
        {"empty data record",
         lines({first, mcsRecord(0x00, 0x0100, {}), MCS_END}),
         FLASH,
         2,
         {1, 2}},
        {"start address records, which carry nothing for the flash",
         lines({mcsRecord(0x03, 0, {0, 0, 0x12, 0x34}), first, mcsRecord(0x05, 0, {0, 0, 0, 0x80}),
                MCS_END}),
         FLASH,
         2,
         {1, 2}},
        {"data up to the flash's last byte", lines({mcsRecord(0x00, 0x000E, {8, 9}), MCS_END}), 16,
         14, Bytes{8, 9}},
    };
    for (const Case& c : cases) {
        const Decoded got = decode(bytesOf(c.text), c.flashSize);
        ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
        EXPECT_EQ(got.image.format, image::Format::Mcs) << c.name;
        EXPECT_EQ(got.image.address, c.address) << c.name;
        EXPECT_TRUE(got.image.bytes == c.image) << c.name;
    }
}

TEST(McsFile, AddressesBeyondASegmentRunOn) {
    // The first data record begins at 0x1FFFF, the last byte of its 64 KiB segment. Its second
    // byte must go on to 0x20000 and not wrap round to 0x10000, and the later upper address record
    // leads back to 0.
    const std::string text = lines({mcsUpperAddress(0x10000), mcsRecord(0x00, 0xFFFF, {1, 2}),
                                    mcsUpperAddress(0), mcsRecord(0x00, 0x0000, {3}), MCS_END});
    const Decoded got = decode(bytesOf(text));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.image.bytes.size(), 0x20001u);
    EXPECT_EQ(got.image.bytes[0], 3);
    EXPECT_EQ(got.image.bytes[0x1FFFF], 1);
    EXPECT_EQ(got.image.bytes[0x20000], 2);
    // Apart from the three bytes given, the whole range must be filling. This would also show a
    // stray copy of a byte written to a wrapped address.
    EXPECT_EQ(std::count(got.image.bytes.begin(), got.image.bytes.end(), 0xFF), 0x20001 - 3);
}

TEST(McsFile, BadRecordsAreRefusedWithTheirLine) {
    // The checksum makes the sum of all bytes zero modulo 256: 04 + 01 + 02 + 03 + 04 is 0x0E, and
    // 0x100 - 0x0E is 0xF2.
    const std::string data = mcsRecord(0x00, 0x0000, {1, 2, 3, 4}); // ":0400000001020304F2"
    const std::string start = mcsUpperAddress(0);
    // Offsets count from zero: the colon is at 0, the count at 1, the address at 3, the type at 7,
    // the data at 9 and the checksum at 17. Columns in messages count from one, so an edit at 9 is
    // reported as column 10.
    const auto edited = [&data](std::size_t at, std::size_t length, const std::string& by) {
        return std::string(data).replace(at, length, by);
    };
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t flashSize;
        std::string error;
    };
    // A good first line in many cases shows that the number reported is that of the bad line. Some
    // cases also fix the order of the checks: with its count changed to 3 the record's checksum no
    // longer fits either, but the count is what must be reported. A record holds at most 255 data
    // bytes, 521 characters, so 1100 digits are too many whatever they say.
    const Case cases[] = {
        {"checksum", lines({start, edited(17, 2, "F3")}), FLASH,
         ".mcs line 2: checksum 0xF3, expected 0xF2"},
        {"not a hex digit", lines({start, edited(9, 1, "G")}), FLASH,
         ".mcs line 2: column 10: 'G' is not a hex digit"},
        {"carriage return inside a line", lines({start, edited(9, 0, "\r")}), FLASH,
         ".mcs line 2: column 10: byte 0x0D is not a hex digit"},
        {"odd number of digits", lines({start, data + "0"}), FLASH,
         ".mcs line 2: odd number of hex digits"},
        {"count that does not match", lines({start, edited(2, 1, "3")}), FLASH,
         ".mcs line 2: record of 3 data bytes holds 4"},
        {"too short", lines({start, ":000000"}), FLASH, ".mcs line 2: too short for a record"},
        {"no colon", lines({start, edited(0, 1, "x")}), FLASH,
         ".mcs line 2: does not begin with ':'"},
        {"blank before the colon", lines({start, " " + data}), FLASH,
         ".mcs line 2: does not begin with ':'"},
        {"longer than any record", lines({start, ":" + std::string(1100, '0')}), FLASH,
         ".mcs line 2: longer than any record"},
        {"extended segment address", lines({start, mcsRecord(0x02, 0, {0x10, 0})}), FLASH,
         ".mcs line 2: record type 0x02 is not supported"},
        {"start linear address of two bytes", lines({data, mcsRecord(0x05, 0, {0, 0}), MCS_END}),
         FLASH, ".mcs line 2: start address record of 2 data bytes instead of 4"},
        {"extended address of three bytes", lines({mcsRecord(0x04, 0, {0, 1, 2}), data}), FLASH,
         ".mcs line 1: extended linear address record of 3 data bytes instead of 2"},
        {"end of file with data", lines({data, mcsRecord(0x01, 0, {0})}), FLASH,
         ".mcs line 2: end-of-file record with data"},
        {"record after the end", lines({start, MCS_END, data}), FLASH,
         ".mcs line 3: record after the end-of-file record"},
        {"second end of file", lines({data, MCS_END, "", MCS_END}), FLASH,
         ".mcs line 4: record after the end-of-file record"},
        {"no end-of-file record", lines({start, data, ""}), FLASH,
         ".mcs text ends after line 3 without an end-of-file record"},
        {"no data", lines({start, MCS_END}), FLASH, ".mcs text holds no data"},
        {"overlap", lines({data, mcsRecord(0x00, 0x0003, {9, 9}), MCS_END}), FLASH,
         ".mcs line 2: data at 0x00000003 overlaps an earlier record"},
        {"beyond the flash", lines({mcsRecord(0x00, 0x000F, {1, 2}), MCS_END}), 16,
         ".mcs line 1: data at 0x0000000F to 0x00000010, larger than the 16-byte flash"},
        {"beyond the flash by the extended address", lines({mcsUpperAddress(FLASH), data}), FLASH,
         ".mcs line 2: data at 0x01000000 to 0x01000003, larger than the 16777216-byte flash"},
        {"more text than an image for the flash needs",
         data + std::string(16 * 16 + 65536, '\n') + MCS_END, 16,
         ".mcs text longer than any image for the flash needs"},
    };
    for (const Case& c : cases) {
        const Decoded got = decode(bytesOf(c.text), c.flashSize);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
}

TEST_F(TemporaryFolder, AFileThatCannotBeAnImageGetsOneLineNamingIt) {
    constexpr std::uint32_t flash = 4096;
    std::string mcs = mcsText(kintexLike(70000));
    std::size_t lineStart = 0; // corrupt line 3000, far beyond the first read of the file
    for (int line = 1; line < 3000; ++line)
        lineStart = mcs.find('\n', lineStart) + 1;
    mcs[lineStart + 1] = 'Z';
    // The bitstream alone fills the flash exactly and would be accepted. The long tail makes the
    // file as a whole too large, so the message is about its size and not about bytes after the
    // bitstream.
    Bytes bitWithTail = bitFile(kintexLike(flash));
    bitWithTail.resize(bitWithTail.size() + 300000, 0xFF);
    mkdir(scratch.file("folder").c_str(), 0700);
    mkfifo(scratch.file("fifo").c_str(), 0600); // with no writer: an open that waited would hang
    struct Case {
        std::string path;
        std::uint32_t flashSize;
        std::string error;
        bool wholeLine = true; // else the line's start: the system's words for it may vary
    };
    // The files are made while this table is being filled. The huge file has to be refused by its
    // size, as reading 1 TiB would take far too long, and /dev/zero would never end. Writing
    // off_t{1} makes the shift by 40 happen in that type; in an int it would be out of range.
    const Case cases[] = {
        {scratch.file("absent.bin"), flash, "cannot open: No such file or directory"},
        {scratch.file("folder"), flash, "cannot open: Is a directory"},
        {scratch.file("fifo"), flash,
         "not a regular file (a pipe, a device or a socket holds no image)"},
        {"/dev/zero", flash, "not a regular file (a pipe, a device or a socket holds no image)"},
        {fileWith("empty.bin", {}), flash, "empty file"},
        {fileWith("large.bin", kintexLike(flash + 1)), flash, "larger than the 4096-byte flash"},
        {sparseFile("huge.bin", off_t{1} << 40), flash, "larger than the 4096-byte flash"},
        {fileWith("tail.bit", bitWithTail), flash, "larger than the 4096-byte flash"},
        {fileWith("late.mcs", bytesOf(mcs)), FLASH,
         ".mcs line 3000: column 2: 'Z' is not a hex digit"},
        {scratch.file("line\nbreak.bin"), flash, "cannot open: No such file or directory"},
    };
    for (const Case& c : cases) {
        image::Image kept;
        // A mark to recognise afterwards: a load that fails must leave the caller's image as it
        // was, so this one byte has to survive.
        kept.bytes = {7};
        std::string error;
        EXPECT_FALSE(image::loadImage(c.path, c.flashSize, kept, error));
        std::string printable = c.path;
        // A file name may contain a line break, which would split the message in two. The loader
        // is expected to show '?' in its place, so the same change is made to the expected path.
        std::replace(printable.begin(), printable.end(), '\n', '?');
        if (c.wholeLine)
            EXPECT_EQ(error, printable + ": " + c.error);
        else
            EXPECT_EQ(error.rfind(printable + ": " + c.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(kept.bytes == Bytes{7}) << "a failed load changed the image";
    }
}

// Adds a byte-order mark and then a zero byte to each character, before or after it. This is right
// for ASCII text only, which is all that .mcs text needs.
Bytes utf16(const std::string& text, bool littleEndian) {
    Bytes bytes = littleEndian ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
    for (const char c : text)
        bytes.insert(bytes.end(), littleEndian
                                      ? std::initializer_list<std::uint8_t>{std::uint8_t(c), 0}
                                      : std::initializer_list<std::uint8_t>{0, std::uint8_t(c)});
    return bytes;
}

TEST(RawImage, TextIsToldFromAnImageWithTheLineThatIsNoRecord) {
    const std::string mcs = lines({mcsUpperAddress(0), mcsRecord(0x00, 0x0000, {1, 2}), MCS_END});
    const struct {
        const char* name;
        Bytes bytes;
        std::string says; // empty: not text
    } cases[] = {
        {"a comment before the records", bytesOf("# generated\n" + mcs),
         "line 1 is not an Intel HEX record"},
        {"a note after blank lines and records", bytesOf("\r\n" + mcs + "done\n"),
         "line 5 is not an Intel HEX record"},
        {"a byte-order mark and a comment", bytesOf("\xEF\xBB\xBF# made by hand\n" + mcs),
         "line 1 is not"},
        {"UTF-16, little-endian", utf16(mcs, true), "UTF-16 text"},
        {"UTF-16, big-endian", utf16(mcs, false), "UTF-16 text"},
        {"prose in UTF-8", bytesOf("Gr\xC3\xBC\xC3\x9F\x65\tfrom the lab\n"), "text throughout"},
        {"a Kintex-7 image", kintexLike(5000), ""},
        {"erased flash", Bytes(5000, 0xFF), ""},
        {"Latin-1, not UTF-8", bytesOf("caf\xE9\n"), ""},
        {"text with a NUL", bytesOf(std::string("ab\0cd", 5)), ""},
        {"an overlong UTF-8 form", bytesOf("a\xC0\xAF"), ""},
    };
    for (const auto& c : cases) {
        const std::string found = image::textInsteadOfImage(c.bytes);
        // An empty expectation needs its own comparison: searching for an empty string succeeds at
        // position 0 in any text, so the other branch would pass whatever was found.
        if (c.says.empty())
            EXPECT_EQ(found, "") << c.name;
        else
            EXPECT_EQ(found.rfind(c.says, 0), 0u) << c.name << ": " << found;
    }
}

TEST(RawImage, TheSyncWordCountsWithinTheFirstKilobytesOnly) {
    const Bytes sync = {0xAA, 0x99, 0x55, 0x66};
    const auto withSyncAt = [&](std::size_t at) {
        // SYNC_WINDOW has to stay below this size, or the copy for the second position would write
        // past the end of the image.
        Bytes image(8192, 0xFF);
        std::copy(sync.begin(), sync.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
        return image;
    };
    EXPECT_TRUE(image::hasSyncWord(kintexLike(1000)));
    // Starting at SYNC_WINDOW - 4, the last of the four bytes is the last one in the window. One
    // position further it lies outside, and a sync word that is only partly inside does not count.
    EXPECT_TRUE(image::hasSyncWord(withSyncAt(image::SYNC_WINDOW - 4)));
    EXPECT_FALSE(image::hasSyncWord(withSyncAt(image::SYNC_WINDOW - 3)));
    EXPECT_FALSE(image::hasSyncWord(Bytes(3, 0xAA)));
}

TEST(Kintex7Part, TellsKintex7PartsFromOthers) {
    // An accepted name has 7k, digits and a t, in either letter case, with an optional xc or xq in
    // front and a package behind. The refused ones each miss one piece: no digits in 7kt, no t in
    // 7k325, half a prefix in x7k325t and a doubled one in xcxc7k325t.
    const std::pair<const char*, bool> cases[] = {
        {"7k325tffg900", true},
        {"7k160tfbg676", true},
        {"xc7k160tffg676-2", true},
        {"XC7K70T", true},
        {"xq7k410t-rf676", true},
        {"7a100tcsg324", false},
        {"7z020clg400", false},
        {"xcku040-ffva1156", false},
        {"7v585t", false},
        {"7k", false},
        {"7kt", false},
        {"7k325", false},
        {"x7k325t", false},
        {"xcxc7k325t", false},
        {"", false},
    };
    for (const auto& [part, kintex7] : cases)
        EXPECT_EQ(image::isKintex7Part(part), kintex7) << part;
}

TEST_F(TemporaryFolder, RunningOutOfMemoryIsReportedNotThrown) {
    const Bytes raw = kintexLike(1 << 20);
    const std::string path = fileWith("image.bin", raw);
    const Bytes mcs = bytesOf(mcsText(raw));
    // Comes after the inputs are ready, because building them takes blocks of 1 MiB or more
    // itself. The limit is half the raw size, 512 KiB, which is less than the decoded image needs
    // in each of the three ways in.
    RefusedAllocations refused(raw.size() / 2);
    for (const Decoded& got : {decode(raw), decode(mcs), load(path)}) {
        EXPECT_FALSE(got.ok);
        EXPECT_NE(got.error.find("not enough memory to decode it"), std::string::npos) << got.error;
    }
}

TEST(SampleFiles, TheBitAndMcsSamplesHoldTheRawSample) {
    // SAMPLE_FOLDER is a macro that must be defined from outside this code, and the three samples
    // differ only in their extension. Equal bytes are required, so replacing one sample means
    // making the other two again from the same image.
    const std::string sample = std::string(SAMPLE_FOLDER) + "/sample-kintex7";
    image::Image raw, bit, mcs;
    std::string error;
    ASSERT_TRUE(image::loadImage(sample + ".bin", FLASH, raw, error)) << error;
    ASSERT_TRUE(image::loadImage(sample + ".bit", FLASH, bit, error)) << error;
    ASSERT_TRUE(image::loadImage(sample + ".mcs", FLASH, mcs, error)) << error;
    EXPECT_EQ(raw.format, image::Format::Raw);
    EXPECT_EQ(bit.format, image::Format::Bit);
    EXPECT_EQ(mcs.format, image::Format::Mcs);
    EXPECT_TRUE(bit.bytes == raw.bytes);
    EXPECT_TRUE(mcs.bytes == raw.bytes);
    EXPECT_TRUE(image::isKintex7Part(bit.part)) << bit.part;
}
