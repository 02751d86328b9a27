// Which library answers the binding's D2XX calls: FTDI's own, or the open-source backend on
// libftdi1 and libusb-1.0 (ftdi/). Both programs read the same setting from the environment.
#pragma once

#include <optional>
#include <string>

enum class UsbLibrary { D2xx, Libftdi };
enum class UsbChoice { Auto, D2xx, Libftdi };

// The environment variable that chooses for both programs: "d2xx", "libftdi" or "auto".
constexpr const char* USB_LIBRARY_VARIABLE = "TAVIKFLASH_USB";

std::optional<UsbChoice> parseUsbChoice(const std::string& text);

// The variable's choice; fallback when it is not set, nothing when it names no choice.
std::optional<UsbChoice> usbChoiceFromEnvironment(UsbChoice fallback);

// auto: FTDI's library when the loader finds it, the open-source backend otherwise.
UsbLibrary resolveUsbChoice(UsbChoice choice);

// "d2xx" or "libftdi", as the setting spells it.
const char* usbLibraryName(UsbLibrary library);
