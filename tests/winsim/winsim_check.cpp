// The simulated Ftd2xx.dll where only Windows can show it: loaded as the tool loads it, waited on
// through a Win32 event, sharing its flash file and channel locks with other processes, and
// ending with the process or an unload. Run under wine from the folder that holds both; the exit
// status is the number of failed checks. The simulation's own behaviour is tested on Linux.
#include "d2xx/d2xx_api.h"
#include "ftsim.h"
#include "timing.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using WallClock = std::chrono::steady_clock;

int failures = 0;

void check(bool passed, const char* what, const std::string& detail = "") {
    std::printf("%s %s%s%s\n", passed ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ",
                detail.c_str());
    failures += passed ? 0 : 1;
}

// The library's functions, looked up by name as the tool does.
struct Library {
    HMODULE module = LoadLibraryW(L"Ftd2xx.dll");
    template <typename Function> Function find(const char* name) const {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
#define WINSIM_BIND(name, parameters) name##_fn name = find<name##_fn>(#name);
    D2XX_ENTRY_POINTS(WINSIM_BIND)
#undef WINSIM_BIND
    decltype(&ftsim_get_stats) getStats = find<decltype(&ftsim_get_stats)>("ftsim_get_stats");
    decltype(&ftsim_flash_poke) poke = find<decltype(&ftsim_flash_poke)>("ftsim_flash_poke");
    decltype(&ftsim_flash_peek) peek = find<decltype(&ftsim_flash_peek)>("ftsim_flash_peek");

    std::uint64_t modelled() const {
        ftsim_stats stats{};
        getStats(&stats);
        return stats.modeled_ns;
    }
};

const Library& library() {
    static const Library loaded;
    return loaded;
}

// Channel A in MPSSE mode, as the tool sets it up; null when it could not be opened.
FT_HANDLE openMpsse(FT_STATUS* status = nullptr) {
    const Library& d2xx = library();
    FT_HANDLE handle = nullptr;
    const FT_STATUS opened = d2xx.FT_Open(0, &handle);
    if (status != nullptr) {
        *status = opened;
    }
    if (opened != FT_OK) {
        return nullptr;
    }
    d2xx.FT_SetLatencyTimer(handle, 1);
    d2xx.FT_SetBitMode(handle, 0x00, FT_BITMODE_RESET);
    d2xx.FT_SetBitMode(handle, 0x0B, FT_BITMODE_MPSSE);
    return handle;
}

// READ ID in one chip-select frame: three bytes come back.
const Bytes kReadId = {0x80, 0x02, 0x0B, 0x11, 0x00, 0x00, 0x9F,
                       0x20, 0x02, 0x00, 0x87, 0x80, 0x0A, 0x0B};

void send(FT_HANDLE handle, const Bytes& bytes) {
    FT_DWORD written = 0;
    library().FT_Write(handle, const_cast<std::uint8_t*>(bytes.data()),
                       static_cast<FT_DWORD>(bytes.size()), &written);
}

FT_DWORD queued(FT_HANDLE handle) {
    FT_DWORD count = 0;
    library().FT_GetQueueStatus(handle, &count);
    return count;
}

void drain(FT_HANDLE handle, FT_DWORD count) {
    std::uint8_t bytes[64];
    FT_DWORD got = 0;
    library().FT_Read(handle, bytes, count, &got);
}

void spin(std::chrono::microseconds length) {
    for (const auto end = WallClock::now() + length; WallClock::now() < end;) {
    }
}

std::string inMicroseconds(std::uint64_t nanos) {
    return std::to_string(nanos / 1000) + " us";
}

std::uint64_t median(std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Another run of this program, in mode; its exit status, or -1 when it did not end in time.
// hold: ends it from outside once it reported the channel held, as a crash would.
int runSelf(const char* mode, bool hold = false) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" " + std::wstring(mode, mode + std::strlen(mode));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE held = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    SetEnvironmentVariableW(L"WINSIM_HELD_EVENT",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(held)).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        CloseHandle(held);
        return -1;
    }
    if (hold && WaitForSingleObject(held, 20000) == WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
    }
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &status);
    } else {
        TerminateProcess(process.hProcess, 98);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(held);
    return static_cast<int>(status);
}

void tellHeld() {
    wchar_t text[32] = {};
    GetEnvironmentVariableW(L"WINSIM_HELD_EVENT", text, 32);
    SetEvent(
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10))));
}

