#include "usb_library.h"

#include "platform.h"

#include <cstdlib>

std::optional<UsbChoice> parseUsbChoice(const std::string& text) {
    if (text == "auto")
        return UsbChoice::Auto;
    if (text == "d2xx")
        return UsbChoice::D2xx;
    if (text == "libftdi")
        return UsbChoice::Libftdi;
    return std::nullopt;
}

std::optional<UsbChoice> usbChoiceFromEnvironment(UsbChoice fallback) {
    const char* value = std::getenv(USB_LIBRARY_VARIABLE);
    return value != nullptr ? parseUsbChoice(value) : fallback;
}

UsbLibrary resolveUsbChoice(UsbChoice choice) {
    switch (choice) {
    case UsbChoice::D2xx:
        return UsbLibrary::D2xx;
    case UsbChoice::Libftdi:
        return UsbLibrary::Libftdi;
    case UsbChoice::Auto:
        break;
    }
    // Where there is no open-source backend FTDI's library is the only choice, and its absence
    // is what to report. The library stays loaded: the binding's own load later finds it at once.
    if (platform::libftdiBackendPath().empty())
        return UsbLibrary::D2xx;
    return platform::loadLibrary(platform::d2xxLibraryName()) != nullptr ? UsbLibrary::D2xx
                                                                         : UsbLibrary::Libftdi;
}

const char* usbLibraryName(UsbLibrary library) {
    return library == UsbLibrary::D2xx ? "d2xx" : "libftdi";
}
