// The chip's behaviour at the USB level that libftdi1 and libusb see: status bytes and packets,
// the latency timer, the full receive buffer, the kernel's serial driver, claims, unplugging and
// several modules.
#include "usb_fixture.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

std::uint64_t now() {
    return ftsim_now_ns();
}

constexpr std::uint64_t kMs = 1000000;

TEST_F(UsbSimTest, DescribesTwoInterfacesWithTheirBulkEndpoints) {
    plug();
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** devices = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &devices), 1);
    libusb_device_descriptor device{};
    ASSERT_EQ(libusb_get_device_descriptor(devices[0], &device), 0);
    EXPECT_EQ(device.idVendor, 0x0403);
    EXPECT_EQ(device.idProduct, 0x6010);
    EXPECT_EQ(device.bcdDevice, 0x0700);
    libusb_config_descriptor* configuration = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(devices[0], &configuration), 0);
    ASSERT_EQ(configuration->bNumInterfaces, 2);
    const std::uint8_t endpoints[2][2] = {{0x81, 0x02}, {0x83, 0x04}};
    for (int i = 0; i < 2; ++i) {
        const libusb_interface_descriptor& interface = configuration->interface[i].altsetting[0];
        ASSERT_EQ(interface.bNumEndpoints, 2);
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(interface.endpoint[e].bEndpointAddress, endpoints[i][e]);
            EXPECT_EQ(interface.endpoint[e].wMaxPacketSize, 512);
            EXPECT_EQ(interface.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        }
    }
    libusb_free_config_descriptor(configuration);
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
}

// With nothing to send the chip answers at the latency timer's ticks with its two status bytes
// alone: idle reads bring one packet each, no data, one latency period apart.
TEST_F(UsbSimTest, IdleReadsComeOneLatencyPeriodApart) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    constexpr int kReads = 5;
    for (const unsigned latency : {1u, 16u, 100u}) {
        ASSERT_EQ(ftdi_set_latency_timer(ftdi, static_cast<unsigned char>(latency)), 0);
        std::uint8_t byte = 0;
        ftdi_read_data(ftdi, &byte, 1); // the timer ran out long ago: at once
        const std::uint64_t packets = ftsim_usb_packets_in(0);
        const std::uint64_t first = now();
        for (int read = 1; read < kReads; ++read) {
            EXPECT_EQ(ftdi_read_data(ftdi, &byte, 1), 0);
        }
        const std::uint64_t span = now() - first;
        EXPECT_EQ(ftsim_usb_packets_in(0), packets + kReads - 1) << latency;
        // The first read's packet went before the host took the time: up to one period less.
        EXPECT_GE(span, (kReads - 2) * latency * kMs) << latency;
        if (latency >= 16) { // the host's own time between reads stays within the period
            EXPECT_LT(span, (kReads - 1) * latency * kMs + latency * kMs / 2) << latency;
        }
    }
}

// Answers without Send Immediate wait in the chip for the latency timer; with it they come in
// the next microframes.
TEST_F(UsbSimTest, AnswersWaitForTheLatencyTimerUnlessSentAtOnce) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    ASSERT_EQ(ftdi_set_latency_timer(ftdi, 100), 0);
    LibftdiSpi spi(ftdi);
    const Bytes readId = setLow(kPinsSelected) + bytesOut({0x9F}) + bytesIn(3);
    for (const bool immediately : {false, true}) {
        std::uint8_t byte = 0;
        ftdi_read_data(ftdi, &byte, 1); // a packet: the timer restarts with every one
        const std::uint64_t before = now();
        spi.write(readId + (immediately ? Bytes{0x87} : Bytes{}) + setLow(kPinsReleased));
        EXPECT_EQ(spi.read(3), (Bytes{0x20, 0xBA, 0x18}));
        const std::uint64_t took = now() - before;
        // The timer started at the packet before; the host's own time comes off its period.
        if (immediately) {
            EXPECT_LT(took, 50 * kMs);
        } else {
            EXPECT_GE(took, 50 * kMs);
        }
    }
}

// 64 KiB from the flash come in full packets, each behind its status bytes, which libftdi1 strips.
TEST_F(UsbSimTest, ALongReadComesInFullPacketsAndWhole) {
    const Bytes contents = pattern(65536, 3);
    ftsim_flash_poke(0x20000, contents.data(), contents.size());
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    const std::uint64_t packets = ftsim_usb_packets_in(0);
    EXPECT_EQ(spi.flashRead(0x20000, contents.size()), contents);
    EXPECT_GE(ftsim_usb_packets_in(0) - packets, (contents.size() + 509) / 510);
}

