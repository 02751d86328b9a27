// Reading 7-series configuration packets from images generated from the documented packet
// format, and the MultiBoot layout checks built on it.
#include "bitstream.h"
#include "image_formats.h"
#include "image_writers.h"
#include "multiboot.h"
#include "sample_image.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t SYNC = 0xAA995566;
constexpr std::uint32_t NOOP = 0x20000000;
constexpr std::uint32_t XC7K160T = 0x0364C093;

std::uint32_t write1(std::uint32_t reg, std::uint32_t words) {
    return 0x30000000u | reg << 13 | words;
}

// A small image of the words given after padding and the sync word, then DESYNC.
Bytes packets(std::initializer_list<std::uint32_t> words, std::size_t padding = 8) {
    Bytes out(padding, 0xFF);
    for (std::uint32_t word : {SYNC, NOOP})
        appendBigEndian(out, word, 4);
    for (std::uint32_t word : words)
        appendBigEndian(out, word, 4);
    for (std::uint32_t word : {write1(4, 1), 13u, NOOP, NOOP})
        appendBigEndian(out, word, 4);
    return out;
}

image::BitstreamInfo read(const Bytes& bytes) {
    return image::readBitstream(bytes.data(), bytes.size());
}

Bytes sample(const sample_image::Design& design) {
    const std::vector<unsigned char> made = sample_image::make(4, design);
    return Bytes(made.begin(), made.end());
}

TEST(Bitstream, ReadsWhatAnOrdinaryAndAGoldenImageCarry) {
    sample_image::Design golden;
    golden.golden = true;
    golden.nextImage = 0x800000;
    for (const bool isGolden : {false, true}) {
        const Bytes bytes = sample(isGolden ? golden : sample_image::Design{});
        const image::BitstreamInfo info = read(bytes);
        ASSERT_TRUE(info.syncFound);
        EXPECT_EQ(info.syncOffset, 48u); // 8 padding words, bus width words, two more pads
        EXPECT_EQ(info.idcode, sample_image::XC7K325T);
        EXPECT_EQ(image::partOfIdcode(*info.idcode), "XC7K325T");
        EXPECT_EQ(info.wbstar, isGolden ? 0x800000u : 0u);
        EXPECT_EQ(info.iprog, isGolden);
        EXPECT_EQ(image::nextImageAddress(info),
                  isGolden ? std::optional<std::uint32_t>(0x800000) : std::nullopt);
        EXPECT_EQ(info.crcChecks, 1u);
        EXPECT_EQ(info.crcResets, 1u);
        EXPECT_EQ(info.frameDataBytes, 4u * 101 * 4);
        EXPECT_FALSE(info.compressed || info.encrypted || info.cutOff);
        EXPECT_TRUE(info.desync);
        EXPECT_EQ(info.end, bytes.size() - 16 * 4); // the NOOPs after DESYNC are not read
    }
}

TEST(Bitstream, TellsCompressionEncryptionAndProblems) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool compressed, encrypted;
        bool problem;
    };
    const Case cases[] = {
        {"MFWR write", packets({write1(0x0A, 2), 0, 0}), true, false, false},
        {"CBC write", packets({write1(0x0B, 4), 1, 2, 3, 4}), false, true, false},
        {"type 3 header", packets({0x60000000}), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const image::BitstreamInfo info = read(c.bytes);
        EXPECT_EQ(info.compressed, c.compressed);
        EXPECT_EQ(info.encrypted, c.encrypted);
        EXPECT_EQ(!info.problem.empty(), c.problem);
        EXPECT_EQ(info.desync, !c.problem);
    }
}

TEST(Bitstream, FindsTheSyncWordOnAnyByteAndNoneInOtherBytes) {
    const image::BitstreamInfo shifted = read(packets({write1(0x0C, 1), XC7K160T}, 5));
    EXPECT_EQ(shifted.syncOffset, 5u);
    EXPECT_EQ(shifted.idcode, XC7K160T);
    EXPECT_EQ(image::partOfIdcode(0xF364C093), "XC7K160T"); // any silicon revision

    Bytes raw(4096);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    raw[100] = 0xAA; // a sync word's first bytes alone are none
    raw[101] = 0x99;
    EXPECT_FALSE(read(raw).syncFound);
}

