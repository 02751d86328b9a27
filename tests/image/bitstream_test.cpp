// Reading 7-series configuration packets from images generated from the documented packet
// format, and the MultiBoot layout checks built on it.
#include "bitstream.h"
#include "image_formats.h"
#include "image_writers.h"
#include "multiboot.h"
#include "sample_image.h"
#include "start_checks.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t SYNC = 0xAA995566;
constexpr std::uint32_t NOOP = 0x20000000;
constexpr std::uint32_t XC7K160T = 0x0364C093;

// Puts the register number at bit 13 and up and the word count in the low bits, so write1(4, 1)
// gives 0x30008001. Neither value is masked: one too large for its field would spill into the bits
// above it and make a different header.
std::uint32_t write1(std::uint32_t reg, std::uint32_t words) {
    return 0x30000000u | reg << 13 | words;
}

// A small image of the words given after padding and the sync word, then DESYNC.
Bytes packets(std::initializer_list<std::uint32_t> words, std::size_t padding = 8) {
    // The padding is counted in bytes, not words, so a value such as 5 puts the sync word off a
    // 32-bit boundary.
    Bytes out(padding, 0xFF);
    for (std::uint32_t word : {SYNC, NOOP})
        appendBigEndian(out, word, 4);
    for (std::uint32_t word : words)
        appendBigEndian(out, word, 4);
    // DESYNC is the command 13 written to register 4, so its header has to come first. A reader
    // that stops before this point, as at a header it cannot follow, must leave desync false even
    // though the words are there.
    for (std::uint32_t word : {write1(4, 1), 13u, NOOP, NOOP})
        appendBigEndian(out, word, 4);
    return out;
}

image::BitstreamInfo read(const Bytes& bytes) {
    return image::readBitstream(bytes.data(), bytes.size());
}

// The 4 passed to make comes back in the frame data: 4 frames of 101 words of 4 bytes, 1616 bytes
// in all. That is small enough for quick tests, yet longer than the 1024 bytes to which one test
// cuts the image.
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
        // Stops the test here if nothing was found, since the fields below mean little without a
        // sync word and the IDCODE is dereferenced further down.
        ASSERT_TRUE(info.syncFound);
        EXPECT_EQ(info.syncOffset, 48u); // 8 padding words, bus width words, two more pads
        EXPECT_EQ(info.idcode, sample_image::XC7K325T);
        EXPECT_EQ(image::partOfIdcode(*info.idcode), "XC7K325T");
        EXPECT_EQ(info.wbstar, isGolden ? 0x800000u : 0u);
        EXPECT_EQ(info.iprog, isGolden);
        // An ordinary image still reads as having a WBSTAR of 0. That must not be taken for a next
        // image at address 0: without IPROG the answer is nullopt, and with it the WBSTAR value.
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
    // The first two cases are told by the register written alone, whatever the data words hold. In
    // the third, 0x60000000 has 3 in its top three bits, a packet type the reader does not know,
    // so it reports a problem and never gets to the DESYNC behind it.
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
    // Five padding bytes put the sync word at offset 5, so a search in steps of four bytes would
    // miss it. The packets after it must then be read in words counted from there, or the IDCODE
    // would come out wrong.
    const image::BitstreamInfo shifted = read(packets({write1(0x0C, 1), XC7K160T}, 5));
    EXPECT_EQ(shifted.syncOffset, 5u);
    EXPECT_EQ(shifted.idcode, XC7K160T);
    EXPECT_EQ(image::partOfIdcode(0xF364C093), "XC7K160T"); // any silicon revision

    Bytes raw(4096);
    // Neighbouring bytes differ by 7 modulo 256, so the pattern itself cannot hold a sync word.
    // After the two bytes set below comes 102 * 7 + 3 = 717, which is 0xCD as a byte, where 0x55
    // would have to be.
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    raw[100] = 0xAA; // a sync word's first bytes alone are none
    raw[101] = 0x99;
    EXPECT_FALSE(read(raw).syncFound);
}

