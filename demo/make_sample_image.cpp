// Writes a sample configuration image for trying the tool on the simulated module (sample_image.h
// says how it is laid out). Beside it, the same image can be written as a Xilinx .bit file and as
// an Intel HEX .mcs file laid out as the vendor's tools write them. With --golden NEXT it is the
// golden image of a MultiBoot layout, starting the image at address NEXT, for trying updates.
#include "sample_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
    const char* golden = nullptr; // the address of the image a golden image starts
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
        else if (std::strcmp(argv[i], "--golden") == 0)
            outputs.golden = argv[i + 1];
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ExtraOutputs outputs;
    if (argc < 3 || !parseExtraOutputs(argc, argv, outputs)) {
        std::fprintf(stderr,
                     "usage: %s OUTPUT FRAMES [--bit BIT_FILE] [--mcs MCS_FILE] [--golden NEXT]\n",
                     argv[0]);
        return 2;
    }
    sample_image::Design design;
    if (outputs.golden != nullptr) {
        design.golden = true;
        design.nextImage = static_cast<std::uint32_t>(std::strtoul(outputs.golden, nullptr, 0));
    }
    const Bytes raw = sample_image::make(std::atol(argv[2]), design);
    const bool written = writeFile(argv[1], raw) &&
                         (outputs.bit == nullptr || writeFile(outputs.bit, asBitFile(raw))) &&
                         (outputs.mcs == nullptr || writeFile(outputs.mcs, asMcsFile(raw)));
    return written ? 0 : 1;
}
