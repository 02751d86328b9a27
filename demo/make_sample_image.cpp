// Writes a sample configuration image for trying the tool on the simulated module: laid out like a
// raw Kintex-7 .bin (padding, bus-width detection, sync word, type 1 set-up packets, one type 2
// frame-data write, CRC and desync), with deterministic frame data that is mostly zero words, as
// real frame data is. Beside it, the same image can be written as a Xilinx .bit file and as an
// Intel HEX .mcs file laid out as the vendor's tools write them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t NOOP = 0x20000000;
constexpr std::uint32_t FRAME_WORDS = 101; // one 7-series configuration frame

std::uint32_t type1Write(std::uint32_t reg, std::uint32_t words) {
    return 0x30000000u | (reg << 13) | words;
}

class Image {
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

std::uint32_t nextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

using Bytes = std::vector<unsigned char>;

void appendBigEndian(Bytes& out, std::uint32_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// The raw image behind a .bit header: signature, design, part, date and time, bitstream length.
Bytes asBitFile(const Bytes& raw) {
    Bytes file = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    const std::pair<char, const char*> fields[] = {
        {'a', "sample_kintex7;UserID=0XFFFFFFFF;Version=2023.2"},
        {'b', "7k325tffg900"},
        {'c', "2026/12/16"},
        {'d', "12:00:00"}};
    for (const auto& [key, text] : fields) {
        const std::size_t length = std::strlen(text) + 1; // the NUL counts
        file.push_back(static_cast<unsigned char>(key));
        appendBigEndian(file, static_cast<std::uint32_t>(length), 2);
        file.insert(file.end(), text, text + length);
    }
    file.push_back('e');
    appendBigEndian(file, static_cast<std::uint32_t>(raw.size()), 4);
    file.insert(file.end(), raw.begin(), raw.end());
    return file;
}

void appendRecord(std::string& text, unsigned char type, std::uint16_t address,
                  const unsigned char* data, std::size_t count) {
    Bytes record = {static_cast<unsigned char>(count), static_cast<unsigned char>(address >> 8),
                    static_cast<unsigned char>(address), type};
    record.insert(record.end(), data, data + count);
    unsigned sum = 0;
    for (unsigned char byte : record)
        sum += byte;
    record.push_back(static_cast<unsigned char>(-sum));
    char digits[3];
    text += ':';
    for (unsigned char byte : record) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    text += '\n';
}

// Intel HEX: an extended linear address record before each 64 KiB, 16-byte data records, and the
// end-of-file record.
Bytes asMcsFile(const Bytes& raw) {
    constexpr std::size_t RECORD = 16;
    std::string text;
    for (std::size_t at = 0; at < raw.size(); at += RECORD) {
        if (at % 0x10000 == 0) {
            const unsigned char upper[] = {static_cast<unsigned char>(at >> 24),
                                           static_cast<unsigned char>(at >> 16)};
            appendRecord(text, 0x04, 0, upper, sizeof upper);
        }
        const std::size_t count = raw.size() - at < RECORD ? raw.size() - at : RECORD;
        appendRecord(text, 0x00, static_cast<std::uint16_t>(at), raw.data() + at, count);
    }
    appendRecord(text, 0x01, 0, nullptr, 0);
    return Bytes(text.begin(), text.end());
}

bool writeFile(const char* path, const Bytes& bytes) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(path);
        return false;
    }
    return true;
}

struct ExtraOutputs {
    const char* bit = nullptr;
    const char* mcs = nullptr;
};

// The options after OUTPUT and FRAMES; false on anything else.
bool parseExtraOutputs(int argc, char** argv, ExtraOutputs& outputs) {
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 == argc)
            return false;
        if (std::strcmp(argv[i], "--bit") == 0)
            outputs.bit = argv[i + 1];
        else if (std::strcmp(argv[i], "--mcs") == 0)
            outputs.mcs = argv[i + 1];
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ExtraOutputs outputs;
    if (argc < 3 || !parseExtraOutputs(argc, argv, outputs)) {
        std::fprintf(stderr, "usage: %s OUTPUT FRAMES [--bit BIT_FILE] [--mcs MCS_FILE]\n",
                     argv[0]);
        return 2;
    }
    const long frames = std::atol(argv[2]);
    enum : std::uint32_t {
        CRC = 0,
        FAR = 1,
        FDRI = 2,
        CMD = 4,
        IDCODE = 12,
        WBSTAR = 16,
        TIMER = 17
    };

    Image image;
    for (int i = 0; i < 8; ++i)
        image.word(0xFFFFFFFF);
    for (std::uint32_t w : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xAA995566u, NOOP})
        image.word(w);
    image.registerWrite(TIMER, 0);
    image.registerWrite(WBSTAR, 0);
    image.registerWrite(CMD, 0x00000000); // NULL
    image.word(NOOP);
    image.registerWrite(CMD, 0x00000007); // RCRC
    image.word(NOOP);
    image.word(NOOP);
    image.registerWrite(IDCODE, 0x03651093); // XC7K325T
    image.registerWrite(CMD, 0x00000001);    // WCFG
    image.word(NOOP);
    image.registerWrite(FAR, 0);
    image.word(type1Write(FDRI, 0));
    const std::uint32_t dataWords = static_cast<std::uint32_t>(frames) * FRAME_WORDS;
    image.word(0x50000000u | dataWords);
    std::uint32_t state = 0x2545F491;
    for (std::uint32_t i = 0; i < dataWords; ++i) {
        const std::uint32_t r = nextRandom(state);
        image.word((r & 0xF) < 11 ? 0 : nextRandom(state));
    }
    image.registerWrite(CRC, 0x8F5B2C1D);
    image.registerWrite(CMD, 0x0000000D); // DESYNC
    for (int i = 0; i < 16; ++i)
        image.word(NOOP);

    const bool written =
        writeFile(argv[1], image.bytes) &&
        (outputs.bit == nullptr || writeFile(outputs.bit, asBitFile(image.bytes))) &&
        (outputs.mcs == nullptr || writeFile(outputs.mcs, asMcsFile(image.bytes)));
    return written ? 0 : 1;
}
