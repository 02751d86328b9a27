// The commands over the parts a module may carry: each part programmed, verified, read and erased
// with its own geometry and addresses, the bytes around a partial sector kept; a 32 MiB part with a
// MultiBoot update above 16 MiB; parts the table does not know, with SFDP and without.
#include "contains.h"
#include "image_writers.h"
#include "sample_image.h"
#include "tool_fixture.h"

#include <fstream>

namespace {

constexpr std::uint32_t MIB = 1u << 20;
const std::pair<const std::string, std::string> PACE_0{"FTSIM_PACE", "0"};

Bytes slice(const Bytes& bytes, std::size_t begin, std::size_t length) {
    return Bytes(bytes.begin() + begin, bytes.begin() + begin + length);
}

struct PartCase {
    const char* part; // as FTSIM_FLASH_PART names it
    const char* shownAs;
    std::uint32_t size;
    std::uint32_t sector;
    const char* addresses; // info's address line, begun
};

// By its name: the test's name carries it.
void PrintTo(const PartCase& c, std::ostream* out) {
    *out << c.part;
}

// One part of each family and geometry: the sector sizes, the four-byte ways and the sizes apart.
const PartCase PARTS[] = {
    {"N25Q128-1.8V", "Micron N25Q128 (1.8 V)", 16 * MIB, 64 * 1024, "3 bytes"},
    {"MT25QL256", "Micron N25Q256 / MT25QL256", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"MT25QL512", "Micron MT25QL512", 64 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"S25FL128S-256K", "Spansion S25FL128S (256 KiB sectors)", 16 * MIB, 256 * 1024, "3 bytes"},
    {"S25FL256S-64K", "Spansion S25FL256S (64 KiB sectors)", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"S25FL256L", "Spansion S25FL256L", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"MX25L25645G", "Macronix MX25L25645G", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"W25Q256JV", "Winbond W25Q256JV", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"IS25LP256", "ISSI IS25LP256", 32 * MIB, 64 * 1024,
     "4 bytes through the part's 4-byte opcodes"},
    {"UNKNOWN-SFDP", "", 32 * MIB, 64 * 1024, "4 bytes through the part's 4-byte opcodes"},
};

class PartCommands : public ToolTest, public testing::WithParamInterface<PartCase> {
  protected:
    ToolRun onPart(const std::vector<std::string>& arguments) const {
        return tool(arguments, {{"FTSIM_FLASH_PART", GetParam().part}, PACE_0});
    }
};

INSTANTIATE_TEST_SUITE_P(Parts, PartCommands, testing::ValuesIn(PARTS),
                         [](const testing::TestParamInfo<PartCase>& info) {
                             std::string name = info.param.part;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// An image of a sector's length starting half a sector into one: two partial sectors, their other
// bytes kept; on a part beyond 16 MiB across the 16 MiB line, where three address bytes wrap to 0.
TEST_P(PartCommands, ProgramVerifyReadAndEraseUseThePartsGeometryAndAddresses) {
    const PartCase& c = GetParam();
    const std::uint32_t line = std::min(c.size / 2, 16 * MIB);
    const std::uint32_t offset = line - c.sector / 2 + 0x100;
    const Bytes old = bytePattern(line + 2 * c.sector, 2);
    setFlash(old);
    const Bytes image = bytePattern(c.sector, 3);
    writeFile("image.bin", image);

    const ToolRun program = onPart(
        {"program", path("image.bin"), "--offset", std::to_string(offset), "--force", "--json"});
    ASSERT_EQ(program.exitStatus, 0) << program.err;
    const nlohmann::json result = parsedJson(program);
    EXPECT_EQ(result["flash"]["part"], c.shownAs);
    EXPECT_EQ(result["flash"]["size"], c.size);
    EXPECT_EQ(result["flash"]["sector_size"], c.sector);
    EXPECT_TRUE(contains(result["flash"]["address_mode"], c.addresses)) << program.out;
    Bytes wanted = old;
    std::copy(image.begin(), image.end(), wanted.begin() + offset);
    EXPECT_EQ(flash(0, old.size()), wanted);

    EXPECT_EQ(onPart({"verify", path("image.bin"), "--offset", std::to_string(offset), "--force"})
                  .exitStatus,
              0);
    const ToolRun read =
        onPart({"read", path("back.bin"), "--offset", std::to_string(line - 16), "--length", "32"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(readFile(path("back.bin")), slice(wanted, line - 16, 32));

    const std::uint32_t last = c.size - c.sector;
    const ToolRun top = onPart({"erase", "--offset", std::to_string(last - c.sector), "--length",
                                std::to_string(c.sector)});
    EXPECT_EQ(top.exitStatus, 0) << top.err;
    EXPECT_EQ(flash(0, old.size()), wanted);
    EXPECT_EQ(flash(last - c.sector, c.sector), Bytes(c.sector, 0xFF));
}

TEST_P(PartCommands, InfoInTextAndJsonNamesThePartAndHowItIsAddressed) {
    const PartCase& c = GetParam();
    const ToolRun info = onPart({"info"});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "addresses:       " + std::string(c.addresses))) << info.out;
    if (*c.shownAs != 0) {
        EXPECT_TRUE(contains(info.out, "flash:           " + std::string(c.shownAs) + ", "))
            << info.out;
    }
    const nlohmann::json json = parsedJson(onPart({"info", "--json"}));
    const std::string quad = json["flash"]["quad_enable"];
    EXPECT_TRUE(contains(info.out, "quad enable:     " + quad + "\n")) << info.out << quad;
}

class PartsTest : public ToolTest {
  protected:
    ToolRun on(const char* part, const std::vector<std::string>& arguments) const {
        return tool(arguments, {{"FTSIM_FLASH_PART", part}, PACE_0});
    }
};

Bytes made(long frames, const sample_image::Design& design) {
    const std::vector<unsigned char> bytes = sample_image::make(frames, design);
    return Bytes(bytes.begin(), bytes.end());
}

// A golden image at 0 and its update beyond 16 MiB: the FPGA reaches it only when the golden
// image has it read with four address bytes.
TEST_F(PartsTest, AMultiBootUpdateAbove16MiBNeedsAGoldenImageAskingForFourByteAddresses) {
    constexpr std::uint32_t UPDATE = 0x1400000;
    sample_image::Design update;
    update.seed = 0x1234567;
    writeFile("update.bin", made(200, update));
    const Bytes old = bytePattern(UPDATE + MIB, 4);
    const struct {
        const char* what;
        std::uint32_t bspi;
        std::vector<std::string> options;
        int exitStatus;
    } cases[] = {
        {"three-byte reads", 0, {}, 2},
        {"fast read with three bytes", 0x0B, {}, 2},
        {"forced", 0, {"--force"}, 0},
        {"four-byte fast read", 0x0C, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sample_image::Design golden;
        golden.golden = true;
        golden.nextImage = UPDATE;
        golden.bspi = c.bspi;
        writeFile("golden.bin", made(300, golden));
        setFlash(old);
        const ToolRun atZero = on("MT25QL256", {"program", path("golden.bin")});
        ASSERT_EQ(atZero.exitStatus, 0) << atZero.err;
        const Bytes before = readFile(path("flash.bin"));

        std::vector<std::string> arguments{"program", path("update.bin"), "--offset",
                                           std::to_string(UPDATE)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun run = on("MT25QL256", arguments);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
        if (c.exitStatus != 0) {
            EXPECT_TRUE(contains(run.err, "does not ask the FPGA for 32-bit SPI addresses"))
                << run.err;
            EXPECT_EQ(readFile(path("flash.bin")), before);
            continue;
        }
        EXPECT_EQ(flash(UPDATE, readFile(path("update.bin")).size()), readFile(path("update.bin")));
        EXPECT_EQ(flash(0, UPDATE), slice(before, 0, UPDATE));
        const ToolRun info = on("MT25QL256", {"info"});
        EXPECT_TRUE(contains(info.out, "starts the image at 0x01400000")) << info.out;
    }
}

TEST_F(PartsTest, AnUnknownPartWithSfdpIsProgrammedButItsProtectionOnlyShown) {
    writeFile("image.bin", bytePattern(70000, 5));
    const ToolRun program = on("UNKNOWN-SFDP", {"program", path("image.bin"), "--force"});
    EXPECT_EQ(program.exitStatus, 0) << program.err;
    EXPECT_TRUE(contains(program.err, "the flash 0xA5 0x40 0x19 is not in the part table, using "
                                      "its SFDP: 32 MiB, 256-byte pages, erases 4 KiB (20h), "
                                      "32 KiB (52h) and 64 KiB (D8h)"))
        << program.err;
    EXPECT_EQ(flash(0, 70000), bytePattern(70000, 5));
    EXPECT_EQ(parsedJson(on("UNKNOWN-SFDP", {"info", "--json"}))["flash"]["from_sfdp"], true);

    const Bytes status = readFile(path("flash.bin.status"));
    const ToolRun protect = on("UNKNOWN-SFDP", {"protect", "--lower", "64K"});
    EXPECT_EQ(protect.exitStatus, 2) << protect.err;
    EXPECT_TRUE(contains(protect.err, "its protection bits are not in its SFDP, so the tool only "
                                      "shows them"))
        << protect.err;
    EXPECT_EQ(readFile(path("flash.bin.status")), status);
}

TEST_F(PartsTest, AnUnknownPartWithoutSfdpIsReadButNeitherErasedNorProgrammed) {
    const Bytes old = bytePattern(3 * 65536, 6);
    setFlash(old);
    writeFile("image.bin", bytePattern(70000, 7));
    const std::vector<std::string> changing[] = {
        {"program", path("image.bin"), "--force"},
        {"erase", "--offset", "0", "--length", "64K"},
        {"erase", "--chip"},
    };
    for (const std::vector<std::string>& arguments : changing) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        const ToolRun run = on("UNKNOWN", arguments);
        EXPECT_EQ(run.exitStatus, 4) << run.err;
        EXPECT_TRUE(contains(
            run.err,
            "tavikflash: the flash answers 0xA5 0x40 0x18, which is not in the part table, "
            "and no SFDP signature (read FF FF FF FF): nothing was changed\n"))
            << run.err;
    }
    EXPECT_EQ(flash(0, old.size()), old);
    const ToolRun read = on("UNKNOWN", {"read", path("back.bin"), "--length", "192K"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(readFile(path("back.bin")), old);
}

// Erases the 256 KiB architecture cannot make are refused before anything is sent.
TEST_F(PartsTest, AnEraseOfLessThanA256KiBSectorIsRefusedOnTheS25FL128S) {
    const Bytes old = bytePattern(512 * 1024, 8);
    setFlash(old);
    const ToolRun run = on("S25FL128S-256K", {"erase", "--offset", "64K", "--length", "64K"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "--offset and --length must be multiples of 262144")) << run.err;
    EXPECT_EQ(flash(0, old.size()), old);
}

// On a 32 MiB part the protected range reaches past 16 MiB, and a program below it lifts it
// only for the run.
TEST_F(PartsTest, ProtectionOnA32MiBPartCoversItsHalvesInItsOwnSectors) {
    const ToolRun protect = on("MT25QL256", {"protect", "--lower", "16M"});
    EXPECT_EQ(protect.exitStatus, 0) << protect.err;
    EXPECT_TRUE(contains(protect.out, "sectors 0 to 255 (bottom 16 MiB)")) << protect.out;
    const Bytes status = readFile(path("flash.bin.status"));
    writeFile("image.bin", bytePattern(70000, 9));

    const ToolRun refused = on("MT25QL256", {"program", path("image.bin"), "--force"});
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_TRUE(contains(refused.err, "0x00000000 to 0x00FFFFFF")) << refused.err;
    const ToolRun above = on("MT25QL256", {"program", path("image.bin"), "--force", "--offset",
                                           std::to_string(16 * MIB)});
    EXPECT_EQ(above.exitStatus, 0) << above.err;
    const ToolRun lifted =
        on("MT25QL256", {"program", path("image.bin"), "--force", "--unprotect"});
    EXPECT_EQ(lifted.exitStatus, 0) << lifted.err;
    EXPECT_EQ(flash(0, 70000), bytePattern(70000, 9));
    EXPECT_EQ(flash(16 * MIB, 70000), bytePattern(70000, 9));
    EXPECT_EQ(readFile(path("flash.bin.status")), status);

    const ToolRun upper = on("MT25QL256", {"protect", "--upper", "32M"});
    EXPECT_TRUE(contains(upper.out, "the whole array")) << upper.out;
}

} // namespace

namespace {

// The parts' registers as the simulated module keeps them beside the flash file: the status
// register's non-volatile bits first, then the other registers'.
class PartRegisters : public PartsTest {
  protected:
    Bytes registers() const { return readFile(path("flash.bin.status")); }
};

// Macronix keeps quad enable where Micron has BP3: a module built for SPI x4 boot starts only
// while it stays set.
TEST_F(PartRegisters, AMacronixPartKeepsItsQuadEnableThroughProtectAndUnprotect) {
    constexpr std::uint8_t QUAD_ENABLE = 0x40;
    writeFile("flash.bin.status", {QUAD_ENABLE});
    const ToolRun protect = on("MX25L12835F", {"protect", "--upper", "1M"});
    ASSERT_EQ(protect.exitStatus, 0) << protect.err;
    EXPECT_TRUE(contains(protect.out, "sectors 240 to 255 (top 1 MiB)")) << protect.out;
    const Bytes protectedRegisters = registers();
    ASSERT_FALSE(protectedRegisters.empty());
    EXPECT_EQ(protectedRegisters[0] & QUAD_ENABLE, QUAD_ENABLE);
    EXPECT_NE(protectedRegisters[0] & 0x3C, 0);

    writeFile("image.bin", bytePattern(70000, 10));
    const ToolRun program = on("MX25L12835F", {"program", path("image.bin"), "--force", "--offset",
                                               "0xF80000", "--unprotect"});
    EXPECT_EQ(program.exitStatus, 0) << program.err;
    EXPECT_EQ(flash(0xF80000, 70000), bytePattern(70000, 10));
    EXPECT_EQ(registers(), protectedRegisters);
    const ToolRun info = on("MX25L12835F", {"info"});
    EXPECT_TRUE(contains(info.out, "quad enable:     set (05h bit 6)")) << info.out;

    const ToolRun clear = on("MX25L12835F", {"protect", "--clear"});
    EXPECT_EQ(clear.exitStatus, 0) << clear.err;
    EXPECT_EQ(registers()[0], QUAD_ENABLE);
}

// Top/bottom is one-time programmable on these: protecting the bottom would change the part for
// good, and is refused with the reason before any register is written.
TEST_F(PartRegisters, AOneTimeBitIsNeverWritten) {
    const struct {
        const char* part;
        const char* size;
    } cases[] = {{"MX25L12835F", "64K"}, {"S25FL128S-64K", "256K"}, {"IS25LP128", "64K"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        std::filesystem::remove(path("flash.bin.status"));
        ASSERT_EQ(on(c.part, {"info"}).exitStatus, 0);
        const Bytes before = registers();
        const ToolRun run = on(c.part, {"protect", "--lower", c.size});
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "one-time programmable: the tool never writes it"))
            << run.err;
        EXPECT_EQ(registers(), before);
        const ToolRun upper = on(c.part, {"protect", "--upper", c.size});
        EXPECT_EQ(upper.exitStatus, 0) << upper.err;
        EXPECT_TRUE(contains(upper.out, "TB (one-time) 0")) << upper.out;
    }
}

// An earlier user left the part taking four address bytes with its three-byte commands: the tool
// says so where the part shows it, programs and verifies at the right addresses with the four-byte
// opcodes, and leaves the mode as it found it.
TEST_F(PartRegisters, APartLeftInFourByteModeIsProgrammedAtItsAddresses) {
    constexpr std::uint32_t OFFSET = 16 * MIB - 0x8000;
    const Bytes image = bytePattern(0x10000, 11);
    writeFile("image.bin", image);
    const struct {
        const char* part;
        bool showsTheMode; // the S25FL-L has no register bit for the mode in force
    } parts[] = {{"MT25QL256", true}, {"S25FL256S-64K", true}, {"MX25L25645G", true},
                 {"W25Q256JV", true}, {"S25FL256L", false},    {"IS25LP256", true}};
    for (const auto& [part, showsTheMode] : parts) {
        SCOPED_TRACE(part);
        const Bytes old = bytePattern(16 * MIB + MIB, 12);
        setFlash(old);
        std::filesystem::remove(path("flash.bin.status"));
        const Environment leftSo{
            {"FTSIM_FLASH_PART", part}, {"FTSIM_FAULTS", "FTS00001:4byte"}, PACE_0};
        const ToolRun info = tool({"info"}, leftSo);
        EXPECT_EQ(contains(info.out, "found in 4-byte mode, left so"), showsTheMode) << info.out;
        const ToolRun program = tool(
            {"program", path("image.bin"), "--force", "--offset", std::to_string(OFFSET)}, leftSo);
        EXPECT_EQ(program.exitStatus, 0) << program.err;
        Bytes wanted = old;
        std::copy(image.begin(), image.end(), wanted.begin() + OFFSET);
        EXPECT_EQ(flash(0, old.size()), wanted);
        EXPECT_EQ(tool({"verify", path("image.bin"), "--force", "--offset", std::to_string(OFFSET)},
                       leftSo)
                      .exitStatus,
                  0);
    }
}

// Winbond's complement bit lives in its second status register: a run killed while the lift is
// in force leaves a journal that puts it back with the BP bits.
TEST_F(PartRegisters, AJournalPutsBackAComplementBitTheRunLifted) {
    // As an earlier user may have left it: BP 1 with CMP, all but the top 256 KiB; SR3 as
    // delivered.
    const Bytes protectedRegisters{0x04, 0x40, 0x60};
    writeFile("flash.bin.status", protectedRegisters);
    const ToolRun info = on("W25Q128JV", {"info"});
    EXPECT_TRUE(contains(info.out, "CMP 1")) << info.out;
    writeFile("image.bin", bytePattern(0x30000, 13));
    const std::vector<std::string> program{"program", path("image.bin"), "--force", "--unprotect"};

    const ToolRun clean = tool(program, hooked({{"FTSIM_FLASH_PART", "W25Q128JV"},
                                                {"TAVIKFLASH_TEST_CALLS", path("calls")},
                                                PACE_0}));
    ASSERT_EQ(clean.exitStatus, 0) << clean.err;
    EXPECT_EQ(registers(), protectedRegisters);
    std::size_t calls = 0;
    std::ifstream file(path("calls"));
    for (std::string call; std::getline(file, call);)
        ++calls;

    // Half-way through its calls the run is programming, the protection lifted; the flash as the
    // clean run found it.
    std::filesystem::remove(path("flash.bin"));
    const ToolRun killed =
        tool(program, hooked({{"FTSIM_FLASH_PART", "W25Q128JV"},
                              {"TAVIKFLASH_TEST_SIGNAL_AT", std::to_string(calls / 2) + ":9"},
                              PACE_0}));
    ASSERT_EQ(killed.exitStatus, 128 + 9) << killed.err;
    EXPECT_NE(registers(), protectedRegisters);
    std::ifstream journal(path("state/tavikflash/recovery-FTS00001.json"));
    const nlohmann::json left = nlohmann::json::parse(journal, nullptr, false);
    ASSERT_TRUE(left.is_object());
    EXPECT_TRUE(left["registers"].contains("35")) << left.dump();

    const ToolRun recover = on("W25Q128JV", {"recover"});
    EXPECT_EQ(recover.exitStatus, 0) << recover.err;
    EXPECT_EQ(registers(), protectedRegisters);
    EXPECT_EQ(on("W25Q128JV", {"info"}).out, info.out);
}

} // namespace
