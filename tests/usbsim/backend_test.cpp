// The open-source backend's D2XX behaviour on the emulated bus: its receive buffer, which a
// pending bulk-in request keeps filling, answers queue queries without asking the device; reads
// wait until their time-out; purge, the receive event and an unplug during a read; the list of
// devices when a module's strings cannot be read.
#include "d2xx_api.h"
#include "usb_fixture.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Backend {
#define BACKEND_POINTER(name, parameters) name##_fn name = nullptr;
    D2XX_ENTRY_POINTS(BACKEND_POINTER)
#undef BACKEND_POINTER
    void* library = nullptr;

    bool load() {
        library = dlopen(FTDI_BACKEND_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
#define BACKEND_LOOKUP(name, parameters)                                                           \
    name = reinterpret_cast<name##_fn>(dlsym(library, #name));                                     \
    if (name == nullptr)                                                                           \
        return false;
        D2XX_ENTRY_POINTS(BACKEND_LOOKUP)
#undef BACKEND_LOOKUP
        return true;
    }
};

// The event FT_SetEventNotification signals on Linux.
struct Event {
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    int unused;
};

const Bytes kIdentification{0x20, 0xBA, 0x18};

class BackendLoaded : public UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        ASSERT_TRUE(backend.load()) << dlerror();
    }

    // Each interface the backend lists: "SERIAL DESCRIPTION".
    std::vector<std::string> listed() {
        FT_DWORD count = 0;
        if (backend.FT_CreateDeviceInfoList(&count) != FT_OK)
            return {"no list"};
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
        if (count != 0 && backend.FT_GetDeviceInfoList(nodes.data(), &count) != FT_OK)
            return {"no list"};
        std::vector<std::string> names;
        for (const FT_DEVICE_LIST_INFO_NODE& node : nodes)
            names.push_back(std::string(node.SerialNumber) + " " + node.Description);
        return names;
    }

    Backend backend;
};

class BackendTest : public BackendLoaded {
  protected:
    void SetUp() override {
        BackendLoaded::SetUp();
        plug();
        FT_DWORD count = 0;
        ASSERT_EQ(backend.FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, 2u);
        ASSERT_EQ(backend.FT_Open(0, &handle), FT_OK);
        ASSERT_EQ(backend.FT_SetBitMode(handle, 0, FT_BITMODE_MPSSE), FT_OK);
        ASSERT_EQ(backend.FT_SetLatencyTimer(handle, 1), FT_OK);
        ASSERT_EQ(backend.FT_SetTimeouts(handle, 5000, 5000), FT_OK);
    }
    void TearDown() override {
        if (handle != nullptr)
            backend.FT_Close(handle);
        UsbSimTest::TearDown();
    }

    void send(const Bytes& bytes) {
        Bytes copy = bytes;
        FT_DWORD written = 0;
        ASSERT_EQ(
            backend.FT_Write(handle, copy.data(), static_cast<FT_DWORD>(copy.size()), &written),
            FT_OK);
        ASSERT_EQ(written, copy.size());
    }
    // Queue queries until count bytes are there, a bounded number of times; the queries made.
    int queriesUntil(FT_DWORD count) {
        FT_DWORD queued = 0;
        int queries = 0;
        while (queued < count && queries < 100000) {
            EXPECT_EQ(backend.FT_GetQueueStatus(handle, &queued), FT_OK);
            ++queries;
            std::this_thread::yield();
        }
        EXPECT_EQ(queued, count);
        return queries;
    }
    Bytes readBytes(FT_DWORD count, FT_STATUS expected = FT_OK) {
        Bytes bytes(count);
        FT_DWORD got = 0;
        EXPECT_EQ(backend.FT_Read(handle, bytes.data(), count, &got), expected);
        bytes.resize(got);
        return bytes;
    }

    FT_HANDLE handle = nullptr;
};

