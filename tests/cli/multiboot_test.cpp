// A board with a golden image at address 0 and an update further up, as it is kept in the field:
// images at their own addresses, the bytes around them kept, write protection and the MultiBoot
// layout checks, all through tavikflash against the simulated module.
#include "contains.h"
#include "image_writers.h"
#include "sample_image.h"
#include "tool_fixture.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Builds flash contents and image files, runs the command-line tool on them, and judges each run
// by its exit status, its messages and the flash file it leaves. The design helpers feed made(),
// whose bytes go into raw, .bit or .mcs files or straight into the flash. The fixture keeps its
// state in files that outlive a single run: the flash, its status register and a command log. A
// run started with logged() writes that log, and expectChangesOnlyWithin() and expectNoChange()
// read it back afterwards, so they speak for the last logged run and not for later plain tool()
// runs. Tests that need the golden image and the protected lower half call setUpBoard() before
// taking their "before" copies.
constexpr std::uint32_t UPDATE = 0x800000;
// The unit of the 0xD8 erase, 64 KiB; the 16 MiB flash has 256 of them, so UPDATE is the start of
// sector 128.
constexpr std::uint32_t SECTOR = 0x10000;
constexpr std::uint32_t XC7K160T = 0x0364C093;

Bytes made(long frames, const sample_image::Design& design) {
    const std::vector<unsigned char> bytes = sample_image::make(frames, design);
    return Bytes(bytes.begin(), bytes.end());
}

// The warm boot address is UPDATE, so a write anywhere else above this image conflicts with it.
// Tests that need another target overwrite nextImage on the returned copy.
sample_image::Design goldenDesign() {
    sample_image::Design design;
    design.golden = true;
    design.nextImage = UPDATE;
    return design;
}

// Leaves the golden flag at its default, which gives an image without IPROG that starts no other.
// Passing another idcode yields an image for a foreign device with the same layout.
sample_image::Design updateDesign(std::uint32_t idcode = sample_image::XC7K325T) {
    sample_image::Design design;
    design.seed = 0x1234567;
    design.idcode = idcode;
    return design;
}

// One line of the flash's command log. A command can be logged without having had an effect; acted
// tells the two apart, which matters when the part is in a state where it ignores ordinary
// opcodes.
struct FlashCommand {
    unsigned opcode, address, length;
    bool acted;
};

// Page program, 4 KiB erase, 64 KiB erase and the two chip erase opcodes. Anything else counts as
// no change, write enable and status register writes included, so tests that care about protection
// compare statusBits() as well. These are the opcodes with three address bytes; a part driven
// through 4-byte opcodes would need its own added here.
bool changes(const FlashCommand& command) {
    return command.opcode == 0x02 || command.opcode == 0x20 || command.opcode == 0xD8 ||
           command.opcode == 0xC7 || command.opcode == 0x60;
}

class MultibootTest : public ToolTest {
  protected:
    // The tool with the flash's command log written to "commands".
    ToolRun logged(const std::vector<std::string>& arguments, const Environment& extra = {}) {
        // The log is asked for in this call's own environment, so set-up made through tool(), such
        // as the protect run in setUpBoard(), is not mistaken for the run under test.
        Environment environment = hooked(extra);
        environment["TAVIKFLASH_TEST_FLASH_LOG"] = path("commands");
        return tool(arguments, environment);
    }

