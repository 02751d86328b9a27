// The run-time binding of FTDI's D2XX library and the MPSSE channel operations built on it.
#pragma once

#include "d2xx_api.h"
#include "platform.h"
#include "retry_within.h"
#include "usb_library.h"

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <vector>

class cd2xx {
  public:
    // Results of LoadD2XX, the platform's ERROR_DLL_NOT_FOUND and ERROR_DLL_INIT_FAILED.
    static constexpr int LIBRARY_NOT_FOUND = 1157;
    static constexpr int ENTRY_POINT_MISSING = 1114;
    // A bounded wait that ran out: the platform's ERROR_TIMEOUT.
    static constexpr int TIMED_OUT = 1460;
    // What WriteData gives, sending nothing, on a channel whose command stream is out of step:
    // the platform's ERROR_NOT_READY.
    static constexpr int STREAM_OUT_OF_STEP = 21;
    // The write time-out InitMPSSE gives the channel, in milliseconds.
    static constexpr FT_DWORD WRITE_TIMEOUT_MS = 5000;

    cd2xx() = default;
    ~cd2xx();
    cd2xx(const cd2xx&) = delete;
    cd2xx& operator=(const cd2xx&) = delete;

    // Every message of the binding and the channel operations goes out here; no line end added.
    virtual void printLog(const wxString& message);

    // Loads the D2XX library usbLibrary names and binds all entry points in binding order:
    // 0, LIBRARY_NOT_FOUND or ENTRY_POINT_MISSING.
    int LoadD2XX();

    // FTDI's library, unless the front end chose the open-source backend before LoadD2XX.
    UsbLibrary usbLibrary = UsbLibrary::D2xx;

    // True when every slot is bound, which LoadD2XX leaves only when it returned 0.
    bool entryPointsBound() const;

    // Channel operations. OpenDevice makes the opened channel the current one (deviceHandle); a
    // channel opened before stays open until CloseDevice, and opening it again reuses its handle.
    int OpenDevice(std::uint32_t deviceNumber);
    void CloseDevice();
    int InitMPSSE();
    int InitSPI();
    int SetLowBytePins(std::uint8_t level, std::uint8_t direction);
    int SetHighBytePins(std::uint8_t level, std::uint8_t direction);
    int SetLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    int SetHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    // One FT_Write, and its status. A write that failed or was taken only in part leaves the
    // channel's MPSSE inside a command that would take the next bytes as its own, so from then on
    // the channel is out of step: WriteData sends nothing more to it until InitMPSSE has set it up
    // again.
    int WriteData(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written);
    int ReadData(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read);
    void ClearReadBuffer();
    int WriteByte(std::uint8_t byte);

    // Cached MPSSE pin state; the pins idle as inputs at low level until InitSPI sets them.
    std::uint8_t lowPinValue = 0;
    std::uint8_t highPinValue = 0;
    std::uint8_t lowPinDirection = 0;
    std::uint8_t highPinDirection = 0;

    // One slot per entry point, in binding order; null until LoadD2XX binds it.
#define D2XX_DECLARE_SLOT(name, parameters) name##_fn name = nullptr;
    D2XX_ENTRY_POINTS(D2XX_DECLARE_SLOT)
#undef D2XX_DECLARE_SLOT

    platform::LibraryHandle libraryHandle = nullptr;
    FT_HANDLE deviceHandle = nullptr;

    // How long ReadData waits for the bytes it asks for. No working device answers later than the
    // channel's write time-out; tests shorten it.
    std::chrono::milliseconds readDataTimeLimit{WRITE_TIMEOUT_MS};
    // ReadData waits on the library's receive event between queue queries where the library
    // signals it (FT_SetEventNotification), each wait bounded, so that a lost signal costs no
    // more than this.
    static constexpr std::chrono::milliseconds SIGNAL_WAIT_LIMIT{20};
    // Bounded waits in a row that found the bytes there although no signal came, after which the
    // library is taken not to signal the channel (its event kinds in MPSSE mode are not
    // documented), and ReadData polls it instead.
    static constexpr int MISSED_SIGNALS_BEFORE_POLLING = 3;
    // How long ReadData sleeps between queue queries on a channel it polls, once the bytes were
    // not there at once: an answer takes a USB round trip of a few hundred microseconds, which a
    // query loop would spend holding a processor.
    std::chrono::microseconds readDataPollPause{50};

    // Every channel opened since the last CloseDevice, the current one among them.
    struct HeldChannel {
        std::uint32_t deviceNumber;
        FT_HANDLE handle;
        bool outOfStep = false;
        bool signalsReceive = false; // the library signals receiveEvent for it
        int missedSignals = 0;
    };
    std::vector<HeldChannel> heldChannels;
    // Signalled by the library when a held channel receives data; it outlives every handle.
    platform::ReceiveEvent receiveEvent;
};
