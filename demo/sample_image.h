// A sample configuration image laid out like a raw Kintex-7 .bin (padding, bus-width detection,
// sync word, type 1 set-up packets, one type 2 frame-data write, CRC and desync), with
// deterministic frame data that is mostly zero words, as real frame data is. Another seed gives
// another design's frame data. A golden image of a MultiBoot layout writes the next image's
// address into WBSTAR and an IPROG command where an ordinary one has WBSTAR 0 and CMD NULL.
#pragma once

#include <cstdint>
#include <vector>

namespace sample_image {

constexpr std::uint32_t DEFAULT_SEED = 0x2545F491;

namespace detail {

constexpr std::uint32_t NOOP = 0x20000000;
constexpr std::uint32_t FRAME_WORDS = 101; // one 7-series configuration frame

inline std::uint32_t type1Write(std::uint32_t reg, std::uint32_t words) {
    return 0x30000000u | (reg << 13) | words;
}

class Builder {
  public:
    void word(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
    void registerWrite(std::uint32_t reg, std::uint32_t value) {
        word(type1Write(reg, 1));
        word(value);
    }
    std::vector<unsigned char> bytes;
};

inline std::uint32_t nextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace detail

constexpr std::uint32_t XC7K325T = 0x03651093;

struct Design {
    std::uint32_t seed = DEFAULT_SEED;
    std::uint32_t idcode = XC7K325T;
    bool golden = false; // starts the image at nextImage with WBSTAR and IPROG
    std::uint32_t nextImage = 0;
    // Written to BSPI when not 0: the read opcode (low byte) the FPGA goes on with, as a golden
    // image of a flash beyond 16 MiB asks for four address bytes.
    std::uint32_t bspi = 0;
};

inline std::vector<unsigned char> make(long frames, const Design& design) {
    using namespace detail;
    enum : std::uint32_t {
        CRC = 0,
        FAR = 1,
        FDRI = 2,
        CMD = 4,
        IDCODE = 12,
        WBSTAR = 16,
        TIMER = 17,
        BSPI = 31
    };

    Builder image;
    for (int i = 0; i < 8; ++i)
        image.word(0xFFFFFFFF);
    for (std::uint32_t w : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xAA995566u, NOOP})
        image.word(w);
    image.registerWrite(TIMER, 0);
    if (design.bspi != 0)
        image.registerWrite(BSPI, design.bspi);
    image.registerWrite(WBSTAR, design.golden ? design.nextImage : 0);
    image.registerWrite(CMD, design.golden ? 0x0000000F : 0x00000000); // IPROG or NULL
    image.word(NOOP);
    image.registerWrite(CMD, 0x00000007); // RCRC
    image.word(NOOP);
    image.word(NOOP);
    image.registerWrite(IDCODE, design.idcode);
    image.registerWrite(CMD, 0x00000001); // WCFG
    image.word(NOOP);
    image.registerWrite(FAR, 0);
    image.word(type1Write(FDRI, 0));
    const std::uint32_t dataWords = static_cast<std::uint32_t>(frames) * FRAME_WORDS;
    image.word(0x50000000u | dataWords);
    std::uint32_t state = design.seed;
    for (std::uint32_t i = 0; i < dataWords; ++i) {
        const std::uint32_t r = nextRandom(state);
        image.word((r & 0xF) < 11 ? 0 : nextRandom(state));
    }
    image.registerWrite(CRC, 0x8F5B2C1D);
    image.registerWrite(CMD, 0x0000000D); // DESYNC
    for (int i = 0; i < 16; ++i)
        image.word(NOOP);
    return image.bytes;
}

inline std::vector<unsigned char> make(long frames, std::uint32_t seed = DEFAULT_SEED) {
    Design design;
    design.seed = seed;
    return make(frames, design);
}

} // namespace sample_image
