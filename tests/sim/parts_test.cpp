// Each flash part the simulated module can carry, as its data sheet has it: what READ ID and READ
// SFDP answer, the size of the array, which erase opcodes there are and what each erases.
#include "sim_fixture.h"

#include <cstdint>
#include <string>

namespace {

struct PartCase {
    const char* name;
    Bytes identification;
    std::uint32_t size;
    // An erase opcode, the unit it clears, and one it does not take (0 for none to try).
    std::uint8_t erase;
    std::uint32_t unit;
    std::uint8_t refused;
};

const PartCase kParts[] = {
    {"N25Q128", {0x20, 0xBA, 0x18}, 16u << 20, 0x20, 4096, 0x52},
    {"N25Q128-1.8V", {0x20, 0xBB, 0x18}, 16u << 20, 0xD8, 65536, 0x52},
    {"MT25QL128", {0x20, 0xBA, 0x18}, 16u << 20, 0x52, 32768, 0x00},
    {"N25Q256", {0x20, 0xBA, 0x19}, 32u << 20, 0xD8, 65536, 0x52},
    {"MT25QL512", {0x20, 0xBA, 0x20}, 64u << 20, 0x52, 32768, 0x00},
    {"S25FL128S-64K", {0x01, 0x20, 0x18, 0x4D, 0x01}, 16u << 20, 0xD8, 65536, 0x52},
    {"S25FL128S-256K", {0x01, 0x20, 0x18, 0x4D, 0x00}, 16u << 20, 0xD8, 262144, 0x20},
    {"S25FL256S-64K", {0x01, 0x02, 0x19, 0x4D, 0x01}, 32u << 20, 0xD8, 65536, 0x52},
    {"S25FL128L", {0x01, 0x60, 0x18}, 16u << 20, 0x52, 32768, 0x00},
    {"S25FL256L", {0x01, 0x60, 0x19}, 32u << 20, 0x20, 4096, 0x00},
    {"MX25L12835F", {0xC2, 0x20, 0x18}, 16u << 20, 0x52, 32768, 0x00},
    {"MX25L25645G", {0xC2, 0x20, 0x19}, 32u << 20, 0xD8, 65536, 0x00},
    {"W25Q128JV", {0xEF, 0x40, 0x18}, 16u << 20, 0x20, 4096, 0x00},
    {"W25Q256JV", {0xEF, 0x40, 0x19}, 32u << 20, 0xD8, 65536, 0x00},
    {"IS25LP128", {0x9D, 0x60, 0x18}, 16u << 20, 0xD8, 65536, 0x00},
    {"IS25LP256", {0x9D, 0x60, 0x19}, 32u << 20, 0x20, 4096, 0x00},
    {"UNKNOWN-SFDP", {0xA5, 0x40, 0x19}, 32u << 20, 0xD8, 65536, 0x00},
    {"UNKNOWN", {0xA5, 0x40, 0x18}, 16u << 20, 0xD8, 65536, 0x00},
};

std::uint32_t word(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

class Parts : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
    }
    void usePart(const char* name) {
        ASSERT_EQ(ftsim_set_flash_part(name), 0) << name;
        writeEnable();
    }
    // An address in the upper half of the part, reached with four address bytes where it needs
    // them.
    static Bytes addressOf(const PartCase& part, std::uint32_t at) {
        return part.size > (16u << 20) ? Bytes{static_cast<std::uint8_t>(at >> 24)} + address(at)
                                       : address(at);
    }
};

TEST_F(Parts, EachAnswersItsIdentificationAndSize) {
    for (const PartCase& part : kParts) {
        SCOPED_TRACE(part.name);
        usePart(part.name);
        EXPECT_EQ(frame({0x9F}, part.identification.size()), part.identification);
        EXPECT_EQ(ftsim_flash_size(), part.size);
    }
    EXPECT_EQ(ftsim_set_flash_part("N25Q129"), -1);
}

// SFDP's header and the density and erase types of its basic table, where the part has SFDP.
TEST_F(Parts, EachWithSfdpDescribesItsArrayThere) {
    for (const PartCase& part : kParts) {
        SCOPED_TRACE(part.name);
        usePart(part.name);
        const Bytes header = frame({0x5A, 0x00, 0x00, 0x00, 0x00}, 16);
        if (std::string(part.name) == "UNKNOWN") {
            EXPECT_EQ(header, Bytes(16, 0xFF));
            continue;
        }
        ASSERT_EQ(Bytes(header.begin(), header.begin() + 4), (Bytes{'S', 'F', 'D', 'P'}));
        const std::uint32_t at = header[12] | header[13] << 8 | header[14] << 16;
        const Bytes table = frame(Bytes{0x5A} + address(at) + Bytes{0x00}, 36);
        EXPECT_EQ(word(table, 4) + 1, std::uint64_t{part.size} * 8);
        const bool fourByte = part.size > (16u << 20);
        EXPECT_EQ(word(table, 0) >> 17 & 0x3, fourByte ? 1u : 0u);
        bool listed = false;
        for (std::size_t type = 0; type < 4; ++type) {
            const std::uint8_t exponent = table[28 + 2 * type];
            listed |= exponent != 0 && (1u << exponent) == part.unit &&
                      table[29 + 2 * type] == part.erase;
        }
        EXPECT_TRUE(listed);
    }
}

// An erase clears its unit around the address and nothing beside it; an opcode the part lacks
// clears nothing.
TEST_F(Parts, EachErasesItsOwnUnits) {
    for (const PartCase& part : kParts) {
        SCOPED_TRACE(part.name);
        usePart(part.name);
        const std::uint32_t at = part.size / 2 + part.unit; // in the upper half, on a unit
        ftsim_flash_poke(at - 1, Bytes(part.unit + 2, 0x00).data(), part.unit + 2);
        const bool large = part.size > (16u << 20);
        const std::uint8_t opcode =
            large ? static_cast<std::uint8_t>(part.erase == 0x20 ? 0x21
                                              : part.erase == 0x52
                                                  ? (part.name[0] == 'S' ? 0x53 : 0x5C)
                                                  : 0xDC)
                  : part.erase;
        frame(Bytes{opcode} + addressOf(part, at + part.unit / 2));
        EXPECT_TRUE(lastCommand().acted);
        SpiFlash::waitWhileBusy();
        EXPECT_EQ(peek(at, part.unit), Bytes(part.unit, 0xFF));
        EXPECT_EQ(peek(at - 1, 1), Bytes{0x00});
        EXPECT_EQ(peek(at + part.unit, 1), Bytes{0x00});
        if (part.refused != 0) {
            writeEnable();
            frame(Bytes{part.refused} + addressOf(part, at));
            EXPECT_FALSE(lastCommand().acted);
        }
    }
}

} // namespace
