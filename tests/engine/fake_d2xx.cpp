/*
 * Stands in for the D2XX library by pointing a channel's entry points at functions that reach the
 * active fake through a static pointer. Those calls, event notification aside, are logged with
 * their time and given FT_OK or a failure scripted beforehand. A write holding a read command
 * queues answer bytes, which the queue query counts and a read takes out in order. Faults are
 * chosen by call number, counted from 1, and must be set before the call they concern. Fakes can
 * nest, the inner one handing back to the outer when it ends.
 */
#include "fake_d2xx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

// The installed functions capture nothing, so this is how they find their state. A call made
// through a slot goes to the fake that is current at that moment.
FakeD2xx* FakeD2xx::current = nullptr;

namespace {

template <typename... Values> std::string arguments(Values... values) {
    std::ostringstream text;
    text << '(';
    // The separator is empty before the first value and a comma after it, giving "(2)" or "(1,0)".
    // The unary plus promotes FT_UCHAR to int; without it a byte would be printed as a character.
    const char* separator = "";
    ((text << separator << +values, separator = ","), ...);
    text << ')';
    return text.str();
}

// Matches a write that consists of nothing but the MPSSE command to clock bytes in, its two length
// bytes and the send-immediate command. Testing the count first keeps the indexing inside the
// data.
bool isReadCommand(const std::uint8_t* data, FT_DWORD count) {
    return count == 4 && data[0] == 0x20 && data[3] == 0x87;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Gives each listed entry point a function of the right signature that logs "unexpected" and its
// name. It answers FT_OK unless told otherwise, so such a call shows up in the log, not by its
// status. The log name is cut at the space, so these calls share one count under "unexpected".
#define FAKE_UNEXPECTED(name, parameters)                                                          \
    FT_STATUS D2XX_CALL unexpected_##name parameters {                                             \
        return FakeD2xx::current->record("unexpected " #name);                                     \
    }
D2XX_ENTRY_POINTS(FAKE_UNEXPECTED)
#undef FAKE_UNEXPECTED
#pragma GCC diagnostic pop

} // namespace

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        // Room for a space, two digits and the terminating NUL.
        char digits[4];
        std::snprintf(digits, sizeof digits, text.empty() ? "%02x" : " %02x", byte);
        text += digits;
    }
    return text;
}

// The offset keeps device 0 from having a null handle, which handleCall refuses. Device 2 gets
// 0x1002, and deviceNumberOf subtracts the offset again.
FT_HANDLE FakeD2xx::handleOf(int deviceNumber) {
    return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1000 + deviceNumber));
}

int FakeD2xx::deviceNumberOf(FT_HANDLE handle) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(handle) - 0x1000);
}