TEST(Bitstream, TheFirstKiBOfAnImageTellHowFarItReaches) {
    const Bytes whole = sample({});
    const image::BitstreamInfo full = read(whole);
    // The cut falls inside the 1616 bytes of frame data, after the packet with the IDCODE. So the
    // IDCODE is already known while DESYNC is not, and the reader has to work out the reach from a
    // word count that points beyond its input.
    const image::BitstreamInfo start = image::readBitstream(whole.data(), 1024);
    EXPECT_TRUE(start.cutOff);
    EXPECT_FALSE(start.desync);
    EXPECT_EQ(start.idcode, full.idcode);
    // The frame data's word count says where it ends; the few packets after it are not known.
    EXPECT_LT(start.reaches, full.end);
    EXPECT_GT(start.reaches, full.end - 64);
}

// Builds the layout as a programmer would find it in the flash: the golden image is read back and
// the address of the next one is taken from its own packets, not from the argument. Both images
// get the same IDCODE, so a device conflict can come only from the incoming image.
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
    // Each incoming image is taken to cover 0x20000 bytes. From 0x400000 it ends at 0x420000,
    // clear of the update, and only its address is wrong. From 0x7F0000 it ends at 0x810000, so it
    // also covers the update's start at 0x800000 and gives a second conflict.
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
    // Erased flash has no sync word and so no image to start another or to name a device. Even an
    // image for a different device then conflicts with nothing.
    image::FlashLayout blank;
    blank.atZero = read(Bytes(4096, 0xFF));
    EXPECT_TRUE(image::layoutConflicts(blank, 0x800000, 0x820000, otherDevice).empty());
}

TEST(ImagePlacement, McsKeepsItsRecordsAddressesAndOffsetsStopAtTheFlashEnd) {
    // An upper address record sets the high 16 bits for the data records after it, so the first
    // data lands at 0x800000 + 0x0010. The two pieces do not touch, which is why they must stay
    // separate segments.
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
    // The bytes run from the lowest address to the highest, gap included: 0xFFF2 or 65522 bytes,
    // although the records carry only six.
    EXPECT_EQ(mcs.bytes.size(), 0x810002u - 0x800010u);
    EXPECT_EQ(mcs.bytes.back(), 6);

    image::Image raw;
    const Bytes bytes(0x1000, 0x5A);
    ASSERT_TRUE(image::decodeImage(bytes.data(), bytes.size(), 16u << 20, raw, error));
    // The image is 0x1000 bytes long, so here its last byte is the flash's last byte. One address
    // higher, in the next line, a single byte would fall outside and the placement is refused.
    EXPECT_TRUE(image::placeAt(raw, (16u << 20) - 0x1000, 16u << 20, error));
    EXPECT_FALSE(image::placeAt(raw, (16u << 20) - 0xFFF, 16u << 20, error));
    EXPECT_NE(error.find("past the end"), std::string::npos);
}

constexpr std::uint32_t XC7A100T = 0x03631093;

// The start of a Spartan-6 image: the same sync word, then 16-bit packets.
Bytes spartan6(std::uint32_t idcode) {
    Bytes out(16, 0xFF);
    for (std::uint16_t half :
         {0xAA99, 0x5566, 0x31E1, 0xFFFF, 0x3261, 0x0000, 0x3281, 0x0000, 0x3301, 0x2100, 0x31C2})
        appendBigEndian(out, half, 2);
    // Four bytes in big-endian order are the same as two 16-bit words with the high half first,
    // which is how the IDCODE appears among 16-bit packets.
    appendBigEndian(out, idcode, 4);
    for (std::uint16_t half : {0x30A1, 0x000D, 0x2000, 0x2000})
        appendBigEndian(out, half, 2);
    return out;
}

TEST(Bitstream, NamesTheFamilyOfTheIdcodeWhateverTheRevision) {
    // The top four bits of an IDCODE are the silicon revision. Rows such as 0x13651093 and
    // 0x24001093 have them set, so a lookup that compared all 32 bits would not find these parts,
    // while the text must still show the value as it was read.
    const struct {
        std::uint32_t idcode;
        const char* text;
        image::Family family;
    } cases[] = {
        {0x13651093, "0x13651093 (XC7K325T, Kintex-7)", image::Family::Kintex7},
        {XC7A100T, "0x03631093 (XC7A100T, Artix-7)", image::Family::Artix7},
        {0x0362F093, "0x0362F093 (XC7S50, Spartan-7)", image::Family::Spartan7},
        {0x33691093, "0x33691093 (XC7VX690T, Virtex-7)", image::Family::Virtex7},
        {0x03727093, "0x03727093 (XC7Z020, Zynq-7000)", image::Family::Zynq7000},
        {0x24001093, "0x24001093 (XC6SLX9, Spartan-6)", image::Family::Spartan6},
        {0x03822093, "0x03822093 (XCKU040, UltraScale)", image::Family::UltraScale},
        {0x04B31093, "0x04B31093 (XCVU9P, UltraScale+)", image::Family::UltraScalePlus},
        {0x0BADC093, "0x0BADC093 (a device not known by name)", image::Family::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image::idcodeText(c.idcode), c.text);
        EXPECT_EQ(image::familyOfIdcode(c.idcode), c.family) << c.text;
    }
}