// The receive event: the library sets the caller's auto-reset event, and a caller that waited for
// it goes on at the moment its data came, whatever the host's delay in waking it; one that did
// not wait sees no time pass for its own short work.
void checkReceiveEvent() {
    const Library& d2xx = library();
    FT_HANDLE handle = openMpsse();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    check(d2xx.FT_SetEventNotification(handle, FT_EVENT_RXCHAR, event) == FT_OK,
          "FT_SetEventNotification takes a Win32 event");

    constexpr int kFrames = 40;
    int answered = 0, waits = 0, signalled = 0;
    std::vector<std::uint64_t> byEvent, byPolling;
    for (int frame = 0; frame < kFrames; ++frame) {
        const std::uint64_t from = d2xx.modelled();
        send(handle, kReadId);
        for (int wait = 0; queued(handle) < 3 && wait < 10; ++wait, ++waits) {
            signalled += WaitForSingleObject(event, 200) == WAIT_OBJECT_0 ? 1 : 0;
        }
        answered += queued(handle) >= 3 ? 1 : 0;
        drain(handle, 3);
        byEvent.push_back(d2xx.modelled() - from);
    }
    // A signal that the event kept from the caller's last call may end a wait before the frame's
    // own does.
    check(answered == kFrames && signalled == waits && waits <= 2 * kFrames,
          "each frame's answer is signalled",
          std::to_string(answered) + " answered, " + std::to_string(signalled) + " signals for " +
              std::to_string(waits) + " waits");
    // A caller that polls without a pause finds the bytes when the modelled time it spent on its
    // queries reaches them.
    for (int frame = 0; frame < kFrames; ++frame) {
        const std::uint64_t from = d2xx.modelled();
        send(handle, kReadId);
        while (queued(handle) < 3) {
        }
        drain(handle, 3);
        byPolling.push_back(d2xx.modelled() - from);
    }
    // The event's way costs no more, nor the host's delay in waking the caller (the median
    // leaves out the wake-ups that a busy host made later than the allowance). A frame's cost
    // varies with where in the bus's microframe it starts.
    const auto [fewest, most] = std::minmax_element(byPolling.begin(), byPolling.end());
    const std::uint64_t eventFrame = median(byEvent);
    check(eventFrame + 2 * ftsim::kQueryCall >= *fewest &&
              eventFrame <= *most + 2 * ftsim::kQueryCall,
          "a woken caller's clock stands at its data",
          inMicroseconds(eventFrame) + " a frame waiting, " + inMicroseconds(*fewest) + " to " +
              inMicroseconds(*most) + " polling");

    send(handle, kReadId);
    spin(std::chrono::microseconds(800));
    check(queued(handle) == 0, "a caller that did not wait sees no hardware time pass");
    WaitForSingleObject(event, 200);
    drain(handle, 3);
    d2xx.FT_Close(handle);
    CloseHandle(event);
}

// The clock: a sleep between calls is hardware time; a gap shorter than Windows' shortest sleep
// is the caller's own work, which the calls' modelled costs stand for.
void checkClock() {
    const Library& d2xx = library();
    FT_HANDLE handle = openMpsse();
    queued(handle);
    int modelledCost = 0;
    for (int poll = 0; poll < 100; ++poll) {
        const std::uint64_t from = d2xx.modelled();
        queued(handle);
        modelledCost += d2xx.modelled() - from == ftsim::kQueryCall ? 1 : 0;
    }
    // A host that took the processor for a millisecond or more meanwhile adds that much.
    check(modelledCost >= 90, "back-to-back calls cost their modelled time alone",
          std::to_string(modelledCost) + " of 100");
    const std::uint64_t from = d2xx.modelled();
    Sleep(30);
    queued(handle);
    const std::uint64_t sleep = d2xx.modelled() - from - ftsim::kQueryCall;
    check(sleep >= 29000000 && sleep < 200000000, "a Sleep(30) between calls is hardware time",
          inMicroseconds(sleep));
    d2xx.FT_Close(handle);
}

std::string flashPath() {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + "winsim_check_" + std::to_string(GetCurrentProcessId()) + ".bin";
}

