// A libftdi1 program for usbsim's own tests: every FT2232H it finds, by serial, with the flash id
// read on channel A ("TK1001 20ba18"), or where it failed ("? open: LIBUSB_ERROR_ACCESS"). Exits 0
// when every module answered.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Select, read id (0x9F) and three bytes in, send immediate, release; at 6 MHz.
const unsigned char kReadId[] = {0x80, 0x02, 0x0B, 0x11, 0x00, 0x00, 0x9F,
                                 0x20, 0x02, 0x00, 0x87, 0x80, 0x0A, 0x0B};

std::string readId(ftdi_context* ftdi) {
    if (ftdi_set_latency_timer(ftdi, 1) < 0 || ftdi_set_bitmode(ftdi, 0x0B, BITMODE_MPSSE) < 0 ||
        ftdi_write_data(ftdi, kReadId, sizeof kReadId) != static_cast<int>(sizeof kReadId)) {
        return std::string("setup: ") + ftdi_get_error_string(ftdi);
    }
    unsigned char id[3];
    int got = 0;
    for (int attempt = 0; attempt < 1000 && got < 3; ++attempt) {
        const int r = ftdi_read_data(ftdi, id + got, 3 - got);
        if (r < 0) {
            return std::string("read: ") + ftdi_get_error_string(ftdi);
        }
        got += r;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", id[0], id[1], id[2]);
    return got == 3 ? text : "read: short";
}

// Why the node did not open, as libusb says it.
std::string openFailure(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int error = libusb_open(device, &handle);
    if (error == 0) {
        libusb_close(handle);
    }
    return std::string("open: ") + libusb_error_name(error);
}

} // namespace

int main() {
    ftdi_context* lister = ftdi_new();
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(lister, &list, 0x0403, 0x6010) < 0) {
        std::printf("find: %s\n", ftdi_get_error_string(lister));
        return 1;
    }
    std::vector<std::string> lines;
    bool allAnswered = true;
    for (ftdi_device_list* each = list; each != nullptr; each = each->next) {
        ftdi_context* ftdi = ftdi_new();
        ftdi_set_interface(ftdi, INTERFACE_A);
        char serial[64] = "?";
        const bool opened = ftdi_usb_open_dev(ftdi, each->dev) == 0;
        if (opened) {
            ftdi_usb_get_strings2(ftdi, each->dev, nullptr, 0, nullptr, 0, serial, sizeof serial);
        }
        const std::string result = opened ? readId(ftdi) : openFailure(each->dev);
        allAnswered = allAnswered && result.size() == 6;
        lines.push_back(std::string(serial) + " " + result);
        ftdi_usb_close(ftdi);
        ftdi_free(ftdi);
    }
    ftdi_list_free(&list);
    ftdi_free(lister);
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
    }
    return allAnswered ? 0 : 1;
}