// An engine waiting on GPIOL1 low (it never falls) takes nothing more: once its 4 KiB are full
// the chip NAKs, and libusb's write times out with only what the chip took.
TEST_F(UsbSimTest, BulkOutIsRefusedWhileTheChipBufferIsFull) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    ftdi->usb_write_timeout = 300;
    const Bytes wait{0x89};
    ASSERT_EQ(ftdi_write_data(ftdi, wait.data(), 1), 1);
    const Bytes filler(3 * 4096, 0x87);
    EXPECT_LT(ftdi_write_data(ftdi, filler.data(), static_cast<int>(filler.size())), 0);
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    EXPECT_EQ(stats.bytes_written, 1u + 4096u);
}

TEST_F(UsbSimTest, TheSerialDriverIsDetachedAndGivenBackAtClose) {
    plug();
    ftdi_context* keep = ftdi_new();
    ftdi_set_interface(keep, INTERFACE_A);
    keep->module_detach_mode = DONT_DETACH_SIO_MODULE;
    ftdi_device_list* list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(keep, &list, 0x0403, 0x6010), 1);
    EXPECT_LT(ftdi_usb_open_dev(keep, list->dev), 0); // ftdi_sio holds the interface

    ftdi_context* reattach = ftdi_new();
    ftdi_set_interface(reattach, INTERFACE_A);
    reattach->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(ftdi_usb_open_dev(reattach, list->dev), 0);
    LibftdiSpi spi(reattach);
    ASSERT_EQ(ftdi_set_bitmode(reattach, kSpiDirections, BITMODE_MPSSE), 0);
    EXPECT_EQ(spi.frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
    ftdi_usb_close(reattach);
    EXPECT_LT(ftdi_usb_open_dev(keep, list->dev), 0); // given back

    ftsim_usb_bind_serial_driver(0, 0);
    EXPECT_EQ(ftdi_usb_open_dev(keep, list->dev), 0);
    ftdi_usb_close(keep);
    ftdi_list_free(&list);
    ftdi_free(reattach);
    ftdi_free(keep);
}

TEST_F(UsbSimTest, AClaimedInterfaceRefusesASecondOpen) {
    plug();
    ASSERT_NE(open(0, INTERFACE_A), nullptr);
    int error = 0;
    EXPECT_EQ(open(0, INTERFACE_A, &error), nullptr);
    EXPECT_EQ(error, -5); // libftdi1: unable to claim the interface
    EXPECT_NE(open(0, INTERFACE_B), nullptr);
}

TEST_F(UsbSimTest, AnUnpluggedModuleFailsEveryLaterCallAndIsGone) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    ASSERT_EQ(spi.frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
    ftsim_usb_unplug(0);
    const Bytes frame = spiFrame({0x9F}, 3);
    EXPECT_LT(ftdi_write_data(ftdi, frame.data(), static_cast<int>(frame.size())), 0);
    std::uint8_t byte = 0;
    EXPECT_LT(ftdi_read_data(ftdi, &byte, 1), 0);
    EXPECT_LT(ftdi_set_latency_timer(ftdi, 2), 0);
    EXPECT_TRUE(find().empty());
}