    // A log that does not exist gives an empty list, not an error. That suits runs refused before
    // the module is opened, but a caller that expects commands has to check that some came.
    std::vector<FlashCommand> commands() const {
        std::vector<FlashCommand> found;
        std::ifstream file(path("commands"));
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            // Zeroed first because extraction stops at the first missing field and leaves the
            // later ones untouched; a short line then gives zeros instead of stray values.
            FlashCommand command{};
            // The hex setting holds for the whole chain, so a length logged as 100 is 256 bytes.
            // The flag is read as a number, 0 or 1.
            fields >> std::hex >> command.opcode >> command.address >> command.length >>
                command.acted;
            found.push_back(command);
        }
        return found;
    }

    // Every erase and program of the last logged run lies in [from, to).
    void expectChangesOnlyWithin(std::uint64_t from, std::uint64_t to) const {
        // Counts the erases and programs, so that an empty log cannot pass for a well-behaved run.
        std::size_t seen = 0;
        for (const FlashCommand& command : commands()) {
            if (!changes(command))
                continue;
            ++seen;
            // The span one command can touch: 64 KiB or 4 KiB for the erases, a 256-byte page for
            // a program.
            const std::uint32_t size = command.opcode == 0xD8   ? SECTOR
                                       : command.opcode == 0x20 ? 0x1000
                                                                : 256;
            // The address is rounded down to its unit because an erase clears the whole unit
            // around it and a program stays within its page. A 0xD8 at 0x81A000 counts as 0x810000
            // to 0x820000, so it fails if the limit lies anywhere below 0x820000.
            EXPECT_GE(command.address / size * size, from) << std::hex << command.opcode;
            EXPECT_LE(command.address / size * size + size, to) << std::hex << command.opcode;
            // A chip erase carries no address, so the range checks above cannot judge it; it is
            // ruled out by its opcode.
            EXPECT_NE(command.opcode, 0xC7u);
        }
        EXPECT_GT(seen, 0u);
    }

    // Reads, identification and status commands may appear. An empty log passes too, which is
    // right for a run that ended before it sent anything.
    void expectNoChange() const {
        for (const FlashCommand& command : commands())
            EXPECT_FALSE(changes(command)) << std::hex << command.opcode << " " << command.address;
    }

    // The status register's non-volatile bits as the simulated part keeps them.
    int statusBits() const {
        // The first byte is the status register. A file not yet there or empty reads as 0, that
        // is, no protection.
        const Bytes bits = readFile(path("flash.bin.status"));
        return bits.empty() ? 0 : bits[0];
    }

    // A golden image at 0 that starts the update, the bottom half protected; the rest of the
    // flash patterned so that any byte lost shows.
    void setUpBoard() {
        // Covers the full 16 MiB, so that later comparisons also reach bytes far from any image.
        // The golden image is then copied over the start, and protection comes last, once the
        // contents are in place.
        Bytes contents = bytePattern(16u << 20, 9);
        const Bytes golden = made(300, goldenDesign());
        std::copy(golden.begin(), golden.end(), contents.begin());
        setFlash(contents);
        const ToolRun protect = tool({"protect", "--lower", "8M"});
        // A failed assertion leaves only this method, not the test that called it. 8 MiB are 128
        // sectors of 64 KiB, so 0 to 127 are protected and UPDATE is the first address that is
        // not.
        ASSERT_EQ(protect.exitStatus, 0) << protect.err;
        ASSERT_TRUE(contains(protect.out, "sectors 0 to 127 (bottom 8 MiB)")) << protect.out;
    }
};

TEST_F(MultibootTest, AnUpdateGoesToItsAddressAndNothingElseChanges) {
    const Bytes update = made(250, updateDesign()); // ends inside a sector
    writeFile("update.bit", bitFile(update));
    // The .mcs records carry the address themselves, so that run goes without --offset, while the
    // .bit file needs it on the command line. Both hold the same image and must leave the same
    // flash.
    McsStyle at;
    at.address = UPDATE;
    writeFile("update.mcs", bytesOf(mcsText(update, at)));
    const std::vector<std::vector<std::string>> runs = {
        {"program", path("update.bit"), "--offset", "0x800000"},
        {"program", path("update.mcs")},
    };
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[1]);
        // Set up anew for each file; otherwise the second run would find the update already in
        // place and could pass without writing it.
        setUpBoard();
        const int protection = statusBits();
        const Bytes before = readFile(path("flash.bin"));
        const ToolRun run = logged(arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "kept as they were")) << run.err;
        const Bytes after = readFile(path("flash.bin"));
        // Must stop the test on a mismatch: the std::equal calls below take no end for their
        // second range and would read past a shorter file.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + UPDATE, after.begin()));
        // Splits the flash into three ranges without a gap: below UPDATE unchanged, UPDATE to end
        // equal to the image, end to the last byte unchanged.
        const std::size_t end = UPDATE + update.size();
        EXPECT_TRUE(std::equal(after.begin() + UPDATE, after.begin() + end, update.begin()));
        EXPECT_TRUE(std::equal(before.begin() + end, before.end(), after.begin() + end));
        // Comparing bytes cannot show a sector that was erased and written back the same; the log
        // does. The limit is rounded up to a whole sector, since the last one is erased in full:
        // an end at 0x818B00 would give 0x820000.
        expectChangesOnlyWithin(UPDATE, (end + SECTOR - 1) / SECTOR * SECTOR);
        EXPECT_EQ(statusBits(), protection);

        const ToolRun verify = tool({"verify", path("update.bit"), "--offset", "0x800000"});
        EXPECT_EQ(verify.exitStatus, 0) << verify.err;
        const ToolRun info = tool({"info"});
        EXPECT_TRUE(contains(info.out,
                             "golden image for 0x03651093 (XC7K325T, Kintex-7), starts the "
                             "image at 0x00800000"))
            << info.out;
        EXPECT_TRUE(contains(info.out, "an image for the same device")) << info.out;
    }
}

