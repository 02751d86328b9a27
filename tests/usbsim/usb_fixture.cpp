/*
 * Carries the USB-level tests' traffic through libftdi to the emulated module and keeps the
 * libftdi contexts they open. A test starts from a reset simulator and plugs the bus in
 * separately, so modules and flash parts can be set up in between. Contexts opened for a test are
 * remembered and freed at teardown, whether or not their device opened.
 */
#include "usb_fixture.h"

#include <algorithm>

void LibftdiSpi::write(const Bytes& bytes) {
    const int written = ftdi_write_data(ftdi_, bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(written, static_cast<int>(bytes.size())) << ftdi_get_error_string(ftdi_);
}

Bytes LibftdiSpi::read(std::size_t count) {
    Bytes bytes(count);
    std::size_t got = 0;
    // A read may return 0 while the answer is still on its way, so it is repeated, a bounded
    // number of times. An error or running out of attempts gives fewer bytes than asked.
    for (int attempt = 0; attempt < 10000 && got < count; ++attempt) {
        const int r = ftdi_read_data(ftdi_, bytes.data() + got, static_cast<int>(count - got));
        if (r < 0) {
            ADD_FAILURE() << "ftdi_read_data: " << ftdi_get_error_string(ftdi_);
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void UsbSimTest::SetUp() {
    ftsim_reset();
}

void UsbSimTest::TearDown() {
    // The contexts go before the bus stops, while their devices can still be closed.
    for (ftdi_context* ftdi : contexts_) {
        ftdi_free(ftdi);
    }
    contexts_.clear();
    ftsim_usb_stop();
    ftsim_reset();
}

void UsbSimTest::plug() {
    ASSERT_EQ(ftsim_usb_start(), 0);
}

std::vector<FoundDevice> UsbSimTest::find() {
    ftdi_context* ftdi = ftdi_new();
    ftdi_device_list* list = nullptr;
    std::vector<FoundDevice> found;
    if (ftdi_usb_find_all(ftdi, &list, 0x0403, 0x6010) >= 0) {
        for (ftdi_device_list* each = list; each != nullptr; each = each->next) {
            char manufacturer[64] = "", product[64] = "", serial[64] = "";
            const int result =
                ftdi_usb_get_strings2(ftdi, each->dev, manufacturer, 64, product, 64, serial, 64);
            // A device whose strings could not be read is still listed, with libftdi's error code.
            found.push_back({manufacturer, product, serial, result});
        }
    }
    ftdi_list_free(&list);
    ftdi_free(ftdi);
    return found;
}

ftdi_context* UsbSimTest::open(int index, ftdi_interface interface, int* error) {
    ftdi_context* ftdi = ftdi_new();
    contexts_.push_back(ftdi);
    ftdi_set_interface(ftdi, interface);
    ftdi_device_list* list = nullptr;
    int result = ftdi_usb_find_all(ftdi, &list, 0x0403, 0x6010);
    ftdi_device_list* chosen = list;
    for (int i = 0; i < index && chosen != nullptr; ++i) {
        chosen = chosen->next;
    }
    // An index past the end of the list gives -100; with two modules, index 2 steps to null.
    result = chosen == nullptr ? -100 : ftdi_usb_open_dev(ftdi, chosen->dev);
    ftdi_list_free(&list);
    if (error != nullptr) {
        *error = result;
    }
    return result == 0 ? ftdi : nullptr;
}

ftdi_context* UsbSimTest::openMpsse(int index, ftdi_interface interface) {
    ftdi_context* ftdi = open(index, interface);
    if (ftdi == nullptr) {
        ADD_FAILURE() << "no FT2232H at " << index;
        return nullptr;
    }
    EXPECT_EQ(ftdi_set_latency_timer(ftdi, 1), 0);
    EXPECT_EQ(ftdi_set_bitmode(ftdi, 0, BITMODE_RESET), 0);
    EXPECT_EQ(ftdi_set_bitmode(ftdi, kSpiDirections, BITMODE_MPSSE), 0);
    return ftdi;
}

void UsbSimTest::close(ftdi_context* ftdi) {
    // Only the device is closed: the context stays in contexts_ for TearDown, so a caller must not
    // free it.
    ftdi_usb_close(ftdi);
}

Bytes UsbSimTest::peek(int module, std::uint32_t address, std::size_t count) {
    Bytes bytes(count);
    ftsim_module_flash_peek(module, address, bytes.data(), count);
    return bytes;
}

Bytes pattern(std::size_t length, unsigned seed) {
    Bytes bytes(length);
    std::uint32_t state = seed * 2654435761u;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly. Seed 0
        // gives state 0x3C6EF35F first, so byte 0x3C.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}