void FakeD2xx::install(cd2xx& channel) {
// Filling the slots with the unexpected functions has to come first, because the assignments below
// replace those that the fake does simulate.
#define FAKE_INSTALL(name, parameters) channel.name = unexpected_##name;
    D2XX_ENTRY_POINTS(FAKE_INSTALL)
#undef FAKE_INSTALL
    channel.FT_CreateDeviceInfoList = [](FT_DWORD* count) {
        FT_STATUS status = current->record("FT_CreateDeviceInfoList");
        if (status == FT_OK)
            *count = static_cast<FT_DWORD>(current->devices.size());
        return status;
    };
    channel.FT_GetDeviceInfoList = [](FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* count) {
        FT_STATUS status = current->record("FT_GetDeviceInfoList" + arguments(*count));
        if (status != FT_OK)
            return status;
        // Copies no more nodes than the caller has room for. A listedCount of 0 or more changes
        // the count reported back but not what was copied, so the two can be made to disagree.
        const auto copied = std::min<std::size_t>(*count, current->devices.size());
        std::copy_n(current->devices.begin(), copied, nodes);
        *count = current->listedCount >= 0 ? static_cast<FT_DWORD>(current->listedCount)
                                           : static_cast<FT_DWORD>(copied);
        return status;
    };
    channel.FT_Open = [](int deviceNumber, FT_HANDLE* handle) {
        FT_STATUS status = current->record("FT_Open" + arguments(deviceNumber));
        // The handle is written on success alone, so after a failure the caller keeps what it
        // held.
        if (status == FT_OK)
            *handle = handleOf(deviceNumber);
        return status;
    };
    channel.FT_Close = [](FT_HANDLE handle) {
        return current->handleCall(handle, "FT_Close" + arguments(deviceNumberOf(handle)));
    };
    channel.FT_ResetDevice = [](FT_HANDLE handle) {
        return current->handleCall(handle, "FT_ResetDevice");
    };
    channel.FT_Purge = [](FT_HANDLE handle, FT_DWORD mask) {
        return current->handleCall(handle, "FT_Purge" + arguments(mask));
    };
    channel.FT_SetUSBParameters = [](FT_HANDLE handle, FT_DWORD in, FT_DWORD out) {
        return current->handleCall(handle, "FT_SetUSBParameters" + arguments(in, out));
    };
    channel.FT_SetChars = [](FT_HANDLE handle, FT_UCHAR event, FT_UCHAR eventOn, FT_UCHAR error,
                             FT_UCHAR errorOn) {
        return current->handleCall(handle,
                                   "FT_SetChars" + arguments(event, eventOn, error, errorOn));
    };
    channel.FT_SetTimeouts = [](FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
        return current->handleCall(handle, "FT_SetTimeouts" + arguments(readTimeout, writeTimeout));
    };
    channel.FT_SetLatencyTimer = [](FT_HANDLE handle, FT_UCHAR latency) {
        return current->handleCall(handle, "FT_SetLatencyTimer" + arguments(latency));
    };
    channel.FT_SetFlowControl = [](FT_HANDLE handle, FT_WORD flow, FT_UCHAR xon, FT_UCHAR xoff) {
        return current->handleCall(handle, "FT_SetFlowControl" + arguments(flow, xon, xoff));
    };
    channel.FT_SetBitMode = [](FT_HANDLE handle, FT_UCHAR mask, FT_UCHAR mode) {
        return current->handleCall(handle, "FT_SetBitMode" + arguments(mask, mode));
    };
    channel.FT_GetQueueStatus = [](FT_HANDLE handle, FT_DWORD* queued) {
        FT_STATUS status = current->handleCall(handle, "FT_GetQueueStatus");
        if (status != FT_OK)
            return status;
        // Hides the queued bytes for a number of successful queries: with 2, two queries report 0
        // and the third the real size. A read does not look at this counter.
        if (current->queriesBeforeAnswerShows > 0) {
            --current->queriesBeforeAnswerShows;
            *queued = 0;
        } else {
            *queued = static_cast<FT_DWORD>(current->input.size());
        }
        return status;
    };
    channel.FT_Write = [](FT_HANDLE handle, void* data, FT_DWORD count, FT_DWORD* written) {
        return current->write(handle, static_cast<std::uint8_t*>(data), count, written);
    };
    channel.FT_Read = [](FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* got) {
        return current->read(handle, static_cast<std::uint8_t*>(buffer), count, got);
    };
    // Bypasses record, so it neither appears in the log nor can be failed by number; the flag
    // alone decides the answer.
    channel.FT_SetEventNotification = [](FT_HANDLE, FT_DWORD, void*) {
        return current->takesEventNotification ? FT_STATUS{FT_OK} : FT_STATUS{FT_NOT_SUPPORTED};
    };
}

// Nested fakes must end in the reverse order of their creation, or current would be left on one
// that is gone.
FakeD2xx::~FakeD2xx() {
    current = previous;
}

std::vector<std::string> FakeD2xx::texts() const {
    std::vector<std::string> result;
    for (const Call& call : calls)
        result.push_back(call.text);
    return result;
}

std::vector<std::string> FakeD2xx::writes() const {
    std::vector<std::string> result;
    for (const Call& call : calls) {
        // Failed writes are included, since a call is logged before its status is acted on. The
        // bytes are given in full even where the log text holds just their count.
        if (call.text.rfind("FT_Write", 0) == 0)
            result.push_back(hexBytes(call.bytes));
    }
    return result;
}

// nth counts the calls of that entry point alone, and the name is given without arguments. A
// failure is not used up; andLater extends it to the calls after nth.
void FakeD2xx::failCall(const std::string& entryPoint, int nth, FT_STATUS status, bool andLater) {
    failures.push_back({entryPoint, nth, status, andLater});
}

void FakeD2xx::acceptOnly(int nthWrite, FT_DWORD accepted) {
    acceptedOnWrite[nthWrite] = accepted;
}

void FakeD2xx::inject(const WriteFault& fault) {
    if (fault.fails)
        failCall("FT_Write", fault.nth, FT_IO_ERROR);
    else
        acceptOnly(fault.nth, fault.accepted);
}

