// The simulation's environment variables, read once when the library is loaded (the tool itself
// reads no environment); sim/ftsim.h describes them.
#include "files.h"
#include "simulation.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ftsim {

namespace {

// "A|B|C" split at the separator; an empty text has no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    // An empty part is kept, so "A||B" gives "A", "" and "B", and "A|" gives "A" and "". The last
    // part ends the loop: there find() returns npos, and substr() with that length takes the rest
    // of the text.
    for (std::size_t begin = 0; !text.empty();) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return parts;
}

// A whole number in decimal or 0x hexadecimal; false for anything else.
bool parseNumber(const std::string& text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno, which it leaves alone on success, so an old
    // error has to be cleared first.
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    // The end check refuses trailing text such as "12x". The sign is checked apart because
    // strtoull accepts "-1" and wraps it to the largest value. A refused text may still have
    // changed value.
    return errno == 0 && *end == '\0' && text[0] != '-';
}

void complain(const char* variable, const std::string& what) {
    std::fprintf(stderr, "ftsim: %s: %s\n", variable, what.c_str());
}

// "SERIAL[:A|:B|:-]": the channel that carries the flash, 0 (A) when not given; -2 for none of
// these.
int flashChannelOf(const std::string& entry, std::string& serial) {
    // "FT1" and "FT1:A" give 0, "FT1:B" gives 1 and "FT1:-" gives -1, while "FT1:" and "FT1:C"
    // give -2. The serial is filled in every case, so it can be empty and the caller has to check
    // it.
    const std::size_t colon = entry.find(':');
    serial = entry.substr(0, colon);
    const std::string channel = colon == std::string::npos ? "A" : entry.substr(colon + 1);
    return channel == "A" ? 0 : channel == "B" ? 1 : channel == "-" ? -1 : -2;
}

// Null once the unknown name has been reported, so a caller only has to leave its flash part as it
// is.
const FlashPart* partNamed(const char* variable, const std::string& name) {
    const FlashPart* part = flashPartNamed(name);
    if (part == nullptr) {
        complain(variable, "no part \"" + name + "\" (parts: " + flashPartNames() + ")");
    }
    return part;
}

// A text that is one whole number is a count: "3" adds three modules with an empty serial and
// channel 0. Otherwise it is a comma-separated list of "SERIAL[:CHANNEL][@PART]", so a lone serial
// that reads as a number is taken for a count. An empty text adds nothing.
void addModules(Simulation& sim, const std::string& text) {
    std::uint64_t count = 0;
    if (parseNumber(text, count)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            sim.addModule("", 0);
        }
        return;
    }
    for (const std::string& entry : split(text, ',')) {
        const std::size_t at = entry.find('@');
        std::string serial;
        // The part is cut off first, or "FT1:B@PART" would have the channel "B@PART" and be
        // refused.
        const int channel = flashChannelOf(entry.substr(0, at), serial);
        if (channel == -2 || serial.empty()) {
            complain("FTSIM_MODULES", "no module \"" + entry + "\"");
            continue;
        }
        // The module is added before its part is looked up: with an unknown part it stays, with
        // the flash it was given.
        Module& module = sim.addModule(serial, channel);
        const FlashPart* part =
            at == std::string::npos ? nullptr : partNamed("FTSIM_MODULES", entry.substr(at + 1));
        if (part != nullptr && module.flash != nullptr) {
            module.flash->usePart(*part);
        }
    }
}

// Every flash in a file of its own: the pattern with %s replaced by the device's serial.
void keepFlashesInFiles(Simulation& sim, const std::string& pattern, const char* variable) {
    // The pattern must contain %s, which both callers see to. Only the first one is replaced:
    // "flash-%s.bin" becomes "flash-FT1.bin" for the serial FT1.
    const std::size_t mark = pattern.find("%s");
    sim.forEachFlash([&](Module& module, Flash& flash) {
        const std::string path = pattern.substr(0, mark) + module.serial + pattern.substr(mark + 2);
        // An error is reported for its own file, and the remaining flashes are still tried.
        if (const int error = flash.keepInFile(path.c_str())) {
            complain(variable, path + ": " + errorText(error));
        }
    });
}

// Without %s there is a single file, which only the first flash can have.
void keepFlashFile(Simulation& sim, const std::string& path) {
    if (path.find("%s") != std::string::npos) {
        keepFlashesInFiles(sim, path, "FTSIM_FLASH_FILE");
    } else if (const int error = sim.firstFlash().keepInFile(path.c_str())) {
        complain("FTSIM_FLASH_FILE", path + ": " + errorText(error));
    }
}