TEST(Bitstream, TellsABitSwappedImageAndASpartan6OneFromA7SeriesOne) {
    const Bytes kintex = sample({});
    // Reversing the bits of each byte turns AA 99 55 66 into 55 99 AA 66. The offset is still
    // reported for such an image, but syncFound stays false, so callers cannot mistake it for one
    // that would start.
    const image::BitstreamInfo swapped = read(bitSwapped(kintex));
    EXPECT_FALSE(swapped.syncFound);
    EXPECT_TRUE(swapped.bitSwapped);
    EXPECT_EQ(swapped.syncOffset, 48u);
    EXPECT_FALSE(read(kintex).bitSwapped);

    const image::BitstreamInfo spartan = read(spartan6(0x04001093));
    EXPECT_TRUE(spartan.syncFound);
    EXPECT_TRUE(spartan.sixteenBitPackets);
    EXPECT_EQ(spartan.idcode, 0x04001093u);
    EXPECT_TRUE(spartan.problem.empty()) << spartan.problem;
    // The same 16-bit words with a 7-series IDCODE are no Spartan-6 image.
    EXPECT_FALSE(read(spartan6(XC7A100T)).sixteenBitPackets);
}

// Takes any format that decodeImage knows, not only raw bytes. It uses EXPECT because the ASSERT
// macros return without a value and so cannot stand in a function that returns an image; after a
// failure the calling test goes on.
image::Image rawImage(const Bytes& bytes) {
    image::Image loaded;
    std::string error;
    EXPECT_TRUE(image::decodeImage(bytes.data(), bytes.size(), 16u << 20, loaded, error)) << error;
    return loaded;
}

