/*
 * Builds the raw bytes a host reads while it enumerates the chip, and maps endpoint addresses back
 * to interfaces. The builders append fields in wire order to a growing vector; where a length
 * depends on what follows, a zero is put down first and patched at the end.
 */
#include "descriptors.h"

namespace ftsim {

namespace {

enum : std::uint8_t { kDevice = 1, kConfiguration = 2, kString = 3, kInterface = 4, kEndpoint = 5 };
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint16_t kMaxPacket = 512;
constexpr std::uint8_t kVendorSpecific = 0xFF;

// Low byte first, as USB sends words: 0x0200 becomes 00 02.
void addWord(Bytes& bytes, std::uint16_t word) {
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
}

void addInterface(Bytes& bytes, std::uint8_t number) {
    bytes.insert(bytes.end(), {9, kInterface, number, 0, 2, kVendorSpecific, kVendorSpecific,
                               kVendorSpecific, kProduct});
    // Interface 0 gets 0x81 and 0x02, interface 1 gets 0x83 and 0x04; interfaceOfEndpoint undoes
    // this.
    for (const std::uint8_t endpoint : {static_cast<std::uint8_t>(0x81 + 2 * number),
                                        static_cast<std::uint8_t>(0x02 + 2 * number)}) {
        bytes.insert(bytes.end(), {7, kEndpoint, endpoint, kBulk});
        addWord(bytes, kMaxPacket);
        bytes.push_back(0);
    }
}

} // namespace

Bytes deviceDescriptor() {
    Bytes bytes{18, kDevice};
    addWord(bytes, 0x0200); // USB 2.0
    bytes.insert(bytes.end(), {0, 0, 0, 64});
    addWord(bytes, kFtdiVendor);
    addWord(bytes, kFt2232hProduct);
    addWord(bytes, kFt2232hRelease);
    bytes.insert(bytes.end(), {kManufacturer, kProduct, kSerial, 1});
    return bytes;
}

Bytes configurationDescriptor() {
    Bytes bytes{9,    kConfiguration, 0, 0, kInterfaces, kConfigurationValue, 0,
                0x80, // bus powered
                45};  // 90 mA
    for (std::uint8_t number = 0; number < kInterfaces; ++number) {
        addInterface(bytes, number);
    }
    // The total is 9 + 2 * (9 + 7 + 7) = 55, so the high byte stays 0.
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

Bytes stringDescriptor(std::uint8_t index, const std::string& product, const std::string& serial) {
    if (index == kLanguages) {
        return {4, kString, 0x09, 0x04}; // English (United States)
    }
    const char* texts[] = {nullptr, "FTDI", product.c_str(), serial.c_str()};
    // Index 0 has returned above, so the null entry is not read.
    if (index > kSerial) {
        return {};
    }
    Bytes bytes{0, kString};
    for (const char* c = texts[index]; *c != '\0'; ++c) {
        addWord(bytes, static_cast<std::uint8_t>(*c));
    }
    // "FTDI" gives 2 + 4 * 2 = 10.
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

int interfaceOfEndpoint(std::uint8_t endpoint) {
    // 0x83 gives 3 - 1 = 2, interface 1; 0x03 fails the parity test, 0x00 gives -2, and 0x85 gives
    // interface 2, which is out of range.
    const int number = (endpoint & 0x0F) - ((endpoint & 0x80) ? 1 : 2);
    const bool paired = ((endpoint & 0x80) != 0) == ((endpoint & 0x0F) % 2 == 1);
    return paired && number >= 0 && number % 2 == 0 && number / 2 < kInterfaces ? number / 2 : -1;
}

} // namespace ftsim
