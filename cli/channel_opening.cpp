#include "channel_opening.h"

#include "batched_protocol.h"
#include "dialog_protocol.h"
#include "library_hints.h"
#include "module_choice.h"
#include "outcome_text.h"
#include "part_facts.h"
#include "platform.h"
#include "run_status.h"

namespace {

// Written before the first run, read by every run after it.
UsbLibrary chosenUsbLibrary = UsbLibrary::D2xx;

bool setUp(TerminalEngine& engine, RunResult& result) {
    const int status = engine.setupDeviceAt(result.device->position,
                                            static_cast<std::uint32_t>(result.device->entry));
    if (status == FT_DEVICE_NOT_OPENED_FOR_WRITE) {
        conclude(result, RunStatus::Device, status,
                 channelText(*result.device) + ": " + library_hints::ACCESS);
        return false;
    }
    // FTDI's library gives this for a channel that is open already, and every channel this
    // run opens is closed before it opens another.
    if (status == FT_DEVICE_NOT_OPENED) {
        conclude(result, RunStatus::Device, status,
                 channelText(*result.device) + " is in use by another program: " +
                     statusText(status) + "; nothing was changed");
        return false;
    }
    if (status != 0) {
        conclude(result, RunStatus::Device, status,
                 channelText(*result.device) +
                     " could not be opened and set up: " + statusText(status));
        return false;
    }
    engine.setAdbus7High();
    return true;
}

// A flash that an earlier master of the bus left in another mode answers only after its reset.
// Never sent to a busy flash: a reset may cut its program or erase short.
int identifyAfterReset(flash::Protocol& protocol, TerminalEngine& engine,
                       std::uint8_t (&bytes)[flash::JEDEC_ID_LENGTH]) {
    int status = protocol.resetFlash();
    if (status == 0)
        status = protocol.readIdentification(bytes);
    if (status == 0 && flash::decodeIdentification(bytes).answering)
        engine.printLog("The flash answered its identification only after a reset (reset enable, "
                        "reset memory).");
    return status;
}

// A flash in the middle of a program or erase cycle takes no command but the status register's
// read, so its identification reads as none; a busy bit in a status register that answers tells
// it apart from no flash at all (whose lines read all ones).
bool busyFlash(flash::Protocol& protocol, RunResult& result) {
    std::uint8_t value = 0xFF;
    if (protocol.readStatusRegister(value) != 0 || value == 0xFF)
        return false;
    const flash::StatusRegister status = flash::decodeStatusRegister(value);
    if (!status.busy)
        return false;
    result.statusRegister = status;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    conclude(result, RunStatus::Device, 0,
             "the flash on " + channelText(*result.device) + " stays busy (status register " +
                 text +
                 "): an erase or a write is still going on, such as a chip erase that "
                 "was stopped; try again once it is done (a chip erase takes up to " +
                 std::to_string(flash::factsOf(*result.identity).chipEraseMaximumS) + " s)");
    return true;
}

bool identify(flash::Protocol& protocol, TerminalEngine& engine, RunObserver& observer,
              RunResult& result) {
    std::uint8_t bytes[flash::JEDEC_ID_LENGTH] = {};
    int status = protocol.readIdentification(bytes);
    result.identity = flash::decodeIdentification(bytes);
    if (status == 0 && !result.identity->answering && busyFlash(protocol, result))
        return false;
    if (status == 0 && !result.identity->answering) {
        status = identifyAfterReset(protocol, engine, bytes);
        result.identity = flash::decodeIdentification(bytes);
    }
    if (status != 0) {
        conclude(result, RunStatus::Device, status,
                 "the flash's identification could not be read: " + statusText(status));
        return false;
    }
    if (!result.identity->answering) {
        conclude(result, RunStatus::Device, 0,
                 "no flash answers on " + channelText(*result.device) + ": identification " +
                     flash::identificationText(*result.identity));
        return false;
    }
    return learnPart(protocol, observer, result);
}

// The protocol the job asks for, its clock set; null after the failure's line.
std::unique_ptr<flash::Protocol> makeProtocol(TerminalEngine& engine, const FlashJob& job,
                                              RunResult& result) {
    if (job.dialogProtocol)
        return std::make_unique<DialogProtocol>(engine);
    auto protocol = std::make_unique<batched::BatchedProtocol>(engine.link);
    const int status = protocol->setClock(job.spiClockMegahertz);
    if (status == 0)
        return protocol;
    conclude(result, RunStatus::Device, status,
             "the SPI clock could not be set to " + clockText(job.spiClockMegahertz) + ": " +
                 statusText(status));
    return nullptr;
}

// Sets up a candidate channel and reads its flash's identification: the protocol on it, or null
// with the outcome set.
std::unique_ptr<flash::Protocol> openCandidate(TerminalEngine& engine,
                                               const DeviceRecord& candidate, const FlashJob& job,
                                               RunObserver& observer, RunResult& result) {
    result.device = candidate;
    result.identity.reset();
    result.statusRegister.reset();
    {
        const std::lock_guard<std::mutex> hold(deviceListLock());
        if (!setUp(engine, result))
            return nullptr;
    }
    std::unique_ptr<flash::Protocol> protocol = makeProtocol(engine, job, result);
    if (!protocol || !identify(*protocol, engine, observer, result))
        return nullptr;
    return protocol;
}

} // namespace