// The kernel gives back what was in flight at a disconnect, and libusb waits for nothing else:
// a read pending on a module unplugged from another thread ends with the device gone.
TEST_F(UsbSimTest, AReadInFlightWhenTheModuleIsUnpluggedEndsWithNoDevice) {
    ftsim_set_pace(1); // the chip's 255 ms latency tick then takes wall time to come
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    ASSERT_EQ(ftdi_set_latency_timer(ftdi, 255), 0);
    auto reading = std::async(std::launch::async, [ftdi] {
        std::uint8_t packet[512];
        int transferred = 0;
        return libusb_bulk_transfer(ftdi->usb_dev, ftdi->out_ep, packet, sizeof packet,
                                    &transferred, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ftsim_usb_unplug(0);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), LIBUSB_ERROR_NO_DEVICE);
}

// A listing reads each device's strings on endpoint 0 while another program's reads and writes
// keep the module's bulk endpoints busy: the chip answers every request of both, each with its
// own, as the FT2232H does.
TEST_F(UsbSimTest, StringsReadWhileAnotherHandleStreamsAreTheModules) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    const Bytes page = pattern(256, 3);
    LibftdiSpi spi(ftdi);
    spi.writeEnable();
    spi.pageProgram(0x400, page);
    spi.waitWhileBusy();
    std::atomic<bool> listing{true};
    auto streaming = std::async(std::launch::async, [&] {
        std::pair<int, int> readsDiffering{0, 0};
        for (; listing.load(); ++readsDiffering.first)
            readsDiffering.second += spi.flashRead(0x400, page.size()) != page;
        return readsDiffering;
    });
    std::vector<std::string> wrong;
    for (int listings = 0; listings < 100 && wrong.empty(); ++listings) {
        const std::vector<FoundDevice> found = find();
        if (found.size() != 1 || found[0].stringsResult != 0 ||
            found[0].product + " " + found[0].serial != "Tavik Kintex 7 FPGA Module FTS00001")
            wrong.push_back("listing " + std::to_string(listings) + ": " +
                            (found.empty() ? "nothing" : found[0].product + " " + found[0].serial));
    }
    listing = false;
    const auto [reads, differing] = streaming.get();
    EXPECT_GT(reads, 10) << "the listings went on beside the reads";
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Unplugged at each request of a short session in turn: the session fails from there on, never
// answers with the id, never hangs.
TEST_F(UsbSimTest, UnpluggedAtEachRequestTheSessionFailsThere) {
    int failed = 0;
    for (std::uint64_t at = 1; at <= 12; ++at) {
        ftsim_reset();
        ftsim_module_vanish_at_call(0, at);
        plug();
        ftdi_context* ftdi = open();
        bool answered = false;
        if (ftdi != nullptr && ftdi_set_bitmode(ftdi, kSpiDirections, BITMODE_MPSSE) == 0) {
            const Bytes frame = spiFrame({0x9F}, 3);
            if (ftdi_write_data(ftdi, frame.data(), static_cast<int>(frame.size())) > 0) {
                std::uint8_t id[3] = {};
                int got = 0;
                for (int attempt = 0; attempt < 100 && got >= 0 && got < 3;) {
                    const int r = ftdi_read_data(ftdi, id + got, 3 - got);
                    got = r < 0 ? -1 : got + r;
                    attempt += r == 0;
                }
                answered = got == 3 && id[0] == 0x20;
            }
        }
        EXPECT_EQ(answered, ftsim_usb_request_count(0) < at) << "unplugged at request " << at;
        failed += !answered;
        ftsim_usb_stop();
    }
    EXPECT_GT(failed, 3);
}

// What libusb's hot-plug (udev's monitor) reports on a context of its own, by device number.
class HotplugWatch {
  public:
    HotplugWatch() {
        EXPECT_EQ(libusb_init(&context_), 0);
        EXPECT_EQ(libusb_hotplug_register_callback(
                      context_,
                      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                      LIBUSB_HOTPLUG_NO_FLAGS, 0x0403, 0x6010, LIBUSB_HOTPLUG_MATCH_ANY, heard,
                      this, nullptr),
                  0);
    }
    ~HotplugWatch() { libusb_exit(context_); }
    HotplugWatch(const HotplugWatch&) = delete;
    HotplugWatch& operator=(const HotplugWatch&) = delete;

    // The events heard so far, "+3" for device 3 arrived and "-2" for device 2 left; waits,
    // a bounded time, until there are count of them.
    std::vector<std::string> events(std::size_t count) {
        for (int turn = 0; turn < 500 && events_.size() < count; ++turn) {
            timeval wait{0, 10000};
            libusb_handle_events_timeout_completed(context_, &wait, nullptr);
        }
        return events_;
    }

  private:
    static int heard(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                     void* user) {
        auto* watch = static_cast<HotplugWatch*>(user);
        watch->events_.push_back((event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "+" : "-") +
                                 std::to_string(libusb_get_device_address(device)));
        return 0;
    }

    libusb_context* context_ = nullptr;
    std::vector<std::string> events_;
};

// Unplugged and plugged back while a program holds it: libusb hears it leave and come back as
// a new device with the next number, the old handle stays dead, and the module is powered up
// afresh (serial driver bound, latency timer at its default) with its flash as it was.
TEST_F(UsbSimTest, AModulePluggedBackIsANewDeviceWithItsFlashAsItWas) {
    plug();
    HotplugWatch watch;
    ftdi_context* before = openMpsse();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(std::string(ftsim_usb_device_node(0)), "/dev/bus/usb/001/002");
    const Bytes page = pattern(256, 7);
    LibftdiSpi spi(before);
    spi.writeEnable();
    spi.pageProgram(0x1200, page);
    spi.waitWhileBusy();

    ASSERT_EQ(ftsim_module_plug(0, 0), 0);
    EXPECT_EQ(watch.events(1), (std::vector<std::string>{"-2"}));
    EXPECT_EQ(ftsim_usb_device_node(0), nullptr);
    EXPECT_TRUE(find().empty());
    ASSERT_EQ(ftsim_module_plug(0, 1), 0);
    EXPECT_EQ(watch.events(2), (std::vector<std::string>{"-2", "+3"}));
    ASSERT_NE(ftsim_usb_device_node(0), nullptr);
    EXPECT_EQ(std::string(ftsim_usb_device_node(0)), "/dev/bus/usb/001/003");

    const Bytes frame = spiFrame({0x9F}, 3);
    EXPECT_LT(ftdi_write_data(before, frame.data(), static_cast<int>(frame.size())), 0);
    ASSERT_EQ(find().size(), 1u);
    ftdi_context* after = open();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(after->usb_dev, 1), 1);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(after, &latency), 0);
    EXPECT_EQ(latency, 16);
    ASSERT_EQ(ftdi_set_bitmode(after, kSpiDirections, BITMODE_MPSSE), 0);
    LibftdiSpi again(after);
    EXPECT_EQ(again.flashRead(0x1200, page.size()), page);
}

