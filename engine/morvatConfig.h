// The flash configuration engine: the loaded image, the table of module channels, discovery and
// opening, SPI and the serial-flash commands, and erase, programming and verification.
// It reports only through the six UI callbacks, whose default bodies do nothing.
#pragma once

#include "cd2xx.h"
#include "flash_vocabulary.h"

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

struct DeviceEntry {
    wxString description;
    std::uint32_t deviceIndex = 0;
    wxString serialNumber;
    char channel = 0; // 'A' or 'B'
};

// A device of the library's list, the module's channels and any other.
struct AttachedDevice {
    wxString description;
    wxString serialNumber;
    std::uint32_t position = 0;
    char moduleChannel = 0; // 'A' or 'B' for the module's channels, 0 for other devices
};

class morvatConfig : public cd2xx {
  public:
    static constexpr std::uint32_t IMAGE_CAPACITY = 0x8000000; // 128 MiB
    static constexpr int DEVICE_TABLE_SIZE = 32;
    static constexpr std::uint32_t FLASH_SIZE = flash::FLASH_SIZE;

    // The engine's own results beside the D2XX statuses, those of every flash protocol.
    static constexpr int NO_IMAGE_LOADED = flash::status::NO_IMAGE_LOADED;
    static constexpr int IMAGE_DIFFERS = flash::status::IMAGE_DIFFERS;
    static constexpr int IMAGE_TOO_LARGE = flash::status::IMAGE_TOO_LARGE;
    // A run that stopped at a safe point because stopRequested() said so.
    static constexpr int STOPPED = flash::status::STOPPED;

    morvatConfig();
    ~morvatConfig();

    // UI callbacks, in slot order after printLog.
    void printLog(const wxString& message) override;
    virtual void clearLog();
    virtual void addDevice(const wxString& text);
    virtual void setProgress(int value);
    virtual void setProgressRange(int range);
    virtual void processEvents();

    // Callbacks of the front ends beyond the dialog, which leaves them as they are. A phase is a
    // named stretch of a run ("compare", "erase", "program", "verify", "read") over a number of
    // bytes; stopRequested is asked at every safe point (a sector erase or a page program has
    // finished, between read chunks) and may be asked from any thread's engine.
    virtual void phaseStarted(const wxString& phase, std::uint64_t totalBytes);
    virtual void phaseProgress(std::uint64_t doneBytes);
    virtual void phaseEnded(int status);
    virtual bool stopRequested();

    // Image loading: 0, or the operating system's error code.
    int loadImageFile(const wxString& path);

    // Discovery and opening.
    int scanDevices();
    // Every device the library lists, in its order; the device table stays as it is.
    int listAttachedDevices(std::vector<AttachedDevice>& devices);
    int setupDevice(int entry);
    // The same steps and lines; the result is that of the first step that failed, the open's
    // and InitMPSSE's included.
    int setupDeviceCompletely(int entry);
    // The same for the channel at this position of the library's list, which the device table
    // need not hold: the table has room for 32 channels, the front ends beyond the dialog have
    // no such limit. entry is the channel's number in the front end's own list, for the lines.
    int setupDeviceAt(std::uint32_t position, std::uint32_t entry);
    int setAdbus7High();
    int setAdbus7Low();
    int pulseChipSelect();
    // Device work refuses, with one log line, unless the library was bound completely.
    bool refuseWithoutLibrary();

    // SPI transfers and serial-flash commands.
    int WriteBytes(std::uint8_t* data, std::uint32_t length);
    int ReadBytes(std::uint8_t* buffer, std::uint32_t length);
    int flashWriteEnable();
    int flashReadStatus(std::uint8_t* status);
    int flashWriteStatus(std::uint8_t value);
    // Reset enable and reset memory, then a pause for the part to come back.
    int flashResetMemory();
    int flashReadId(std::uint8_t* buffer, std::uint8_t count);
    int writeToFlash(std::uint32_t address, std::uint8_t* data, std::uint32_t length);
    int flashSectorErase(std::uint32_t address);
    int flashChipErase();
    int readFromFlash(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length);
    // Polls the status register until the flash is no longer busy: 0, a failed poll's status, or
    // TIMED_OUT (with one log line) once limit has passed. A long wait (a chip erase, minutes)
    // reports each poll as progress with no byte done yet, so that a front end can show that the
    // run is alive, and ends with STOPPED once stopRequested() says so: the flash finishes a chip
    // erase by itself, whether anyone waits or not.
    int flashBusyPoll(std::chrono::milliseconds limit, bool processEventsEachPoll,
                      bool longWait = false);

    // Erase, programming and verification of the loaded image.
    int eraseFlash(std::uint32_t length);
    // Erases the sectors that [address, address + length) touches, stopping at a safe point;
    // FT_INVALID_PARAMETER for a range beyond the flash.
    int eraseSectors(std::uint32_t address, std::uint32_t length);
    int pageProgram(std::uint8_t* data, std::uint32_t address, std::uint32_t length);
    int programImage();
    int verifyImage();
    // Whether the loaded image fits the flash; the phases refuse, silently, an image that does not.
    bool imageFitsFlash() const { return imageLength <= FLASH_SIZE; }

    std::uint32_t deviceCount = 0;
    std::uint8_t* imageBuffer = nullptr;
    std::uint32_t imageLength = 0;
    DeviceEntry deviceList[DEVICE_TABLE_SIZE];
    // Where the next load is read, reserved at the first load: a read that fails part-way must
    // leave the loaded image as it was. It changes places with imageBuffer once a read succeeded,
    // and its pages are given back whenever it holds nothing loaded.
    std::uint8_t* loadingBuffer = nullptr;

    // How long the busy poll lets each operation keep the flash busy: well beyond the part's
    // documented maxima (page program 5 ms, 64 KB sector erase 3 s, chip erase 250 s), so that only
    // a flash that never finishes reaches them. Tests shorten them.
    std::chrono::milliseconds pageProgramTimeLimit{500};
    std::chrono::milliseconds sectorEraseTimeLimit{30000};
    std::chrono::milliseconds statusWriteTimeLimit{1000};
    std::chrono::milliseconds chipEraseTimeLimit{1000000};
    // How long pulseChipSelect holds the chip select low.
    std::chrono::milliseconds chipSelectPulseTime{10};

  private:
    struct SetupResult {
        int open = 0;
        int mpsse = 0;
        int spi = 0;
    };
    SetupResult setUpChannel(int entry);
    SetupResult setUpPosition(std::uint32_t position, std::uint32_t entry);
    static int firstFailure(const SetupResult& result);
    int countDevices(std::uint32_t& count);
    int fetchDeviceNodes(std::uint32_t count, std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]>& nodes,
                         std::uint32_t& listed);
};
