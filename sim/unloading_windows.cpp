#include "unloading.h"

#include <windows.h>

#include <atomic>

namespace ftsim {

namespace {

std::atomic<bool> processEnding{false};

} // namespace

void keepLoadedForOwnThread() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keepLoadedForOwnThread), &self);
}

bool otherThreadsEnded() {
    return processEnding.load();
}

} // namespace ftsim

// The C runtime calls it before it destroys the library's static objects. A process that ends
// passes a non-null reserved: Windows has ended its other threads by then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        ftsim::processEnding = true;
    }
    return TRUE;
}