// A listing that cannot read a module's strings, at each request it makes of the module in turn:
// failed on the wire, the module is listed all the same, by the strings the kernel read when it
// enumerated it; leaving the bus there, it is listed whole or not at all, never by the part of
// its strings it gave before it went.
TEST_F(BackendLoaded, AModuleWhoseStringsCannotBeReadIsListedByTheKernelsOrNotAtAll) {
    const int second = ftsim_add_module("TK2", 0);
    plug();
    const std::vector<std::string> whole = listed();
    const std::vector<std::string> firstOnly(whole.begin(), whole.begin() + 2);
    ASSERT_EQ(whole, (std::vector<std::string>{"FTS00001A Tavik Kintex 7 FPGA Module A",
                                               "FTS00001B Tavik Kintex 7 FPGA Module B",
                                               "TK2A Tavik Kintex 7 FPGA Module A",
                                               "TK2B Tavik Kintex 7 FPGA Module B"}));
    const unsigned long long before = ftsim_usb_request_count(second);
    listed();
    const unsigned long long requests = ftsim_usb_request_count(second) - before;
    ASSERT_GE(requests, 4u) << "the manufacturer's, product's and serial's strings at least";
    for (unsigned long long at = 1; at <= requests; ++at) {
        ftsim_module_wire_error_at_call(second, ftsim_usb_request_count(second) + at);
        EXPECT_EQ(listed(), whole) << "request " << at << " failed on the wire";
        ftsim_module_wire_error_at_call(second, 0);

        ftsim_module_vanish_at_call(second, ftsim_usb_request_count(second) + at);
        EXPECT_EQ(listed(), firstOnly) << "unplugged at request " << at;
        ASSERT_EQ(ftsim_module_plug(second, 1), 0);
    }
}

TEST_F(BackendTest, QueueQueriesAnswerFromTheReceiveBufferWithoutAskingTheDevice) {
    send(spiFrame({0x9F}, 3));
    const unsigned long long before = ftsim_usb_request_count(0);
    const int queries = queriesUntil(3);
    // The reader's own requests go on meanwhile; a query that read the device would add one.
    EXPECT_LT(ftsim_usb_request_count(0) - before, static_cast<unsigned long long>(queries) + 5);
    FT_DWORD queued = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(backend.FT_GetQueueStatus(handle, &queued), FT_OK);
    EXPECT_EQ(queued, 3u); // asked again, nothing was taken away
    EXPECT_EQ(readBytes(3), kIdentification);
}

TEST_F(BackendTest, AReadGivesWhatCameByItsTimeOutAndPurgeDropsTheRest) {
    ASSERT_EQ(backend.FT_SetTimeouts(handle, 50, 5000), FT_OK);
    send(spiFrame({0x9F}, 3));
    EXPECT_EQ(readBytes(8), kIdentification);

    send(spiFrame({0x9F}, 3));
    queriesUntil(3);
    ASSERT_EQ(backend.FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    FT_DWORD queued = 1;
    EXPECT_EQ(backend.FT_GetQueueStatus(handle, &queued), FT_OK);
    EXPECT_EQ(queued, 0u);
    send(spiFrame({0x9F}, 3)); // the channel goes on after a purge
    EXPECT_EQ(readBytes(3), kIdentification);
}

TEST_F(BackendTest, ReceivedDataSignalsTheEvent) {
    Event event{PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0};
    pthread_mutex_lock(&event.mutex);
    ASSERT_EQ(backend.FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &event), FT_OK);
    send(spiFrame({0x9F}, 3));
    FT_DWORD queued = 0;
    for (int waits = 0; queued < 3 && waits < 100; ++waits) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        pthread_cond_timedwait(&event.condition, &event.mutex, &until);
        backend.FT_GetQueueStatus(handle, &queued);
    }
    pthread_mutex_unlock(&event.mutex);
    EXPECT_EQ(queued, 3u);
    ASSERT_EQ(backend.FT_SetEventNotification(handle, 0, nullptr), FT_OK);
    EXPECT_EQ(readBytes(3), kIdentification);
}

TEST_F(BackendTest, AReadWaitingWhenTheModuleIsUnpluggedEndsWithADeviceError) {
    ASSERT_EQ(backend.FT_SetTimeouts(handle, 0, 5000), FT_OK); // no time-out: only the loss ends it
    auto reading = std::async(std::launch::async, [this] {
        std::uint8_t byte = 0;
        FT_DWORD got = 0;
        return backend.FT_Read(handle, &byte, 1, &got);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ftsim_usb_unplug(0);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), FT_IO_ERROR);
    Bytes frame = spiFrame({0x9F}, 3);
    FT_DWORD written = 0;
    EXPECT_EQ(backend.FT_Write(handle, frame.data(), static_cast<FT_DWORD>(frame.size()), &written),
              FT_IO_ERROR);
    EXPECT_EQ(backend.FT_Close(handle), FT_IO_ERROR);
    handle = nullptr;
}

} // namespace