Bytes fileBytes(const std::string& path, std::size_t at, std::size_t count) {
    Bytes bytes(count);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    SetFilePointer(file, static_cast<LONG>(at), nullptr, FILE_BEGIN);
    ReadFile(file, bytes.data(), static_cast<DWORD>(count), &got, nullptr);
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

// Bytes that a file opened as text would change: a line end, a lone carriage return, the
// end-of-file mark.
const Bytes kBinary = {0x0D, 0x0A, 0x1A, 0x0A, 0x0D, 0x00};

// The flash file, mapped: what one process writes into the array is in the file for readers and
// for another process mapping it, byte for byte; a channel open in one process is refused to
// another until it is closed or its holder is ended.
void checkSharedFile(const std::string& path) {
    const Library& d2xx = library();
    check(fileBytes(path, 0, 3) == Bytes({0xAA, 0x0A, 0x0D}) &&
              fileBytes(path, 3, 2) == Bytes({0xFF, 0xFF}),
          "a short file keeps its bytes and grows erased");
    d2xx.poke(0x1000, kBinary.data(), kBinary.size());
    check(fileBytes(path, 0x1000, kBinary.size()) == kBinary, "the array is the file's bytes");
    check(runSelf("peek") == 0, "another process maps the same bytes");

    FT_HANDLE handle = openMpsse();
    const int refused = runSelf("open");
    check(refused == FT_DEVICE_NOT_OPENED, "a channel held here is refused to another",
          "status " + std::to_string(refused));
    d2xx.FT_Close(handle);
    check(runSelf("open") == FT_OK, "and opened by it once closed here");
    check(runSelf("hold", true) == 99 && runSelf("open") == FT_OK,
          "a holder ended from outside leaves the channel free");
}

// Ends with a channel open and the receive event's thread running; the counters still reach the
// stats file, and the process its end.
int holdAndEnd() {
    const Library& d2xx = library();
    FT_HANDLE handle = openMpsse();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    d2xx.FT_SetEventNotification(handle, FT_EVENT_RXCHAR, event);
    send(handle, kReadId);
    WaitForSingleObject(event, 200);
    return 0;
}

void checkEnd() {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string stats =
        std::string(folder) + "winsim_check_" + std::to_string(GetCurrentProcessId()) + ".json";
    _putenv(("FTSIM_STATS=" + stats).c_str());
    const auto started = WallClock::now();
    const int status = runSelf("end");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now() - started);
    _putenv("FTSIM_STATS=");
    const Bytes written = fileBytes(stats, 0, 16);
    check(status == 0 && !written.empty() && written[0] == '{',
          "a process ending with the event's thread running ends, its counters written",
          std::to_string(took.count()) + " ms");
    DeleteFileA(stats.c_str());
}

// Unloaded by the caller after signalling: the library stays until the process ends, so that its
// thread never outlives its code; unloaded before, it goes.
int unloadAndGoOn(bool signalled) {
    const Library& d2xx = library();
    FT_HANDLE handle = openMpsse();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (signalled) {
        d2xx.FT_SetEventNotification(handle, FT_EVENT_RXCHAR, event);
        send(handle, kReadId);
        WaitForSingleObject(event, 200);
    }
    d2xx.FT_Close(handle);
    FreeLibrary(d2xx.module);
    const bool stays = GetModuleHandleW(L"Ftd2xx.dll") != nullptr;
    return stays == signalled ? 0 : 1;
}

void checkUnload() {
    check(runSelf("unload-signalled") == 0, "unloaded after signalling, it stays loaded");
    check(runSelf("unload") == 0, "unloaded before, it goes");
}

int child(const std::string& mode) {
    if (mode == "open") {
        FT_STATUS status = FT_OK;
        openMpsse(&status);
        return static_cast<int>(status);
    }
    if (mode == "hold") {
        openMpsse();
        tellHeld();
        Sleep(20000);
        return 0;
    }
    if (mode == "peek") {
        Bytes bytes(kBinary.size());
        library().peek(0x1000, bytes.data(), bytes.size());
        return bytes == kBinary ? 0 : 1;
    }
    if (mode == "end") {
        return holdAndEnd();
    }
    return unloadAndGoOn(mode == "unload-signalled");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        return child(argv[1]);
    }
    const std::string path = flashPath();
    const Bytes start = {0xAA, 0x0A, 0x0D};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, start.data(), static_cast<DWORD>(start.size()), &written, nullptr);
    CloseHandle(file);
    // The C library's copy of the environment, which the simulation reads as it loads.
    _putenv(("FTSIM_FLASH_FILE=" + path).c_str());
    if (library().module == nullptr) {
        std::printf("FAIL Ftd2xx.dll does not load (Windows error %lu)\n", GetLastError());
        return 1;
    }
    checkReceiveEvent();
    checkClock();
    checkSharedFile(path);
    checkEnd();
    checkUnload();
    DeleteFileA(path.c_str()); // once the library lets it go
    DeleteFileA((path + ".status").c_str());
    std::printf("%d failed\n", failures);
    return failures;
}
