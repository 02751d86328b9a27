/*
 * Loads the USB library that usbLibrary selects and fills one function pointer per name in
 * D2XX_ENTRY_POINTS. Each name serves as both exported symbol and member, so the list alone drives
 * the binding. Channel operations need LoadD2XX to have succeeded first, and destruction closes
 * whatever channels are still held.
 */
#include "cd2xx.h"

#include <cstring>

namespace {

// The one entry point whose message has always been spelt differently.
const char* reportedName(const char* entryPoint) {
    return std::strcmp(entryPoint, "FT_SetBitMode") == 0 ? "FT_SetBitmode" : entryPoint;
}

template <typename Slot> bool bind(platform::LibraryHandle library, const char* name, Slot& slot) {
    slot = reinterpret_cast<Slot>(platform::findSymbol(library, name));
    return slot != nullptr;
}

} // namespace

cd2xx::~cd2xx() {
    CloseDevice();
}

void cd2xx::printLog(const wxString&) {}

int cd2xx::LoadD2XX() {
    const std::basic_string<platform::NativeChar> libraryName =
        usbLibrary == UsbLibrary::D2xx ? platform::d2xxLibraryName()
                                       : platform::libftdiBackendPath();
    libraryHandle = platform::loadLibrary(libraryName.c_str());
    if (libraryHandle == nullptr) {
        printLog(wxString("Error : Unable to load ") + wxString(libraryName) + "..");
        return LIBRARY_NOT_FOUND;
    }
#define D2XX_BIND_SLOT(name, parameters)                                                           \
    if (!bind(libraryHandle, #name, name)) {                                                       \
        printLog(wxString("Error : Could not get proc address for ") + reportedName(#name) +       \
                 "..");                                                                            \
        return ENTRY_POINT_MISSING;                                                                \
    }
    // Expands to one bind and early return per entry: if the tenth, FT_SetDivisor, is missing on a
    // first load, nine slots are set and the rest stay null.
    D2XX_ENTRY_POINTS(D2XX_BIND_SLOT)
#undef D2XX_BIND_SLOT
    return 0;
}