// A request the wire fails fails once, and leaves what the chip acknowledged: a stalled control
// request changes nothing, a bulk-out transfer delivers the packets before its last (the engine
// runs the commands they hold whole and keeps the rest of the cut one), and the bulk-in packet the
// host never acknowledged comes again with the next read.
TEST_F(UsbSimTest, ARequestTheWireFailsLeavesWhatTheChipAcknowledged) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    const auto failNext = [] {
        ftsim_module_wire_error_at_call(0, ftsim_usb_request_count(0) + 1);
    };

    failNext();
    EXPECT_LT(ftdi_set_latency_timer(ftdi, 77), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(ftdi, &latency), 0);
    EXPECT_EQ(latency, 1);

    // 200 Set Data Bits commands of 3 bytes: the first packet holds 170 of them and 2 bytes more.
    Bytes pins;
    for (int i = 0; i < 200; ++i) {
        const Bytes command = setLow(0x08);
        pins.insert(pins.end(), command.begin(), command.end());
    }
    const std::size_t before = ftsim_pin_command_count(0);
    failNext();
    int transferred = -1;
    EXPECT_EQ(libusb_bulk_transfer(ftdi->usb_dev, ftdi->in_ep, pins.data(),
                                   static_cast<int>(pins.size()), &transferred, 1000),
              LIBUSB_ERROR_IO);
    EXPECT_EQ(transferred, 512);
    LibftdiSpi spi(ftdi);
    spi.write({0x0B}); // the cut command's last byte
    EXPECT_EQ(spi.frame({0x9F}, 3), (Bytes{0x20, 0xBA, 0x18}));
    EXPECT_EQ(ftsim_pin_command_count(0) - before, 171u + 2u); // and the frame's select, release

    spi.write(spiFrame({0x9F}, 3));
    failNext();
    std::uint8_t packet[512];
    EXPECT_EQ(libusb_bulk_transfer(ftdi->usb_dev, ftdi->out_ep, packet, sizeof packet, &transferred,
                                   1000),
              LIBUSB_ERROR_IO);
    EXPECT_EQ(transferred, 0);
    EXPECT_EQ(spi.read(3), (Bytes{0x20, 0xBA, 0x18}));
}

TEST_F(UsbSimTest, SeveralModulesEachProgramTheirOwnFlash) {
    for (const char* serial : {"TK1001", "TK1002", "TK1003"}) {
        ftsim_add_module(serial, 0);
    }
    plug();
    std::vector<FoundDevice> found = find();
    ASSERT_EQ(found.size(), 4u);
    std::vector<std::pair<LibftdiSpi, Bytes>> pages;
    for (int index = 0; index < 4; ++index) {
        ftdi_context* ftdi = openMpsse(index);
        ASSERT_NE(ftdi, nullptr);
        pages.emplace_back(LibftdiSpi(ftdi), pattern(256, 10 + index));
        pages.back().first.writeEnable();
        pages.back().first.pageProgram(0x300, pages.back().second);
    }
    for (auto& [spi, page] : pages) {
        spi.waitWhileBusy();
        EXPECT_EQ(spi.flashRead(0x300, page.size()), page);
    }
    // libusb lists the newest device first; each module's own flash holds one of the pages.
    for (int module = 0; module < 4; ++module) {
        const Bytes held = peek(module, 0x300, 256);
        EXPECT_TRUE(std::any_of(pages.begin(), pages.end(), [&](const auto& each) {
            return each.second == held;
        })) << module;
    }
}

} // namespace