void useUsbLibrary(UsbLibrary library) {
    chosenUsbLibrary = library;
}

UsbLibrary usbLibraryInUse() {
    return chosenUsbLibrary;
}

bool loadLibrary(TerminalEngine& engine, RunResult& result) {
    engine.usbLibrary = chosenUsbLibrary;
    const int status = engine.LoadD2XX();
    if (status == 0)
        return true;
    const bool incomplete = status == cd2xx::ENTRY_POINT_MISSING;
    if (chosenUsbLibrary == UsbLibrary::Libftdi) {
        const std::string what = "the open-source USB backend " +
                                 platform::utf8Text(platform::libftdiBackendPath()) +
                                 (incomplete ? " is incomplete" : " could not be loaded");
        conclude(result, RunStatus::Library, status, what + ". " + library_hints::BACKEND);
        return false;
    }
    const std::string what = "FTDI's D2XX library " +
                             platform::utf8Text(platform::d2xxLibraryName()) +
                             (incomplete ? " is incomplete" : " could not be loaded");
    // The loader's own words tell a library that is missing from one that is there but broken.
    const std::string why = platform::libraryError();
    conclude(result, RunStatus::Library, status,
             what + (why.empty() ? "" : " (" + why + ")") + ". " + library_hints::D2XX_INSTALL);
    return false;
}

void release(TerminalEngine& engine) {
    if (engine.deviceHandle != nullptr) {
        engine.pulseChipSelect();
        engine.setAdbus7Low();
    }
    engine.CloseDevice();
}

std::unique_ptr<flash::Protocol> openFlash(TerminalEngine& engine,
                                           const std::vector<DeviceRecord>& candidates,
                                           const FlashJob& job, RunObserver& observer,
                                           RunResult& result) {
    for (const DeviceRecord& candidate : candidates) {
        std::unique_ptr<flash::Protocol> protocol =
            openCandidate(engine, candidate, job, observer, result);
        if (protocol && candidates.size() > 1)
            observer.flashChosen(result.device->channel, flashText(*result.identity));
        // A busy flash is there all the same: the other channel is not the one to try.
        const bool noFlash =
            result.identity && !result.identity->answering && !result.statusRegister;
        if (protocol || !noFlash)
            return protocol;
        release(engine);
    }
    if (candidates.size() > 1)
        conclude(result, RunStatus::Device, 0,
                 "no flash answers on channel A or B of module " + moduleSerial(*result.device));
    return nullptr;
}