void FakeD2xx::deliverOnly(int nthRead, FT_DWORD delivered) {
    deliveredOnRead[nthRead] = delivered;
}

void FakeD2xx::answerFrom(std::vector<std::uint8_t> bytes) {
    // The position lives behind a shared pointer because the lambda is not mutable and copies of
    // it must go on from the same place. Once the bytes run out, the answers are zeros.
    auto next = std::make_shared<std::size_t>(0);
    answer = [bytes = std::move(bytes), next] {
        return *next < bytes.size() ? bytes[(*next)++] : std::uint8_t{0};
    };
}

void FakeD2xx::setDevices(const std::vector<std::string>& descriptions) {
    devices.assign(descriptions.size(), FT_DEVICE_LIST_INFO_NODE{});
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const std::string& text = descriptions[i];
        // The nodes start zeroed, so a shorter text ends in a NUL. One of 64 bytes or more fills
        // the field and leaves no terminator.
        std::memcpy(devices[i].Description, text.data(),
                    std::min(text.size(), sizeof devices[i].Description));
    }
}

FT_STATUS FakeD2xx::record(const std::string& text, std::vector<std::uint8_t> bytes) {
    // Cuts the text at the first bracket or space: "FT_Open(2)" and "FT_Write 80 f2 8b" count as
    // FT_Open and FT_Write.
    const std::string entryPoint = text.substr(0, text.find_first_of("( "));
    const int nth = ++callCounts[entryPoint];
    FT_STATUS status = FT_OK;
    // The loop runs to the end, so where several failures match, the one added last decides the
    // status.
    for (const Failure& failure : failures) {
        if (failure.entryPoint == entryPoint &&
            (nth == failure.nth || (failure.andLater && nth > failure.nth)))
            status = failure.status;
    }
    calls.push_back({text, std::move(bytes), std::chrono::steady_clock::now()});
    return status;
}

// The real library refuses a null handle.
FT_STATUS FakeD2xx::handleCall(FT_HANDLE handle, const std::string& text,
                               std::vector<std::uint8_t> bytes) {
    // The call is logged and counted even with a null handle, whose status then takes precedence
    // over a scripted one.
    FT_STATUS status = record(text, std::move(bytes));
    return handle == nullptr ? FT_STATUS{FT_INVALID_HANDLE} : status;
}

FT_STATUS FakeD2xx::write(FT_HANDLE handle, const std::uint8_t* data, FT_DWORD count,
                          FT_DWORD* written) {
    std::vector<std::uint8_t> bytes(data, data + count);
    // Up to 16 bytes are spelled out in hex; a write of 300 reads "FT_Write [300]".
    const std::string text =
        count <= 16 ? "FT_Write " + hexBytes(bytes) : "FT_Write [" + std::to_string(count) + "]";
    FT_STATUS status = handleCall(handle, text, std::move(bytes));
    // Counted before the failure check, so a failed write uses up a number too. It leaves *written
    // alone and queues no answer.
    const int nth = ++writeCount;
    if (status != FT_OK)
        return status;
    const auto shortened = acceptedOnWrite.find(nth);
    *written = shortened == acceptedOnWrite.end() ? count : shortened->second;
    if (isReadCommand(data, count) && answer) {
        // The command carries the length less one, low byte first: ff 00 gives 255 + 1 = 256 bytes
        // and 00 00 gives one.
        const unsigned clocked = (data[1] | data[2] << 8) + 1u;
        for (unsigned i = 0; i < clocked; ++i)
            input.push_back(answer());
    }
    return status;
}

FT_STATUS FakeD2xx::read(FT_HANDLE handle, std::uint8_t* buffer, FT_DWORD count, FT_DWORD* got) {
    FT_STATUS status = handleCall(handle, "FT_Read" + arguments(count));
    const int nth = ++readCount;
    if (status != FT_OK)
        return status;
    // Does not wait: a read gets what is queued, up to the count asked for and any limit set for
    // this read, still with FT_OK. With 5 bytes queued, 8 asked for and a limit of 3, it delivers
    // 3 and leaves 2 for the next read.
    std::size_t delivered = std::min<std::size_t>(count, input.size());
    const auto shortened = deliveredOnRead.find(nth);
    if (shortened != deliveredOnRead.end())
        delivered = std::min<std::size_t>(delivered, shortened->second);
    std::copy_n(input.begin(), delivered, buffer);
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(delivered));
    *got = static_cast<FT_DWORD>(delivered);
    return status;
}