TEST(Bitstream, TheFirstKiBOfAnImageTellHowFarItReaches) {
    const Bytes whole = sample({});
    const image::BitstreamInfo full = read(whole);
    const image::BitstreamInfo start = image::readBitstream(whole.data(), 1024);
    EXPECT_TRUE(start.cutOff);
    EXPECT_FALSE(start.desync);
    EXPECT_EQ(start.idcode, full.idcode);
    // The frame data's word count says where it ends; the few packets after it are not known.
    EXPECT_LT(start.reaches, full.end);
    EXPECT_GT(start.reaches, full.end - 64);
}

image::FlashLayout goldenLayout(std::uint32_t next, std::uint32_t idcode) {
    sample_image::Design design;
    design.golden = true;
    design.nextImage = next;
    design.idcode = idcode;
    image::FlashLayout layout;
    layout.atZero = read(sample(design));
    layout.nextAddress = image::nextImageAddress(layout.atZero);
    sample_image::Design update;
    update.idcode = idcode;
    layout.next = read(sample(update));
    return layout;
}

TEST(Multiboot, ConflictsOfANewImageWithTheLayout) {
    const image::FlashLayout layout = goldenLayout(0x800000, sample_image::XC7K325T);
    sample_image::Design other;
    other.idcode = XC7K160T;
    const image::BitstreamInfo same = read(sample({}));
    const image::BitstreamInfo otherDevice = read(sample(other));
    struct Case {
        const char* what;
        std::uint32_t address;
        const image::BitstreamInfo* incoming;
        std::size_t conflicts;
    };
    const Case cases[] = {
        {"the update where the golden image starts it", 0x800000, &same, 0},
        {"a new golden image at 0", 0, &otherDevice, 0},
        {"elsewhere, clear of the update", 0x400000, &same, 1},
        {"over the update's start", 0x7F0000, &same, 2},
        {"for another device", 0x800000, &otherDevice, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            image::layoutConflicts(layout, c.address, c.address + 0x20000, *c.incoming).size(),
            c.conflicts);
    }
    image::FlashLayout blank;
    blank.atZero = read(Bytes(4096, 0xFF));
    EXPECT_TRUE(image::layoutConflicts(blank, 0x800000, 0x820000, otherDevice).empty());
}

TEST(ImagePlacement, McsKeepsItsRecordsAddressesAndOffsetsStopAtTheFlashEnd) {
    const std::string text =
        mcsUpperAddress(0x800000) + "\n" + mcsRecord(0x00, 0x0010, {1, 2, 3, 4}) + "\n" +
        mcsUpperAddress(0x810000) + "\n" + mcsRecord(0x00, 0x0000, {5, 6}) + "\n" + MCS_END + "\n";
    image::Image mcs;
    std::string error;
    ASSERT_TRUE(image::decodeImage(bytesOf(text).data(), text.size(), 16u << 20, mcs, error))
        << error;
    EXPECT_EQ(mcs.address, 0x800010u);
    ASSERT_EQ(mcs.segments.size(), 2u);
    EXPECT_EQ(mcs.segments[0].address, 0x800010u);
    EXPECT_EQ(mcs.segments[0].length, 4u);
    EXPECT_EQ(mcs.segments[1].address, 0x810000u);
    EXPECT_EQ(mcs.bytes.size(), 0x810002u - 0x800010u);
    EXPECT_EQ(mcs.bytes.back(), 6);

    image::Image raw;
    const Bytes bytes(0x1000, 0x5A);
    ASSERT_TRUE(image::decodeImage(bytes.data(), bytes.size(), 16u << 20, raw, error));
    EXPECT_TRUE(image::placeAt(raw, (16u << 20) - 0x1000, 16u << 20, error));
    EXPECT_FALSE(image::placeAt(raw, (16u << 20) - 0xFFF, 16u << 20, error));
    EXPECT_NE(error.find("past the end"), std::string::npos);
}

} // namespace