TEST(StartChecks, AKintex7StartsOnlyFromItsOwnUnswappedConfiguration) {
    sample_image::Design artix;
    artix.idcode = XC7A100T;
    BitFields spartanHeader;
    spartanHeader.part = "6slx9tqg144";
    Bytes spartanBit = spartan6(0x04001093);
    spartanBit.resize(4096, 0xFF);
    const struct {
        const char* what;
        Bytes file;
        std::vector<const char*> says; // empty: it starts
    } cases[] = {
        {"a Kintex-7 .bit", bitFile(sample({})), {}},
        {"an Artix-7 raw image", sample(artix), {"IDCODE 0x03631093 (XC7A100T, Artix-7), not a"}},
        {"an Artix-7 .bit whose header names a Kintex-7",
         bitFile(sample(artix)),
         {"not a Kintex-7's", "header names the part 7k325tffg900 but its IDCODE is 0x03631093"}},
        {"a Spartan-6 .bit",
         bitFile(spartanBit, spartanHeader),
         {"(XC6SLX9, Spartan-6), not a Kintex-7's", "header names the part 6slx9tqg144, not a"}},
        {"a bit-swapped raw image",
         bitSwapped(sample({})),
         {"bit-swapped (0x5599AA66 at byte 48)"}},
        {"an .mcs without a sync word", bytesOf(mcsText(Bytes(256, 0x5A))), {"no sync word"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> problems =
            image::startProblems(rawImage(c.file), image::MissingSync::BitAndMcs, 16u << 20);
        // Must be an ASSERT: the loop below uses the same index for both lists and would read past
        // the end of says if there were more problems than expected.
        ASSERT_EQ(problems.size(), c.says.size());
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_NE(problems[i].find(c.says[i]), std::string::npos) << problems[i];
    }
    // Raw bytes may be plain data, so a missing sync word is a problem only when the caller asks
    // for it in any format. The .mcs case above holds the same 256 bytes and is refused under
    // BitAndMcs.
    const image::Image data = rawImage(Bytes(256, 0x5A));
    EXPECT_TRUE(image::startProblems(data, image::MissingSync::BitAndMcs, 16u << 20).empty());
    EXPECT_EQ(image::startProblems(data, image::MissingSync::AnyFormat, 16u << 20).size(), 1u);
}

TEST(Multiboot, AWarmBootThatLeadsNowhereAndWritesOverTheImageAtZero) {
    const struct {
        const char* what;
        std::uint32_t next; // 0: an ordinary image, no IPROG
        std::uint32_t address;
        std::vector<const char*> says;
    } cases[] = {
        {"an update where the golden image starts it", 0x800000, 0x800000, {}},
        {"over an ordinary image at 0", 0, 0x200, {"runs over the image at 0", "never started"}},
        {"beside an ordinary image at 0", 0, 0x800000, {"no IPROG"}},
        {"at a WBSTAR inside the golden image",
         0x200,
         0x200,
         {"0x00000200, inside itself", "runs over the image at 0"}},
        {"with a WBSTAR past the flash's end",
         0x1800000,
         0x800000,
         {"past the flash's end at 0x01000000", "not at 0x00800000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sample_image::Design atZero;
        atZero.golden = c.next != 0;
        atZero.nextImage = c.next;
        image::FlashLayout layout;
        layout.flashSize = 16u << 20;
        layout.atZero = read(sample(atZero));
        layout.nextAddress = image::nextImageAddress(layout.atZero);
        image::Image update = rawImage(sample({}));
        std::string error;
        // A raw image brings no address of its own, so it has to be placed before its range can be
        // compared with the layout.
        ASSERT_TRUE(image::placeAt(update, c.address, 16u << 20, error)) << error;
        ASSERT_TRUE(image::needsFlashLayout(update));
        const std::vector<std::string> conflicts = image::flashLayoutConflicts(layout, update);
        ASSERT_EQ(conflicts.size(), c.says.size());
        for (std::size_t i = 0; i < conflicts.size(); ++i)
            EXPECT_NE(conflicts[i].find(c.says[i]), std::string::npos) << conflicts[i];
    }
}

TEST(Multiboot, EachSegmentOfAnMcsFileIsCheckedAgainstTheFilesOwnImageAtZero) {
    sample_image::Design golden;
    golden.golden = true;
    golden.nextImage = 0x800000;
    sample_image::Design artix;
    artix.idcode = XC7A100T;
    // Joins two .mcs texts into one file. The first must lose its end-of-file record, because a
    // record after that one is refused; the extra 1 removed is its line end, a single character in
    // the default style.
    const auto twoImages = [&](const sample_image::Design& update, std::uint32_t at) {
        McsStyle style;
        style.address = at;
        std::string text = mcsText(sample(golden));
        text.resize(text.size() - MCS_END.size() - 1); // one end-of-file record, after both
        return rawImage(bytesOf(text + mcsText(sample(update), style)));
    };
    const struct {
        const char* what;
        image::Image file;
        std::vector<const char*> says;
    } cases[] = {
        {"a golden image and its update", twoImages({}, 0x800000), {}},
        {"an update where the golden image does not start it",
         twoImages({}, 0x400000),
         {"the segment at 0x00400000: the image at 0 starts its next image at 0x00800000, not"}},
        {"an Artix-7 update",
         twoImages(artix, 0x800000),
         {"the segment at 0x00800000: its configuration carries IDCODE 0x03631093",
          "the segment at 0x00800000: the image carries IDCODE 0x03631093"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file brings its own image at 0, so what is in the flash does not matter and
        // startProblems can check the segments against each other. The Artix-7 update gives two
        // problems: it is wrong for a Kintex-7 and it differs from the image at 0.
        EXPECT_FALSE(image::needsFlashLayout(c.file));
        const std::vector<std::string> problems =
            image::startProblems(c.file, image::MissingSync::BitAndMcs, 16u << 20);
        ASSERT_EQ(problems.size(), c.says.size());
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_NE(problems[i].find(c.says[i]), std::string::npos) << problems[i];
    }
}

} // namespace