// "KIND" or "KIND=ARGUMENT" for one device; false when it is no fault this knows.
bool applyFault(Module& module, const std::string& fault) {
    // "busy" and "busy=" both leave the argument empty and mean the same.
    const std::size_t equals = fault.find('=');
    const std::string kind = fault.substr(0, equals);
    const std::string argument = equals == std::string::npos ? "" : fault.substr(equals + 1);
    std::uint64_t first = 0, second = 0;
    // These two faults belong to the module and so come before the flash check: they work on a
    // module without a flash. A call number of 0 is refused.
    if (kind == "vanish" && parseNumber(argument, first) && first > 0) {
        module.vanishAtCall = first;
        return true;
    }
    if (kind == "wire" && parseNumber(argument, first) && first > 0) {
        module.wireErrorAtCall = first;
        return true;
    }
    if (module.flash == nullptr) {
        return false;
    }
    if (kind == "busy" && argument.empty()) {
        module.flash->setStuckBusy(true);
        return true;
    }
    if (kind == "xip" && argument.empty()) {
        module.flash->leaveInContinuousRead();
        return true;
    }
    if (kind == "4byte" && argument.empty()) {
        // When the flash answers false, the caller complains just as for an unknown fault.
        return module.flash->leaveInFourByteMode();
    }
    // "weak=0x1000/0x81" gives the address 0x1000 and the bits 0x81. The address must lie inside
    // the flash, and the bits must fit the one byte they are cast to.
    const std::size_t slash = argument.find('/');
    if (kind == "weak" && slash != std::string::npos &&
        parseNumber(argument.substr(0, slash), first) &&
        parseNumber(argument.substr(slash + 1), second) && first < module.flash->size() &&
        second <= 0xFF) {
        module.flash->failProgramBits(static_cast<std::uint32_t>(first),
                                      static_cast<std::uint8_t>(second));
        return true;
    }
    return false;
}

// "SERIAL:FAULT;SERIAL:FAULT..."
void applyFaults(Simulation& sim, const std::string& text) {
    for (const std::string& entry : split(text, ';')) {
        const std::size_t colon = entry.find(':');
        Module* module =
            colon == std::string::npos ? nullptr : sim.moduleBySerial(entry.substr(0, colon));
        // Without a colon the module is null, so the fault is cut out only where a colon was
        // found.
        if (module == nullptr || !applyFault(*module, entry.substr(colon + 1))) {
            complain("FTSIM_FAULTS", "no fault \"" + entry + "\"");
        }
    }
}

// A finite number, 0 or more; anything else is refused and the simulation left unpaced.
void applyPace(Simulation& sim, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // An empty text never reaches strtod and leaves end null. "inf" and "nan" are numbers to
    // strtod, hence the isfinite() test below.
    const double speed = text.empty() ? -1 : std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(speed) || speed < 0) {
        complain("FTSIM_PACE", "\"" + text + "\" is not a pace (a number, 0 or more); unpaced");
        return;
    }
    sim.setPace(speed);
}

} // namespace

// The order matters: devices and modules must exist before flash files and faults, which find them
// by flash or by serial.
void Simulation::applyEnvironment() {
    if (const char* name = std::getenv("FTSIM_FLASH_PART")) {
        if (const FlashPart* part = partNamed("FTSIM_FLASH_PART", name)) {
            useFlashPart(*part);
        }
    }
    const char* devices = std::getenv("FTSIM_DEVICES");
    const char* modules = std::getenv("FTSIM_MODULES");
    if (devices != nullptr || modules != nullptr) {
        // With FTSIM_MODULES alone the device list is set to an empty one.
        setDevices(split(devices != nullptr ? devices : "", '|'));
    }
    // Beside modules of their own, the listed devices carry a flash only where asked.
    const char* position = std::getenv("FTSIM_FLASH_POSITION");
    if (position != nullptr || modules != nullptr) {
        setFlashPosition(position != nullptr ? std::atoi(position) : -1);
    }
    if (modules != nullptr) {
        addModules(*this, modules);
    }
    if (const char* timing = std::getenv("FTSIM_TIMING")) {
        // Any value but "max" turns the maximum timings off.
        useMaximumTimings(std::strcmp(timing, "max") == 0);
    }
    if (const char* path = std::getenv("FTSIM_FLASH_FILE")) {
        keepFlashFile(*this, path);
    }
    if (const char* folder = std::getenv("FTSIM_FLASH_DIR")) {
        makeFolder(folder);
        keepFlashesInFiles(*this, std::string(folder) + "/%s.bin", "FTSIM_FLASH_DIR");
    }
    if (const char* faults = std::getenv("FTSIM_FAULTS")) {
        applyFaults(*this, faults);
    }
    if (const char* pace = std::getenv("FTSIM_PACE")) {
        applyPace(*this, pace);
    }
    if (const char* path = std::getenv("FTSIM_PLUG_CONTROL")) {
        watchPlugControl(path);
    }
    if (const char* path = std::getenv("FTSIM_STATS")) {
        writeStatsAtEnd(whereStarted(path));
    }
}

} // namespace ftsim