TEST_F(MultibootTest, PartialSectorsKeepTheirOtherBytes) {
    struct Case {
        const char* what;
        std::uint32_t offset;
        std::size_t length;
        std::vector<std::string> options;
    };
    // The first case runs from 0x10F00 to 0x23245, so sector 1 must keep its first 0xF00 bytes and
    // sector 2 all from 0x3245 on. The second, 0x30100 to 0x30300, has bytes to keep on both sides
    // within a single 4 KiB. The last two end 0x8010 bytes into sector 1.
    const Case cases[] = {
        {"first and last sector partial", 0x10F00, 0x12345, {}},
        {"inside one subsector", 0x30100, 0x200, {}},
        {"from 0, the last sector partial", 0, 0x18010, {}},
        {"the same with --full", 0, 0x18010, {"--full"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Six sectors, more than any case reaches (the furthest ends at 0x30300), and restored for
        // each case so that none builds on the one before.
        const Bytes before = bytePattern(0x60000, 4);
        setFlash(before);
        writeFile("part.bin", bytePattern(c.length, 5));
        std::vector<std::string> arguments = {"program", path("part.bin"), "--offset",
                                              std::to_string(c.offset)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun run = tool(arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        Bytes expected = before;
        const Bytes part = bytePattern(c.length, 5);
        std::copy(part.begin(), part.end(), expected.begin() + c.offset);
        // Compares the whole six sectors, so a neighbour lost while a partial sector is erased and
        // rewritten shows as well as a wrong byte in the part itself.
        EXPECT_EQ(flash(0, before.size()), expected);
    }
}

TEST_F(MultibootTest, AProtectedRangeIsRefusedBeforeAnyErase) {
    setUpBoard();
    writeFile("other.bin", bytePattern(0x30000, 6));
    const Bytes before = readFile(path("flash.bin"));
    // The second run covers 0x7F0000 to 0x820000, with only its first sector protected: one
    // protected sector is enough to refuse it all, and the two free ones must not be touched
    // either.
    const std::vector<std::vector<std::string>> runs = {
        {"program", path("other.bin")},
        {"program", path("other.bin"), "--offset", "0x7F0000"},
        {"erase", "--offset", "0x10000", "--length", "64K"},
        {"erase", "--chip"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        const ToolRun run = logged(arguments);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "write-protected: sectors 0 to 127 (bottom 8 MiB), "
                                      "0x00000000 to 0x007FFFFF; nothing was changed"))
            << run.err;
        EXPECT_TRUE(contains(run.err, "--unprotect")) << run.err;
        expectNoChange();
    }
    EXPECT_EQ(readFile(path("flash.bin")), before);

    // The part protects only power-of-two multiples of a sector, so 96 KiB lies between two
    // possible sizes. It is refused with the list, not rounded.
    const ToolRun sizes = tool({"protect", "--upper", "96K"});
    EXPECT_EQ(sizes.exitStatus, 2);
    EXPECT_TRUE(contains(sizes.err, "possible: 64 KiB, 128 KiB, 256 KiB, 512 KiB, 1 MiB, 2 MiB, "
                                    "4 MiB, 8 MiB, 16 MiB"))
        << sizes.err;
    // 1 MiB is 16 sectors, 240 to 255. This replaces the bottom range, it does not add to it.
    const ToolRun upper = tool({"protect", "--upper", "1M"});
    EXPECT_TRUE(contains(upper.out, "sectors 240 to 255 (top 1 MiB)")) << upper.out;
    const ToolRun cleared = tool({"--json", "protect", "--clear"});
    EXPECT_EQ(parsedJson(cleared)["status_register"]["protected"], "none");
    // 0x5C is bits 2, 3, 4 and 6, the block protect bits of this part. Bit 5 is left out: it
    // chooses top or bottom and protects nothing by itself.
    EXPECT_EQ(statusBits() & 0x5C, 0);
}

TEST_F(MultibootTest, UnprotectPutsTheProtectionBackAlsoAfterAFaultAndACtrlC) {
    setUpBoard();
    const int protection = statusBits();
    // Without protection in force to begin with, the comparisons below would hold even if the tool
    // never restored anything.
    ASSERT_NE(protection & 0x5C, 0);
    writeFile("other.bin", bytePattern(0x30000, 6));

    const ToolRun done = tool({"program", path("other.bin"), "--unprotect"});
    EXPECT_EQ(done.exitStatus, 0) << done.err;
    EXPECT_EQ(flash(0, 0x30000), bytePattern(0x30000, 6));
    EXPECT_EQ(statusBits(), protection);

    // Bits that stay 1 make the read-back differ.
    writeFile("third.bin", bytePattern(0x30000, 7));
    const ToolRun failed = tool({"program", path("third.bin"), "--unprotect"},
                                {{"FTSIM_FAULTS", "FTS00001:weak=0x100/0xFF"}});
    // 1 is a run that failed at its work, against 2 for one refused beforehand. The protection
    // must be back in either case.
    EXPECT_EQ(failed.exitStatus, 1) << failed.err;
    EXPECT_EQ(statusBits(), protection);

    ToolProcess process =
        start({"program", path("other.bin"), "--unprotect"}, hooked({{"FTSIM_PACE", "2"}}));
    // The signal has to land while the protection is lifted and the erase is running. Sent
    // earlier, it could end the run before the register was touched, and the last check would
    // prove nothing.
    ASSERT_TRUE(process.waitForError("erase: started", std::chrono::seconds(30)));
    process.sendSignal(SIGINT);
    const ToolRun stopped = process.finish(std::chrono::seconds(30));
    // 130 is 128 plus SIGINT's number, 2. The register is read only after the process has ended,
    // so the tool must have restored it on its way out.
    EXPECT_EQ(stopped.exitStatus, 130) << stopped.err;
    EXPECT_EQ(statusBits(), protection);
}

TEST_F(MultibootTest, ImagesThatBreakTheLayoutAreRefusedUnlessForced) {
    setUpBoard();
    // The header has to name the same device as the IDCODE; a header that disagrees is a conflict
    // of its own and would hide the one with the image at 0.
    BitFields otherPart;
    otherPart.part = "7k160tffg676";
    writeFile("other-device.bit", bitFile(made(100, updateDesign(XC7K160T)), otherPart));
    writeFile("update.bit", bitFile(made(100, updateDesign())));
    // Puts an update in place for the overlap case: its 100 frames take 40,400 bytes, so it
    // reaches past 0x809DD0 and a write at 0x804000 starts inside it. The "before" copy must be
    // taken after this.
    ASSERT_EQ(tool({"program", path("update.bit"), "--offset", "0x800000"}).exitStatus, 0);
    const Bytes before = readFile(path("flash.bin"));
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string says;
    };
    const Case cases[] = {
        {"another device",
         {"program", path("other-device.bit"), "--offset", "0x800000"},
         "the image carries IDCODE 0x0364C093 (XC7K160T, Kintex-7), the image at 0 0x03651093 "
         "(XC7K325T, Kintex-7)"},
        {"another address",
         {"program", path("update.bit"), "--offset", "0xC00000"},
         "the image at 0 starts its next image at 0x00800000, not at 0x00C00000"},
        {"over the update",
         {"program", path("update.bit"), "--offset", "0x804000"},
         "runs over the image at 0x00800000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun refused = logged(c.arguments);
        EXPECT_EQ(refused.exitStatus, 2) << refused.err;
        EXPECT_TRUE(contains(refused.err, c.says)) << refused.err;
        EXPECT_TRUE(contains(refused.err, "--force")) << refused.err;
        expectNoChange();
    }
    EXPECT_EQ(readFile(path("flash.bin")), before);
    // The same conflict that refused the first case is now only a warning, and the write goes
    // ahead.
    const ToolRun forced =
        tool({"program", path("other-device.bit"), "--offset", "0x800000", "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    EXPECT_TRUE(contains(forced.err, "warning: the image carries IDCODE")) << forced.err;
}

// Both texts must stand on the same line. A conflict mentioned elsewhere in the output, beside an
// unrelated warning, does not count.
bool warnsOf(const std::string& err, const std::string& conflict) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (contains(line, "warning: ") && contains(line, conflict))
            return true;
    return false;
}

// Whatever stands at 0, golden or not: a write over it or beside a warm boot that leads nowhere
// is refused, and forced it says every conflict.
TEST_F(MultibootTest, EveryWriteAtAnOffsetIsCheckedAgainstTheImageAtZero) {
    writeFile("update.bit", bitFile(made(100, updateDesign())));
    const auto withAtZero = [](const sample_image::Design& design) {
        Bytes contents = bytePattern(16u << 20, 3);
        const Bytes atZero = made(3000, design); // 1,212,000 bytes of frame data, to 0x127ED8
        std::copy(atZero.begin(), atZero.end(), contents.begin());
        return contents;
    };
    // 0x123456 lies below the image's end at 0x127ED8, so the golden image points into its own
    // frame data. The other one, 0x1800000, is 24 MiB, beyond a 16 MiB flash.
    sample_image::Design inside = goldenDesign();
    inside.nextImage = 0x123456;
    sample_image::Design past = goldenDesign();
    past.nextImage = 0x1800000;
    const struct {
        const char* what;
        Bytes flash;
        const char* offset;
        std::vector<const char*> says;
    } cases[] = {
        {"over an ordinary design at 0",
         withAtZero(updateDesign()),
         "0x100000",
         {"this write from 0x00100000 runs over the image at 0", "never started"}},
        {"at a WBSTAR inside the golden image",
         withAtZero(inside),
         "0x123456",
         {"0x00123456, inside itself", "runs over the image at 0"}},
        {"beside a WBSTAR past the flash's end",
         withAtZero(past),
         "0x800000",
         {"past the flash's end at 0x01000000", "not at 0x00800000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setFlash(c.flash);
        const ToolRun refused = logged({"program", path("update.bit"), "--offset", c.offset});
        EXPECT_EQ(refused.exitStatus, 2) << refused.err;
        // Each case has two conflicts, and both must be reported at once, not just the first one
        // found.
        for (const char* says : c.says)
            EXPECT_TRUE(contains(refused.err, says)) << says << "\n" << refused.err;
        expectNoChange();
    }
    const ToolRun info = tool({"info"}); // the flash of the last case
    EXPECT_TRUE(contains(info.out, "no image it can start: the image at 0 starts its next image "
                                   "at 0x01800000, past the flash's end"))
        << info.out;
    // The refused runs changed nothing, but the flash still holds the last case; this one needs
    // the image that points into itself.
    setFlash(cases[1].flash);
    const ToolRun forced = tool({"program", path("update.bit"), "--offset", "0x123456", "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    for (const char* says : cases[1].says)
        EXPECT_TRUE(warnsOf(forced.err, says)) << says << "\n" << forced.err;
}

// Two images in one .mcs file, each where its records say.
std::string twoImageMcs(const Bytes& first, const Bytes& second, std::uint32_t secondAt) {
    // Only the second image is given an address; the first takes the style's default, which the
    // tests expect to be 0.
    McsStyle at;
    at.address = secondAt;
    std::string text = mcsText(first);
    // The extra 1 drops the character that follows the record. Left in the middle, the record
    // would end the file for a reader before the second image.
    text.resize(text.size() - MCS_END.size() - 1); // the end-of-file record after both
    return text + mcsText(second, at);
}

TEST_F(MultibootTest, ImagesAKintex7CannotStartFromAreRefusedWhateverTheirFormat) {
    setFlash(bytePattern(16u << 20, 4));
    const Bytes artix = made(100, updateDesign(0x03631093));
    const Bytes golden = made(100, goldenDesign());
    const Bytes update = made(100, updateDesign());
    // The .bit header names the Kintex-7 part by default, so an Artix-7 image inside contradicts
    // it and gets a message of its own. In elsewhere.mcs each image is sound alone; the fault is
    // 0x400000 against the golden image's 0x800000, which shows only when the segments are checked
    // against each other.
    const struct {
        const char* file;
        Bytes content;
        const char* says;
    } cases[] = {
        {"artix.mcs", bytesOf(mcsText(artix)), "(XC7A100T, Artix-7), not a Kintex-7's"},
        {"artix.bin", artix, "(XC7A100T, Artix-7), not a Kintex-7's"},
        {"artix.bit", bitFile(artix), "its header names the part 7k325tffg900 but its IDCODE"},
        {"swapped.mcs", bytesOf(mcsText(bitSwapped(update))), "the sync word is bit-swapped"},
        {"swapped.bit", bitFile(bitSwapped(update)), "the sync word is bit-swapped"},
        {"data.mcs", bytesOf(mcsText(bytePattern(0x1000, 5))), "no sync word (0xAA995566)"},
        {"elsewhere.mcs", bytesOf(twoImageMcs(golden, update, 0x400000)),
         "the segment at 0x00400000: the image at 0 starts its next image at 0x00800000"},
        {"other.mcs", bytesOf(twoImageMcs(golden, artix, UPDATE)),
         "the segment at 0x00800000: its configuration carries IDCODE 0x03631093"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(c.file, c.content);
        const ToolRun refused = logged({"program", path(c.file)});
        EXPECT_EQ(refused.exitStatus, 2) << refused.err;
        EXPECT_TRUE(contains(refused.err, c.says)) << refused.err;
        EXPECT_TRUE(contains(refused.err, "nothing was changed (--force")) << refused.err;
        expectNoChange();
    }
    const ToolRun forced = tool({"program", path("artix.mcs"), "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    EXPECT_TRUE(warnsOf(forced.err, cases[0].says)) << forced.err;

    // inspect gives the same verdict from the file alone, and shows it as a finding instead of
    // refusing.
    const ToolRun inspected = tool({"inspect", path("other.mcs")});
    EXPECT_TRUE(contains(inspected.out, "IDCODE:          0x03631093 (XC7A100T, Artix-7)"))
        << inspected.out;
    EXPECT_TRUE(contains(inspected.out, "kintex-7:        does not start: the segment at "
                                        "0x00800000: its configuration carries IDCODE"))
        << inspected.out;
}

// The report counts the bytes the file gives, not the addresses between its segments.
TEST_F(MultibootTest, AGoldenImageAndItsUpdateInOneMcsFileGoInTogether) {
    setFlash(bytePattern(16u << 20, 4));
    const Bytes golden = made(100, goldenDesign());
    const Bytes update = made(100, updateDesign());
    writeFile("both.mcs", bytesOf(twoImageMcs(golden, update, UPDATE)));
    const ToolRun run = tool({"program", path("both.mcs")});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The two sizes added: a count by span would exceed 8 MiB, as the second image starts at
    // 0x800000.
    EXPECT_TRUE(contains(run.err, "programmed and verified " +
                                      std::to_string(golden.size() + update.size()) + " bytes"))
        << run.err;
    EXPECT_EQ(flash(0, golden.size()), golden);
    EXPECT_EQ(flash(UPDATE, update.size()), update);

    // An ordinary image at 0, with no IPROG, never starts the one beside it.
    writeFile("plain.mcs", bytesOf(twoImageMcs(update, update, UPDATE)));
    const ToolRun inspected = tool({"inspect", path("plain.mcs")});
    EXPECT_TRUE(contains(inspected.out, "the segment at 0x00800000: the image at 0 starts no "
                                        "other image (no IPROG), so the one at 0x00800000 is "
                                        "never started"))
        << inspected.out;
}

TEST_F(MultibootTest, AddressesAreCheckedBeforeTheModuleIsTouched) {
    writeFile("update.mcs", bytesOf(mcsText(bytePattern(0x100, 1))));
    // 128 KiB, chosen against two ends: from 0x3FF0000 it reaches 0x4010000, past 64 MiB, and from
    // 0xFF0000 it reaches 0x1010000, past this part's 16 MiB but within a larger one.
    writeFile("big.bin", bytePattern(0x20000, 1));
    const ToolRun mcs = logged({"program", path("update.mcs"), "--offset", "0x800000"});
    EXPECT_EQ(mcs.exitStatus, 2);
    EXPECT_TRUE(contains(mcs.err, "an .mcs file carries its own addresses")) << mcs.err;
    // Past every part a module may carry: refused before the module is opened.
    const ToolRun past = logged({"program", path("big.bin"), "--offset", "0x3FF0000"});
    EXPECT_EQ(past.exitStatus, 2);
    EXPECT_TRUE(contains(past.err, "run past the end")) << past.err;
    expectNoChange();
    // Within a larger part but past this one: the part found refuses it, nothing changed.
    const ToolRun beyond = logged({"program", path("big.bin"), "--offset", "0xFF0000"});
    EXPECT_EQ(beyond.exitStatus, 2);
    EXPECT_TRUE(contains(beyond.err, "does not fit the flash, which ends at 0x01000000"))
        << beyond.err;
    expectNoChange();
    const ToolRun dialog =
        tool({"program", path("big.bin"), "--offset", "0x10000", "--dialog-protocol"});
    EXPECT_EQ(dialog.exitStatus, 2);
    EXPECT_TRUE(contains(dialog.err, "from address 0 only")) << dialog.err;
}

TEST_F(MultibootTest, InspectTellsWhatAnImageSaysAboutItself) {
    const Bytes golden = made(50, goldenDesign());
    writeFile("golden.bit", bitFile(golden));
    const ToolRun text = tool({"inspect", path("golden.bit")});
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    // Each fragment is looked for on its own, so the report may gain lines or change their order
    // without failing here.
    for (const char* line :
         {"part:            7k325tffg900", "sync word:       at byte 48",
          "IDCODE:          0x03651093 (XC7K325T, Kintex-7)",
          "warm boot:       WBSTAR 0x00800000, then IPROG: a golden image that starts the image "
          "at 0x00800000",
          "compressed:      no", "encrypted:       no"})
        EXPECT_TRUE(contains(text.out, line)) << line << "\n" << text.out;

    const nlohmann::json json = parsedJson(tool({"--json", "inspect", path("golden.bit")}));
    EXPECT_EQ(json["format"], "bit");
    EXPECT_EQ(json["images"][0]["next_image"], UPDATE);
    EXPECT_EQ(json["images"][0]["iprog"], true);
    EXPECT_EQ(json["images"][0]["size"], golden.size() - 64);

    // Data without a configuration image is a valid answer and exits with 0; only a file that
    // cannot be read, as the missing one below, gives 2.
    writeFile("data.bin", bytePattern(5000, 2));
    const ToolRun raw = tool({"inspect", path("data.bin")});
    EXPECT_EQ(raw.exitStatus, 0);
    EXPECT_TRUE(contains(raw.out, "none: not a 7-series configuration image")) << raw.out;
    EXPECT_EQ(tool({"inspect", path("missing.bit")}).exitStatus, 2);
}

TEST_F(MultibootTest, AFlashLeftInContinuousReadIsResetAndAnswers) {
    const ToolRun info = logged({"info"}, {{"FTSIM_FAULTS", "FTS00001:xip"}});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "Micron N25Q128")) << info.out;
    std::vector<unsigned> acted;
    // Keeps only what the part acted on. While in continuous read it does not take opcodes as
    // such, so whatever is sent to bring it out of that may be logged without effect.
    for (const FlashCommand& command : commands())
        if (command.acted)
            acted.push_back(command.opcode);
    // Stops here on a short list, since the next lines index it. The expected order is reset
    // enable, reset, then read ID: the reset works only straight after its enable, and the ID can
    // be trusted only after both.
    ASSERT_GE(acted.size(), 3u);
    EXPECT_EQ(acted[0], 0x66u);
    EXPECT_EQ(acted[1], 0x99u);
    EXPECT_EQ(acted[2], 0x9Fu);
}

} // namespace
